// What the browser tests stand on: a fake chat proxy on loopback, the real
// service (zavrix-browser-host) pointed at it, and Debian's chromium driven
// through playwright-core.
import { spawn } from 'node:child_process';
import http from 'node:http';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

export const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// The chat proxy's two routes. Chat answers come from a queue of scripted
// answers, else a default reply; every chat request is kept for inspection.
export async function startFakeProxy() {
  const proxy = {
    chats: [],
    queue: [],
    update: { status: 200, body: { version: 'S1.2.0' } },
    url: '',
    enqueue(...answers) { this.queue.push(...answers); },
    lastChat() { return this.chats.at(-1); },
  };

  const defaultReply = (body) => {
    const users = body.messages.filter((m) => m.role === 'user').length;
    return body.temperature === 0.3
      ? `教练第 ${users} 次回复：先问清**需求**，再讲价值。`
      : `家长第 ${users} 次回复：嗯，你接着说。`;
  };

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const raw = Buffer.concat(chunks).toString('utf8');
      if (req.method === 'GET' && req.url === '/check_update') {
        res.writeHead(proxy.update.status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(proxy.update.body));
        return;
      }
      if (req.method !== 'POST' || req.url !== '/proxy/chat') {
        res.writeHead(404).end();
        return;
      }
      const body = JSON.parse(raw);
      proxy.chats.push({ headers: req.headers, body, raw });
      const answer = proxy.queue.shift() ?? {};
      if (answer.delay) await new Promise((r) => setTimeout(r, answer.delay));
      if (answer.status && answer.status !== 200) {
        res.writeHead(answer.status, { 'Content-Type': 'application/json' });
        res.end(answer.raw ?? JSON.stringify({ error: 'scripted failure' }));
        return;
      }
      res.writeHead(200, { 'Content-Type': 'application/json' });
      if (answer.raw !== undefined) {
        res.end(answer.raw);
        return;
      }
      res.end(JSON.stringify({
        choices: [{ index: 0, message: { role: 'assistant', content: answer.reply ?? defaultReply(body) } }],
        usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 },
      }));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  proxy.url = `http://127.0.0.1:${server.address().port}`;
  proxy.close = () => new Promise((resolve) => server.close(resolve));
  return proxy;
}

// Starts the service on a free port; resolves once it listens.
export async function startHost(proxyUrl) {
  const hostPath = process.env.ZAVRIX_BROWSER_HOST;
  const sourceDir = process.env.ZAVRIX_SOURCE_DIR;
  if (!hostPath || !sourceDir) throw new Error('ZAVRIX_BROWSER_HOST and ZAVRIX_SOURCE_DIR must be set (ctest sets them)');
  const child = spawn(hostPath, ['--frontend', path.join(sourceDir, 'frontend'), '--proxy', proxyUrl],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const first = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the service did not start within 20 s')), 20000);
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`the service exited with ${code}`)); });
    lines.once('line', (line) => { clearTimeout(timer); resolve(line); });
  });
  const match = /^PORT (\d+) ROOT (.+)$/.exec(first);
  if (!match) throw new Error(`unexpected first line from the service: ${first}`);
  const port = Number(match[1]);
  return {
    port,
    root: match[2],
    base: `http://127.0.0.1:${port}`,
    async stop() {
      if (child.exitCode !== null) return;
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGTERM'), 5000);
      await exited;
      clearTimeout(timer);
    },
  };
}

// launch() runs chromium on a fresh temporary profile; each test then takes
// its own context, so storage never leaks from one test into the next.
export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_FLAGS,
  });
}

// Polls `read` until `accept` holds for its value; fails with the last value.
export async function until(read, accept, { timeout = 10000, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await read();
      if (accept(last)) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}; last value: ${JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}
