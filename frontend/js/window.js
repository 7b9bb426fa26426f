// The title bar. In the desktop window (the bridge is present) it is the
// window's frame: dragging it moves the window, thin edges resize it, and the
// three buttons minimise, maximise/restore and close. In a browser those
// parts stay hidden. The theme toggle lives here too.
import { state, update, saveSetting, loadSetting } from './store.js';

export function bridge() {
  return window.zavrixBridge ?? null;
}

// Bridge calls never fail towards the page; a rejected promise is ignored.
function call(name, ...args) {
  const b = bridge();
  if (!b || typeof b[name] !== 'function') return;
  try {
    Promise.resolve(b[name](...args)).catch(() => {});
  } catch {
    /* nothing to show: the window stays as it was */
  }
}

function attachBridge() {
  if (state.inWindow || !bridge()) return;
  update((s) => { s.inWindow = true; });
}

export function initWindow() {
  const titlebar = document.getElementById('titlebar');
  titlebar.addEventListener('mousedown', (e) => {
    if (!state.inWindow || e.button !== 0) return;
    if (e.target.closest('button, a, input, [data-no-drag]')) return;
    e.preventDefault();
    call('begin_move');
  });
  titlebar.addEventListener('dblclick', (e) => {
    if (!state.inWindow || e.target.closest('button, a, input')) return;
    call('toggle_maximize');
  });
  for (const edge of document.querySelectorAll('.resize-edges .edge')) {
    edge.addEventListener('mousedown', (e) => {
      if (!state.inWindow || e.button !== 0) return;
      e.preventDefault();
      call('begin_resize', edge.dataset.edge);
    });
  }
  const actions = { minimize: 'minimize_window', maximize: 'toggle_maximize', close: 'close_window' };
  for (const button of document.querySelectorAll('[data-window]')) {
    button.addEventListener('click', () => call(actions[button.dataset.window]));
  }

  const theme = loadSetting('theme', null);
  update((s) => { s.theme = theme === 'light' || theme === 'dark' ? theme : null; });
  document.getElementById('theme-toggle').addEventListener('click', () => {
    const next = effectiveTheme() === 'dark' ? 'light' : 'dark';
    saveSetting('theme', next);
    update((s) => { s.theme = next; });
  });
  matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => update());

  attachBridge();
  // The window may hand the bridge over only once the page has loaded.
  window.addEventListener('load', attachBridge);
}

export function effectiveTheme() {
  if (state.theme) return state.theme;
  return matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
}

export function renderWindow(s) {
  const root = document.documentElement;
  root.classList.toggle('in-window', s.inWindow);
  if (s.theme) root.dataset.theme = s.theme; else delete root.dataset.theme;
  root.dataset.effectiveTheme = effectiveTheme();
  document.getElementById('window-controls').hidden = !s.inWindow;
  document.getElementById('app-version').textContent = s.version;
  const toggle = document.getElementById('theme-toggle');
  toggle.setAttribute('aria-label', effectiveTheme() === 'dark' ? '切换到浅色主题' : '切换到深色主题');
  toggle.title = toggle.getAttribute('aria-label');
}
