// Zavrix's page: boots the views, owns navigation, the trainee's name, the
// auto-read switch and the keyboard shortcuts. Every view renders from the one
// state object in store.js.
import { api } from './api.js';
import { state, update, subscribe, loadSetting, saveSetting } from './store.js';
import { renderToasts } from './ui.js';
import { initWindow, renderWindow } from './window.js';
import { initSetup, renderSetup, PERSONAS, LEVELS } from './personas.js';
import { initChat, renderChat, newSession } from './chat.js';
import { initSpeech, stopSpeech } from './speech.js';
import { initHistory, renderHistory, loadHistory } from './history.js';
import { initExport, renderExport } from './export.js';
import { initUpdate, renderUpdate, checkForUpdate } from './update.js';

function showView(view) {
  update((s) => { s.view = view; });
  if (view === 'history' || view === 'export') loadHistory();
}

function renderShell(s) {
  for (const view of ['chat', 'history', 'export']) {
    document.getElementById(`view-${view}`).hidden = s.view !== view;
  }
  for (const item of document.querySelectorAll('.nav-item')) {
    if (item.dataset.view === s.view) item.setAttribute('aria-current', 'page');
    else item.removeAttribute('aria-current');
  }
  const name = document.getElementById('user-name');
  if (name.value !== s.userName && document.activeElement !== name) name.value = s.userName;
  document.getElementById('auto-read').checked = s.autoRead;
  renderToasts(s);
}

function restoreSettings() {
  let setup = null;
  try { setup = JSON.parse(loadSetting('setup', 'null')); } catch { setup = null; }
  update((s) => {
    s.userName = loadSetting('userName', '');
    s.autoRead = loadSetting('autoRead', '0') === '1';
    if (setup && (setup.mode === 'coach' || setup.mode === 'parent')
        && PERSONAS.some((p) => p.key === setup.parentType) && LEVELS.some((l) => l.key === setup.difficulty)) {
      s.setup = { mode: setup.mode, parentType: setup.parentType, difficulty: setup.difficulty };
    }
    Object.assign(s.session, { mode: s.setup.mode, parentType: s.setup.parentType, difficulty: s.setup.difficulty });
  });
}

function initShell() {
  for (const item of document.querySelectorAll('.nav-item')) {
    item.addEventListener('click', () => showView(item.dataset.view));
  }
  document.getElementById('new-session').addEventListener('click', newSession);
  document.getElementById('user-name').addEventListener('input', (e) => {
    const value = e.target.value;
    saveSetting('userName', value);
    update((s) => { s.userName = value; });
  });
  document.getElementById('auto-read').addEventListener('change', (e) => {
    const on = e.target.checked;
    saveSetting('autoRead', on ? '1' : '0');
    if (!on) stopSpeech();
    update((s) => { s.autoRead = on; });
  });
  document.addEventListener('keydown', (e) => {
    if ((e.ctrlKey || e.metaKey) && !e.shiftKey && !e.altKey && e.key.toLowerCase() === 'n') {
      e.preventDefault();
      newSession();
    } else if (e.key === 'Escape' && (state.speech.playingKey !== null || state.speech.loadingKey !== null)) {
      e.preventDefault();
      stopSpeech();
    }
  });
}

async function boot() {
  for (const render of [renderWindow, renderUpdate, renderShell, renderSetup, renderChat, renderHistory, renderExport]) {
    subscribe(render);
  }
  initWindow();
  initUpdate();
  initShell();
  initSetup();
  initChat();
  initSpeech();
  initHistory();
  initExport();
  restoreSettings();
  update();
  document.getElementById('composer-input').focus();
  api.version().then((v) => update((s) => { s.version = String(v.version ?? ''); })).catch(() => {});
  checkForUpdate();
  document.documentElement.dataset.ready = 'true';
}

boot();
