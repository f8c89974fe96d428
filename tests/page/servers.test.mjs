// What tool servers bring into the chat: their questions as cards, and their prompts
// behind "/" in the composer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, calls, emit, shot, frames } from './harness.mjs';

const browser = useBrowser();

const FORM = {
  type: 'elicit', id: 'elicit-1', server: 'Everything', mode: 'form', message: '请填写以下内容',
  schema: {
    type: 'object',
    properties: {
      name: { type: 'string', title: '名字', description: '你的全名' },
      firstLine: { type: 'string', default: 'It was a dark and stormy night.' },
      integer: { type: 'integer', title: '整数', default: 42 },
      check: { type: 'boolean', title: '同意' },
      pet: { type: 'string', enum: ['pet-1', 'pet-2'], enumNames: ['猫', '狗'], default: 'pet-2' },
      hero: { type: 'string', oneOf: [{ const: 'hero-1', title: 'Superman' }, { const: 'hero-2', title: 'Wonder Woman' }] },
      fish: { type: 'array', items: { anyOf: [{ const: 'fish-1', title: 'Tuna' }, { const: 'fish-2', title: 'Salmon' }] }, default: ['fish-1'] },
    },
    required: ['name'],
  },
};

const cardFields = (page) => page.$$eval('.elicit .ef', (els) => els.map((e) => {
  const input = e.querySelector('input[type=text],input[type=number]');
  const radios = [...e.querySelectorAll('input[type=radio]')];
  return {
    label: e.querySelector('b').textContent,
    value: input ? input.value : radios.length ? (radios.find((r) => r.checked) || { value: '' }).value
      : [...e.querySelectorAll('input[type=checkbox]')].map((c) => c.checked),
  };
}));

test('a form question shows its fields with defaults; a refused answer keeps the card open', async () => {
  const page = await browser.fresh({ reject: { resolve_elicit: '请填写「名字」' } });
  await emit(page, [FORM]);
  assert.deepEqual(await cardFields(page), [
    { label: '名字 *', value: '' },
    { label: 'firstLine', value: 'It was a dark and stormy night.' },
    { label: '整数', value: '42' },
    { label: '同意', value: [false] },
    { label: 'pet', value: 'pet-2' },
    { label: 'hero', value: '' },
    { label: 'fish', value: [true, false] },
  ]);
  assert.match(await page.textContent('.elicit .ct'), /「Everything」/);
  await shot(page, 'elicit-form');
  await page.click('.elicit .btn.accent');
  await page.waitForFunction(() => document.querySelector('.elicit .eerr').textContent !== '');
  assert.equal(await page.textContent('.elicit .eerr'), '请填写「名字」');
  assert.equal(await page.$eval('.elicit .btn.accent', (b) => b.disabled), false, 'the card can be answered again');
  // Empty fields are left out: the backend fills the server's defaults.
  assert.deepEqual((await calls(page, 'resolve_elicit'))[0].args, {
    id: 'elicit-1', action: 'accept',
    content: { firstLine: 'It was a dark and stormy night.', integer: 42, check: false, pet: 'pet-2', fish: ['fish-1'] },
  });
});

test('the fields come in the server\'s order, drawn by the page in its dark colours', async () => {
  const page = await browser.fresh();
  // The backend sorts the schema's keys and sends the server's order beside them.
  await emit(page, [{ ...FORM, schema: { ...FORM.schema, 'x-order': ['name', 'check', 'firstLine', 'integer', 'pet', 'hero', 'fish', 'gone'] } }]);
  assert.deepEqual((await cardFields(page)).map((f) => f.label), ['名字 *', '同意', 'firstLine', '整数', 'pet', 'hero', 'fish']);
  assert.equal(await page.$$eval('.elicit select', (els) => els.length), 0, 'no native list whose pop-up the desktop draws');
  const looks = await page.$$eval('.elicit .ef input', (els) => els.map((e) => {
    const st = getComputedStyle(e);
    return { type: e.type, appearance: st.appearance, background: st.backgroundColor };
  }));
  const bright = (rgb) => { const [r, g, b] = rgb.match(/[\d.]+/g).map(Number); return (r + g + b) / 3 > 128; };
  for (const l of looks) {
    assert.notEqual(l.appearance, 'auto', l.type + ' is a native control');
    assert.ok(!bright(l.background), l.type + ' has a light background: ' + l.background);
  }
  assert.deepEqual([...new Set(looks.map((l) => l.type))].sort(), ['checkbox', 'number', 'radio', 'text']);
  // A picked option reads as picked: the accent fills it.
  await page.click('.elicit .ef label:has-text("Wonder Woman")');
  assert.notEqual(await page.$eval('.elicit input[value="hero-2"]', (e) => getComputedStyle(e).backgroundImage), 'none');
  await shot(page, 'elicit-form-themed');
});

test('the error line of a refused answer goes once the answer is taken', async () => {
  const page = await browser.fresh({ reject: { resolve_elicit: '请填写「名字」' } });
  await emit(page, [FORM]);
  await page.click('.elicit .btn.accent');
  await page.waitForFunction(() => document.querySelector('.elicit .eerr').textContent !== '');
  await page.evaluate(() => { delete window.__cfg.reject.resolve_elicit; });
  await page.fill('.elicit .ef input[type=text]', '张三');
  await page.click('.elicit .btn.accent');
  await page.waitForFunction(() => document.querySelector('.elicit').classList.contains('off'));
  assert.equal(await page.textContent('.elicit .eerr'), '');
  assert.equal(await page.textContent('.elicit .ct'), '✓ 已回答');
});

test('accept, decline and cancel each answer once and retire the card', async () => {
  for (const [button, action, label] of [['.btn.accent', 'accept', '✓ 已回答'], ['.btn:nth-child(2)', 'decline', '⊘ 已拒绝'], ['.btn:nth-child(3)', 'cancel', '⊘ 已取消']]) {
    const page = await browser.fresh();
    await emit(page, [FORM]);
    await page.fill('.elicit .ef input[type=text]', '张三');
    await page.click('.elicit .btns ' + button);
    await page.waitForFunction(() => document.querySelector('.elicit').classList.contains('off'));
    assert.equal(await page.textContent('.elicit .ct'), label, action);
    const sent = await calls(page, 'resolve_elicit');
    assert.equal(sent.length, 1, action);
    assert.equal(sent[0].args.action, action);
    assert.equal('content' in sent[0].args, action === 'accept', action);
    if (action === 'accept') assert.equal(sent[0].args.content.name, '张三');
    await page.close();
  }
});

test('a web-address question names the server and opens nothing before the user agrees; its end retires it', async () => {
  const page = await browser.fresh();
  await emit(page, [{ type: 'elicit', id: 'elicit-2', server: 'Docs', mode: 'url', message: '请登录', url: 'https://example.com/login' }]);
  assert.match(await page.textContent('.elicit .ct'), /「Docs」/);
  assert.equal(await page.textContent('.elicit .eurl'), 'https://example.com/login');
  assert.equal(await page.textContent('.elicit .ehost'), '网站:example.com');
  assert.deepEqual(await calls(page, 'open_target'), []);
  assert.deepEqual(await calls(page, 'resolve_elicit'), []);
  await emit(page, [{ type: 'elicit_end', id: 'elicit-2' }]);
  assert.equal(await page.$eval('.elicit .btn.accent', (b) => b.disabled), true);
  assert.match(await page.textContent('.elicit .ct'), /^⊘ 已失效/);
});

test('the card after opened addresses waits for the user to finish in the browser, with 已完成,继续 and 放弃', async () => {
  const last = { type: 'elicit', id: 'elicit-9', server: 'Pay', mode: 'form', continue: true, message: '网址已在浏览器中打开。',
    schema: { type: 'object', properties: {} } };
  for (const [label, action, retired] of [['已完成,继续', 'accept', '✓ 已继续'], ['放弃', 'cancel', '⊘ 已放弃']]) {
    const page = await browser.fresh();
    await emit(page, [last]);
    assert.equal(await page.textContent('.elicit .ct'), '⏳ 工具服务器「Pay」在等你在浏览器里完成操作');
    assert.deepEqual(await page.$$eval('.elicit .btns .btn', (els) => els.map((b) => b.textContent)), ['已完成,继续', '放弃']);
    await page.click('.elicit .btns >> text=' + label);
    await page.waitForFunction(() => document.querySelector('.elicit').classList.contains('off'));
    assert.equal(await page.textContent('.elicit .ct'), retired);
    const sent = (await calls(page, 'resolve_elicit')).map((c) => c.args);
    assert.deepEqual(sent, [action === 'accept' ? { id: 'elicit-9', action, content: {} } : { id: 'elicit-9', action }]);
    await page.close();
  }
});

const PROMPTS = {
  prompts: [
    { server: 'Everything', name: 'simple-prompt', title: 'Simple Prompt', description: 'A prompt with no arguments', arguments: [] },
    { server: 'Everything', name: 'args-prompt', title: 'Arguments Prompt', description: 'Two arguments',
      arguments: [{ name: 'city', description: 'Name of the city', required: true }, { name: 'state', required: false }] },
  ],
};

const menuTitles = (page) => page.$$eval('#promptMenu .mi', (els) => els.map((e) => (e.classList.contains('on') ? '>' : '') + e.querySelector('.mt').textContent));

test('"/" lists the servers\' prompts; the keyboard picks one, its form asks the arguments, the text lands in the composer', async () => {
  const page = await browser.fresh({ replies: { mcp_prompts: PROMPTS, mcp_prompt_get: { text: "What's weather in 北京?" } } });
  await page.focus('#input');
  await page.keyboard.type('/');
  await page.waitForSelector('#promptMenu .mi');
  assert.deepEqual(await menuTitles(page), ['>Everything / Simple Prompt', 'Everything / Arguments Prompt']);
  await page.keyboard.type('arg');
  await page.waitForFunction(() => document.querySelectorAll('#promptMenu .mi').length === 1);
  await page.keyboard.press('Backspace');
  await page.keyboard.press('Backspace');
  await page.keyboard.press('Backspace');
  await page.waitForFunction(() => document.querySelectorAll('#promptMenu .mi').length === 2);
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await menuTitles(page), ['Everything / Simple Prompt', '>Everything / Arguments Prompt']);
  await shot(page, 'prompt-menu');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#promptForm input');
  assert.equal(await page.$('#promptMenu'), null);
  assert.deepEqual(await calls(page, 'send_message'), [], 'Enter in the menu does not send');
  // The required argument is asked for before anything is sent.
  await page.keyboard.press('Enter');
  assert.equal(await page.textContent('#promptForm .eerr'), '请填写「city」');
  await page.keyboard.type('北京');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => !document.getElementById('promptForm'));
  assert.equal(await page.inputValue('#input'), "What's weather in 北京?");
  assert.deepEqual((await calls(page, 'mcp_prompt_get')).map((c) => c.args),
    [{ server: 'Everything', name: 'args-prompt', arguments: { city: '北京' } }]);
});

test('a "/" prompt shows a sign of work at once while the server expands it, with or without arguments', async () => {
  const page = await browser.fresh({ replies: { mcp_prompts: PROMPTS }, hold: { mcp_prompt_get: true } });
  const held = () => page.evaluate(() => (window.__held || []).length);
  const work = () => page.evaluate(() => {
    const w = document.querySelector('#promptForm .pwork');
    return w && { text: w.textContent, spin: !!w.querySelector('.spin'), go: document.querySelector('#promptForm .btn.accent')?.disabled ?? null };
  });
  await page.focus('#input');
  await page.keyboard.type('/args');
  await page.waitForSelector('#promptMenu .mi');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#promptForm input');
  await page.keyboard.type('北京');
  await page.keyboard.press('Enter');
  assert.deepEqual(await work(), { text: '正在从 Everything 取回「Arguments Prompt」…', spin: true, go: true });
  // A second Enter while it works sends nothing more.
  await page.keyboard.press('Enter');
  assert.equal(await held(), 1);
  await page.evaluate(() => window.__held.shift().reject(new Error('服务器没有回答')));
  await page.waitForFunction(() => document.querySelector('#promptForm .eerr').textContent === '服务器没有回答');
  assert.equal(await work(), null, 'the sign goes with the answer');
  assert.equal(await page.isDisabled('#promptForm .btn.accent'), false);
  await page.click('#promptForm .btn:not(.accent)');

  await page.fill('#input', '');
  await page.keyboard.type('/simple');
  await page.waitForSelector('#promptMenu .mi');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#promptForm .pwork');
  assert.deepEqual(await work(), { text: '正在从 Everything 取回「Simple Prompt」…', spin: true, go: null });
  await page.evaluate(() => window.__held.shift().resolve({ text: '你好' }));
  await page.waitForFunction(() => !document.getElementById('promptForm'));
  assert.equal(await page.inputValue('#input'), '你好');
  await page.close();
});

test('"/" elsewhere than the start, or Esc, leaves the composer to the user', async () => {
  const page = await browser.fresh({ replies: { mcp_prompts: PROMPTS } });
  await page.focus('#input');
  await page.keyboard.type('a/');
  assert.equal(await page.$('#promptMenu'), null);
  await page.fill('#input', '');
  await page.keyboard.type('/');
  await page.waitForSelector('#promptMenu .mi');
  await page.keyboard.press('Escape');
  assert.equal(await page.$('#promptMenu'), null);
  assert.equal(await page.inputValue('#input'), '/');
  // With no prompts at all the menu says so instead of showing nothing.
  const empty = await browser.fresh({ replies: { mcp_prompts: { prompts: [] } } });
  await empty.focus('#input');
  await empty.keyboard.type('/');
  await empty.waitForSelector('#promptMenu .loading:not(:empty)');
  await empty.waitForFunction(() => /没有提供提示词/.test(document.querySelector('#promptMenu').textContent));
});

test('the 资源 button opens a panel: listed resources read at a click, templates read once their fields are filled', async () => {
  const list = { servers: [{ name: 'Everything', command: 'mcp-server-everything', args: ['stdio'], trust: 'trusted', valid: true }], config_path: '', config_error: null };
  const resources = {
    server: 'Everything',
    resources: [{ uri: 'demo://resource/static/document/architecture.md', name: 'architecture.md', mimeType: 'text/markdown' }],
    templates: [
      { uriTemplate: 'demo://resource/dynamic/text/{resourceId}', name: 'Dynamic Text Resource', variables: ['resourceId'] },
      { uriTemplate: 'db://{table}/{+path}', name: 'Rows', variables: ['table', 'path'] },
      { uriTemplate: 'search://q{?term,page}', name: 'Search', variables: null },
    ],
  };
  const page = await browser.fresh({ replies: { mcp_list: list, mcp_resources: resources, mcp_read_resource: { uri: 'x', text: 'MCP 资源(server=Everything;uri=x):\n内容' } } });
  await page.click('#rowSkills');
  await page.waitForSelector('.server');
  await page.click('.server >> text=资源');
  await page.waitForSelector('.respanel');
  const items = await page.$$eval('.respanel .ri', (els) => els.map((e) => ({
    title: e.querySelector('b').textContent,
    uri: e.querySelector('.uri').textContent,
    fields: [...e.querySelectorAll('input')].map((i) => [i.closest('label') ? i.closest('label').firstChild.textContent : '', i.value]),
  })));
  assert.deepEqual(items, [
    { title: 'architecture.md', uri: 'demo://resource/static/document/architecture.md', fields: [] },
    { title: 'Dynamic Text Resource', uri: 'demo://resource/dynamic/text/{resourceId}', fields: [['resourceId', '']] },
    { title: 'Rows', uri: 'db://{table}/{+path}', fields: [['table', ''], ['path', '']] },
    // A template Kelvo does not fill in is typed as a whole address, starting from the template.
    { title: 'Search', uri: 'search://q{?term,page}', fields: [['', 'search://q{?term,page}']] },
  ]);
  await page.click('.respanel .ri >> nth=0 >> text=读取');
  await page.waitForFunction(() => document.querySelector('.respanel .rout').textContent.endsWith('内容'));
  await page.fill('.respanel .ri >> nth=2 >> input >> nth=0', 'users');
  await page.fill('.respanel .ri >> nth=2 >> input >> nth=1', '北京/a b');
  await page.click('.respanel .ri >> nth=2 >> text=读取');
  await page.fill('.respanel .ri >> nth=3 >> input', 'search://q?term=x');
  await page.press('.respanel .ri >> nth=3 >> input', 'Enter');
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'mcp_read_resource').length === 3);
  assert.deepEqual((await calls(page, 'mcp_read_resource')).map((c) => c.args), [
    { name: 'Everything', uri: 'demo://resource/static/document/architecture.md' },
    { name: 'Everything', template: 'db://{table}/{+path}', values: { table: 'users', path: '北京/a b' } },
    { name: 'Everything', uri: 'search://q?term=x' },
  ]);
  await shot(page, 'resource-panel');
  // A refused read shows why in the panel.
  await page.evaluate(() => { window.__cfg.reject.mcp_read_resource = '请填写「resourceId」'; });
  await page.click('.respanel .ri >> nth=1 >> text=读取');
  await page.waitForSelector('.respanel .rout.bad');
  assert.equal(await page.textContent('.respanel .rout'), '请填写「resourceId」');
  // The button closes the panel again; a server without resources says so.
  await page.click('.server >> text=资源');
  await page.waitForFunction(() => !document.querySelector('.respanel'));
  await page.evaluate(() => { window.__cfg.replies.mcp_resources = { server: 'Everything', resources: [], templates: [] }; });
  await page.click('.server >> text=资源');
  await page.waitForFunction(() => document.getElementById('mcpMsg').textContent === 'Everything 没有提供资源。');
});

test('资源 → 读取 shows the text right under the item clicked and in view, from the first click on', async () => {
  const list = { servers: [{ name: 'Everything', command: 'mcp-server-everything', args: ['stdio'], trust: 'trusted', valid: true }], config_path: '', config_error: null };
  const resources = { server: 'Everything', templates: [],
    resources: Array.from({ length: 100 }, (_, i) => ({ uri: 'demo://resource/static/document/' + (i + 1) + '.md', name: 'Resource ' + (i + 1) })) };
  const page = await browser.fresh({ replies: { mcp_list: list, mcp_resources: resources }, hold: { mcp_read_resource: true } });
  await page.click('#rowSkills');
  await page.click('.server >> text=资源');
  await page.waitForSelector('.respanel');
  const seen = (n) => page.evaluate((k) => {
    const out = document.querySelector('.respanel .rout');
    const item = document.querySelectorAll('.respanel .ri')[k];
    const b = out.getBoundingClientRect();
    const hit = document.elementFromPoint(b.left + Math.min(b.width / 2, 40), b.top + Math.min(b.height / 2, 8));
    return { after: item.nextElementSibling === out, visible: !out.classList.contains('hidden') && !!hit && out.contains(hit), text: out.textContent };
  }, n);
  for (const n of [2, 57]) {
    await page.locator('.respanel .ri').nth(n).scrollIntoViewIfNeeded();
    await page.locator('.respanel .ri').nth(n).locator('text=读取').click();
    // At once, before the server answers: a sign of work beside the item.
    await page.waitForFunction(() => (window.__held || []).length > 0);
    assert.deepEqual(await seen(n), { after: true, visible: true, text: ' 读取中…' }, 'item ' + n);
    await page.evaluate((k) => window.__held.shift().resolve({ uri: 'x', text: '第 ' + (k + 1) + ' 项的内容' }), n);
    await page.waitForFunction((k) => document.querySelector('.respanel .rout').textContent === '第 ' + (k + 1) + ' 项的内容', n);
    assert.deepEqual(await seen(n), { after: true, visible: true, text: '第 ' + (n + 1) + ' 项的内容' }, 'item ' + n);
  }
  // An older read answering after a newer click does not overwrite it.
  await page.locator('.respanel .ri').nth(3).locator('text=读取').click();
  await page.locator('.respanel .ri').nth(4).locator('text=读取').click();
  await page.waitForFunction(() => window.__held.length === 2);
  await page.evaluate(() => { const [a, b] = window.__held.splice(0); b.resolve({ text: '新的' }); a.resolve({ text: '旧的' }); });
  await page.waitForFunction(() => document.querySelector('.respanel .rout').textContent === '新的');
  await frames(page, 2);
  assert.deepEqual(await seen(4), { after: true, visible: true, text: '新的' });
  await page.close();
});

test('a second "/" opens at once with the prompts known, and the list refreshed behind it replaces them', async () => {
  const page = await browser.fresh({ replies: { mcp_prompts: PROMPTS }, hold: { mcp_prompts: true } });
  const release = (reply) => page.evaluate((r) => window.__held.shift().resolve(r), reply);
  await page.focus('#input');
  await page.keyboard.type('/');
  await page.waitForSelector('#promptMenu .loading');
  await page.waitForFunction(() => (window.__held || []).length === 1);
  await release(PROMPTS);
  await page.waitForSelector('#promptMenu .mi');
  await page.keyboard.press('Escape');
  await page.fill('#input', '');
  await page.keyboard.type('/');
  // Shown before the refresh answers.
  await page.waitForSelector('#promptMenu .mi');
  assert.deepEqual(await menuTitles(page), ['>Everything / Simple Prompt', 'Everything / Arguments Prompt']);
  await page.waitForFunction(() => (window.__held || []).length === 1);
  await release({ prompts: [{ server: 'Docs', name: 'summary', arguments: [] }] });
  await page.waitForFunction(() => document.querySelectorAll('#promptMenu .mi').length === 1);
  assert.deepEqual(await menuTitles(page), ['>Docs / summary']);
  // Typing on in the open menu filters what is known and asks nobody.
  await page.keyboard.type('su');
  assert.equal((await calls(page, 'mcp_prompts')).length, 2);
});

test('a remote server that needs sign-in says so with a 登录 button; saving a remote server tests it at once', async () => {
  const waiting = { servers: [{ name: 'Docs', command: '', args: null, url: 'https://docs.example/mcp', trust: 'ask', valid: true, sign_in: true }], config_path: '', config_error: null };
  const signedIn = { servers: [{ ...waiting.servers[0], sign_in: undefined }], config_path: '', config_error: null };
  const page = await browser.fresh({ replies: { mcp_list: waiting, mcp_save: waiting, mcp_test: { ok: false, name: 'Docs', error: 'sign-in declined', sign_in: true } } });
  await page.click('#rowSkills');
  await page.waitForSelector('.server');
  assert.equal(await page.textContent('.server .tag.bad'), '需要登录');
  await shot(page, 'server-sign-in');
  await page.click('.server .acts >> text=登录');
  await page.waitForFunction(() => document.getElementById('mcpMsg').textContent.startsWith('✗'));
  assert.match(await page.textContent('#mcpMsg'), /需要登录/);
  assert.deepEqual((await calls(page, 'mcp_test')).map((c) => c.args), [{ name: 'Docs' }]);
  // Signed in: the row no longer asks for it.
  await page.evaluate((list) => { window.__cfg.replies.mcp_test = { ok: true, name: 'Docs', tool_count: 1, tools: ['lookup'] }; window.__cfg.replies.mcp_list = list; }, signedIn);
  await page.click('.server .acts >> text=登录');
  await page.waitForSelector('#mcpMsg.ok');
  assert.equal(await page.$('.server .tag.bad'), null);
  assert.equal(await page.$('.server .acts >> text=登录'), null);
  // Saving a remote server tests it right away; a program waits for 测试.
  await page.fill('#mcpName', 'Wiki');
  await page.fill('#mcpCmd', 'https://wiki.example/mcp');
  await page.click('#btnMcpAdd');
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'mcp_test').length === 3);
  assert.deepEqual((await calls(page, 'mcp_test'))[2].args, { name: 'Wiki' });
  const saved = (await calls(page)).map((c) => c.cmd).filter((c) => c === 'mcp_save' || c === 'mcp_test');
  assert.deepEqual(saved.slice(-2), ['mcp_save', 'mcp_test'], 'the test follows the save');
  await page.fill('#mcpName', 'fs');
  await page.fill('#mcpCmd', 'npx server-fs');
  await page.click('#btnMcpAdd');
  await page.waitForFunction(() => document.getElementById('mcpMsg').textContent.startsWith('已添加'));
  assert.equal((await calls(page, 'mcp_test')).length, 3);
});
