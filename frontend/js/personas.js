// Practice setup: the mode, the parent's personality type and the level, and
// the voice emotion that follows from them.
import { update, saveSetting, sessionStarted } from './store.js';
import { h } from './ui.js';

export const PERSONAS = [
  { key: '怀疑型', gloss: '不信任销售，爱用反问：“真的吗？不会骗我们吧？”' },
  { key: '砍价型', gloss: '对价格极其敏感，总拿别家的价格来比' },
  { key: '沉默型', gloss: '惜字如金，只说“嗯”“还行”，最难读懂' },
  { key: '暴躁型', gloss: '没耐心、爱打断：“别说没用的，直接说价格”' },
  { key: '反驳型', gloss: '你说什么都要抬杠，得用逻辑说服' },
  { key: '纠结型', gloss: '想报又不敢，总说“我再考虑考虑”' },
  { key: '傲娇型', gloss: '孩子成绩好，嘴上看不上补习，其实有需求' },
];

export const LEVELS = [
  { key: '初级', gloss: '愿意听，容易被说服' },
  { key: '中级', gloss: '步步追问，需要证据' },
  { key: '高级', gloss: '处处设防，很难成交' },
];

// The voice follows the persona: the short-tempered parent speaks fast and
// high, the doubting ones slow and low, the coach brightly.
export function emotionFor(mode, parentType) {
  if (mode === 'coach') return 'enthusiastic';
  if (parentType === '暴躁型') return 'angry';
  if (parentType === '怀疑型' || parentType === '反驳型') return 'suspicious';
  return 'neutral';
}

export function sessionTitle(session) {
  if (session.mode === 'coach') return '教练答疑';
  const mode = session.mode === 'parent' ? '家长对练' : String(session.mode ?? '练习');
  return `${mode} · ${session.parentType ?? '—'} · ${session.difficulty ?? '—'}`;
}

function choose(mutate) {
  update((s) => {
    // The setup shapes a session only before its first turn.
    if (sessionStarted(s)) return;
    mutate(s.setup);
    Object.assign(s.session, {
      mode: s.setup.mode, parentType: s.setup.parentType, difficulty: s.setup.difficulty,
    });
    saveSetting('setup', JSON.stringify(s.setup));
  });
}

// Arrow keys move between the options of a radio group, as screen readers expect.
function arrowKeys(group) {
  group.addEventListener('keydown', (e) => {
    const keys = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 };
    if (!(e.key in keys)) return;
    const items = [...group.querySelectorAll('[role=radio]')];
    const at = items.indexOf(document.activeElement);
    if (at < 0) return;
    e.preventDefault();
    const next = items[(at + keys[e.key] + items.length) % items.length];
    next.focus();
    next.click();
  });
}

export function initSetup() {
  const grid = document.getElementById('persona-grid');
  for (const p of PERSONAS) {
    grid.append(h('button', {
      type: 'button', role: 'radio', class: 'persona', dataset: { persona: p.key },
      onclick: () => choose((setup) => { setup.parentType = p.key; }),
    }, h('strong', {}, p.key), h('span', {}, p.gloss)));
  }
  const levels = document.getElementById('level-switch');
  for (const l of LEVELS) {
    levels.append(h('button', {
      type: 'button', role: 'radio', dataset: { level: l.key }, title: l.gloss,
      onclick: () => choose((setup) => { setup.difficulty = l.key; }),
    }, h('strong', {}, l.key), h('span', {}, l.gloss)));
  }
  for (const button of document.querySelectorAll('#mode-switch [data-mode]')) {
    button.addEventListener('click', () => choose((setup) => { setup.mode = button.dataset.mode; }));
  }
  for (const group of document.querySelectorAll('#mode-switch, #persona-grid, #level-switch')) arrowKeys(group);
}

function markRadios(selector, attr, value) {
  const items = document.querySelectorAll(selector);
  for (const el of items) {
    const on = el.dataset[attr] === value;
    el.setAttribute('aria-checked', String(on));
    // Roving tab stop: only the chosen option is in the tab order.
    el.tabIndex = on ? 0 : -1;
  }
}

export function renderSetup(s) {
  document.getElementById('setup').hidden = sessionStarted(s);
  markRadios('#mode-switch [data-mode]', 'mode', s.setup.mode);
  markRadios('#persona-grid [data-persona]', 'persona', s.setup.parentType);
  markRadios('#level-switch [data-level]', 'level', s.setup.difficulty);
  document.getElementById('parent-setup').hidden = s.setup.mode !== 'parent';
  const persona = PERSONAS.find((p) => p.key === s.setup.parentType);
  document.getElementById('setup-hint').textContent = s.setup.mode === 'coach'
    ? '直接提问，例如：“客户说太贵了，我该怎么回应？”'
    : `你是课程顾问，对面是一位${s.setup.difficulty}${s.setup.parentType}家长${persona ? `（${persona.gloss}）` : ''}。先打个招呼开始吧。`;
}
