// Small DOM and formatting helpers shared by the views.
import { update } from './store.js';

// h('button', { class: 'x', onclick: fn }, 'text', child) builds an element.
// Text children become text nodes, so nothing passed here is parsed as HTML.
export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (name.startsWith('on') && typeof value === 'function') el.addEventListener(name.slice(2), value);
    else if (name === 'class') el.className = value;
    else if (name === 'dataset') Object.assign(el.dataset, value);
    else el.setAttribute(name, value === true ? '' : String(value));
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return el;
}

const SVG_NS = 'http://www.w3.org/2000/svg';
export function svg(tag, attrs = {}, ...children) {
  const el = document.createElementNS(SVG_NS, tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (value !== undefined && value !== null) el.setAttribute(name, String(value));
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return el;
}

export function icon(pathData) {
  return svg('svg', { class: 'icon', viewBox: '0 0 24 24', 'aria-hidden': 'true' }, svg('path', { d: pathData }));
}

// Announced to screen readers (the polite live region).
export function announce(text) {
  const region = document.getElementById('announcer');
  region.textContent = '';
  // A fresh text after clearing makes repeated identical texts heard too.
  setTimeout(() => { region.textContent = text; }, 30);
}

let toastId = 0;
export function toast(text, { timeout = 7000 } = {}) {
  const id = ++toastId;
  update((s) => { s.toasts.push({ id, text }); });
  setTimeout(() => dismissToast(id), timeout);
}

export function dismissToast(id) {
  update((s) => { s.toasts = s.toasts.filter((t) => t.id !== id); });
}

export function renderToasts(s) {
  const box = document.getElementById('toasts');
  const shown = new Map([...box.children].map((el) => [Number(el.dataset.id), el]));
  for (const t of s.toasts) {
    if (shown.has(t.id)) { shown.delete(t.id); continue; }
    box.append(h('div', { class: 'toast', dataset: { id: t.id } },
      h('span', { class: 'toast-text' }, t.text),
      h('button', { type: 'button', class: 'icon-button small', 'aria-label': '关闭提示', onclick: () => dismissToast(t.id) },
        icon('M6 6l12 12M18 6L6 18'))));
  }
  for (const el of shown.values()) el.remove();
}

export const MODE_LABELS = { coach: '教练答疑', parent: '家长对练' };

export function modeLabel(mode) {
  if (mode === null || mode === undefined) return '—';
  return MODE_LABELS[mode] || String(mode);
}

// The stored score is a double (0.8999999999999999 after three plain rounds):
// one decimal is what a person reads.
export function formatScore(score) {
  const n = Number(score);
  if (!Number.isFinite(n)) return '—';
  return (Math.round(n * 10) / 10).toFixed(1);
}

// Local time text "2025-06-01T09:30:12.123456" -> "2025-06-01 09:30".
export function formatTime(text) {
  if (typeof text !== 'string' || text.length < 16) return text ? String(text) : '—';
  return `${text.slice(0, 10)} ${text.slice(11, 16)}`;
}

export function errorText(status, detail) {
  return status ? `请求失败（${status}）：${detail}` : `请求失败：${detail}`;
}

export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // Older web views without the async clipboard: a hidden text area.
    const area = h('textarea', { class: 'visually-hidden', 'aria-hidden': 'true' });
    area.value = text;
    document.body.append(area);
    area.select();
    let ok = false;
    try { ok = document.execCommand('copy'); } catch { ok = false; }
    area.remove();
    return ok;
  }
}

