// The conversation: sending turns, the waiting indicator, failures with a
// retry, undo, copy, reading aloud, and the session's rounds and score.
//
// The service keeps no conversation: every turn sends the whole conversation
// so far, and the session_id of the first reply ties later turns to one record.
import { api } from './api.js';
import { state, update, newKey, sessionStarted } from './store.js';
import { h, icon, announce, copyText, errorText, formatScore } from './ui.js';
import { renderMarkdown } from './markdown.js';
import { emotionFor, sessionTitle } from './personas.js';
import { speak, stopSpeech, toggleSpeech } from './speech.js';

const SCORE_CAP = 10;
const ICON_PLAY = 'M8 5.5v13l10.5-6.5z';
const ICON_STOP = 'M7 7h10v10H7z';
const ICON_COPY = 'M9 9h10v11H9zM5 15V4h10';

let inFlight = null;   // AbortController of the turn under way
let ticker = null;     // redraws the elapsed seconds while waiting
let shownCount = 0;    // messages on screen at the last render, for scrolling

function freshSession(s, from) {
  return {
    token: s.session.token + 1,
    id: null,
    mode: from.mode,
    parentType: from.parentType,
    difficulty: from.difficulty,
    messages: [],
    rounds: 0,
    score: 0,
    pending: null,
    error: null,
  };
}

function abortTurn() {
  if (inFlight) inFlight.abort();
  inFlight = null;
  stopTicker();
}

export function newSession() {
  abortTurn();
  stopSpeech();
  update((s) => {
    s.session = freshSession(s, s.setup);
    s.view = 'chat';
  });
  const input = document.getElementById('composer-input');
  input.value = '';
  resizeComposer(input);
  input.focus();
}

// Reopens a stored session: its conversation is shown and the next turn
// carries its session_id, so the same record grows.
export async function openSession(id) {
  const record = await api.session(id);
  abortTurn();
  stopSpeech();
  const text = (v, fallback) => (typeof v === 'string' ? v : fallback);
  const messages = (Array.isArray(record.messages) ? record.messages : [])
    .filter((m) => m && (m.role === 'user' || m.role === 'assistant'))
    .map((m) => ({ key: newKey(), role: m.role, content: typeof m.content === 'string' ? m.content : JSON.stringify(m.content ?? '') }));
  update((s) => {
    s.session = {
      ...freshSession(s, s.setup),
      id: typeof record.session_id === 'string' ? record.session_id : id,
      mode: text(record.mode, 'coach'),
      parentType: text(record.parent_type, '怀疑型'),
      difficulty: text(record.difficulty, '初级'),
      messages,
      rounds: Number(record.rounds) || 0,
      score: Number(record.score) || 0,
    };
    s.view = 'chat';
  });
  document.getElementById('composer-input').focus();
}

function startTicker() {
  stopTicker();
  ticker = setInterval(() => update(), 1000);
}

function stopTicker() {
  if (ticker) clearInterval(ticker);
  ticker = null;
}

async function refreshStats(token, id) {
  try {
    const record = await api.session(id);
    if (state.session.token !== token) return;
    update((s) => {
      s.session.rounds = Number(record.rounds) || 0;
      s.session.score = Number(record.score) || 0;
    });
  } catch {
    // The figures stay as they were; the conversation itself went through.
  }
}

function spokenText(message) {
  if (message.role !== 'assistant' || state.session.mode !== 'coach') return message.content;
  const holder = document.createElement('div');
  holder.append(renderMarkdown(message.content));
  return holder.textContent.trim();
}

function speakMessage(message) {
  toggleSpeech(message.key, spokenText(message), emotionFor(state.session.mode, state.session.parentType));
}

// Sends the conversation as it stands. Also the retry: a failed turn leaves
// the conversation untouched, so sending it again repeats the same request.
async function runTurn() {
  const session = state.session;
  if (session.pending || session.messages.length === 0) return;
  stopSpeech();
  const token = session.token;
  const body = {
    mode: session.mode,
    parent_type: session.parentType,
    difficulty: session.difficulty,
    messages: session.messages.map(({ role, content }) => ({ role, content })),
    user_name: state.userName,
  };
  if (session.id) body.session_id = session.id;

  const controller = new AbortController();
  inFlight = controller;
  update((s) => { s.session.pending = { startedAt: Date.now() }; s.session.error = null; });
  startTicker();
  try {
    const answer = await api.chat(body, controller.signal);
    if (controller.signal.aborted || state.session.token !== token) return;
    const reply = { key: newKey(), role: 'assistant', content: typeof answer.reply === 'string' ? answer.reply : String(answer.reply ?? '') };
    const id = typeof answer.session_id === 'string' ? answer.session_id : session.id;
    update((s) => {
      s.session.id = id;
      s.session.messages.push(reply);
      s.session.pending = null;
    });
    announce(`收到${state.session.mode === 'coach' ? '教练' : '家长'}回复：${reply.content.slice(0, 120)}`);
    if (id) refreshStats(token, id);
    if (state.autoRead) speak(reply.key, spokenText(reply), emotionFor(state.session.mode, state.session.parentType));
  } catch (e) {
    if (controller.signal.aborted || state.session.token !== token) return;
    update((s) => {
      s.session.pending = null;
      s.session.error = { status: e.status ?? 0, detail: e.detail ?? String(e.message ?? e) };
    });
    announce(errorText(e.status, e.detail ?? ''));
  } finally {
    if (inFlight === controller) { inFlight = null; stopTicker(); }
  }
}

export function send(text) {
  const content = text.trim();
  if (!content || state.session.pending) return false;
  update((s) => {
    s.session.error = null;
    s.session.messages.push({ key: newKey(), role: 'user', content });
  });
  runTurn();
  return true;
}

// Drops the last turn (the trainee's message and the reply to it, or a
// message whose turn failed) and puts that message back into the composer.
export function undo() {
  const session = state.session;
  if (session.pending || session.messages.length === 0) return;
  let at = session.messages.length - 1;
  while (at >= 0 && session.messages[at].role !== 'user') at--;
  if (at < 0) at = session.messages.length - 1;
  const dropped = session.messages.slice(at);
  stopSpeech();
  update((s) => {
    s.session.messages = s.session.messages.slice(0, at);
    s.session.error = null;
  });
  const input = document.getElementById('composer-input');
  const userText = dropped.find((m) => m.role === 'user');
  if (userText && !input.value.trim()) {
    input.value = userText.content;
    resizeComposer(input);
  }
  input.focus();
}

function resizeComposer(input) {
  input.style.height = 'auto';
  input.style.height = `${Math.min(input.scrollHeight, 160)}px`;
}

export function initChat() {
  const form = document.getElementById('composer');
  const input = document.getElementById('composer-input');
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    if (send(input.value)) {
      input.value = '';
      resizeComposer(input);
    }
  });
  input.addEventListener('keydown', (e) => {
    // Enter while an input method is composing picks a candidate; never send then.
    if (e.key !== 'Enter' || e.shiftKey || e.isComposing || e.keyCode === 229) return;
    e.preventDefault();
    form.requestSubmit();
  });
  input.addEventListener('input', () => resizeComposer(input));
  document.getElementById('undo-turn').addEventListener('click', undo);

  // One listener for every button inside the message list.
  document.getElementById('messages').addEventListener('click', async (e) => {
    const button = e.target.closest('button[data-action]');
    if (!button) return;
    const action = button.dataset.action;
    if (action === 'retry') { runTurn(); return; }
    const key = Number(button.closest('[data-key]')?.dataset.key);
    const message = state.session.messages.find((m) => m.key === key);
    if (!message) return;
    if (action === 'speak') speakMessage(message);
    if (action === 'copy') {
      const ok = await copyText(message.content);
      const label = button.querySelector('span');
      label.textContent = ok ? '已复制' : '复制失败';
      setTimeout(() => { label.textContent = '复制'; }, 1500);
    }
  });
}

function speakerName(role, mode) {
  if (role === 'user') return '我';
  return mode === 'coach' ? '教练' : '家长';
}

function messageNode(message, mode) {
  const bot = message.role !== 'user';
  const content = h('div', { class: `content ${bot && mode === 'coach' ? 'markdown' : 'plain'}` });
  if (bot && mode === 'coach') content.append(renderMarkdown(message.content));
  else content.textContent = message.content;
  const bubble = h('div', { class: 'bubble' }, content);
  if (bot) {
    bubble.append(h('div', { class: 'message-actions' },
      h('button', { type: 'button', class: 'chip-button speak', dataset: { action: 'speak' } },
        h('span', { class: 'speak-icon', 'aria-hidden': 'true' }), h('span', { class: 'speak-label' }, '朗读')),
      h('button', { type: 'button', class: 'chip-button', dataset: { action: 'copy' }, 'aria-label': '复制这条回复' },
        icon(ICON_COPY), h('span', {}, '复制'))));
  }
  return h('li', { class: `message ${bot ? 'from-bot' : 'from-user'}`, dataset: { key: message.key, role: message.role } },
    h('div', { class: 'avatar', 'aria-hidden': 'true' }, speakerName(message.role, mode)[0]),
    h('div', { class: 'message-body' },
      h('span', { class: 'visually-hidden' }, `${speakerName(message.role, mode)}：`), bubble));
}

function updateSpeakButton(node, key) {
  const button = node.querySelector('button[data-action=speak]');
  if (!button) return;
  const loading = state.speech.loadingKey === key;
  const playing = state.speech.playingKey === key;
  const mode = loading ? 'loading' : playing ? 'playing' : 'idle';
  if (button.dataset.state === mode) return;
  button.dataset.state = mode;
  button.setAttribute('aria-pressed', String(loading || playing));
  button.setAttribute('aria-label', loading ? '正在生成语音，点击取消' : playing ? '停止朗读' : '朗读这条回复');
  const iconBox = button.querySelector('.speak-icon');
  iconBox.replaceChildren(loading ? h('span', { class: 'spinner' }) : icon(playing ? ICON_STOP : ICON_PLAY));
  button.querySelector('.speak-label').textContent = loading ? '生成中' : playing ? '停止' : '朗读';
}

export function renderChat(s) {
  const session = s.session;
  document.getElementById('session-title').textContent = sessionStarted(s)
    ? sessionTitle(session) : `新练习 · ${sessionTitle(s.setup)}`;
  document.getElementById('stat-rounds').textContent = `已练 ${session.rounds} 轮`;
  const score = Math.min(Number(session.score) || 0, SCORE_CAP);
  document.getElementById('score-value').textContent = `${formatScore(score)} / ${SCORE_CAP}`;
  document.getElementById('score-fill').style.width = `${(score / SCORE_CAP) * 100}%`;
  document.getElementById('stat-score').setAttribute('aria-label', `得分 ${formatScore(score)}，满分 ${SCORE_CAP}`);
  document.getElementById('undo-turn').disabled = session.pending !== null || session.messages.length === 0;
  document.getElementById('send-button').disabled = session.pending !== null;
  document.getElementById('composer').setAttribute('aria-busy', String(session.pending !== null));

  const list = document.getElementById('messages');
  const existing = new Map();
  for (const node of list.querySelectorAll(':scope > li[data-key]')) existing.set(Number(node.dataset.key), node);
  list.querySelector(':scope > .waiting')?.remove();
  list.querySelector(':scope > .message-error')?.remove();

  let previous = null;
  for (const message of session.messages) {
    let node = existing.get(message.key);
    if (node) existing.delete(message.key);
    else node = messageNode(message, session.mode);
    if (node.previousElementSibling !== previous || node.parentNode !== list) {
      if (previous) previous.after(node); else list.prepend(node);
    }
    if (message.role === 'assistant') updateSpeakButton(node, message.key);
    previous = node;
  }
  for (const node of existing.values()) node.remove();

  if (session.pending) {
    const seconds = Math.floor((Date.now() - session.pending.startedAt) / 1000);
    list.append(h('li', { class: 'message from-bot waiting', 'aria-label': '正在等待回复' },
      h('div', { class: 'avatar', 'aria-hidden': 'true' }, speakerName('assistant', session.mode)[0]),
      h('div', { class: 'message-body' }, h('div', { class: 'bubble' },
        h('span', { class: 'dots', 'aria-hidden': 'true' }, h('i'), h('i'), h('i')),
        h('span', { class: 'elapsed' }, `正在回复 · ${seconds} 秒`)))));
  } else if (session.error) {
    list.append(h('li', { class: 'message-error', role: 'alert' },
      h('div', { class: 'error-text' },
        h('strong', {}, session.error.status ? `出错了（${session.error.status}）` : '出错了'),
        h('span', { class: 'error-detail' }, session.error.detail)),
      h('button', { type: 'button', class: 'button small', dataset: { action: 'retry' } }, '重试')));
  }

  // Follow the conversation as it grows.
  const count = session.messages.length + (session.pending ? 1 : 0) + (session.error ? 1 : 0);
  if (count !== shownCount) {
    const scroller = document.getElementById('conversation');
    scroller.scrollTop = scroller.scrollHeight;
    shownCount = count;
  }
}

