// The update check: asked once at start; a newer version shows a banner with
// the notice and a link that opens outside the app, until dismissed.
import { api } from './api.js';
import { update } from './store.js';

// Only web addresses become links; anything else (javascript:, file:) does not.
function safeUrl(url) {
  if (typeof url !== 'string' || !url) return null;
  try {
    const parsed = new URL(url);
    return parsed.protocol === 'https:' || parsed.protocol === 'http:' ? parsed.href : null;
  } catch {
    return null;
  }
}

export async function checkForUpdate() {
  try {
    const answer = await api.checkUpdate();
    if (answer && answer.has_update === true) {
      update((s) => {
        s.update = {
          latest: typeof answer.latest === 'string' ? answer.latest : JSON.stringify(answer.latest ?? ''),
          msg: typeof answer.msg === 'string' ? answer.msg : '',
          url: safeUrl(answer.url),
        };
      });
    }
  } catch {
    // Optional: without an answer there is simply no banner.
  }
}

export function initUpdate() {
  document.getElementById('update-dismiss').addEventListener('click', () => {
    update((s) => { s.update = null; });
  });
}

export function renderUpdate(s) {
  const banner = document.getElementById('update-banner');
  banner.hidden = !s.update;
  if (!s.update) return;
  const { latest, msg, url } = s.update;
  document.getElementById('update-text').textContent =
    `发现新版本 ${latest}${msg ? `：${msg}` : ''}`;
  const link = document.getElementById('update-link');
  link.hidden = !url;
  if (url) link.href = url; else link.removeAttribute('href');
}
