// Composer, send and stop, the session list, replay of saved conversations, the window strip.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { useBrowser, emit, frames, calls, shot, outline } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const PNG = readFileSync(path.resolve(here, '../../ui/logo-badge.png'));

const browser = useBrowser();

const fresh = browser.fresh;

test('Enter sends, Shift+Enter breaks the line, blank input sends nothing', async () => {
  const page = await fresh();
  await page.press('#input', 'Enter');
  await page.fill('#input', '   \n  ');
  await page.press('#input', 'Enter');
  assert.deepEqual(await calls(page, 'send_message'), []);

  await page.fill('#input', '');
  await page.type('#input', '第一行');
  await page.keyboard.press('Shift+Enter');
  await page.type('#input', '<b>第二行</b>  ');
  assert.equal(await page.inputValue('#input'), '第一行\n<b>第二行</b>  ');
  // Enter that confirms an input-method candidate does not send.
  await page.$eval('#input', (t) => t.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', isComposing: true, bubbles: true, cancelable: true })));
  assert.deepEqual(await calls(page, 'send_message'), []);
  await page.keyboard.press('Enter');

  const sent = await calls(page, 'send_message');
  assert.deepEqual(sent.map((c) => c.args), [{ sessionId: 's1', text: '第一行\n<b>第二行</b>', mode: 'ask', images: [] }]);
  assert.equal(await page.inputValue('#input'), '');
  assert.equal(await page.textContent('.msg-user'), '第一行\n<b>第二行</b>');
  assert.equal(await page.$$eval('.msg-user b', (b) => b.length), 0);
  assert.equal(await page.locator('#welcome').count(), 0, 'the welcome view leaves with the first message');
  await page.close();
});

test('the input grows with its text up to 180 px and shrinks after sending', async () => {
  const page = await fresh();
  const h0 = await page.$eval('#input', (t) => t.getBoundingClientRect().height);
  await page.fill('#input', '一行\n'.repeat(4));
  const h1 = await page.$eval('#input', (t) => t.getBoundingClientRect().height);
  await page.fill('#input', '一行\n'.repeat(40));
  const h2 = await page.$eval('#input', (t) => t.getBoundingClientRect().height);
  assert.ok(h1 > h0 && h2 === 180, `${h0} ${h1} ${h2}`);
  await page.press('#input', 'Enter');
  assert.equal(await page.$eval('#input', (t) => t.getBoundingClientRect().height), h0);
  await page.close();
});

test('busy: the send button stops the turn, other sessions and new chats are ignored', async () => {
  const page = await fresh({ replies: { sessions_list: [{ id: 'old', title: '旧对话', created: '2026-01-01 09:00', count: 2 }] } });
  await page.fill('#input', '跑个长任务');
  await page.click('#btnSend');
  assert.equal(await page.getAttribute('#btnSend', 'title'), '停止');
  await page.click('#btnSend');
  assert.equal((await calls(page, 'stop_task')).length, 1);
  assert.equal((await calls(page, 'send_message')).length, 1);

  const news = (await calls(page, 'session_new')).length;
  await page.click('#btnNew');
  await page.click('.srow');
  await page.waitForTimeout(50);
  assert.equal((await calls(page, 'session_new')).length, news);
  assert.deepEqual(await calls(page, 'session_load'), []);
  assert.deepEqual(await outline(page), ['msg-user']);

  await emit(page, [{ type: 'done', text: '已停止', status: 'stopped', plan_ready: false }, { type: 'idle', status: 'stopped' }]);
  assert.equal(await page.getAttribute('#btnSend', 'title'), '发送');
  await page.click('#btnNew');
  await page.waitForFunction((n) => window.__calls.filter((c) => c.cmd === 'session_new').length > n, news);
  await page.close();
});

test('a refused send clears busy and shows the refusal', async () => {
  const page = await fresh({ reject: { send_message: '上一个任务还在进行,先等它完成或点停止' } });
  await page.fill('#input', '再来一个');
  await page.press('#input', 'Enter');
  await page.waitForSelector('.errline');
  assert.equal(await page.textContent('.errline'), '上一个任务还在进行,先等它完成或点停止');
  assert.equal(await page.getAttribute('#btnSend', 'title'), '发送');
  await page.close();
});

test('images: chosen files become thumbnails, can be removed, and go with the message', async () => {
  const page = await fresh();
  await page.setInputFiles('#filePick', [
    { name: 'a.png', mimeType: 'image/png', buffer: PNG },
    { name: 'b.png', mimeType: 'image/png', buffer: PNG },
    { name: 'c.png', mimeType: 'image/png', buffer: PNG },
  ]);
  await page.waitForFunction(() => document.querySelectorAll('#attachBar .thumb').length === 3);
  await shot(page, 'attachments');
  await page.click('#attachBar .thumb >> nth=1 >> button');
  assert.equal(await page.locator('#attachBar .thumb').count(), 2);

  // Pictures alone are enough to send.
  await page.press('#input', 'Enter');
  const [sent] = await calls(page, 'send_message');
  assert.equal(sent.args.text, '');
  assert.equal(sent.args.images.length, 2);
  assert.ok(sent.args.images.every((u) => u.startsWith('data:image/png;base64,')));
  assert.equal(await page.locator('#attachBar .thumb').count(), 0);
  assert.equal(await page.locator('.msg-user .imgs img').count(), 2);
  await page.close();
});

test('a starter chip sends its text', async () => {
  const page = await fresh();
  await page.click('.starter >> nth=1');
  assert.equal((await calls(page, 'send_message'))[0].args.text, '今天有什么重要科技新闻');
  await page.close();
});

test('session list: empty labels, search, highlight, delete of the shown session', async () => {
  const rows = [
    { id: 's1', title: '', created: '2026-01-01 09:00', count: 0 },
    { id: 'b', title: '写周报', created: '2026-01-01 08:00', count: 4 },
  ];
  const page = await fresh({ replies: { sessions_list: [], sessions_search: [] } });
  await page.waitForSelector('#sessions .empty-note');
  assert.equal(await page.textContent('#sessions'), '还没有对话');
  await page.fill('#searchBox', '  周报 ');
  await page.waitForFunction(() => document.getElementById('sessions').textContent === '没有匹配的对话');
  assert.deepEqual((await calls(page, 'sessions_search')).at(-1).args, { query: '周报' });

  await page.evaluate((r) => { window.__cfg.replies.sessions_list = r; }, rows);
  await page.fill('#searchBox', '');
  await page.waitForSelector('.srow');
  const shown = await page.$$eval('.srow', (els) => els.map((e) => [e.querySelector('.t').textContent, e.classList.contains('on'), e.querySelector('.x').title]));
  assert.deepEqual(shown, [['(新对话)', true, '删除'], ['写周报', false, '删除']]);

  // Deleting the shown session starts a new chat; the row leaves the list at once, the file
  // goes to the backend's holding folder at once, and the 撤销 offer runs out.
  await page.hover('.srow >> nth=0');
  await page.click('.srow >> nth=0 >> .x');
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'session_new').length === 2);
  await page.waitForSelector('#toast');
  assert.equal(await page.textContent('#toast span'), '已删除「(新对话)」');
  assert.deepEqual(await page.$$eval('.srow .t', (els) => els.map((e) => e.textContent)), ['写周报']);
  assert.deepEqual((await calls(page, 'session_delete')).map((c) => c.args), [{ id: 's1' }]);
  await page.waitForSelector('#toast', { state: 'detached', timeout: 15000 });
  assert.deepEqual(await calls(page, 'session_restore'), []);
  assert.equal((await calls(page, 'session_load')).length, 0, 'the × does not also open the row');
  await page.waitForSelector('.srow');

  // A failing list leaves the rows as they were (the deleted one stays out).
  await page.evaluate(() => { window.__cfg.reject.sessions_list = 'io'; });
  await page.fill('#searchBox', ' ');
  await page.waitForTimeout(50);
  assert.deepEqual(await page.$$eval('.srow .t', (els) => els.map((e) => e.textContent)), ['写周报']);
  await page.close();
});

test('a double click on × deletes one conversation, the one clicked', async () => {
  const rows = [1, 2, 3].map((i) => ({ id: 'r' + i, title: '对话 ' + i, created: '2026-01-01 09:00', count: 2 }));
  const page = await fresh({ replies: { sessions_list: rows } });
  await page.waitForSelector('.srow');
  await page.hover('.srow >> nth=0');
  const x = await page.locator('.srow >> nth=0 >> .x').boundingBox();
  await page.mouse.move(x.x + x.width / 2, x.y + x.height / 2);
  // The two presses of a double click, the list drawn again between them (as a slower
  // backend does): the second lands on the × of the row that moved up.
  await page.mouse.down({ clickCount: 1 });
  await page.mouse.up({ clickCount: 1 });
  await page.waitForFunction(() => document.querySelectorAll('.srow').length === 2);
  await page.mouse.down({ clickCount: 2 });
  await page.mouse.up({ clickCount: 2 });
  await page.waitForSelector('#toast');
  await page.waitForFunction(() => document.querySelectorAll('.srow').length === 2);
  assert.deepEqual((await calls(page, 'session_delete')).map((c) => c.args), [{ id: 'r1' }]);
  assert.deepEqual(await page.$$eval('.srow .t', (els) => els.map((e) => e.textContent)), ['对话 2', '对话 3']);
  assert.equal(await page.textContent('#toast span'), '已删除「对话 1」');
  await page.close();
});

test('replay of a saved conversation', async () => {
  const sess = {
    id: 'r1', title: '整理下载', created: '2026-01-01 10:00',
    msgs: [
      { role: 'user', content: '整理下载文件夹 <i>现在</i>', tool_calls: [], tool_call_id: '', images: ['data:image/png;base64,' + PNG.toString('base64'), 'javascript:alert(1)'] },
      { role: 'assistant', content: '', tool_calls: [
        { id: 't1', name: 'run_shell', args_json: '{"command":"ls ~/Downloads"}' },
        { id: 'p1', name: 'update_plan', args_json: '{"steps":[]}' },
        { id: 't2', name: 'write_file', args_json: 'not json' },
        { id: 't3', name: 'list_dir', args_json: '{}' },
        { id: 't4', name: 'mcp__fs__read', args_json: '{}' },
      ], tool_call_id: '', images: [] },
      { role: 'tool', content: 'a.pdf\nb.png', tool_call_id: 't1' },
      { role: 'tool', content: '计划已更新', tool_call_id: 'p1' },
      { role: 'tool', content: '工具失败: 没有权限', tool_call_id: 't2' },
      { role: 'tool', content: '【操作未执行】用户拒绝了这个操作', tool_call_id: 't3' },
      { role: 'tool', content: 'x'.repeat(800), tool_call_id: 't4' },
      { role: 'user', content: '[系统校验] 你说完成了但没有执行任何工具', tool_calls: [], tool_call_id: '', images: [] },
      { role: 'user', content: '[此前对话摘要] 用户要求整理', tool_calls: [], tool_call_id: '', images: [] },
      { role: 'assistant', content: '整理好了:\n- **PDF** 1 个', tool_calls: [], tool_call_id: '', images: [] },
    ],
    plan: [{ text: '列出文件', status: 'done' }, { text: '汇报', status: 'in_progress' }],
  };
  const page = await fresh({ sessions: { r1: sess }, replies: { sessions_list: [{ id: 'r1', title: '整理下载', created: '2026-01-01 10:00', count: 10 }] } });
  await emit(page, [{ type: 'source', url: 'https://old.example.com' }]);
  await page.click('.srow');
  await page.waitForSelector('.trow', { state: 'attached' });
  await frames(page);
  assert.deepEqual(await outline(page), ['msg-user', 'group', 'msg-ai']);
  assert.equal(await page.textContent('.msg-user'), '整理下载文件夹 <i>现在</i>');
  assert.equal(await page.locator('.msg-user img').count(), 1, 'only picture data addresses are shown');
  const rows = await page.$$eval('.trow', (els) => els.map((r) => [r.querySelector('.sum').textContent, r.querySelector('.mark').textContent, r.classList.contains('open'), r.querySelector('.pv').textContent.length]));
  assert.deepEqual(rows, [
    ['执行: ls ~/Downloads', '✓', false, 11],
    ['写入: ', '✗', true, 10],
    ['浏览: ~', '⊘', false, 16],
    ['mcp__fs__read', '✓', false, 500],
  ]);
  // The refused call is counted as refused, not as done.
  assert.equal(await page.textContent('.group .head span:nth-child(2)'), '完成 3 个操作 · 已拒绝 1 个操作 · 1 条命令');
  assert.equal(await page.innerHTML('.msg-ai .md'), '<p>整理好了:</p><ul><li><strong>PDF</strong> 1 个</li></ul>');
  assert.deepEqual(await page.$$eval('#rail section', (s) => s.map((x) => x.querySelector('h6').textContent)), ['进度']);
  assert.equal(await page.$eval('.srow', (r) => r.classList.contains('on')), true);
  await shot(page, 'replay');

  // A failing load leaves the stream as it was; an empty conversation shows the welcome view.
  const before = await outline(page);
  await page.evaluate(() => { window.__cfg.reject.session_load = 'gone'; });
  await page.click('.srow');
  await page.waitForTimeout(50);
  assert.deepEqual(await outline(page), before);
  await page.evaluate(() => { delete window.__cfg.reject.session_load; window.__cfg.sessions.r1 = { id: 'r1', msgs: [], plan: [] }; });
  await page.click('.srow');
  await page.waitForSelector('#welcome');
  assert.equal(await page.isVisible('#rail'), false);
  await page.close();
});

test('window strip: drag from the bar, window buttons, page_ready', async () => {
  const page = await fresh();
  await page.mouse.move(400, 19);
  await page.mouse.down();
  await page.mouse.up();
  assert.deepEqual((await calls(page, 'win_start_drag')).map((c) => c.args), [{}]);
  await page.click('#chip');
  await page.click('#btnMin');
  assert.equal((await calls(page, 'win_start_drag')).length, 1, 'buttons and the chip do not drag');
  await page.click('#btnClose');
  assert.equal((await calls(page, 'win_minimize')).length, 1);
  assert.equal((await calls(page, 'win_close')).length, 1);
  const btns = await page.$eval('#winbtns', (e) => e.getBoundingClientRect().toJSON());
  assert.ok(btns.left === 0 && btns.right <= 88);
  assert.equal((await calls(page, 'page_ready')).length, 1);
  await page.close();
});

test('the window focused again with nothing focused puts typing in the message box, but not over a dialog', async () => {
  const page = await browser.fresh();
  const refocus = () => page.evaluate(() => {
    document.activeElement.blur();
    window.dispatchEvent(new FocusEvent('focus'));
    return document.activeElement.id || document.activeElement.tagName;
  });
  assert.equal(await refocus(), 'input');
  await page.keyboard.type('接着打字');
  assert.equal(await page.inputValue('#input'), '接着打字');
  // A field the user chose keeps the focus.
  await page.click('#searchBox');
  assert.equal(await page.evaluate(() => { window.dispatchEvent(new FocusEvent('focus')); return document.activeElement.id; }), 'searchBox');
  // Over settings or the dialog the message box does not take the keys.
  await page.click('#rowSettings');
  assert.equal(await refocus(), 'BODY');
  await page.keyboard.press('Escape');
  await page.click('#rowSkills');
  assert.equal(await refocus(), 'BODY');
  await page.close();
});
