// Large histories: a list that never holds up the start, search results with "more", long
// conversations paged in from the top, and what the live window showed besides the messages.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, emit, frames, calls, outline, ready, shot } from './harness.mjs';

const browser = useBrowser();
const fresh = browser.fresh;

const row = (i) => ({ id: 'r' + i, title: '对话 ' + i, created: '2026-01-01 10:00', count: 50 });

// One turn of four messages: a question, a call, its result and the answer.
function conversation(turns) {
  const msgs = [];
  for (let t = 0; t < turns; t++) {
    msgs.push({ role: 'user', content: '问题 ' + t });
    msgs.push({ role: 'assistant', content: '', tool_calls: [{ id: 'c' + t, name: 'run_shell', args_json: '{"command":"ls"}', summary: '执行: ls ' + t }] });
    msgs.push({ role: 'tool', content: '结果 ' + t, tool_call_id: 'c' + t });
    msgs.push({ role: 'assistant', content: '回答 **' + t + '**' });
  }
  return msgs;
}

const users = (page) => page.$$eval('#streamCol .msg-user', (els) => els.map((e) => e.textContent));
const loads = async (page) => (await calls(page, 'session_load')).map((c) => c.args);

test('the list is asked for first, never holds up the start, and ten thousand rows are drawn as they are scrolled to', async () => {
  const page = await browser.open({ hold: { sessions_list: true } });
  await ready(page);
  // The list was asked for at the start, not after the first chat, and the start went on while
  // it was still being read; the sidebar says it is reading.
  const order = (await calls(page)).map((c) => c.cmd);
  assert.ok(order.indexOf('sessions_list') < order.indexOf('session_new'), order.join(' '));
  assert.ok(order.includes('get_state'));
  assert.equal(await page.textContent('#sessions'), '正在读取对话列表…');
  assert.equal(await page.isVisible('#input'), true);

  const rows = Array.from({ length: 10000 }, (_, i) => row(i));
  await page.evaluate((r) => window.__held.find((h) => h.cmd === 'sessions_list').resolve(r), rows);
  await page.waitForSelector('.srow');
  const drawn = await page.locator('.srow').count();
  assert.ok(drawn < 1000, `only the rows near the view are drawn at first (${drawn})`);
  assert.equal(await page.textContent('.srow .t'), '对话 0');

  // Scrolling down reaches the very last conversation, and a row far down still opens.
  await page.waitForFunction(() => {
    const box = document.getElementById('sessions');
    box.scrollTop = box.scrollHeight;
    return [...box.querySelectorAll('.srow .t')].some((t) => t.textContent === '对话 9999');
  }, null, { polling: 100, timeout: 60000 });
  assert.equal(await page.locator('.srow').count(), 10000);
  await page.click('.srow >> text=对话 9999');
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'session_load'));
  assert.deepEqual(await loads(page), [{ id: 'r9999' }]);
  assert.equal((await calls(page, 'sessions_list')).length, 1, 'the start asks for the list once');

  // The list drawn again after a turn keeps the rows drawn and the place scrolled to.
  const top = await page.$eval('#sessions', (b) => b.scrollTop);
  assert.ok(top > 0);
  await emit(page, [{ type: 'idle', status: 'completed' }]);
  await page.waitForFunction(() => window.__held.filter((h) => h.cmd === 'sessions_list').length === 2);
  await page.evaluate((r) => window.__held.filter((h) => h.cmd === 'sessions_list')[1].resolve(r), [{ ...rows[0], title: '新标题' }, ...rows.slice(1)]);
  await page.waitForFunction(() => document.querySelector('.srow .t').textContent === '新标题');
  assert.equal(await page.locator('.srow').count(), 10000);
  assert.equal(await page.$eval('#sessions', (b) => b.scrollTop), top);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the list is drawn while the start is still waiting for get_state', async () => {
  const page = await browser.open({ hold: { get_state: true }, replies: { sessions_list: [row(1), row(2)] } });
  await page.waitForSelector('.srow');
  assert.deepEqual(await page.$$eval('.srow .t', (els) => els.map((e) => e.textContent)), ['对话 1', '对话 2']);
  assert.deepEqual(await calls(page, 'session_new'), []);
  await page.close();
});

test('a first list that fails says what to do, and 新对话 reads it again', async () => {
  const page = await fresh({ reject: { sessions_list: '磁盘读取失败' } });
  await page.waitForFunction(() => document.getElementById('sessions').textContent.startsWith('没能读取'));
  assert.equal(await page.textContent('#sessions'), '没能读取对话列表:磁盘读取失败。请点「新对话」或在搜索框输入后再试。');
  await page.evaluate(() => { delete window.__cfg.reject.sessions_list; window.__cfg.replies.sessions_list = [{ id: 'r1', title: '对话 1', created: '', count: 2 }]; });
  await page.click('#btnNew');
  await page.waitForSelector('.srow');
  assert.equal(await page.textContent('.srow .t'), '对话 1');
  await page.close();
});

test('the list pages on from the backend as it is scrolled, with the total shown', async () => {
  const page = await browser.open({ hold: { sessions_list: true } });
  await ready(page);
  const asked = async () => (await calls(page, 'sessions_list')).map((c) => c.args);
  const answer = (n, reply) => page.evaluate(([i, r]) => window.__held.filter((h) => h.cmd === 'sessions_list')[i].resolve(r), [n, reply]);
  const rows = (from, count) => Array.from({ length: count }, (_, i) => row(from + i));
  const toEnd = () => page.evaluate(() => { const b = document.getElementById('sessions'); b.scrollTop = b.scrollHeight; b.dispatchEvent(new Event('scroll')); });
  assert.deepEqual(await asked(), [{ offset: 0, limit: 200 }]);
  await answer(0, { rows: rows(0, 200), total: 450, more: 250 });
  await page.waitForSelector('.srow');
  // Rows are drawn as they are scrolled to; the backend is asked for more once they run out.
  while ((await asked()).length < 2) { await toEnd(); await page.waitForTimeout(30); }
  assert.deepEqual((await asked())[1], { offset: 200, limit: 200 });
  assert.equal(await page.textContent('.list-more span'), '共 450 个对话,已显示 200 个');
  assert.equal(await page.textContent('.list-more button'), '正在读取…');
  await answer(1, { rows: rows(200, 200), total: 450, more: 50 });
  while ((await asked()).length < 3) { await toEnd(); await page.waitForTimeout(30); }
  assert.deepEqual((await asked())[2], { offset: 400, limit: 200 });
  await answer(2, { rows: rows(400, 50), total: 450, more: 0 });
  await page.waitForFunction(() => document.querySelectorAll('.srow').length === 450);
  assert.equal(await page.textContent('.list-more span'), '共 450 个对话');
  assert.equal(await page.locator('.list-more button').count(), 0);
  assert.equal(await page.textContent('.srow >> nth=449 >> .t'), '对话 449');
  assert.equal((await asked()).length, 3, 'nothing more is asked once all are there');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('search shows its best matches and the count of the rest, and asks for more from where it stopped', async () => {
  const page = await fresh({ replies: { sessions_list: [row(1)], sessions_search: { rows: [row(7), row(3)], more: 3 } } });
  await page.fill('#searchBox', '周报');
  await page.waitForSelector('.list-more');
  assert.deepEqual(await page.$$eval('.srow .t', (els) => els.map((e) => e.textContent)), ['对话 7', '对话 3']);
  assert.equal(await page.textContent('.list-more span'), '还有 3 条结果');
  assert.equal(await page.textContent('.list-more button'), '显示更多');
  await shot(page, 'search-more');

  await page.evaluate(() => { window.__cfg.replies.sessions_search = { rows: [{ id: 'r5', title: '对话 5', created: '', count: 2 }, { id: 'r2', title: '对话 2', created: '', count: 2 }], more: 1 }; });
  await page.click('.list-more button');
  await page.waitForFunction(() => document.querySelectorAll('.srow').length === 4);
  assert.deepEqual((await calls(page, 'sessions_search')).map((c) => c.args), [{ query: '周报' }, { query: '周报', offset: 2 }]);
  assert.equal(await page.textContent('.list-more span'), '还有 1 条结果');

  await page.evaluate(() => { window.__cfg.replies.sessions_search = { rows: [{ id: 'r0', title: '对话 0', created: '', count: 2 }], more: 0 }; });
  await page.click('.list-more button');
  await page.waitForFunction(() => document.querySelectorAll('.srow').length === 5);
  assert.deepEqual((await calls(page, 'sessions_search')).at(-1).args, { query: '周报', offset: 4 });
  assert.equal(await page.locator('.list-more').count(), 0, 'nothing more to offer once all are shown');
  assert.deepEqual(await page.$$eval('.srow .t', (els) => els.map((e) => e.textContent)), ['对话 7', '对话 3', '对话 5', '对话 2', '对话 0']);

  // A new query starts over; an older backend's bare array has nothing more.
  await page.evaluate(() => { window.__cfg.replies.sessions_search = [{ id: 'r8', title: '对话 8', created: '', count: 1 }]; });
  await page.fill('#searchBox', '日报');
  await page.waitForFunction(() => document.querySelector('.srow .t')?.textContent === '对话 8');
  assert.equal(await page.locator('.srow').count(), 1);
  assert.equal(await page.locator('.list-more').count(), 0);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('typing a search asks once per pause, one search at a time, says it is searching, and draws only the newest query', async () => {
  const page = await fresh({ replies: { sessions_list: [row(1)] }, hold: { sessions_search: true } });
  await page.waitForSelector('.srow');
  const searches = async () => (await calls(page, 'sessions_search')).map((c) => c.args.query);
  const note = () => page.evaluate(() => { const n = document.getElementById('searchNote'); return n && !n.classList.contains('hidden') ? n.textContent : ''; });
  await page.type('#searchBox', 'docker', { delay: 40 });
  assert.equal(await note(), '正在搜索…', 'the wait shows from the first key');
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'sessions_search'));
  assert.deepEqual(await searches(), ['docker'], 'a key typed quickly after another asks nothing');

  // More typing while the first is out: nothing more goes until it is back.
  await page.type('#searchBox', ' compose', { delay: 40 });
  await page.waitForTimeout(600);
  assert.deepEqual(await searches(), ['docker']);
  const resolveHeld = (rows) => page.evaluate((r) => {
    const h = window.__held.find((x) => x.cmd === 'sessions_search' && !x.done);
    h.done = true;
    h.resolve({ rows: r, more: 0 });
  }, rows);
  await resolveHeld([row(7)]);
  // The older query's answer is not drawn; the newest one is asked at once.
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'sessions_search').length === 2);
  assert.deepEqual(await searches(), ['docker', 'docker compose']);
  assert.deepEqual(await page.$$eval('.srow .t', (els) => els.map((e) => e.textContent)), ['对话 1']);
  assert.equal(await note(), '正在搜索…');
  await resolveHeld([row(9)]);
  await page.waitForFunction(() => document.querySelector('.srow .t')?.textContent === '对话 9');
  assert.equal(await note(), '');
  // Emptying the box brings the list back without a search and without the note.
  await page.fill('#searchBox', '');
  await page.waitForFunction(() => document.querySelector('.srow .t')?.textContent === '对话 1');
  assert.equal(await note(), '');
  assert.deepEqual(await searches(), ['docker', 'docker compose']);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a long conversation opens at its newest messages and pages older ones in at the top, keeping the view still', async () => {
  // 198 per window makes the first window start on a tool result, which the store widens back to its call.
  const msgs = conversation(250);
  const notes = [
    { at: 801, kind: 'thinking', text: '先看看第 200 轮' },
    { at: 3, kind: 'error', text: '模型服务没有回应', hint: '检查网络后重试' },
    { at: 1000, kind: 'stopped' },
  ];
  const page = await fresh({
    sessions: { long: { id: 'long', title: '长对话', msgs, notes, paged: 198 } },
    replies: { sessions_list: [{ id: 'long', title: '长对话', created: '2026-01-01 10:00', count: 1000 }] },
  });
  await page.click('.srow');
  await page.waitForSelector('#streamCol .msg-user');
  assert.deepEqual((await loads(page))[0], { id: 'long' });
  const shown = await users(page);
  assert.equal(shown.at(-1), '问题 249');
  assert.equal(shown[0], '问题 201');
  // The window began at the call of turn 200, so its result is not left spinning.
  assert.deepEqual(await page.$$eval('.trow .mark', (els) => [...new Set(els.map((e) => e.textContent))]), ['✓']);
  assert.deepEqual((await outline(page)).slice(-2), ['msg-ai', 'turn-end']);
  assert.deepEqual((await outline(page)).slice(0, 2), ['think', 'group'], 'the thinking before turn 200\'s call stands before it');

  // Near the top, the window before it is asked for; what was in view stays where it was.
  const anchor = await page.evaluate(() => {
    const s = document.getElementById('stream');
    s.scrollTop = 0;
    const first = document.getElementById('streamCol').firstElementChild;
    first.dataset.anchor = '1';
    return first.getBoundingClientRect().top;
  });
  await page.waitForFunction(() => document.querySelector('#streamCol .msg-user')?.textContent !== '问题 201');
  await frames(page);
  assert.deepEqual((await loads(page))[1], { id: 'long', before: 801 });
  const after = await page.$eval('[data-anchor]', (e) => e.getBoundingClientRect().top);
  assert.ok(Math.abs(after - anchor) <= 1, `the view stays still (${anchor} → ${after})`);
  assert.ok(await page.$eval('#stream', (s) => s.scrollTop > 0));

  // Scrolling up to the start brings in every message once, in order, and then stops asking.
  await page.waitForFunction(() => {
    document.getElementById('stream').scrollTop = 0;
    return document.querySelector('#streamCol .msg-user')?.textContent === '问题 0';
  }, null, { polling: 100, timeout: 60000 });
  const all = await users(page);
  assert.deepEqual(all, Array.from({ length: 250 }, (_, t) => '问题 ' + t));
  const befores = (await loads(page)).slice(1).map((a) => a.before);
  assert.deepEqual(befores, [...befores].sort((a, b) => b - a), 'each page is older than the last');
  assert.equal(befores.length, new Set(befores).size);
  const asked = (await loads(page)).length;
  await page.evaluate(() => { document.getElementById('stream').scrollTop = 1; document.getElementById('stream').scrollTop = 0; });
  await frames(page, 4);
  assert.equal((await loads(page)).length, asked, 'nothing is asked for before the first message');

  // Every note appears once, in its place, across the pages.
  assert.equal(await page.locator('.think').count(), 1);
  assert.equal(await page.locator('.errline').count(), 1);
  assert.equal(await page.locator('.turn-end .stopped').count(), 1);
  const around = await page.$eval('.errline', (e) => [e.previousElementSibling.className.split(' ')[0], e.nextElementSibling.className.split(' ')[0]]);
  assert.deepEqual(around, ['group', 'errhint']);
  assert.equal(await page.locator('.trow').count(), 250);
  assert.deepEqual(await page.$$eval('.trow .mark', (els) => [...new Set(els.map((e) => e.textContent))]), ['✓']);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('notes are replayed where the live window showed them, with their controls working', async () => {
  const msgs = [
    { role: 'user', content: '帮我看看磁盘' },
    { role: 'assistant', content: '磁盘还剩 20 GB。' },
    { role: 'user', content: '再看看内存' },
    { role: 'assistant', content: '内存正常。' },
    { role: 'user', content: '继续' },
  ];
  const notes = [
    { at: 1, kind: 'thinking', text: '用 df 查看' },
    { at: 3, kind: 'error', text: '请求超时(第 1 次)', hint: '网络慢,稍后再试' },
    { at: 3, kind: 'thinking', text: '重试后再看内存' },
    { at: 5, kind: 'stopped' },
    { at: 2, kind: 'thinking', text: '' },
    { at: 'x', kind: 'thinking', text: '没有位置的笔记不显示' },
  ];
  const sess = { id: 'n1', title: '磁盘', msgs, first: 0, total: 5, notes, plan: [] };
  const page = await fresh({ sessions: { n1: sess }, replies: { sessions_list: [{ id: 'n1', title: '磁盘', created: '', count: 5 }] } });
  await page.click('.srow');
  await page.waitForSelector('.turn-end');
  assert.deepEqual(await outline(page), ['msg-user', 'think', 'msg-ai', 'msg-user', 'errline', 'errhint', 'think', 'msg-ai', 'msg-user', 'turn-end']);
  assert.deepEqual(await page.$$eval('.think', (els) => els.map((e) => [e.textContent, e.classList.contains('open')])),
    [['思考 用 df 查看', false], ['思考 重试后再看内存', false]]);
  assert.equal(await page.textContent('.errline'), '请求超时(第 1 次)');
  assert.equal(await page.textContent('.errhint .why'), '网络慢,稍后再试');
  assert.equal(await page.locator('.errhint .retry').count(), 0, 'a failure from history offers no 重试 of the live message');
  assert.equal(await page.textContent('.turn-end'), '已停止');

  // The folded thinking opens on a click and the answer's copy button copies its Markdown.
  await page.click('.think >> nth=0');
  assert.equal(await page.$eval('.think', (e) => e.classList.contains('open')), true);
  await page.evaluate(() => { window.__copied = []; navigator.clipboard.writeText = (t) => { window.__copied.push(t); return Promise.resolve(); }; });
  await page.hover('.msg-ai >> nth=1');
  await page.click('.msg-ai >> nth=1 >> .copy >> nth=0');
  assert.deepEqual(await page.evaluate(() => window.__copied), ['内存正常。']);
  await page.click('.errhint .to-settings');
  await page.waitForSelector('#settings:not(.hidden)');
  await page.close();
});

test('replies in the older shapes show the whole conversation and never page', async () => {
  const msgs = conversation(60);
  const cases = [
    ['no window fields', { id: 'o', msgs }],
    ['a window that starts at the beginning', { id: 'o', msgs, first: 0, total: msgs.length, notes: [] }],
  ];
  for (const [name, sess] of cases) {
    const page = await fresh({ sessions: { o: sess }, replies: { sessions_list: [{ id: 'o', title: '旧', created: '', count: 240 }] } });
    await page.click('.srow');
    await page.waitForFunction(() => document.querySelectorAll('#streamCol .msg-user').length === 60);
    await page.evaluate(() => { document.getElementById('stream').scrollTop = 0; });
    await frames(page, 4);
    assert.deepEqual(await loads(page), [{ id: 'o' }], name);
    assert.equal((await users(page))[0], '问题 0', name);
    assert.deepEqual(page.errors, [], name);
    await page.close();
  }
});

test('older messages that arrive after another conversation was opened are dropped', async () => {
  const list = [{ id: 'A', title: '甲', created: '', count: 520 }, { id: 'B', title: '乙', created: '', count: 1 }];
  const page = await fresh({ hold: { session_load: true }, replies: { sessions_list: list } });
  const held = (n) => page.waitForFunction((k) => (window.__held || []).filter((h) => h.cmd === 'session_load').length >= k, n);
  const answer = (n, reply) => page.evaluate(([k, r]) => window.__held.filter((h) => h.cmd === 'session_load')[k].resolve(r), [n, reply]);
  const some = (who, from, n) => Array.from({ length: n }, (_, i) => ({ role: 'user', content: `${who} ${from + i}` }));

  await page.click('.srow >> text=甲');
  await held(1);
  await answer(0, { id: 'A', msgs: some('甲', 500, 20), first: 500, total: 520, notes: [] });
  // The window is shorter than the view, so the page asks for the one before it at once.
  await held(2);
  assert.deepEqual((await loads(page))[1], { id: 'A', before: 500 });
  await page.click('.srow >> text=乙');
  await held(3);
  await answer(2, { id: 'B', msgs: some('乙', 0, 1), first: 0, total: 1, notes: [] });
  await page.waitForFunction(() => document.querySelector('#streamCol .msg-user')?.textContent === '乙 0');
  await answer(1, { id: 'A', msgs: some('甲', 300, 200), first: 300, total: 520, notes: [] });
  await frames(page, 3);
  assert.deepEqual(await users(page), ['乙 0']);
  assert.deepEqual(page.errors, []);
  await page.close();
});
