// Signs of life while waiting, honest tool heads and claims, platform words, themed controls
// and keys, readable contrast, pasted pictures, deleting with 撤销 and the narrow rail.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { useBrowser, emit, frames, calls, shot, ACTIVE } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const PNG = readFileSync(path.resolve(here, '../../ui/logo-badge.png')).toString('base64');

const browser = useBrowser();
const fresh = browser.fresh;

const waiting = (page) => page.evaluate(() => {
  const w = document.getElementById('waiting');
  return w ? w.querySelector('.wl').textContent : null;
});
const seconds = (sel) => (page) => page.$eval(sel, (e) => Number.parseInt(e.textContent, 10));

test('from sending to the first text a thinking line counts seconds, also across retries', async () => {
  const page = await fresh();
  await page.fill('#input', '整理下载文件夹');
  await page.press('#input', 'Enter');
  assert.equal(await waiting(page), '正在思考…');
  // The clock moves while nothing arrives.
  await page.waitForFunction(() => Number.parseInt(document.querySelector('#waiting .secs').textContent, 10) >= 1);
  await emit(page, [{ type: 'retry', attempt: 2, max: 3 }]);
  assert.equal(await waiting(page), '重试中 (2/3)…');
  assert.ok(await seconds('#waiting .secs')(page) >= 1, 'a retry keeps the clock that started at sending');
  await shot(page, 'thinking-retry');

  // The first text ends the wait; a group whose calls have all ended waits for the model again.
  await emit(page, [{ type: 'delta', text: '好的,' }]);
  assert.equal(await waiting(page), null);
  await emit(page, [{ type: 'tool_start', id: 't1', name: 'run_shell', summary: '执行: ls' }]);
  assert.equal(await waiting(page), null);
  await emit(page, [{ type: 'tool_end', id: 't1', ok: true, denied: false, preview: 'a.pdf' }]);
  assert.equal(await waiting(page), '正在思考…');
  await emit(page, [{ type: 'done', text: '', status: 'completed', plan_ready: false }, { type: 'idle', status: 'completed' }]);
  assert.equal(await waiting(page), null);
  // The line sits below the stream, never among its items.
  assert.equal(await page.locator('#streamCol #waiting').count(), 0);
  await page.close();
});

test('a running tool group shows a spinner, the running call\'s time and its latest output line', async () => {
  const page = await fresh();
  await emit(page, [
    { type: 'tool_start', id: 'a', name: 'read_file', summary: '读取: a.txt' },
    { type: 'tool_end', id: 'a', ok: true, denied: false, preview: 'x' },
    { type: 'tool_start', id: 'b', name: 'run_shell', summary: '执行: make' },
  ]);
  assert.equal(await page.isVisible('.group .head .life .spin'), true);
  assert.equal(await page.$eval('.group', (g) => g.classList.contains('open')), true);
  await page.waitForFunction(() => Number.parseInt(document.querySelector('.group .head .life .secs').textContent, 10) >= 1);
  await emit(page, [
    { type: 'tool_progress', id: 'b', text: '[1/9] 编译 a.o' },
    { type: 'tool_progress', id: 'b', text: '[2/9] 编译 b.o' },
    { type: 'tool_progress', id: 'nope', text: '别的调用' },
  ]);
  assert.deepEqual(await page.$$eval('.trow .prog', (els) => els.map((e) => e.textContent)), ['[2/9] 编译 b.o']);
  await shot(page, 'tool-running');
  await emit(page, [{ type: 'tool_end', id: 'b', ok: true, denied: false, preview: '完成' }]);
  assert.equal(await page.locator('.trow .prog').count(), 0);
  assert.equal(await page.isVisible('.group .head .life'), false);
  // Progress for a call that has ended draws nothing.
  await emit(page, [{ type: 'tool_progress', id: 'b', text: '迟到的行' }]);
  assert.equal(await page.locator('.trow .prog').count(), 0);
  await page.close();
});

test('a finished group head names refused calls apart from the calls that ran', async () => {
  const cases = [
    [[['run_shell', true, false]], '完成 1 个操作 · 1 条命令'],
    [[['trash_path', false, true]], '已拒绝 1 个操作'],
    [[['read_file', true, false], ['trash_path', false, true], ['run_shell', false, true]], '完成 1 个操作 · 已拒绝 2 个操作 · 1 条命令'],
    [[['read_file', false, false], ['write_file', true, false]], '完成 2 个操作'],
  ];
  const page = await fresh();
  for (const [calls, want] of cases) {
    await emit(page, [{ type: 'done', text: '', status: 'completed', plan_ready: false }]);
    const evs = calls.map(([name], i) => ({ type: 'tool_start', id: 'r' + i, name, summary: name }));
    calls.forEach(([, ok, denied], i) => evs.push({ type: 'tool_end', id: 'r' + i, ok, denied, preview: '' }));
    await emit(page, evs);
    assert.equal(await page.$eval('.group:last-of-type .head span:nth-child(2)', (e) => e.textContent), want, JSON.stringify(calls));
  }
  await page.close();
});

test('a claim the honesty gate sends back is struck, labelled and kept apart from the correction', async () => {
  const page = await fresh();
  await emit(page, [
    { type: 'delta', text: '已经帮你把文件全部整理好了。' },
    { type: 'unverified' },
    { type: 'status', text: '校验中(检测到未经执行的完成声明)…' },
    { type: 'delta', text: '抱歉,我还没有真正执行。' },
  ]);
  await frames(page);
  const bubbles = await page.$$eval('.msg-ai', (els) => els.map((e) => ({
    unverified: e.classList.contains('unverified'),
    label: e.querySelector('.unv') ? e.querySelector('.unv').textContent : '',
    text: e.querySelector('.md').textContent,
    line: getComputedStyle(e.querySelector('.md')).textDecorationLine,
  })));
  assert.deepEqual(bubbles, [
    { unverified: true, label: '未经工具验证', text: '已经帮你把文件全部整理好了。', line: 'line-through' },
    { unverified: false, label: '', text: '抱歉,我还没有真正执行。', line: 'none' },
  ]);
  await page.click('.unv');
  assert.equal(await page.$eval('.msg-ai', (e) => e.classList.contains('open')), true);
  await shot(page, 'unverified-claim');

  // A reopened conversation marks the same claim from the saved gate message.
  const sess = {
    id: 'g1', msgs: [
      { role: 'user', content: '整理下载', tool_calls: [], tool_call_id: '', images: [] },
      { role: 'assistant', content: '整理好了。', tool_calls: [], tool_call_id: '', images: [] },
      { role: 'user', content: '[系统校验] 你没有执行任何工具', tool_calls: [], tool_call_id: '', images: [] },
      { role: 'assistant', content: '抱歉,我这就去做。', tool_calls: [], tool_call_id: '', images: [] },
    ], plan: [],
  };
  const replay = await fresh({ sessions: { g1: sess }, replies: { sessions_list: [{ id: 'g1', title: '整理下载', created: '2026-01-01 10:00', count: 4 }] } });
  await replay.click('.srow');
  await replay.waitForSelector('.msg-ai.unverified');
  assert.deepEqual(await replay.$$eval('.msg-ai', (els) => els.map((e) => [e.classList.contains('unverified'), e.querySelector('.md').textContent])),
    [[true, '整理好了。'], [false, '抱歉,我这就去做。']]);
  await replay.close();
  await page.close();
});

test('shortcut and machine words follow the platform', async () => {
  const cases = [
    // [platform reported by get_state, summon key, mode menu head, welcome line]
    ['linux', 'Alt+G', '权限模式Ctrl+Shift+M', '我是 Kelvo,这台电脑我熟。要做什么?'],
    ['macos', '⌥G', '权限模式⇧⌘M', '我是 Kelvo,这台 Mac 我熟。要做什么?'],
    // Without an answer the browser decides; the test browser runs on Linux.
    [undefined, 'Alt+G', '权限模式Ctrl+Shift+M', '我是 Kelvo,这台电脑我熟。要做什么?'],
  ];
  for (const [platform, key, head, hi] of cases) {
    const page = await fresh({ replies: { get_state: { ...ACTIVE, platform } } });
    if (platform === undefined) assert.doesNotMatch(await page.evaluate(() => navigator.userAgent), /Macintosh/);
    assert.equal(await page.textContent('#keySummon'), key);
    assert.equal(await page.textContent('#welcome .hi'), hi);
    await page.click('#btnMode');
    assert.equal(await page.textContent('.menu .mh'), head);
    await page.close();
  }
});

test('themed questions and pickers: no native dialog or select, Esc closes every layer, keys work', async () => {
  const page = await browser.open({ replies: { list_models: ['deepseek-chat'], mcp_list: { servers: [], config_path: '', config_error: null } } });
  const native = [];
  page.on('dialog', (d) => { native.push(d.message()); d.dismiss(); });
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'session_new'));
  assert.equal(await page.locator('select').count(), 0, 'no native select in the page');

  // The bypass question is the page's own; Esc declines it and keeps the mode.
  await page.click('#btnMode');
  await page.click('.menu .mi >> nth=4');
  await page.waitForSelector('#askBack:not(.hidden)');
  assert.match(await page.textContent('#askText'), /^「绕过」模式会让Kelvo不经询问执行一切操作/);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'askOk');
  await shot(page, 'ask-bypass');
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#askBack'), false);
  assert.equal(await page.textContent('#modeLabel'), '询问');

  // The custom model name is asked in the page too; Enter in its field confirms.
  await page.click('#btnModel');
  await page.click('.menu .mi >> text=自定义模型名…');
  await page.waitForSelector('#askInput:visible');
  await page.keyboard.type('my-model');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'set_model'));
  assert.deepEqual((await calls(page, 'set_model'))[0].args, { model: 'my-model' });

  // Esc closes the menu, the settings panel, the picker list and then the dialog, one layer per press.
  await page.click('#btnMode');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.menu').count(), 0);
  await page.click('#chip');
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#settings'), false);
  await page.click('#rowSkills');
  await page.click('#mcpTrust');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  assert.equal(await page.textContent('#mcpTrust'), '信任');
  await page.click('#mcpTrust');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.pick-list').count(), 0);
  assert.equal(await page.isVisible('#dialogBack'), true, 'the first Esc only closes the list');
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#dialogBack'), false);

  // Ctrl+N starts a new conversation; a click on the card's empty part puts the caret in the input.
  const before = (await calls(page, 'session_new')).length;
  await page.keyboard.press('Control+n');
  await page.waitForFunction((n) => window.__calls.filter((c) => c.cmd === 'session_new').length === n + 1, before);
  const card = await page.$eval('#card', (c) => { const r = c.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.bottom - 4 }; });
  await page.mouse.click(card.x, card.y);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'input');

  // Keyboard focus is drawn in the page's amber, not the browser's blue.
  await page.focus('#btnMode');
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => getComputedStyle(document.activeElement).outlineColor), 'rgb(224, 164, 99)');
  assert.deepEqual(native, []);
  await page.close();
});

// Every visible text against the colour behind it, both taken from computed styles. Backgrounds
// are composited from the element up to the page; opacity on the way fades the text into them.
async function lowContrast(page) {
  // Blocks still rising into view are part transparent: measure them once they stand.
  await page.evaluate(() => Promise.all(document.getAnimations()
    .filter((a) => a.effect && a.effect.getComputedTiming().iterations !== Infinity)
    .map((a) => a.finished.catch(() => {}))));
  return page.evaluate(() => {
    const rgba = (s) => { const m = s.match(/[\d.]+/g) || []; return m.length < 3 ? null : [+m[0], +m[1], +m[2], m.length > 3 ? +m[3] : 1]; };
    const over = (top, under) => { const a = top[3]; return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat(1); };
    const lum = (c) => { const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; }; return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]); };
    const bad = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    const seen = new Set();
    for (let t = walker.nextNode(); t; t = walker.nextNode()) {
      const e = t.parentElement;
      if (!t.textContent.trim() || seen.has(e)) continue;
      seen.add(e);
      const r = e.getBoundingClientRect();
      if (!r.width || !r.height || !e.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })) continue;
      // Inactive controls (a disabled button, an answered card) are exempt, as in WCAG.
      if (e.closest('[disabled], .off')) continue;
      const fg = rgba(getComputedStyle(e).color);
      if (!fg || fg[3] === 0) continue;
      const layers = [];
      let opacity = 1, bases = [[0, 0, 0, 1]];
      for (let n = e; n; n = n.parentElement) {
        const cs = getComputedStyle(n);
        opacity *= +cs.opacity;
        const bg = rgba(cs.backgroundColor);
        if (bg && bg[3] > 0) layers.push(bg);
        // A gradient fill (the accent buttons) counts as opaque; its every stop is checked.
        const stops = n !== document.body && cs.backgroundImage.includes('gradient') ? cs.backgroundImage.match(/rgba?\([^)]*\)/g) : null;
        if (stops && stops.every((c) => rgba(c)[3] === 1)) { bases = stops.map(rgba); break; }
      }
      let ratio = Infinity;
      for (const base of bases) {
        let bg = base;
        for (let i = layers.length - 1; i >= 0; i--) bg = over(layers[i], bg);
        const text = over([fg[0], fg[1], fg[2], fg[3] * opacity], bg);
        const [hi, lo] = [lum(text), lum(bg)].sort((a, b) => b - a);
        ratio = Math.min(ratio, (hi + 0.05) / (lo + 0.05));
      }
      if (ratio < 4.5) bad.push(t.textContent.trim().slice(0, 20) + ' ' + ratio.toFixed(2));
    }
    return bad;
  });
}

test('every text is at least 4.5:1 against its background', async () => {
  const page = await fresh({ replies: { sessions_list: [{ id: 's0', title: '旧对话', created: '2026-01-01 09:00', count: 2 }] } });
  await page.waitForSelector('.srow');
  assert.deepEqual(await lowContrast(page), [], 'welcome view');
  await page.fill('#input', '看看');
  await page.press('#input', 'Enter');
  await emit(page, [
    { type: 'think', text: '先列出文件,再按类型归档。' },
    { type: 'tool_start', id: 'a', name: 'run_shell', summary: '执行: ls' },
    { type: 'tool_end', id: 'a', ok: false, denied: true, preview: '用户拒绝' },
    { type: 'status', text: '连接抖了一下,重试中…' },
    { type: 'plan', steps: [{ text: '列出文件', status: 'done' }, { text: '归类', status: 'in_progress' }, { text: '汇报', status: 'pending' }] },
    { type: 'delta', text: '## 结果\n文件在 `~/Downloads`,见 https://example.com 。' },
    { type: 'compact' },
    { type: 'error', text: '模型调用失败: HTTP 500' },
  ]);
  await frames(page);
  await page.click('.group .head');
  assert.deepEqual(await lowContrast(page), [], 'stream, rail and composer');
  await page.click('#btnMode');
  assert.deepEqual(await lowContrast(page), [], 'mode menu');
  await page.keyboard.press('Escape');
  await page.click('#rowSkills');
  assert.deepEqual(await lowContrast(page), [], 'skills dialog');
  await page.close();

  const setup = await fresh({ replies: { get_state: { activated: false, version: '0.4.0' } } });
  assert.deepEqual(await lowContrast(setup), [], 'setup screen');
  await setup.close();
});

test('a pasted picture is attached; pasted text is not', async () => {
  const page = await fresh();
  const paste = (kind) => page.evaluate(([k, b64]) => {
    const dt = new DataTransfer();
    if (k === 'image') dt.items.add(new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], 'shot.png', { type: 'image/png' }));
    else dt.setData('text/plain', '一段文字');
    const ev = new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true });
    document.getElementById('input').dispatchEvent(ev);
    return ev.defaultPrevented;
  }, [kind, PNG]);
  assert.equal(await paste('text'), false, 'text pastes as usual');
  assert.equal(await page.locator('#attachBar .thumb').count(), 0);
  assert.equal(await paste('image'), true);
  await page.waitForSelector('#attachBar .thumb');
  await page.fill('#input', '这是什么');
  await page.press('#input', 'Enter');
  const sent = (await calls(page, 'send_message'))[0].args;
  assert.equal(sent.images.length, 1);
  assert.match(sent.images[0], /^data:image\/png;base64,/);
  await page.close();
});

test('撤销 brings a deleted conversation back from the holding folder', async () => {
  const rows = [
    { id: 'k1', title: '要留下的', created: '2026-01-01 09:00', count: 2 },
    { id: 'k2', title: '要删的', created: '2026-01-01 08:00', count: 2 },
  ];
  const page = await fresh({ replies: { sessions_list: rows, session_restore: true } });
  await page.waitForSelector('.srow');
  await page.hover('.srow >> nth=0');
  await page.click('.srow >> nth=0 >> .x');
  await page.waitForSelector('#toast');
  assert.deepEqual(await page.$$eval('.srow .t', (els) => els.map((e) => e.textContent)), ['要删的']);
  // The deletion reaches the backend before 撤销 is offered, so closing the window keeps it.
  assert.deepEqual((await calls(page, 'session_delete')).map((c) => c.args), [{ id: 'k1' }]);
  await shot(page, 'delete-undo');
  await page.click('#toast .btn');
  await page.waitForFunction(() => document.querySelectorAll('.srow').length === 2);
  assert.deepEqual((await calls(page, 'session_restore')).map((c) => c.args), [{ id: 'k1' }]);
  assert.equal(await page.locator('#toast').count(), 0);

  // A second deletion ends the first offer; its 撤销 restores only the second.
  await page.hover('.srow >> nth=1');
  await page.click('.srow >> nth=1 >> .x');
  await page.waitForFunction(() => document.getElementById('toast')?.textContent.includes('要删的'));
  await page.hover('.srow >> nth=0');
  await page.click('.srow >> nth=0 >> .x');
  await page.waitForFunction(() => document.getElementById('toast')?.textContent.includes('要留下的'));
  assert.equal(await page.locator('#toast').count(), 1);
  assert.deepEqual((await calls(page, 'session_delete')).map((c) => c.args.id), ['k1', 'k2', 'k1']);

  // A restore the backend cannot do (the file was cleared, or the id saved again) says so.
  await page.evaluate(() => { window.__cfg.replies.session_restore = false; });
  await page.click('#toast .btn');
  await page.waitForFunction(() => document.body.textContent.includes('没能恢复「要留下的」'));
  assert.deepEqual(await page.$$eval('.srow .t', (els) => els.map((e) => e.textContent)), []);
  await page.close();
});

test('the conversation and the composer keep their place when the rail opens', async () => {
  const lefts = (page) => page.evaluate(() => ['#streamCol', '#composer .col'].map((s) => Math.round(document.querySelector(s).getBoundingClientRect().left)));
  for (const [width, most] of [[1700, 0], [1500, 44], [1300, 130]]) {
    const page = await fresh({}, { width, height: 760 });
    await page.fill('#input', '整理一下');
    await page.press('#input', 'Enter');
    await emit(page, [{ type: 'delta', text: '好的。' }]);
    const before = await lefts(page);
    await emit(page, [{ type: 'plan', steps: [{ text: '列出文件', status: 'in_progress' }] }]);
    await page.waitForSelector('#rail:not(.hidden)');
    const after = await lefts(page);
    // With room to spare nothing moves; with less, the column moves only as far as it must.
    for (let i = 0; i < 2; i++) assert.ok(before[i] - after[i] >= 0 && before[i] - after[i] <= most, `${width}px: ${before} -> ${after}`);
    const rail = await page.$eval('#rail', (r) => Math.round(r.getBoundingClientRect().left));
    const right = await page.$eval('#streamCol', (c) => Math.round(c.getBoundingClientRect().right));
    assert.ok(right <= rail, 'the column stays clear of the rail');
    await page.close();
  }
});

test('when 产出 opens during a turn the stop button stays under the pointer', async () => {
  for (const [width, height] of [[1080, 740], [1300, 760], [900, 740]]) {
    const page = await fresh({}, { width, height });
    await page.fill('#input', '写一份报告');
    await page.press('#input', 'Enter');
    await page.waitForSelector('#btnSend.stop');
    const box = () => page.$eval('#btnSend', (b) => { const r = b.getBoundingClientRect(); return [Math.round(r.left), Math.round(r.top)]; });
    const before = await box();
    await page.mouse.move(before[0] + 10, before[1] + 10);
    await emit(page, [{ type: 'delta', text: '写好了。' }, { type: 'output', kind: 'file', path: '/h/报告.md', label: '报告.md' }]);
    await page.waitForSelector('#rail:not(.hidden)');
    await frames(page, 2);
    assert.deepEqual(await box(), before, `${width}px: the stop button moved`);
    const under = await page.evaluate(([x, y]) => !!document.elementFromPoint(x + 10, y + 10)?.closest('#btnSend'), before);
    assert.equal(under, true, `${width}px: the pointer is no longer on the stop button`);
    await page.close();
  }
});

test('a reopened conversation labels its tool rows with the labels the backend gives', async () => {
  const long = 'find ~ -name "*.log" ' + '-o -name x '.repeat(20);
  const sess = { id: 'r2', title: '日志', created: '', plan: [], msgs: [
    { role: 'user', content: '找日志', tool_calls: [], tool_call_id: '', images: [] },
    { role: 'assistant', content: '', tool_call_id: '', images: [], tool_calls: [
      { id: 'a', name: 'run_shell', args_json: JSON.stringify({ command: long }), summary: '执行: find ~ -name "*.log"…' },
      { id: 'b', name: 'mcp__fs__read', args_json: '{}', summary: 'fs: 读取' },
      { id: 'c', name: 'list_dir', args_json: '{}' },
    ] },
    { role: 'tool', content: 'ok', tool_call_id: 'a' },
    { role: 'tool', content: 'ok', tool_call_id: 'b' },
    { role: 'tool', content: 'ok', tool_call_id: 'c' },
  ] };
  const page = await fresh({ sessions: { r2: sess }, replies: { sessions_list: [{ id: 'r2', title: '日志', created: '', count: 5 }] } });
  await page.click('.srow');
  await page.waitForFunction(() => document.querySelectorAll('.trow').length === 3);
  // Without a label (an older backend) the page still names the call itself.
  assert.deepEqual(await page.$$eval('.trow .sum', (els) => els.map((e) => e.textContent)), ['执行: find ~ -name "*.log"…', 'fs: 读取', '浏览: ~']);
  await page.close();
});

test('at a narrow width the rail is a panel the user can close', async () => {
  const page = await fresh({}, { width: 900, height: 640 });
  await emit(page, [{ type: 'plan', steps: [{ text: '列出文件', status: 'in_progress' }] }]);
  assert.equal(await page.isVisible('#railClose'), true);
  await shot(page, 'narrow-rail');
  await page.click('#railClose');
  assert.equal(await page.isVisible('#rail'), false);
  await emit(page, [{ type: 'plan', steps: [{ text: '列出文件', status: 'done' }] }]);
  assert.equal(await page.isVisible('#rail'), true, 'new progress shows the rail again');
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#rail'), false);

  const wide = await fresh();
  await emit(wide, [{ type: 'plan', steps: [{ text: '列出文件', status: 'in_progress' }] }]);
  assert.equal(await wide.isVisible('#railClose'), false, 'a wide window keeps the rail in place');
  await wide.close();
  await page.close();
});

test('a code block streams as code, shows its language and copies its own code', async () => {
  const page = await fresh();
  await page.evaluate(() => {
    window.__copied = [];
    navigator.clipboard.writeText = (t) => { window.__copied.push(t); return Promise.resolve(); };
  });
  await emit(page, [{ type: 'delta', text: '先看看:\n```bash\nls -la ~/Downloads\nfor f in *.pdf; do' }]);
  await frames(page);
  const open = await page.$$eval('.msg-ai .md > *', (els) => els.map((e) => [e.tagName, e.dataset.lang || '', e.textContent]));
  assert.deepEqual(open, [['P', '', '先看看:'], ['PRE', 'bash', 'ls -la ~/Downloads\nfor f in *.pdf; do']], 'an open fence is already a code block');
  assert.equal(await page.$eval('.msg-ai pre', (e) => getComputedStyle(e, '::before').content), '"bash"');
  await emit(page, [{ type: 'delta', text: '\n  mv "$f" PDF/\ndone\n```\n完成了。\n```\n第二块' }]);
  await frames(page);
  const closed = await page.$$eval('.msg-ai .md > *', (els) => els.map((e) => [e.tagName, e.textContent]));
  assert.deepEqual(closed, [['P', '先看看:'], ['PRE', 'ls -la ~/Downloads\nfor f in *.pdf; do\n  mv "$f" PDF/\ndone'], ['P', '完成了。'], ['PRE', '第二块']]);

  // The copy button follows the pointer to a block and copies that block's code only.
  await page.hover('.msg-ai pre >> nth=1');
  await page.click('.msg-ai .codecopy');
  await page.hover('.msg-ai pre >> nth=0');
  await page.click('.msg-ai .codecopy');
  assert.deepEqual(await page.evaluate(() => window.__copied), ['第二块', 'ls -la ~/Downloads\nfor f in *.pdf; do\n  mv "$f" PDF/\ndone']);
  await shot(page, 'code-block');
  await page.close();
});

test('a long answer has a second copy button at its end; a short one does not', async () => {
  const page = await fresh();
  await page.evaluate(() => {
    window.__copied = [];
    navigator.clipboard.writeText = (t) => { window.__copied.push(t); return Promise.resolve(); };
  });
  await emit(page, [{ type: 'delta', text: '短回答。' }]);
  await frames(page);
  assert.equal(await page.isVisible('.msg-ai .copy.end'), false);
  const long = Array.from({ length: 60 }, (_, i) => `${i + 1}. 第 ${i + 1} 行`).join('\n');
  await emit(page, [{ type: 'done', text: '', status: 'completed', plan_ready: false }]);
  await page.fill('#input', '再来一个长的');
  await page.press('#input', 'Enter');
  await emit(page, [{ type: 'delta', text: long }]);
  await page.waitForFunction(() => document.querySelectorAll('.msg-ai')[1]?.classList.contains('long'), null, { timeout: 15000 });
  const last = page.locator('.msg-ai >> nth=1');
  await last.locator('.copy.end').scrollIntoViewIfNeeded();
  await last.hover();
  const at = await last.evaluate((b) => {
    const end = b.querySelector('.copy.end').getBoundingClientRect(), box = b.getBoundingClientRect();
    return Math.round(box.bottom - end.bottom);
  });
  assert.equal(at, 0, 'the button sits at the bubble\'s end');
  await last.locator('.copy.end').click();
  assert.deepEqual(await page.evaluate(() => window.__copied), [long]);
  assert.equal(await page.isVisible('.msg-ai >> nth=0 >> .copy.end'), false, 'the short answer still has only its top button');
  await page.close();
});

test('a notice the backend marks to keep stays until dismissed; other status lines still fade', async () => {
  const page = await fresh();
  await emit(page, [
    { type: 'status', text: '当前模型不支持读图,已忽略图片。', keep: true },
    { type: 'status', text: '连接抖了一下,重试中…' },
  ]);
  await page.waitForFunction(() => document.querySelectorAll('.status').length === 1, null, { timeout: 15000 });
  assert.deepEqual(await page.$$eval('.status', (els) => els.map((e) => e.textContent)), ['⚠️当前模型不支持读图,已忽略图片。知道了']);
  await page.click('.notice .link');
  assert.equal(await page.locator('.status').count(), 0);
  await page.close();
});

test('a burst of passing status lines keeps only a few animations running; a later line still rises and spins', async () => {
  const page = await fresh();
  const burst = Array.from({ length: 300 }, (_, i) => ({ type: 'status', text: `第 ${i} 步` }));
  await emit(page, burst);
  const after = () => page.evaluate(() => ({
    rows: document.querySelectorAll('#streamCol > .status').length,
    spinning: [...document.querySelectorAll('.status .spin')].map((s) => s.parentElement.textContent),
    running: document.getAnimations().filter((a) => a.effect && a.effect.target && a.effect.target.closest('.status')).length,
    risen: [...document.querySelectorAll('#streamCol > .status')].filter((e) => !e.classList.contains('still')).length,
  }));
  const first = await after();
  assert.equal(first.rows, 300, 'every line is shown');
  assert.deepEqual(first.spinning, ['第 299 步'], 'only the newest line spins');
  assert.ok(first.risen <= 4, `only the first lines of the burst rise, not ${first.risen}`);
  assert.ok(first.running <= 5, `a burst leaves few animations running in its lines, not ${first.running}`);

  await frames(page);
  await emit(page, [{ type: 'status', text: '下一步' }]);
  const next = await after();
  assert.deepEqual(next.spinning, ['下一步']);
  assert.equal(await page.$eval('#streamCol > .status:last-child', (e) => e.classList.contains('still')), false,
    'a line on its own rises as before');
  await page.close();
});
