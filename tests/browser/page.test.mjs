// The page in Debian's chromium against the real service, with a fake chat
// proxy and a fake speech client. Run by ctest (browser_page) as
//   node --test tests/browser/page.test.mjs
// with ZAVRIX_BROWSER_HOST, ZAVRIX_SOURCE_DIR and ZAVRIX_ARTIFACTS set.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, readFile, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startFakeProxy, startHost, launchBrowser, until } from './harness.mjs';

const ARTIFACTS = process.env.ZAVRIX_ARTIFACTS ?? path.join(tmpdir(), 'zavrix-test-artifacts');
const TTS_FAIL_MARKER = '[[语音失败]]';  // the test host's fake speech fails on it

let proxy;
let host;
let browser;

// Records as the store writes them, so history, chart, "load more" and export
// have something to show without dozens of chat turns.
async function seedRecords() {
  const dir = path.join(host.root, 'data', 'history');
  const types = ['怀疑型', '砍价型', '沉默型', '暴躁型', '反驳型', '纠结型', '傲娇型'];
  for (let i = 1; i <= 24; i++) {
    const id = `seed-${String(i).padStart(2, '0')}`;
    const parent = i % 4 !== 0;
    const record = {
      session_id: id,
      user: '种子学员',
      mode: parent ? 'parent' : 'coach',
      parent_type: types[i % types.length],
      difficulty: ['初级', '中级', '高级'][i % 3],
      messages: [
        { role: 'user', content: `第 ${i} 次练习的开场白` },
        { role: 'assistant', content: `第 ${i} 次练习的回复` },
      ],
      rounds: 1 + (i % 6),
      score: Math.min(10, Math.round((0.6 + i * 0.35) * 10) / 10),
      time: `2025-05-${String(i).padStart(2, '0')}T10:${String(10 + i).padStart(2, '0')}:00.250000`,
    };
    await writeFile(path.join(dir, `${id}.json`), JSON.stringify(record, null, 2));
  }
}

before(async () => {
  await mkdir(ARTIFACTS, { recursive: true });
  proxy = await startFakeProxy();
  host = await startHost(proxy.url);
  await seedRecords();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await host?.stop();
  await proxy?.close();
});

// A fresh context per test: own storage, own clipboard permission.
async function openPage({ width = 1200, height = 800, colorScheme = 'light', init, onPage } = {}) {
  const context = await browser.newContext({
    viewport: { width, height }, colorScheme, locale: 'zh-CN',
    permissions: ['clipboard-read', 'clipboard-write'],
  });
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
  if (onPage) onPage(page);
  await page.goto(`${host.base}/`);
  await page.waitForSelector('html[data-ready="true"]');
  page.problems = problems;
  page.done = () => context.close();
  return page;
}

async function api(pathname) {
  const res = await fetch(`${host.base}${pathname}`);
  assert.equal(res.status, 200, `GET ${pathname}`);
  return res.json();
}

const botMessages = (page) => page.locator('#messages > li.from-bot:not(.waiting)');

async function sendAndWait(page, text) {
  const before = await botMessages(page).count();
  await page.fill('#composer-input', text);
  await page.keyboard.press('Enter');
  await until(() => botMessages(page).count(), (n) => n === before + 1, { what: `reply to "${text}"` });
}

async function chooseParent(page, type, level) {
  await page.click('#mode-switch [data-mode="parent"]');
  await page.click(`#persona-grid [data-persona="${type}"]`);
  await page.click(`#level-switch [data-level="${level}"]`);
}

// The record that holds a user message with this exact text.
async function recordWith(text) {
  const { sessions } = await api('/api/history?limit=1000');
  for (const s of sessions) {
    if (typeof s.session_id !== 'string' || s.session_id.startsWith('seed-')) continue;
    const record = await api(`/api/history/${encodeURIComponent(s.session_id)}`);
    if (record.messages.some((m) => m.role === 'user' && m.content === text)) return record;
  }
  return null;
}

test('a coach turn renders Markdown, and HTML from the model stays inert', async () => {
  const page = await openPage();
  await page.click('#mode-switch [data-mode="coach"]');
  proxy.enqueue({
    reply: [
      '## 四性说服',
      '',
      '- **重要性**：先讲清楚后果',
      '- *紧迫性*：时间窗口',
      '',
      '<script>window.__pwned = "script"</script>',
      '<img src="x" onerror="window.__pwned = \'img\'">',
      '<a href="javascript:window.__pwned=\'link\'" id="evil">点我</a>',
    ].join('\n'),
  });
  await sendAndWait(page, '客户说太贵了怎么办？');

  const reply = botMessages(page).last();
  assert.equal(await reply.locator('.content.markdown h2').textContent(), '四性说服');
  assert.equal(await reply.locator('.content.markdown li strong').textContent(), '重要性');
  assert.equal(await reply.locator('.content.markdown li em').textContent(), '紧迫性');
  assert.equal(await page.locator('#messages script, #messages img, #messages [onerror]').count(), 0);
  const href = await reply.locator('a').evaluateAll((as) => as.map((a) => a.getAttribute('href')));
  assert.ok(href.every((h) => h === null || !/^javascript:/i.test(h)), `links: ${href}`);
  if (await reply.locator('a').count()) await reply.locator('a').first().click();
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  // The coach request: coach prompt, temperature 0.3, only the trainee's message.
  const sent = proxy.lastChat().body;
  assert.equal(sent.temperature, 0.3);
  assert.deepEqual(sent.messages.slice(1), [{ role: 'user', content: '客户说太贵了怎么办？' }]);
  assert.match(await page.locator('#announcer').textContent(), /收到教练回复/);

  // Copy puts the reply's own text on the clipboard.
  await reply.locator('button[data-action="copy"]').click();
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  assert.match(copied, /^## 四性说服/);
  assert.deepEqual(page.problems, []);
  await page.done();
});

test('a three-turn parent role-play shows its rounds and score against the cap', async () => {
  const page = await openPage();
  await chooseParent(page, '纠结型', '中级');
  await page.fill('#user-name', '小李');

  // Shift+Enter breaks the line; Enter sends.
  await page.fill('#composer-input', '您好');
  await page.press('#composer-input', 'Shift+Enter');
  await page.locator('#composer-input').pressSequentially('我是课程顾问小王');
  proxy.enqueue({ reply: '**不是粗体** <b>也不是标签</b>' });
  await page.keyboard.press('Enter');
  await until(() => botMessages(page).count(), (n) => n === 1, { what: 'first reply' });
  assert.deepEqual(proxy.lastChat().body.messages.at(-1), { role: 'user', content: '您好\n我是课程顾问小王' });
  // Parent replies are plain text, shown as written.
  assert.equal(await botMessages(page).last().locator('.content.plain').textContent(), '**不是粗体** <b>也不是标签</b>');
  assert.equal(await page.locator('#messages b').count(), 0);

  await sendAndWait(page, '您觉得孩子之前的数学成绩怎么样？');
  await sendAndWait(page, '如果暑假不补，万一开学跟不上怎么办？有没有想过？');

  // 0.3 + (0.3 + 0.2 for two keywords) + (0.3 + 0.3 for three keywords) = 1.4
  await until(() => page.locator('#score-value').textContent(), (t) => t === '1.4 / 10', { what: 'score 1.4 / 10' });
  assert.equal(await page.locator('#stat-rounds').textContent(), '已练 3 轮');
  assert.match(await page.locator('#session-title').textContent(), /家长对练 · 纠结型 · 中级/);

  const chats = proxy.chats.slice(-3).map((c) => c.body);
  assert.ok(chats.every((b) => b.temperature === 0.7));
  assert.match(chats[0].messages[0].content, /纠结型·中级/);
  assert.deepEqual(chats.map((b) => b.messages.length - 1), [1, 3, 5]);

  const record = await recordWith('您觉得孩子之前的数学成绩怎么样？');
  assert.ok(record, 'the session was recorded');
  assert.equal(record.rounds, 3);
  assert.equal(record.user, '小李');
  assert.equal(record.parent_type, '纠结型');

  // The trainee's name and the setup survive a restart of the page.
  await page.reload();
  await page.waitForSelector('html[data-ready="true"]');
  assert.equal(await page.inputValue('#user-name'), '小李');
  assert.equal(await page.getAttribute('#persona-grid [data-persona="纠结型"]', 'aria-checked'), 'true');
  assert.deepEqual(page.problems, []);
  await page.done();
});

test('a failed turn shows its status and detail, and retry resends the same conversation', async () => {
  const page = await openPage();
  await chooseParent(page, '怀疑型', '初级');
  await sendAndWait(page, '第一句话');

  const cases = [
    { answer: { status: 502 }, detail: '服务暂不可用 (502)', status: '502' },
    { answer: { status: 500 }, detail: '服务暂不可用 (500)', status: '502' },
    { answer: { raw: 'not json at all' }, detail: '内部错误', status: '500' },
  ];
  for (const [i, c] of cases.entries()) {
    const text = `第 ${i + 2} 句话`;
    proxy.enqueue({ ...c.answer, delay: 1300 });
    await page.fill('#composer-input', text);
    await page.keyboard.press('Enter');
    // While the turn is out: the waiting bubble counts seconds and sending is off.
    await page.waitForSelector('#messages .waiting');
    assert.match(await page.locator('#messages .waiting .elapsed').textContent(), /正在回复 · \d+ 秒/);
    assert.equal(await page.isDisabled('#send-button'), true);

    const error = page.locator('#messages .message-error');
    await error.waitFor();
    const shown = await error.textContent();
    assert.ok(shown.includes(c.detail) && shown.includes(c.status), `shown: ${shown}`);
    const failed = proxy.lastChat().body.messages;

    await error.locator('button[data-action="retry"]').click();
    await until(() => botMessages(page).count(), (n) => n === i + 2, { what: 'reply after retry' });
    assert.equal(await error.count(), 0);
    assert.deepEqual(proxy.lastChat().body.messages, failed, 'retry sends the same conversation');
  }
  const record = await recordWith('第一句话');
  assert.equal(record.rounds, 4, 'failed turns count no round');
  await page.done();
});

test('undo drops the last turn and the conversation goes on from the message before', async () => {
  const page = await openPage();
  await chooseParent(page, '沉默型', '初级');
  await sendAndWait(page, '撤销测试一');
  await sendAndWait(page, '撤销测试二');
  assert.equal(await page.locator('#messages > li[data-key]').count(), 4);

  await page.click('#undo-turn');
  assert.equal(await page.locator('#messages > li[data-key]').count(), 2);
  assert.equal(await page.inputValue('#composer-input'), '撤销测试二', 'the dropped message comes back to the composer');

  await page.fill('#composer-input', '撤销后的新问题');
  await page.keyboard.press('Enter');
  await until(() => botMessages(page).count(), (n) => n === 2, { what: 'reply after undo' });
  const sent = proxy.lastChat().body.messages.slice(1);
  assert.deepEqual(sent.map((m) => m.content), ['撤销测试一', '家长第 1 次回复：嗯，你接着说。', '撤销后的新问题']);

  // A turn that failed can be undone too: message and error both go.
  proxy.enqueue({ status: 503 });
  await page.fill('#composer-input', '会失败的一句');
  await page.keyboard.press('Enter');
  await page.locator('#messages .message-error').waitFor();
  await page.click('#undo-turn');
  assert.equal(await page.locator('#messages .message-error').count(), 0);
  assert.equal(await page.locator('#messages > li[data-key]').count(), 4);
  await page.done();
});

test('history lists, filters and loads more sessions, charts parent scores, and reopens a session to continue it', async () => {
  const page = await openPage();
  const requests = [];
  page.on('request', (r) => { if (r.url().includes('/api/history?')) requests.push(new URL(r.url()).search); });
  await chooseParent(page, '砍价型', '高级');
  await sendAndWait(page, '重开测试：第一轮');
  await sendAndWait(page, '重开测试：第二轮');
  const record = await recordWith('重开测试：第一轮');
  assert.equal(record.rounds, 2);

  // Ctrl+N starts afresh.
  await page.keyboard.press('Control+n');
  assert.equal(await page.locator('#messages > li').count(), 0);
  assert.equal(await page.isVisible('#setup'), true);

  await page.click('.nav-item[data-view="history"]');
  const rows = page.locator('#history-rows tr');
  await until(() => rows.count(), (n) => n === 20, { what: '20 rows' });
  assert.equal(await page.isVisible('#history-more'), true);
  await page.click('#history-more');
  await until(() => rows.count(), (n) => n > 20, { what: 'more rows' });
  assert.ok(requests.includes('?limit=20') && requests.includes('?limit=40'), `requests: ${requests}`);

  // The chart has one point per loaded parent-mode session.
  const { sessions } = await api('/api/history?limit=40');
  const parents = sessions.filter((s) => s.mode === 'parent').length;
  assert.equal(await page.locator('#score-chart circle.dot').count(), parents);

  const coaches = sessions.filter((s) => s.mode === 'coach').length;
  await page.click('#history-filter [data-filter="coach"]');
  await until(() => rows.count(), (n) => n === coaches, { what: `${coaches} coach rows` });
  await page.click('#history-filter [data-filter="parent"]');
  await until(() => rows.count(), (n) => n === parents, { what: `${parents} parent rows` });

  await page.click(`#history-rows tr[data-session="${record.session_id}"] button[data-open]`);
  await page.waitForSelector('#view-chat:not([hidden])');
  await until(() => page.locator('#messages > li[data-key]').count(), (n) => n === 4, { what: 'reopened messages' });
  assert.match(await page.locator('#session-title').textContent(), /砍价型 · 高级/);
  assert.equal(await page.locator('#stat-rounds').textContent(), '已练 2 轮');

  await sendAndWait(page, '重开测试：第三轮');
  const sent = proxy.lastChat().body;
  assert.deepEqual(sent.messages.slice(1).map((m) => m.content), [
    '重开测试：第一轮', '家长第 1 次回复：嗯，你接着说。',
    '重开测试：第二轮', '家长第 2 次回复：嗯，你接着说。', '重开测试：第三轮']);
  assert.match(sent.messages[0].content, /砍价型·高级/);
  const after = await api(`/api/history/${record.session_id}`);
  assert.equal(after.rounds, 3, 'the same record grows');
  await until(() => page.locator('#stat-rounds').textContent(), (t) => t === '已练 3 轮', { what: 'rounds 3' });
  await page.done();
});

test('export writes the chosen sessions to a typed folder and shows path and count', async () => {
  const page = await openPage();
  await page.click('.nav-item[data-view="export"]');
  await page.locator('#export-rows input[data-id="seed-23"]').waitFor();
  await page.check('#export-rows input[data-id="seed-23"]');
  await page.check('#export-rows input[data-id="seed-20"]');
  assert.equal(await page.locator('#export-count').textContent(), '已选 2 条');

  const folder = path.join(await mkdtemp(path.join(tmpdir(), 'zavrix-export-')), '导出 文件夹', '更深一层');
  await page.fill('#export-name', '王小明');
  await page.fill('#export-folder', folder);
  await page.click('#export-submit');
  await page.locator('#export-result.ok').waitFor();
  assert.match(await page.locator('#export-result').textContent(), /已导出 2 条记录/);
  const written = await page.locator('#export-path').textContent();
  assert.equal(path.dirname(written), folder);
  assert.match(path.basename(written), /^zavrix_export_\d{8}_\d{6}\.json$/);

  const doc = JSON.parse(await readFile(written, 'utf8'));
  assert.equal(doc.user, '王小明');
  assert.equal(doc.zavrix_version, 'S1.2.0');
  // In the order the list shows them: newest first.
  assert.deepEqual(doc.records.map((r) => r.session_id), ['seed-23', 'seed-20']);
  assert.equal(doc.records.find((r) => r.session_id === 'seed-20').mode, 'coach');

  // Select all, then a folder that cannot be made: the service's detail shows.
  await page.check('#export-all');
  const all = await page.locator('#export-rows input[data-id]').count();
  assert.equal(await page.locator('#export-count').textContent(), `已选 ${all} 条`);
  await page.fill('#export-folder', path.join(written, 'below-a-file'));
  await page.click('#export-submit');
  await page.locator('#export-result.error').waitFor();
  assert.match(await page.locator('#export-result').textContent(), /400.*路径无效: /);
  await page.done();
});

test('a reply plays through <audio>, one at a time, Esc stops it, and a failed synthesis shows a toast', async () => {
  const page = await openPage();
  const ttsBodies = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/tts')) ttsBodies.push(JSON.parse(r.postData())); });
  await chooseParent(page, '暴躁型', '初级');
  await sendAndWait(page, '朗读测试一');
  proxy.enqueue({ reply: `这句读不出来 ${TTS_FAIL_MARKER}` });
  await sendAndWait(page, '朗读测试二');
  await sendAndWait(page, '朗读测试三');

  const speak = (i) => botMessages(page).nth(i).locator('button[data-action="speak"]');
  await speak(0).click();
  await until(() => speak(0).getAttribute('data-state'), (s) => s === 'playing', { what: 'playing' });
  const audio = await until(() => page.evaluate(() => {
    const a = document.getElementById('player');
    return { src: a.src, error: a.error && a.error.code, paused: a.paused, played: a.played.length, time: a.currentTime };
  }), (a) => a.played > 0 || a.time > 0, { what: 'audio playing' });
  assert.match(audio.src, /^blob:/);
  assert.equal(audio.error, null);
  assert.equal(ttsBodies[0].emotion, 'angry');
  assert.equal(ttsBodies[0].text, '家长第 1 次回复：嗯，你接着说。');

  // Playing another reply stops the first.
  await speak(2).click();
  await until(() => speak(2).getAttribute('data-state'), (s) => s === 'playing', { what: 'second playing' });
  assert.equal(await speak(0).getAttribute('data-state'), 'idle');
  await page.keyboard.press('Escape');
  await until(() => speak(2).getAttribute('data-state'), (s) => s === 'idle', { what: 'stopped by Esc' });
  assert.equal(await page.evaluate(() => document.getElementById('player').paused), true);

  await speak(1).click();
  const toast = page.locator('#toasts .toast');
  await toast.waitFor();
  assert.match(await toast.textContent(), /500.*语音合成失败: /);
  assert.equal(await speak(1).getAttribute('data-state'), 'idle');

  // Auto-read speaks each new reply; a new turn stops what is playing.
  await page.click('label.switch');
  assert.equal(await page.isChecked('#auto-read'), true);
  await sendAndWait(page, '朗读测试四');
  await until(() => speak(3).getAttribute('data-state'), (s) => s === 'playing', { what: 'auto-read playing' });
  assert.equal(ttsBodies.at(-1).text, '家长第 4 次回复：嗯，你接着说。');
  proxy.enqueue({ delay: 800 });
  await page.fill('#composer-input', '朗读测试五');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#messages .waiting');
  assert.equal(await speak(3).getAttribute('data-state'), 'idle');
  assert.equal(await page.evaluate(() => document.getElementById('player').paused), true);
  await page.done();
});

test('the update banner shows a newer version with an outside link, and can be dismissed', async () => {
  proxy.update = { status: 200, body: { version: 'S1.2.0' } };
  let checked;
  const answered = new Promise((resolve) => { checked = resolve; });
  let page = await openPage({
    onPage: (p) => p.on('response', (r) => { if (r.url().endsWith('/api/check_update')) checked(); }),
  });
  await answered;
  await page.waitForTimeout(300);
  assert.equal(await page.isVisible('#update-banner'), false, 'no banner for the same version');
  await page.done();

  proxy.update = { status: 200, body: { version: 'S1.3.0', url: 'https://example.com/zavrix/S1.3.0', msg: '修复了朗读的若干问题' } };
  page = await openPage();
  await page.locator('#update-banner').waitFor();
  assert.match(await page.locator('#update-text').textContent(), /S1\.3\.0.*修复了朗读的若干问题/);
  const link = page.locator('#update-link');
  assert.equal(await link.getAttribute('href'), 'https://example.com/zavrix/S1.3.0');
  assert.equal(await link.getAttribute('target'), '_blank');
  assert.match(await link.getAttribute('rel'), /noopener/);
  await page.click('#update-dismiss');
  assert.equal(await page.isVisible('#update-banner'), false);
  proxy.update = { status: 200, body: { version: 'S1.2.0' } };
  await page.done();
});

test('in the window, the title bar drives the bridge and export takes the chosen folder', async () => {
  const chosen = await mkdtemp(path.join(tmpdir(), 'zavrix-chosen-'));
  const page = await openPage({
    init: `window.__calls = [];
      window.zavrixBridge = new Proxy({}, { get: (_, name) => (...args) => {
        window.__calls.push([name, ...args]);
        return Promise.resolve(name === 'choose_folder' ? ${JSON.stringify(chosen)} : null);
      } });`,
  });
  assert.equal(await page.isVisible('#window-controls'), true);
  await page.click('[data-window="minimize"]');
  await page.click('[data-window="maximize"]');
  await page.click('[data-window="close"]');
  const bar = await page.locator('.titlebar-drag').boundingBox();
  await page.mouse.move(bar.x + 20, bar.y + 10);
  await page.mouse.down();
  await page.mouse.up();
  await page.mouse.move(1199, 799);
  await page.mouse.down();
  await page.mouse.up();
  const calls = await page.evaluate(() => window.__calls);
  assert.deepEqual(calls, [['minimize_window'], ['toggle_maximize'], ['close_window'], ['begin_move'], ['begin_resize', 'se']]);

  await page.click('.nav-item[data-view="export"]');
  await page.locator('#export-rows input[data-id="seed-21"]').waitFor();
  assert.equal(await page.isVisible('#export-choose'), true);
  await page.check('#export-rows input[data-id="seed-21"]');
  await page.click('#export-choose');
  await until(() => page.inputValue('#export-folder'), (v) => v === chosen, { what: 'chosen folder' });
  await page.click('#export-submit');
  await page.locator('#export-result.ok').waitFor();
  assert.equal(path.dirname(await page.locator('#export-path').textContent()), chosen);
  await page.done();
});

test('in a browser the window controls stay hidden; the theme toggle sticks', async () => {
  const page = await openPage({ colorScheme: 'light' });
  assert.equal(await page.isVisible('#window-controls'), false);
  assert.equal(await page.isVisible('#export-choose'), false);
  const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  const light = await background();
  await page.click('#theme-toggle');
  await until(background, (b) => b !== light, { what: 'dark background' });
  await page.reload();
  await page.waitForSelector('html[data-ready="true"]');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  assert.notEqual(await background(), light);
  await page.done();
});

// Width overflow anywhere: the document, and every scrolling region.
async function horizontalOverflow(page) {
  return page.evaluate(() => {
    const out = [];
    const root = document.documentElement;
    if (root.scrollWidth > root.clientWidth) out.push(`document ${root.scrollWidth} > ${root.clientWidth}`);
    for (const el of document.querySelectorAll('.app, .titlebar, .sidebar, .conversation, .composer, .view-scroll, .session-bar, .view-header, .update-banner')) {
      if (el.offsetParent === null && el.tagName !== 'BODY') continue;
      if (el.scrollWidth > el.clientWidth + 1) out.push(`${el.className} ${el.scrollWidth} > ${el.clientWidth}`);
      const r = el.getBoundingClientRect();
      if (r.right > window.innerWidth + 1) out.push(`${el.className} ends at ${r.right}`);
    }
    return out;
  });
}

test('at 900×600 nothing overflows sideways; screenshots in light and dark at both sizes', async () => {
  for (const colorScheme of ['light', 'dark']) {
    for (const [width, height] of [[1200, 800], [900, 600]]) {
      // The narrow size also carries the update banner and an unbreakable
      // line, the two things most likely to push the page sideways.
      const narrow = width === 900;
      proxy.update = narrow
        ? { status: 200, body: { version: 'S1.3.0', url: 'https://example.com/zavrix', msg: '新版本带来更快的朗读和更清晰的评分，建议尽快更新。' } }
        : { status: 200, body: { version: 'S1.2.0' } };
      const page = await openPage({ width, height, colorScheme });
      if (narrow) await page.locator('#update-banner').waitFor();
      const tag = `${colorScheme}-${width}x${height}`;
      assert.deepEqual(await horizontalOverflow(page), [], `setup ${tag}`);
      await page.screenshot({ path: path.join(ARTIFACTS, `setup-${tag}.png`) });

      await page.click('#mode-switch [data-mode="coach"]');
      await page.fill('#user-name', '小李');
      proxy.enqueue({
        reply: '好问题。面对“太贵了”，先别急着降价：\n\n1. **确认需求**：孩子哪科最需要提升？\n2. **价值锚定**：把费用换算成每节课、每一分的提升。\n3. **案例佐证**：讲一个同校同学的真实变化。\n\n> 家长嫌贵，往往是还没看到价值。'
          + (narrow ? `\n\n资料：https://example.com/${'a'.repeat(160)}` : ''),
      });
      await sendAndWait(page, '家长说“太贵了，别家便宜一半”，我该怎么接？');
      await page.waitForTimeout(200);
      assert.deepEqual(await horizontalOverflow(page), [], `chat ${tag}`);
      await page.screenshot({ path: path.join(ARTIFACTS, `chat-${tag}.png`) });

      await page.click('.nav-item[data-view="history"]');
      await until(() => page.locator('#history-rows tr').count(), (n) => n > 0, { what: 'history rows' });
      assert.deepEqual(await horizontalOverflow(page), [], `history ${tag}`);
      await page.screenshot({ path: path.join(ARTIFACTS, `history-${tag}.png`) });

      await page.click('.nav-item[data-view="export"]');
      await until(() => page.locator('#export-rows tr').count(), (n) => n > 0, { what: 'export rows' });
      assert.deepEqual(await horizontalOverflow(page), [], `export ${tag}`);
      await page.screenshot({ path: path.join(ARTIFACTS, `export-${tag}.png`) });
      await page.done();
    }
  }
  proxy.update = { status: 200, body: { version: 'S1.2.0' } };
});
