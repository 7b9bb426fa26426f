// The page's one state object. Views never keep state of their own: they read
// it in render() and change it through update(), which schedules one render
// of every view once the current event has been handled.

const listeners = [];
let scheduled = false;

export const state = {
  view: 'chat',                 // 'chat' | 'history' | 'export'
  version: '',
  inWindow: false,              // the desktop window's bridge is present
  theme: null,                  // 'light' | 'dark' | null (follow the system)
  userName: '',
  autoRead: false,
  update: null,                 // { latest, url, msg } while the banner shows

  setup: { mode: 'parent', parentType: '怀疑型', difficulty: '初级' },

  session: {
    token: 0,                   // grows on every new or reopened session
    id: null,                   // session_id from the service, once known
    mode: 'parent',
    parentType: '怀疑型',
    difficulty: '初级',
    messages: [],               // { key, role, content }
    rounds: 0,
    score: 0,
    pending: null,              // { startedAt } while a turn is out
    error: null,                // { status, detail } of the last failed turn
  },

  speech: { loadingKey: null, playingKey: null },

  history: {
    limit: 20,
    items: [],
    loaded: false,
    loading: false,
    mayHaveMore: false,
    error: null,
    filter: 'all',              // 'all' | 'coach' | 'parent'
  },

  exporting: {
    selected: new Set(),
    name: null,                 // null: take the trainee's name
    folder: '',
    busy: false,
    result: null,               // { path, filename, records }
    error: null,                // { status, detail }
  },

  toasts: [],                   // { id, text }
};

export function update(mutate) {
  if (mutate) mutate(state);
  if (scheduled) return;
  scheduled = true;
  // A microtask: the DOM is current as soon as the event that changed the
  // state has been handled, and renders go on in a minimised window too.
  queueMicrotask(() => {
    scheduled = false;
    for (const render of listeners) render(state);
  });
}

export function subscribe(render) {
  listeners.push(render);
}

let nextKey = 1;
export function newKey() {
  return nextKey++;
}

// localStorage can be unavailable (private windows, locked-down profiles).
export function loadSetting(name, fallback) {
  try {
    const v = localStorage.getItem(`zavrix.${name}`);
    return v === null ? fallback : v;
  } catch {
    return fallback;
  }
}

export function saveSetting(name, value) {
  try {
    if (value === null || value === undefined) localStorage.removeItem(`zavrix.${name}`);
    else localStorage.setItem(`zavrix.${name}`, String(value));
  } catch {
    /* nothing to do: the setting lasts for this page only */
  }
}

// A session has begun once it has a message, a turn out or a record.
export function sessionStarted(s) {
  return s.session.messages.length > 0 || s.session.pending !== null || s.session.id !== null;
}
