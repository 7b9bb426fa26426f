// The service's JSON routes. Every failure becomes an ApiError carrying the
// HTTP status (0 when the service could not be reached) and the `detail` the
// service sent, or a short text of ours when it sent none.

export class ApiError extends Error {
  constructor(status, detail) {
    super(detail);
    this.status = status;
    this.detail = detail;
  }
}

async function detailOf(response) {
  const text = await response.text().catch(() => '');
  try {
    const body = JSON.parse(text);
    if (body && typeof body.detail === 'string') return body.detail;
    if (body && body.detail !== undefined) return JSON.stringify(body.detail);
  } catch {
    /* not JSON: fall through to the text */
  }
  const plain = text.trim().slice(0, 300);
  return plain || response.statusText || '请求失败';
}

async function call(method, path, body, { signal, as = 'json' } = {}) {
  let response;
  try {
    response = await fetch(path, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal,
      cache: 'no-store',
    });
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    throw new ApiError(0, '无法连接本地服务');
  }
  if (!response.ok) throw new ApiError(response.status, await detailOf(response));
  if (as === 'blob') return response.blob();
  try {
    return await response.json();
  } catch {
    throw new ApiError(response.status, '服务返回的内容无法解析');
  }
}

export const api = {
  version: () => call('GET', '/api/version'),
  checkUpdate: () => call('GET', '/api/check_update'),
  chat: (body, signal) => call('POST', '/api/chat', body, { signal }),
  tts: (text, emotion, signal) => call('POST', '/api/tts', { text, emotion }, { signal, as: 'blob' }),
  history: (limit) => call('GET', `/api/history?limit=${encodeURIComponent(limit)}`),
  session: (id) => call('GET', `/api/history/${encodeURIComponent(id)}`),
  exportData: (body) => call('POST', '/api/export', body),
};
