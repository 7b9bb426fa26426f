// Export: chosen sessions, under the trainee's name, into one JSON file in a
// folder the trainee picks (the window's folder dialog, or typed in a
// browser); an empty folder means the service's default export folder.
import { api } from './api.js';
import { state, update } from './store.js';
import { h, modeLabel, formatScore, formatTime, errorText } from './ui.js';
import { loadMore, sortedSessions, personaCells, modeBadge } from './history.js';

function exportable(items) {
  return sortedSessions(items).filter((i) => typeof i.session_id === 'string');
}

async function chooseFolder() {
  let folder = '';
  try {
    folder = await window.zavrixBridge.choose_folder();
  } catch {
    folder = '';
  }
  // Cancelling yields "": keep what was there.
  if (typeof folder === 'string' && folder) update((s) => { s.exporting.folder = folder; });
}

async function submit(e) {
  e.preventDefault();
  const ex = state.exporting;
  if (ex.busy) return;
  // In the order the list shows them.
  const ids = exportable(state.history.items).map((i) => i.session_id).filter((id) => ex.selected.has(id));
  if (ids.length === 0) {
    update((s) => { s.exporting.error = { local: true, detail: '请先勾选要导出的练习记录' }; s.exporting.result = null; });
    return;
  }
  const body = {
    session_ids: ids,
    user_name: ex.name ?? state.userName,
    export_path: ex.folder.trim(),
  };
  update((s) => { s.exporting.busy = true; s.exporting.error = null; s.exporting.result = null; });
  try {
    const answer = await api.exportData(body);
    update((s) => { s.exporting.result = answer; });
  } catch (err) {
    update((s) => { s.exporting.error = { status: err.status, detail: err.detail ?? err.message }; });
  } finally {
    update((s) => { s.exporting.busy = false; });
  }
}

export function initExport() {
  const rows = document.getElementById('export-rows');
  rows.addEventListener('change', (e) => {
    const box = e.target.closest('input[data-id]');
    if (!box) return;
    update((s) => {
      if (box.checked) s.exporting.selected.add(box.dataset.id);
      else s.exporting.selected.delete(box.dataset.id);
    });
  });
  document.getElementById('export-all').addEventListener('change', (e) => {
    const all = exportable(state.history.items).map((i) => i.session_id);
    update((s) => { s.exporting.selected = e.target.checked ? new Set(all) : new Set(); });
  });
  document.getElementById('export-more').addEventListener('click', loadMore);
  document.getElementById('export-name').addEventListener('input', (e) => {
    update((s) => { s.exporting.name = e.target.value; });
  });
  document.getElementById('export-folder').addEventListener('input', (e) => {
    update((s) => { s.exporting.folder = e.target.value; });
  });
  document.getElementById('export-choose').addEventListener('click', chooseFolder);
  document.getElementById('export-default').addEventListener('click', () => update((s) => { s.exporting.folder = ''; }));
  document.getElementById('export-form').addEventListener('submit', submit);
}

let drawnItems = null;

export function renderExport(s) {
  const ex = s.exporting;
  const items = exportable(s.history.items);
  const tbody = document.getElementById('export-rows');
  if (drawnItems !== s.history.items) {
    drawnItems = s.history.items;
    tbody.replaceChildren(...items.map((item) => {
      const [type, level] = personaCells(item);
      const label = `${modeLabel(item.mode)} ${type} ${level} ${formatTime(item.time)}`;
      return h('tr', {},
        h('td', { class: 'check' }, h('input', { type: 'checkbox', dataset: { id: item.session_id }, 'aria-label': `选择 ${label}` })),
        h('td', {}, modeBadge(item.mode)), h('td', {}, type), h('td', {}, level),
        h('td', { class: 'num' }, String(item.rounds ?? 0)),
        h('td', { class: 'num' }, formatScore(item.score ?? 0)),
        h('td', { class: 'time' }, formatTime(item.time)));
    }));
  }
  for (const box of tbody.querySelectorAll('input[data-id]')) box.checked = ex.selected.has(box.dataset.id);
  const chosen = items.filter((i) => ex.selected.has(i.session_id)).length;
  const all = document.getElementById('export-all');
  all.checked = items.length > 0 && chosen === items.length;
  all.indeterminate = chosen > 0 && chosen < items.length;
  all.disabled = items.length === 0;

  const empty = document.getElementById('export-empty');
  empty.hidden = items.length > 0 || !s.history.loaded;
  empty.textContent = '还没有可导出的练习记录。';
  const more = document.getElementById('export-more');
  more.hidden = !s.history.mayHaveMore;
  more.disabled = s.history.loading;

  const name = document.getElementById('export-name');
  const nameValue = ex.name ?? s.userName;
  if (name.value !== nameValue && document.activeElement !== name) name.value = nameValue;

  // In the window the folder comes from the dialog; in a browser it is typed.
  const folder = document.getElementById('export-folder');
  folder.readOnly = s.inWindow;
  folder.placeholder = s.inWindow ? '未选择：保存到默认文件夹' : '输入文件夹路径；留空则保存到默认文件夹';
  if (folder.value !== ex.folder && document.activeElement !== folder) folder.value = ex.folder;
  document.getElementById('export-choose').hidden = !s.inWindow;
  document.getElementById('export-default').hidden = !s.inWindow || !ex.folder;

  document.getElementById('export-count').textContent = `已选 ${chosen} 条`;
  const submitButton = document.getElementById('export-submit');
  submitButton.disabled = ex.busy;
  submitButton.textContent = ex.busy ? '导出中…' : '导出';

  const result = document.getElementById('export-result');
  result.className = 'export-result';
  if (ex.result) {
    result.classList.add('ok');
    result.replaceChildren(
      h('strong', {}, `已导出 ${ex.result.records} 条记录`),
      h('code', { class: 'path', id: 'export-path' }, String(ex.result.path ?? '')));
  } else if (ex.error) {
    result.classList.add('error');
    result.replaceChildren(h('strong', {}, '导出失败'), h('span', {}, ex.error.local ? ex.error.detail : errorText(ex.error.status, ex.error.detail)));
  } else {
    result.replaceChildren();
  }
}
