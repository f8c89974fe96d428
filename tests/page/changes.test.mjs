// Undo of file changes in the stream: 撤销 on a changing tool row, 撤销本轮改动 with a
// count after the turn, conflicts shown plainly with a forced undo, and redo after undo.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, emit, calls, shot, outline, frames } from './harness.mjs';

const browser = useBrowser();

const turnEvents = [
  { type: 'tool_start', id: 'k1', name: 'write_file', summary: '写入: ~/a.txt' },
  { type: 'tool_end', id: 'k1', ok: true, denied: false, preview: '已写入', change: { id: 'c1', turn: 3, undoable: true } },
  { type: 'tool_start', id: 'k2', name: 'read_file', summary: '读取: ~/b.txt' },
  { type: 'tool_end', id: 'k2', ok: true, denied: false, preview: 'x' },
  { type: 'tool_start', id: 'k3', name: 'write_file', summary: '写入: ~/big.bin' },
  { type: 'tool_end', id: 'k3', ok: true, denied: false, preview: '已写入', change: { id: 'c2', turn: 3, undoable: false } },
  { type: 'done', text: '好了', status: 'completed', plan_ready: false },
];

const undoCalls = async (page) => (await calls(page, 'changes_undo')).map((c) => c.args);

test('changing rows get 撤销, the turn gets a counted undo, and a read row gets nothing', async () => {
  const page = await browser.fresh({ replies: { changes_undo: { action: 'undo', restored: [{ id: 'c1', kind: 'write', path: '/h/a.txt' }], conflicts: [] } } });
  await emit(page, turnEvents);
  assert.deepEqual(await page.$$eval('.trow', (rows) => rows.map((r) => {
    const b = r.querySelector('.undo');
    return b ? [b.textContent, b.disabled] : null;
  })), [['撤销', false], null, ['不能撤销', true]]);
  assert.equal(await page.textContent('.undobox .btn'), '撤销本轮改动(2 项)');
  await shot(page, 'turn-undo');

  // A finished group folds shut; the user opens it to reach a row.
  await page.click('.group .head');
  await page.click('#tr-k1 .undo');
  await page.waitForFunction(() => document.querySelector('#tr-k1 .undo').textContent === '重做');
  const [one] = await undoCalls(page);
  assert.deepEqual(one, { sessionId: 's1', id: 'c1' });
  assert.equal(await page.textContent('#tr-k1 .undonote'), '已撤销 1 项改动');
  // The click on the button does not fold the row open or shut.
  assert.equal(await page.$eval('#tr-k1', (r) => r.classList.contains('open')), false);

  await page.click('.undobox .btn');
  await page.waitForFunction(() => document.querySelector('.undobox .btn').textContent === '重做本轮改动(2 项)');
  const [, turn] = await undoCalls(page);
  assert.deepEqual(turn, { sessionId: 's1', turn: 3 });
  assert.deepEqual(page.errors, []);
});

test('a conflict is said plainly and can be forced; a failed undo shows its error', async () => {
  const conflict = { id: 'c1', kind: 'write', path: '/h/a.txt', reason: '文件在 Kelvo 改动后又被修改过,没有动它。确认不要这些修改时可强制撤销。' };
  const page = await browser.fresh({ replies: { changes_undo: { action: 'undo', restored: [], conflicts: [conflict, { id: 'c2', kind: 'trash', path: '/h/t', reason: '废纸篓里已经没有它了,无法放回。' }] } } });
  await emit(page, turnEvents);
  await page.click('.undobox .btn');
  await page.waitForSelector('.undobox .undoconf');
  assert.deepEqual(await page.$$eval('.undobox .undoconf', (ls) => ls.map((l) => [l.querySelector('span').textContent, !!l.querySelector('button')])),
    [['⚠️ 没有动 /h/a.txt:' + conflict.reason, true], ['⚠️ 没有动 /h/t:废纸篓里已经没有它了,无法放回。', false]]);
  // Nothing was restored, so the button still offers the undo.
  assert.equal(await page.textContent('.undobox .btn'), '撤销本轮改动(2 项)');
  await shot(page, 'undo-conflict');

  await page.click('.undoconf .btn.danger');
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'changes_undo').length === 2);
  const forced = (await undoCalls(page))[1];
  assert.equal(forced.id, 'c1');
  assert.equal(forced.force, true);

  await page.evaluate(() => { window.__cfg.reject = { changes_undo: '撤销记录写不进去: No space left on device' }; });
  await page.click('.group .head');
  await page.click('#tr-k1 .undo');
  await page.waitForFunction(() => document.body.textContent.includes('撤销记录写不进去'));
  assert.equal(await page.$eval('#tr-k1 .undo', (b) => b.disabled), false);
});

test('a conversation reopened from history gets the same undo controls, in the state the journal holds', async () => {
  const msg = (role, content, extra = {}) => ({ role, content, tool_calls: [], tool_call_id: '', images: [], ...extra });
  const sess = {
    id: 'r1', title: '改文件', created: '2026-01-01 10:00',
    msgs: [
      msg('user', '改 a.txt'),
      msg('assistant', '', { tool_calls: [
        { id: 'w1', name: 'write_file', args_json: '{"path":"~/a.txt"}' },
        { id: 'r1', name: 'read_file', args_json: '{"path":"~/b.txt"}' },
      ] }),
      msg('tool', '已写入', { tool_call_id: 'w1' }),
      msg('tool', 'b', { tool_call_id: 'r1' }),
      msg('assistant', '改好了'),
      msg('user', '挪走它'),
      msg('assistant', '', { tool_calls: [{ id: 'm1', name: 'move_file', args_json: '{"from":"~/a.txt","to":"~/c.txt"}' }] }),
      msg('tool', '已移动', { tool_call_id: 'm1' }),
      msg('assistant', '挪好了'),
    ],
    plan: [],
  };
  // The second turn is already undone; one of its calls is no longer in the saved messages.
  const list = { sessionId: 'r1', turns: [
    { turn: 4, changes: [{ id: 'c1', call: 'w1', kind: 'write', path: '/h/a.txt', state: 'applied', undoable: true }] },
    { turn: 5, changes: [
      { id: 'c2', call: 'm1', kind: 'move', path: '/h/a.txt', to: '/h/c.txt', state: 'undone', undoable: true },
      { id: 'c3', call: 'gone', kind: 'make_dir', path: '/h/d', state: 'undone', undoable: true },
    ] },
    { turn: 6, changes: [{ id: 'c4', call: 'elsewhere', kind: 'write', path: '/h/e', state: 'applied', undoable: true }] },
  ] };
  const page = await browser.fresh({
    sessions: { r1: sess },
    hold: { changes_list: true },
    replies: { sessions_list: [{ id: 'r1', title: '改文件', created: '2026-01-01 10:00', count: 9 }], changes_undo: { action: 'undo', restored: [{ id: 'c1' }], conflicts: [] } },
  });
  // Opened twice before the journal answers: the older answer must not add a second set of buttons.
  await page.click('.srow');
  await page.waitForFunction(() => (window.__held || []).length === 1);
  await page.click('.srow');
  await page.waitForFunction(() => (window.__held || []).length === 2);
  await page.evaluate((l) => { for (const h of window.__held) h.resolve(structuredClone(l)); }, list);
  await page.waitForSelector('.undobox', { state: 'attached' });
  assert.deepEqual(await calls(page, 'changes_list').then((cs) => cs.map((c) => c.args)), [{ sessionId: 'r1' }, { sessionId: 'r1' }]);

  // Each turn's button sits where that turn ended; a turn with no shown row gets none.
  assert.deepEqual(await outline(page), ['msg-user', 'group', 'msg-ai', 'undobox', 'msg-user', 'group', 'msg-ai', 'undobox']);
  assert.deepEqual(await page.$$eval('.undobox .btn', (bs) => bs.map((b) => b.textContent)), ['撤销本轮改动(1 项)', '重做本轮改动(2 项)']);
  assert.deepEqual(await page.$$eval('.trow', (rows) => rows.map((r) => [...r.querySelectorAll('.undo')].map((b) => b.textContent))),
    [['撤销'], [], ['重做']]);
  await shot(page, 'replay-undo');

  await page.click('.undobox .btn');
  await page.waitForFunction(() => document.querySelector('.undobox .btn').textContent === '重做本轮改动(1 项)');
  assert.deepEqual((await undoCalls(page))[0], { sessionId: 'r1', turn: 4 });
  assert.deepEqual(page.errors, []);
});

test('撤销 on a row keeps that row and its outcome in view, and a file the undo removed leaves 产出 until a redo', async () => {
  const page = await browser.fresh({}, { width: 1080, height: 740 });
  // A long turn: the changing row sits in the middle, far above the end.
  const filler = (n) => Array.from({ length: n }, (_, i) => [
    { type: 'tool_start', id: 'f' + n + i, name: 'read_file', summary: '读取: ~/笔记' + i + '.md' },
    { type: 'tool_end', id: 'f' + n + i, ok: true, denied: false, preview: 'x' },
    { type: 'delta', text: '看过第 ' + i + ' 个文件。\n\n' + '这一段写得长一些,占满几行。'.repeat(8) + '\n\n' },
  ]).flat();
  await emit(page, [
    ...filler(8),
    { type: 'tool_start', id: 'k1', name: 'write_file', summary: '写入: ~/报告.md' },
    { type: 'tool_end', id: 'k1', ok: true, denied: false, preview: '已写入', change: { id: 'c1', turn: 3, undoable: true } },
    { type: 'output', kind: 'file', path: '/h/报告.md', label: '报告.md' },
    { type: 'output', kind: 'file', path: '/h/旧.md', label: '旧.md' },
    ...filler(9),
    { type: 'done', text: '好了', status: 'completed', plan_ready: false },
  ]);
  const rail = () => page.$$eval('#rail .ritem.click .l', (ls) => ls.map((l) => l.textContent));
  assert.deepEqual(await rail(), ['报告.md', '旧.md']);
  await page.evaluate(() => { window.__cfg.replies.changes_undo = { action: 'undo', restored: [{ id: 'c1', kind: 'write', path: '/h/报告.md' }], conflicts: [], gone: ['/h/报告.md'] }; });
  await page.$eval('#tr-k1', (r) => r.closest('.group').querySelector('.head').click());
  // The stream settles (its scroll to the end of the answer included) before the user scrolls up.
  await frames(page, 4);
  const place = () => page.evaluate(() => {
    const s = document.getElementById('stream').getBoundingClientRect();
    const r = document.getElementById('tr-k1').getBoundingClientRect();
    const note = document.querySelector('#tr-k1 .undonote');
    const n = note && note.getBoundingClientRect();
    return { top: Math.round(r.top), inView: r.top >= s.top && r.bottom <= s.bottom, noteInView: !!n && n.top >= s.top && n.bottom <= s.bottom,
      atEnd: Math.abs(document.getElementById('stream').scrollHeight - document.getElementById('stream').clientHeight - document.getElementById('stream').scrollTop) < 4 };
  });
  // Blocks near the view are laid out as they come near it, which can move the row for a
  // few frames on a loaded machine: a place counts once it held for three frames.
  const steady = async () => {
    let last = await place();
    for (let held = 0, i = 0; held < 3 && i < 200; ++i) {
      await frames(page, 1);
      const now = await place();
      held = now.top === last.top && now.inView === last.inView ? held + 1 : 0;
      last = now;
    }
    return last;
  };
  let before;
  for (let i = 0; i < 5; ++i) {
    await page.$eval('#tr-k1', (r) => r.scrollIntoView({ block: 'center' }));
    before = await steady();
    if (before.inView) break;
  }
  assert.equal(before.inView, true);
  assert.equal(before.atEnd, false, 'the fixture must leave the row away from the end');
  await page.click('#tr-k1 .undo');
  await page.waitForSelector('#tr-k1 .undonote');
  const after = await steady();
  assert.equal(after.inView, true, 'the row stays in view');
  assert.equal(after.noteInView, true, 'its outcome is in view');
  assert.equal(after.atEnd, false, 'the view did not jump to the end');
  assert.ok(Math.abs(after.top - before.top) < 60, `the row moved from ${before.top} to ${after.top}`);
  assert.deepEqual(await rail(), ['旧.md'], 'the file the undo removed left 产出');

  await page.evaluate(() => { window.__cfg.replies.changes_undo = { action: 'redo', restored: [{ id: 'c1', kind: 'write', path: '/h/报告.md' }], conflicts: [], gone: [] }; });
  await page.click('#tr-k1 .undo');
  await page.waitForFunction(() => document.querySelector('#tr-k1 .undo').textContent === '撤销');
  assert.deepEqual(await rail(), ['旧.md', '报告.md'], 'a redo brings it back');
  assert.deepEqual(page.errors, []);
  await page.close();
});
