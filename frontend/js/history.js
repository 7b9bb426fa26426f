// History: the stored sessions (newest first), a filter by mode, "load more",
// reopening a session, and a chart of parent-mode scores over time.
import { api } from './api.js';
import { state, update } from './store.js';
import { h, svg, toast, modeLabel, formatScore, formatTime, errorText } from './ui.js';
import { openSession } from './chat.js';

const PAGE = 20;

// Reloads the list with the current limit; the export view shares it.
export async function loadHistory() {
  const limit = state.history.limit;
  update((s) => { s.history.loading = true; s.history.error = null; });
  try {
    const answer = await api.history(limit);
    const items = Array.isArray(answer.sessions) ? answer.sessions : [];
    update((s) => {
      s.history.items = items;
      s.history.loaded = true;
      // A full page may mean more files wait behind it.
      s.history.mayHaveMore = items.length >= limit;
      const known = new Set(items.map((i) => i.session_id));
      for (const id of s.exporting.selected) if (!known.has(id)) s.exporting.selected.delete(id);
    });
  } catch (e) {
    update((s) => { s.history.error = { status: e.status, detail: e.detail }; });
  } finally {
    update((s) => { s.history.loading = false; });
  }
}

export function loadMore() {
  update((s) => { s.history.limit += PAGE; });
  return loadHistory();
}

// Sessions listed by file name tell nothing of age; people expect newest first.
export function sortedSessions(items) {
  return [...items].sort((a, b) => String(b.time ?? '').localeCompare(String(a.time ?? '')));
}

export function modeBadge(mode) {
  return h('span', { class: `badge badge-${mode === 'coach' ? 'coach' : 'parent'}` }, modeLabel(mode));
}

export function personaCells(item) {
  if (item.mode === 'coach') return ['—', '—'];
  return [item.parent_type ?? '—', item.difficulty ?? '—'];
}

async function reopen(id) {
  try {
    await openSession(id);
  } catch (e) {
    toast(`无法打开这次练习：${errorText(e.status, e.detail ?? e.message)}`);
  }
}

export function initHistory() {
  for (const button of document.querySelectorAll('#history-filter [data-filter]')) {
    button.addEventListener('click', () => update((s) => { s.history.filter = button.dataset.filter; }));
  }
  document.getElementById('history-more').addEventListener('click', loadMore);
  let resizing = null;
  window.addEventListener('resize', () => {
    clearTimeout(resizing);
    resizing = setTimeout(() => update(), 120);
  });
  document.getElementById('history-rows').addEventListener('click', (e) => {
    const button = e.target.closest('button[data-open]');
    if (button) reopen(button.dataset.open);
  });
}

function row(item) {
  const [type, level] = personaCells(item);
  const id = typeof item.session_id === 'string' ? item.session_id : null;
  return h('tr', { dataset: { session: id ?? '' } },
    h('td', {}, modeBadge(item.mode)),
    h('td', {}, type), h('td', {}, level),
    h('td', { class: 'num' }, String(item.rounds ?? 0)),
    h('td', { class: 'num' }, formatScore(item.score ?? 0)),
    h('td', { class: 'time' }, formatTime(item.time)),
    h('td', { class: 'actions' }, id
      ? h('button', { type: 'button', class: 'button ghost small', dataset: { open: id }, 'aria-label': `继续练习 ${formatTime(item.time)}` }, '继续练习')
      : null));
}

// Drawn at the box's own width, so dots stay round and text unstretched.
function renderChart(items, width) {
  const box = document.getElementById('score-chart');
  const points = items
    .filter((i) => i.mode === 'parent' && typeof i.time === 'string' && i.time)
    .sort((a, b) => a.time.localeCompare(b.time));
  document.getElementById('chart-caption').textContent = points.length
    ? `（已加载的 ${points.length} 次家长对练，按时间排列）` : '';
  const W = width, H = 190, left = 34, right = 14, top = 12, bottom = 28;
  const chart = svg('svg', { viewBox: `0 0 ${W} ${H}`, width: W, height: H, role: 'img', 'aria-label': `家长对练得分趋势，共 ${points.length} 次` });
  const y = (v) => top + (H - top - bottom) * (1 - Math.min(Math.max(v, 0), 10) / 10);
  for (const v of [0, 5, 10]) {
    chart.append(svg('line', { class: 'grid', x1: left, x2: W - right, y1: y(v), y2: y(v) }));
    chart.append(svg('text', { class: 'axis', x: left - 8, y: y(v) + 4, 'text-anchor': 'end' }, String(v)));
  }
  if (points.length === 0) {
    chart.append(svg('text', { class: 'axis empty-text', x: W / 2, y: H / 2, 'text-anchor': 'middle' }, '还没有家长对练记录'));
  } else {
    const x = (i) => (points.length === 1 ? (left + W - right) / 2 : left + 10 + (W - left - right - 20) * (i / (points.length - 1)));
    const coords = points.map((p, i) => [x(i), y(Number(p.score) || 0)]);
    chart.append(svg('polyline', { class: 'line', points: coords.map((c) => c.join(',')).join(' ') }));
    points.forEach((p, i) => {
      chart.append(svg('circle', { class: 'dot', cx: coords[i][0], cy: coords[i][1], r: 4 },
        svg('title', {}, `${formatTime(p.time)} · ${p.parent_type ?? ''}${p.difficulty ?? ''} · ${formatScore(p.score)} 分 · ${p.rounds ?? 0} 轮`)));
    });
    chart.append(svg('text', { class: 'axis', x: coords[0][0], y: H - 8, 'text-anchor': points.length === 1 ? 'middle' : 'start' }, formatTime(points[0].time).slice(0, 10)));
    if (points.length > 1) {
      chart.append(svg('text', { class: 'axis', x: coords.at(-1)[0], y: H - 8, 'text-anchor': 'end' }, formatTime(points.at(-1).time).slice(0, 10)));
    }
  }
  box.replaceChildren(chart);
}

let drawn = null;  // what the list was last drawn from, to skip needless redraws

export function renderHistory(s) {
  const hist = s.history;
  for (const button of document.querySelectorAll('#history-filter [data-filter]')) {
    button.setAttribute('aria-checked', String(button.dataset.filter === hist.filter));
  }
  const more = document.getElementById('history-more');
  more.hidden = !hist.mayHaveMore;
  more.disabled = hist.loading;
  document.getElementById('history-status').textContent = hist.loading ? '加载中…'
    : hist.error ? errorText(hist.error.status, hist.error.detail) : '';

  if (s.view !== 'history') return;
  const width = Math.max(320, Math.floor(document.getElementById('score-chart').clientWidth));
  if (drawn && drawn.items === hist.items && drawn.filter === hist.filter && drawn.width === width) return;
  drawn = { items: hist.items, filter: hist.filter, width };
  const shown = sortedSessions(hist.items).filter((i) => hist.filter === 'all'
    || (hist.filter === 'coach' ? i.mode === 'coach' : i.mode === 'parent'));
  document.getElementById('history-rows').replaceChildren(...shown.map(row));
  const empty = document.getElementById('history-empty');
  empty.hidden = shown.length > 0 || !hist.loaded;
  empty.textContent = hist.items.length ? '没有符合筛选条件的记录' : '还没有练习记录，开始第一次练习吧。';
  renderChart(hist.items, width);
}
