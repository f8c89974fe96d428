// The conversation stream driven by scripted event sequences, as the window would deliver them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { useBrowser, emit, frames, calls, shot, outline, ACTIVE } from './harness.mjs';

const FIXTURES = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../fixtures');

const browser = useBrowser();

const fresh = browser.fresh;

test('think, delta and tool_start appear in that order and leave no empty bubble', async () => {
  const page = await fresh();
  await emit(page, [
    { type: 'think', text: '先看看' },
    { type: 'delta', text: '我来查一下。' },
    { type: 'tool_start', id: 'a', name: 'list_dir', summary: '浏览: ~' },
  ]);
  await frames(page);
  assert.deepEqual(await outline(page), ['think', 'msg-ai', 'group']);

  // A turn that goes straight to a tool: no blank answer bubble is left behind.
  await emit(page, [{ type: 'done', text: '', status: 'completed', plan_ready: false }, { type: 'idle', status: 'completed' }]);
  await emit(page, [{ type: 'tool_start', id: 'b', name: 'run_shell', summary: '执行: ls' }, { type: 'tool_end', id: 'b', ok: true, denied: false, preview: 'x' }]);
  assert.deepEqual(await outline(page), ['think', 'msg-ai', 'group', 'group']);
  assert.equal(await page.$$eval('.msg-ai', (els) => els.filter((e) => !e.querySelector('.md').textContent.trim()).length), 0);
  await page.close();
});

test('tools after later text or thinking start a new group below it', async () => {
  const page = await fresh();
  await emit(page, [
    { type: 'tool_start', id: 'a', name: 'run_shell', summary: '执行: ls' },
    { type: 'tool_end', id: 'a', ok: true, denied: false, preview: '' },
    { type: 'delta', text: '找到 3 个文件。' },
    { type: 'tool_start', id: 'b', name: 'read_file', summary: '读取: a' },
    { type: 'tool_end', id: 'b', ok: true, denied: false, preview: '' },
    { type: 'think', text: '再核对一下' },
    { type: 'tool_start', id: 'c', name: 'read_file', summary: '读取: b' },
    { type: 'delta', text: '都好了。' },
  ]);
  await frames(page);
  assert.deepEqual(await outline(page), ['group', 'msg-ai', 'group', 'think', 'group', 'msg-ai']);
  assert.deepEqual(await page.$$eval('.msg-ai .md', (els) => els.map((e) => e.textContent)), ['找到 3 个文件。', '都好了。']);
  await page.close();
});

test('done shows its text only when nothing was streamed', async () => {
  const page = await fresh();
  await emit(page, [{ type: 'done', text: '全部**完成**', status: 'completed', plan_ready: false }]);
  assert.equal(await page.$eval('.msg-ai .md', (e) => e.innerHTML), '<p>全部<strong>完成</strong></p>');

  await emit(page, [
    { type: 'delta', text: '已经' }, { type: 'delta', text: '整理好了' },
    { type: 'done', text: '已经整理好了', status: 'completed', plan_ready: false },
  ]);
  // Blank lines streamed before "done" do not shift where its text is rendered.
  await emit(page, [{ type: 'delta', text: '\n\n \n' }]);
  await frames(page);
  await emit(page, [{ type: 'done', text: '- 第一项\n## 标题', status: 'completed', plan_ready: false }]);
  const texts = await page.$$eval('.msg-ai .md', (els) => els.map((e) => e.innerHTML));
  assert.deepEqual(texts, ['<p>全部<strong>完成</strong></p>', '<p>已经整理好了</p>', '<ul><li>第一项</li></ul><h4>标题</h4>']);
  await page.close();
});

test('tool group head counts operations and folds when every call has ended', async () => {
  const page = await fresh();
  const head = () => page.$eval('.group .head span:nth-child(2)', (e) => e.textContent);
  const isOpen = () => page.$eval('.group', (e) => e.classList.contains('open'));
  await emit(page, [
    { type: 'tool_start', id: 'c1', name: 'run_shell', summary: '执行: ls ~/Downloads' },
    { type: 'tool_start', id: 'c2', name: 'read_file', summary: '读取: a.txt' },
    { type: 'tool_end', id: 'c1', ok: true, denied: false, preview: 'a.txt' },
  ]);
  assert.equal(await head(), '正在处理 · 2 个操作 · 1 条命令');
  assert.equal(await isOpen(), true);
  await emit(page, [{ type: 'tool_end', id: 'c2', ok: true, denied: false, preview: 'hello' }]);
  assert.equal(await head(), '完成 2 个操作 · 1 条命令');
  assert.equal(await isOpen(), false);

  // An unknown id changes nothing.
  await emit(page, [{ type: 'tool_end', id: 'nope', ok: false, denied: false, preview: '' }]);
  assert.equal(await head(), '完成 2 个操作 · 1 条命令');
  await page.close();
});

test('a failed call opens its row, a refused call shows ⊘ and stays closed', async () => {
  const page = await fresh();
  await emit(page, [
    { type: 'tool_start', id: 'f', name: 'run_shell', summary: '执行: false' },
    { type: 'tool_start', id: 'd', name: 'trash_path', summary: '删除: ~/x' },
    { type: 'tool_start', id: 'k', name: 'read_file', summary: '读取: ~/y' },
    { type: 'tool_end', id: 'f', ok: false, denied: false, preview: '工具失败: exit 1' },
    { type: 'tool_end', id: 'd', ok: false, denied: true, preview: '用户拒绝' },
    { type: 'tool_end', id: 'k', ok: true, denied: false, preview: 'ok' },
  ]);
  const rows = await page.$$eval('.trow', (els) => els.map((r) => ({ id: r.id, mark: r.querySelector('.mark').textContent, open: r.classList.contains('open'), pv: r.querySelector('.pv').textContent })));
  assert.deepEqual(rows, [
    { id: 'tr-f', mark: '✗', open: true, pv: '工具失败: exit 1' },
    { id: 'tr-d', mark: '⊘', open: false, pv: '用户拒绝' },
    { id: 'tr-k', mark: '✓', open: false, pv: 'ok' },
  ]);
  await page.close();
});

test('a group closed by a confirmation card still reaches 完成 when its call ends', async () => {
  const page = await fresh();
  await emit(page, [
    { type: 'tool_start', id: 'm', name: 'move_file', summary: '移动: a → b' },
    { type: 'confirm', id: 'm', title: '移动文件', detail: '{\n  "from": "a"\n}' },
    { type: 'tool_end', id: 'm', ok: true, denied: false, preview: '已移动' },
  ]);
  assert.equal(await page.$eval('.group .head span:nth-child(2)', (e) => e.textContent), '完成 1 个操作');
  await page.close();
});

test('confirmation card answers once and can no longer be answered once its call has ended', async () => {
  const page = await fresh();
  const cardState = (i) => page.$$eval('.confirm', (els, k) => {
    const c = els[k];
    return { off: c.classList.contains('off'), title: c.querySelector('.ct').textContent, disabled: c.querySelector('button').disabled };
  }, i);

  // Answered by the user: greyed, labelled and reported once.
  await emit(page, [{ type: 'tool_start', id: 'x1', name: 'run_shell', summary: '执行: rm -rf build' }, { type: 'confirm', id: 'x1', title: '删除目录', detail: '{}' }]);
  await page.click('.confirm .btn.accent');
  await page.click('.confirm .btn.accent', { force: true }).catch(() => {});
  assert.deepEqual(await cardState(0), { off: true, title: '✓ 已允许', disabled: true });
  assert.deepEqual(await calls(page, 'resolve_confirm'), [{ cmd: 'resolve_confirm', args: { id: 'x1', approve: true } }]);

  // Timed out: the call ended (refused) before the user looked; a later call reuses the id.
  await emit(page, [
    { type: 'tool_end', id: 'x1', ok: false, denied: true, preview: '' },
    { type: 'tool_start', id: 'call_1', name: 'run_shell', summary: '执行: rm -rf ~' },
    { type: 'confirm', id: 'call_1', title: '危险命令', detail: '{"command":"rm -rf ~"}' },
    { type: 'tool_end', id: 'call_1', ok: false, denied: true, preview: '超时未确认' },
  ]);
  const stale = await cardState(1);
  assert.equal(stale.off, true);
  assert.equal(stale.disabled, true);
  assert.match(stale.title, /已失效/);
  await page.$$eval('.confirm', (els) => els[1].querySelector('.btn.accent').click());
  assert.equal((await calls(page, 'resolve_confirm')).length, 1, 'a stale card must not approve anything');

  // A card still open when the turn ends is retired by "done".
  await emit(page, [
    { type: 'confirm', id: 'call_2', title: '写文件', detail: '{}' },
    { type: 'done', text: '已停止', status: 'stopped', plan_ready: false },
  ]);
  assert.equal((await cardState(2)).off, true);
  await page.$$eval('.confirm', (els) => els[2].querySelector('.btn').click());
  assert.equal((await calls(page, 'resolve_confirm')).length, 1);
  await page.close();
});

test('a shell card shows its segments and offers the grant it carries', async () => {
  const page = await fresh();
  await emit(page, [
    { type: 'tool_start', id: 's1', name: 'run_shell', summary: '执行: ls && rm -rf build' },
    {
      type: 'confirm', id: 's1', title: '执行命令: ls && rm -rf build', detail: '$ ls && rm -rf build',
      segments: [{ text: 'ls', verdict: 'runs', why: '只读' }, { text: 'rm -rf build', verdict: 'asks', why: '删除文件' }],
      grant: { pattern: 'rm *', patterns: ['rm *'] },
    },
  ]);
  const rows = await page.$$eval('.confirm .seg', (els) => els.map((e) => [e.className, e.querySelector('code').textContent, e.querySelector('.why').textContent]));
  assert.deepEqual(rows, [['seg runs', 'ls', '只读'], ['seg asks', 'rm -rf build', '删除文件']]);
  assert.match(await page.$eval('.confirm .grant', (e) => e.textContent), /rm \*/);
  await page.$$eval('.confirm .btns .btn', (els) => els.find((b) => b.textContent === '本对话内允许').click());
  assert.deepEqual(await calls(page, 'resolve_confirm'), [{ cmd: 'resolve_confirm', args: { id: 's1', approve: true, remember: 'conversation' } }]);

  // A card without a grant has only 允许 and 拒绝.
  await emit(page, [
    { type: 'tool_end', id: 's1', ok: true, denied: false, preview: '' },
    { type: 'confirm', id: 's2', title: '执行命令: rm -rf ~', detail: '', segments: [{ text: 'rm -rf ~', verdict: 'asks', why: '灾难级' }] },
  ]);
  const labels = await page.$$eval('.confirm', (els) => [...els[1].querySelectorAll('.btns .btn')].map((b) => b.textContent));
  assert.deepEqual(labels, ['允许', '拒绝']);
  await page.close();
});

test('rail: plan, outputs and sources, deduplicated, floating at 900 px', async () => {
  const page = await fresh();
  assert.equal(await page.isVisible('#rail'), false);
  await emit(page, [
    { type: 'plan', steps: [{ text: '列出文件', status: 'done' }, { text: '归类', status: 'in_progress' }, { text: '汇报', status: 'pending' }] },
    { type: 'output', kind: 'file', path: '/home/u/report.md', label: 'report.md' },
    { type: 'output', kind: 'image', path: '/tmp/shot.png', label: '' },
    { type: 'output', kind: 'file', path: '/home/u/report.md', label: 'report.md' },
    { type: 'source', url: 'https://www.example.com/a' },
    { type: 'source', url: 'https://news.example.org/b?x=1' },
    { type: 'source', url: 'https://www.example.com/a' },
    { type: 'source', url: 'not an address' },
  ]);
  const rail = await page.$$eval('#rail section', (ss) => ss.map((s) => [s.querySelector('h6').textContent,
    [...s.querySelectorAll('.ritem')].map((i) => i.querySelector('.i').textContent + ' ' + i.querySelector('.l').textContent)]));
  assert.deepEqual(rail, [
    ['进度', ['✓ 列出文件', '◐ 归类', '○ 汇报']],
    ['产出', ['📄 report.md', '🖼 /tmp/shot.png']],
    ['来源', ['🔗 example.com', '🔗 news.example.org', '🔗 not an address']],
  ]);
  // A finished step stays readable: marked by its tick, not struck through.
  assert.equal(await page.$eval('.ritem.plan.done .l', (e) => getComputedStyle(e).textDecorationLine), 'none');

  await page.click('#rail section:nth-child(3) .ritem');
  assert.deepEqual((await calls(page, 'open_target')).map((c) => c.args), [{ target: 'https://www.example.com/a' }]);

  // Wide, the rail stands beside the conversation's column and takes no room from the composer.
  const centreWidth = () => page.$eval('#centre', (e) => e.getBoundingClientRect().width);
  assert.equal(await centreWidth(), 1080 - 248);
  const clear = await page.evaluate(() => document.getElementById('streamCol').getBoundingClientRect().right <= document.getElementById('rail').getBoundingClientRect().left);
  assert.equal(clear, true, 'the column stays clear of the rail');
  await page.setViewportSize({ width: 900, height: 640 });
  assert.equal(await page.$eval('#rail', (e) => getComputedStyle(e).position), 'absolute');
  assert.equal(await centreWidth(), 900 - 248, 'the floating rail takes no room from the stream');
  await page.close();
});

test('error, status, compact, model and title events', async () => {
  const page = await fresh({ replies: { get_state: { ...ACTIVE, model: 'auto' } } });
  assert.equal(await page.textContent('#modelLabel'), '自动');
  assert.equal(await page.textContent('#chipText'), 'DeepSeek · 自动');
  await emit(page, [{ type: 'model', auto: true, model: 'deepseek-reasoner', tier: '强' }]);
  assert.equal(await page.textContent('#modelLabel'), '自动 · deepseek-reasoner');
  assert.equal(await page.innerHTML('#chipText'), 'DeepSeek · <b>自动(强)</b>');

  // Busy is cleared by "error" even before "idle".
  await page.fill('#input', '查点东西');
  await page.press('#input', 'Enter');
  assert.equal(await page.getAttribute('#btnSend', 'title'), '停止');
  await emit(page, [
    { type: 'delta', text: '部分回答' },
    { type: 'status', text: '连接抖了一下,重试中…' },
    { type: 'compact', folded: 12 },
    { type: 'error', text: '模型调用失败: <b>timeout</b>' },
    { type: 'nonsense', text: 'ignored' },
  ]);
  assert.equal(await page.getAttribute('#btnSend', 'title'), '发送');
  assert.deepEqual(await outline(page), ['msg-user', 'msg-ai', 'status', 'divider', 'errline']);
  assert.equal(await page.textContent('.divider'), '上下文已压缩,较早的对话已折叠为摘要');
  assert.equal(await page.textContent('.errline'), '模型调用失败: <b>timeout</b>');
  assert.equal(await page.$$eval('.errline b', (b) => b.length), 0);

  // "title" refreshes the list only for the shown session.
  const before = (await calls(page, 'sessions_list')).length;
  await emit(page, [{ type: 'title', id: 'other', title: 'x' }]);
  assert.equal((await calls(page, 'sessions_list')).length, before);
  const shown = await page.evaluate(() => window.__calls.find((c) => c.cmd === 'send_message').args.sessionId);
  await emit(page, [{ type: 'title', id: shown, title: '新标题' }]);
  await page.waitForFunction((n) => window.__calls.filter((c) => c.cmd === 'sessions_list').length > n, before);
  await page.close();
});

test('a status line goes away after five seconds', async () => {
  const page = await fresh();
  await emit(page, [{ type: 'status', text: '对话变长,正在压缩上下文…' }]);
  assert.equal(await page.textContent('.status'), '对话变长,正在压缩上下文…');
  await page.waitForTimeout(4000);
  assert.equal(await page.locator('.status').count(), 1);
  await page.waitForSelector('.status', { state: 'detached', timeout: 3000 });
  await page.close();
});

test('events delivered as JSON text are handled like objects', async () => {
  const page = await fresh();
  await page.evaluate(() => window.__emitText({ type: 'delta', text: '文本形式的事件' }));
  await frames(page);
  assert.equal(await page.textContent('.msg-ai .md'), '文本形式的事件');
  await page.close();
});

test('plan button switches plan mode to ask and sends the execution request', async () => {
  const page = await fresh();
  await page.click('#btnMode');
  await page.click('.menu .mi >> nth=2');
  assert.equal(await page.textContent('#modeLabel'), '计划');
  await emit(page, [
    { type: 'delta', text: '## 计划\n- 第一步\n- 第二步' },
    { type: 'done', text: '', status: 'completed', plan_ready: true },
    { type: 'idle', status: 'completed' },
  ]);
  assert.equal(await page.textContent('.planbox .hint'), '会切到「询问」模式按上面计划落地,危险操作仍会先问你');
  await page.click('.planbtn');
  assert.equal(await page.locator('.planbox').count(), 0);
  assert.equal(await page.textContent('#modeLabel'), '询问');
  const sent = await calls(page, 'send_message');
  assert.equal(sent.length, 1);
  assert.equal(sent[0].args.text, '按你上面给出的计划开始执行,逐步完成。');
  assert.equal(sent[0].args.mode, 'ask');
  await page.close();
});

test('copy button copies its own bubble after later answers', async () => {
  const page = await fresh();
  await (await browser.context()).grantPermissions(['clipboard-read', 'clipboard-write']).catch(() => {});
  await emit(page, [
    { type: 'delta', text: '第一段 **原文**' }, { type: 'done', text: '', status: 'completed', plan_ready: false },
    { type: 'delta', text: '第二段' }, { type: 'done', text: '', status: 'completed', plan_ready: false },
  ]);
  await page.hover('.msg-ai >> nth=0');
  await page.click('.msg-ai >> nth=0 >> .copy');
  await page.waitForFunction(() => document.querySelector('.msg-ai .copy').textContent === '已复制');
  const copied = await page.evaluate(() => navigator.clipboard.readText().catch(() => null));
  assert.equal(copied, '第一段 **原文**');
  await page.close();
});

test('main stream view at both window sizes', async () => {
  for (const [w, h] of [[1080, 740], [820, 560]]) {
    const page = await fresh({ replies: { sessions_list: [{ id: 's1', title: '整理下载文件夹', created: '2026-01-02 10:00', count: 6 }] } }, { width: w, height: h });
    await page.fill('#input', '帮我整理一下下载文件夹,按类型归档');
    await page.press('#input', 'Enter');
    await emit(page, [
      { type: 'think', text: '用户想整理下载文件夹。先列出内容,再按扩展名分组。' },
      { type: 'delta', text: '好的,我先看看下载文件夹里有什么。' },
      { type: 'tool_start', id: 'c1', name: 'run_shell', summary: '执行: ls -la ~/Downloads' },
      { type: 'tool_end', id: 'c1', ok: true, denied: false, preview: 'total 48\n-rw-r--r--  a.pdf\n-rw-r--r--  b.png' },
      { type: 'tool_start', id: 'c2', name: 'move_file', summary: '移动: ~/Downloads/a.pdf → ~/Documents/PDF/a.pdf' },
      { type: 'confirm', id: 'c2', title: '移动到其他目录', detail: '{\n  "from": "~/Downloads/a.pdf",\n  "to": "~/Documents/PDF/a.pdf"\n}' },
      { type: 'plan', steps: [{ text: '列出下载文件夹', status: 'done' }, { text: '按类型归类', status: 'in_progress' }, { text: '汇报结果', status: 'pending' }] },
      { type: 'output', kind: 'file', path: '/Users/me/Documents/整理报告.md', label: '整理报告.md' },
      { type: 'source', url: 'https://www.example.com/guide' },
      { type: 'delta', text: '### 整理结果\n- **PDF**:12 个\n- 图片:`3` 个\n```bash\nmv ~/Downloads/*.pdf ~/Documents/PDF/\n```\n参考 https://example.com/guide 。' },
    ]);
    await frames(page);
    await page.waitForTimeout(300);
    await shot(page, `stream-${w}x${h}`);
    // The send/stop button is inside the window and not covered by the floating rail.
    const hit = await page.$eval('#btnSend', (b) => {
      const r = b.getBoundingClientRect();
      return r.right <= window.innerWidth && document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)?.closest('#btnSend') === b;
    });
    assert.ok(hit, 'send button reachable at ' + w + 'x' + h);
    // Chinese text is drawn with a CJK font actually present on the machine, not a fallback box.
    const cdp = await page.context().newCDPSession(page);
    const { root } = await cdp.send('DOM.getDocument');
    await cdp.send('CSS.enable');
    for (const sel of ['.msg-user', '.msg-ai .md p', '#chipText']) {
      const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector: sel });
      const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
      assert.ok(fonts.some((f) => /Noto Sans CJK SC/.test(f.familyName)), sel + ': ' + JSON.stringify(fonts));
    }
    await cdp.detach();
    await page.close();
  }
});

test('a recorded reasoner stream draws its thinking and its answer whole', async () => {
  // Reasoning and answer fragments exactly as the provider sent them, turned into the page's events.
  const events = [];
  for (const line of readFileSync(path.join(FIXTURES, 'deepseek_reasoner_stream.neurouter.sse'), 'utf8').split('\n')) {
    if (!line.startsWith('data: ') || line === 'data: [DONE]') continue;
    const delta = JSON.parse(line.slice(6)).choices?.[0]?.delta || {};
    if (delta.reasoning_content) events.push({ type: 'think', text: delta.reasoning_content });
    if (delta.content) events.push({ type: 'delta', text: delta.content });
  }
  const thinking = events.filter((e) => e.type === 'think').map((e) => e.text).join('');
  const answer = events.filter((e) => e.type === 'delta').map((e) => e.text).join('');
  assert.ok(thinking && answer);
  const page = await fresh();
  await emit(page, events);
  await emit(page, [{ type: 'done', text: answer, status: 'completed', plan_ready: false }]);
  assert.deepEqual(await outline(page), ['think', 'msg-ai']);
  assert.equal(await page.$eval('.think', (e) => e.textContent), '思考 ' + thinking);
  const [html, want] = await page.evaluate((a) => [document.querySelector('.msg-ai .md').innerHTML, window.KelvoMarkdown.render(a)], answer);
  assert.equal(html, want);
  await page.close();
});
