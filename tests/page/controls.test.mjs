// Mode and model menus, the settings panel, the skills and tool-server dialog, the update notice.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, calls, shot, ACTIVE } from './harness.mjs';

const browser = useBrowser();

const fresh = browser.fresh;

// Answers the page's own question dialog from a queue and records what it asked: true or a
// string confirms (the string typed into the field first), false or nothing cancels. A native
// browser dialog would not be answered here, so the test waiting on its outcome would fail.
async function dialogs(page, answers) {
  const asked = [];
  await page.exposeFunction('__asked', (d) => { asked.push(d); return answers.shift(); });
  await page.evaluate(() => {
    const back = document.getElementById('askBack');
    new MutationObserver(async () => {
      if (back.classList.contains('hidden')) return;
      const field = document.getElementById('askInput');
      const a = await window.__asked({ type: field.classList.contains('hidden') ? 'confirm' : 'prompt', message: document.getElementById('askText').textContent });
      if (typeof a === 'string') field.value = a;
      document.getElementById(a === false || a == null ? 'askNo' : 'askOk').click();
    }).observe(back, { attributes: true, attributeFilter: ['class'] });
  });
  return asked;
}

const items = (page) => page.$$eval('.menu .mi', (els) => els.map((e) => ({
  title: e.querySelector('.mt').textContent,
  side: e.querySelector('.side') ? e.querySelector('.side').textContent : '',
  on: e.classList.contains('on'),
})));

test('mode menu: items, bypass asks once, danger style only for bypass', async () => {
  const page = await fresh();
  const asked = await dialogs(page, [false, true]);
  await page.click('#btnMode');
  assert.equal(await page.textContent('.menu .mh'), '权限模式⇧⌘M');
  assert.deepEqual(await items(page), [
    { title: '询问', side: '✓', on: true },
    { title: '接受编辑', side: '2', on: false },
    { title: '计划', side: '3', on: false },
    { title: '自动', side: '4', on: false },
    { title: '绕过', side: '启用', on: false },
  ]);
  assert.equal(await page.$eval('.menu .mi:last-child .mt', (e) => e.classList.contains('bad')), true);
  const pos = await page.evaluate(() => {
    const m = document.querySelector('.menu').getBoundingClientRect();
    const b = document.getElementById('btnMode').getBoundingClientRect();
    return { left: Math.round(m.left - b.left), gap: Math.round(b.top - m.bottom) };
  });
  assert.deepEqual(pos, { left: 0, gap: 6 });
  await shot(page, 'mode-menu');

  // Declining keeps the mode.
  await page.click('.menu .mi >> nth=4');
  assert.equal(asked.length, 1);
  assert.equal(asked[0].message, '「绕过」模式会让Kelvo不经询问执行一切操作,包括删除整个目录这类灾难级命令。\n\n确定要启用吗?');
  assert.equal(await page.textContent('#modeLabel'), '询问');
  assert.equal(await page.isVisible('.menu'), false);

  await page.click('#btnMode');
  await page.click('.menu .mi >> nth=4');
  assert.equal(await page.textContent('#modeLabel'), '绕过');
  assert.equal(await page.$eval('#btnMode', (b) => b.classList.contains('danger')), true);

  // Picking it again while current asks nothing.
  await page.click('#btnMode');
  assert.equal((await items(page))[4].side, '✓');
  await page.click('.menu .mi >> nth=4');
  assert.equal(asked.length, 2);

  await page.click('#btnMode');
  await page.click('.menu .mi >> nth=3');
  assert.equal(await page.textContent('#modeLabel'), '自动');
  assert.equal(await page.$eval('#btnMode', (b) => b.classList.contains('danger')), false);

  await page.fill('#input', '试试');
  await page.press('#input', 'Enter');
  assert.equal((await calls(page, 'send_message'))[0].args.mode, 'auto');
  await page.close();
});

test('mode menu keyboard: shortcut toggles, digits pick only while open', async () => {
  const page = await fresh();
  await page.focus('#input');
  await page.keyboard.press('Shift+Meta+M');
  assert.equal(await page.isVisible('.menu'), true);
  await page.keyboard.press('3');
  assert.equal(await page.isVisible('.menu'), false);
  assert.equal(await page.textContent('#modeLabel'), '计划');
  assert.equal(await page.inputValue('#input'), '');

  await page.keyboard.press('3');
  assert.equal(await page.inputValue('#input'), '3');
  assert.equal(await page.textContent('#modeLabel'), '计划');

  await page.keyboard.press('Shift+Control+M');
  assert.equal(await page.isVisible('.menu'), true);
  await page.keyboard.press('Shift+Meta+M');
  assert.equal(await page.isVisible('.menu'), false);

  // A click elsewhere closes an open menu; opening the model menu closes the mode menu.
  await page.click('#btnMode');
  await page.mouse.click(600, 300);
  assert.equal(await page.isVisible('.menu'), false);
  await page.click('#btnMode');
  await page.click('#btnModel');
  await page.waitForSelector('.menu .mi');
  assert.equal(await page.locator('.menu').count(), 1);
  assert.equal(await page.textContent('.menu .mi .mt'), '⚡ 自动(Kelvo智能选)');
  await page.close();
});

test('model menu: lists, empty list, custom name, failures', async () => {
  const page = await fresh({ replies: { list_models: ['auto', 'deepseek-chat', 'deepseek-reasoner'] } });
  const asked = await dialogs(page, ['  my-model  ', '']);
  await page.click('#btnModel');
  await page.waitForSelector('.menu .mi');
  assert.deepEqual(await items(page), [
    { title: '⚡ 自动(Kelvo智能选)', side: '', on: false },
    { title: 'deepseek-chat', side: '✓', on: true },
    { title: 'deepseek-reasoner', side: '', on: false },
    { title: '自定义模型名…', side: '', on: false },
  ]);
  await page.evaluate((st) => { window.__cfg.replies.set_model = st; }, { ...ACTIVE, model: 'deepseek-reasoner' });
  await page.click('.menu .mi >> nth=2');
  await page.waitForFunction(() => document.getElementById('modelLabel').textContent === 'deepseek-reasoner');
  assert.deepEqual((await calls(page, 'set_model')).map((c) => c.args), [{ model: 'deepseek-reasoner' }]);
  assert.equal(await page.innerHTML('#chipText'), 'DeepSeek · <b>deepseek-reasoner</b>');

  await page.click('#btnModel');
  await page.click('.menu .mi >> text=自定义模型名…');
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'set_model').length === 2);
  assert.equal(asked[0].message, '输入模型名');
  assert.deepEqual((await calls(page, 'set_model')).at(-1).args, { model: 'my-model' });
  // An empty answer applies nothing.
  await page.click('#btnModel');
  await page.click('.menu .mi >> text=自定义模型名…');
  await page.waitForTimeout(50);
  assert.equal((await calls(page, 'set_model')).length, 2);

  // An empty list still offers the current model; a rejection of set_model becomes an error line.
  await page.evaluate(() => { window.__cfg.replies.list_models = []; window.__cfg.reject.set_model = '未激活'; });
  await page.click('#btnModel');
  await page.waitForSelector('.menu .mi');
  assert.deepEqual((await items(page)).map((i) => i.title), ['⚡ 自动(Kelvo智能选)', 'deepseek-reasoner', '自定义模型名…']);
  await page.click('.menu .mi >> nth=0');
  await page.waitForSelector('.errline');
  assert.equal(await page.textContent('.errline'), '未激活');
  await page.close();
});

test('settings panel shows the state and switches the model by name', async () => {
  const page = await fresh();
  await page.click('#chip');
  assert.equal(await page.isVisible('#settings'), true);
  const rows = await page.$$eval('#settings .kv', (els) => els.map((e) => e.textContent));
  assert.deepEqual(rows, ['服务商DeepSeek', '模型deepseek-chat', '版本v0.4.0']);
  await shot(page, 'settings');

  await page.evaluate((st) => { window.__cfg.replies.set_model = st; }, { ...ACTIVE, model: 'gpt-4o' });
  await page.fill('#setModelInput', '  gpt-4o ');
  await page.press('#setModelInput', 'Enter');
  await page.waitForSelector('.status');
  assert.equal(await page.textContent('.status'), '模型已切换为 gpt-4o');
  assert.equal(await page.inputValue('#setModelInput'), '');
  assert.equal(await page.textContent('#setModel'), 'gpt-4o');

  await page.evaluate(() => { window.__cfg.reject.set_model = '写入失败'; });
  await page.fill('#setModelInput', 'x');
  await page.press('#setModelInput', 'Enter');
  await page.waitForSelector('.errline');
  assert.equal(await page.locator('.status').count(), 1, 'no success line for a failed switch');

  // Clicking the chip again hides it; the sidebar row opens it; a click outside hides it.
  await page.click('#chip');
  assert.equal(await page.isVisible('#settings'), false);
  await page.click('#rowSettings');
  assert.equal(await page.isVisible('#settings'), true);
  await page.mouse.click(600, 300);
  assert.equal(await page.isVisible('#settings'), false);

  // 换 API Key forgets the key and reloads into the setup screen.
  await page.click('#rowSettings');
  await page.evaluate(() => { window.__cfg.replies.get_state = { activated: false, version: '0.4.0' }; });
  await Promise.all([page.waitForEvent('load'), page.click('#btnRekey')]);
  await page.waitForSelector('#setup:not(.hidden)');
  await page.close();
});

test('skills dialog: list, switch, search, install, remove', async () => {
  const skills = [
    { id: 'organize', label: '文件整理', description: '按类型归档', builtin: true, enabled: true },
    { id: 'pdf', label: '', description: 'PDF 工具', builtin: false, enabled: false },
  ];
  const page = await fresh({ replies: { skills_list: skills, skills_search: [], skill_install_git: '已安装 1 个技能:pdf' }, reject: { skill_set_enabled: '技能不存在' } });
  const asked = await dialogs(page, [true]);
  await page.click('#rowSettings');
  await page.click('#rowSkills');
  assert.equal(await page.isVisible('#settings'), false);
  await page.waitForSelector('.skill');
  const rows = await page.$$eval('.skill', (els) => els.map((e) => ({
    name: e.querySelector('.nm').textContent, on: e.querySelector('.switch').classList.contains('on'), remove: !!e.querySelector('.link'),
  })));
  assert.deepEqual(rows, [{ name: '文件整理内置', on: true, remove: false }, { name: 'pdfGitHub', on: false, remove: true }]);

  // The switch flips at once and stays flipped when the backend refuses.
  await page.click('.skill >> nth=1 >> .switch');
  await page.waitForSelector('.errline');
  assert.deepEqual((await calls(page, 'skill_set_enabled')).map((c) => c.args), [{ id: 'pdf', on: true }]);
  assert.equal(await page.$eval('.skill:nth-child(2) .switch', (e) => e.classList.contains('on')), true);
  assert.equal(await page.textContent('.errline'), '技能不存在');

  await page.fill('#skillSearch', '  zzz ');
  await page.waitForSelector('#skillList .empty-note');
  assert.equal(await page.textContent('#skillList'), '没有匹配的技能');
  assert.deepEqual((await calls(page, 'skills_search')).at(-1).args, { query: 'zzz' });
  await page.fill('#skillSearch', '');
  await page.waitForSelector('.skill');

  await page.click('#btnInstall');
  assert.deepEqual(await calls(page, 'skill_install_git'), []);
  await page.fill('#skillUrl', ' https://github.com/u/pdf ');
  await page.click('#btnInstall');
  await page.waitForSelector('#skillMsg.ok');
  assert.equal(await page.textContent('#skillMsg'), '已安装 1 个技能:pdf');
  assert.equal(await page.inputValue('#skillUrl'), '');
  assert.deepEqual((await calls(page, 'skill_install_git'))[0].args, { url: 'https://github.com/u/pdf' });

  await page.evaluate(() => { window.__cfg.reject.skill_install_git = '只能从 GitHub 安装'; });
  await page.fill('#skillUrl', 'file:///etc');
  await page.click('#btnInstall');
  await page.waitForSelector('#skillMsg.bad');
  assert.equal(await page.textContent('#skillMsg'), '只能从 GitHub 安装');
  assert.equal(await page.isDisabled('#btnInstall'), false);

  await page.click('.skill >> nth=1 >> .link');
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'skill_remove'));
  assert.equal(asked[0].message, '移除技能「pdf」?');
  assert.deepEqual((await calls(page, 'skill_remove'))[0].args, { id: 'pdf' });

  await page.mouse.click(5, 300);
  assert.equal(await page.isVisible('#dialogBack'), false);
  await page.close();
});

test('tool-server section: list, test, add, remove', async () => {
  const list = {
    servers: [
      { name: 'fs', command: 'npx', args: ['-y', 'server-fs', '~/Desktop'], trust: 'trusted', valid: true },
      { name: 'db', command: 'db-mcp', args: [], trust: 'odd', valid: true },
    ],
    config_path: '/home/u/.kelvo/mcp.json', config_error: 'mcp.json 第 3 行格式错误',
  };
  const page = await fresh({ replies: { mcp_list: list, mcp_test: { ok: true, name: 'fs', tool_count: 2, tools: ['read_file', 'write_file'] }, mcp_save: list } });
  const asked = await dialogs(page, [true]);
  await page.click('#rowSkills');
  await page.waitForSelector('.server');
  assert.equal(await page.textContent('#mcpMsg'), 'mcp.json 第 3 行格式错误');
  const rows = await page.$$eval('.server', (els) => els.map((e) => [e.querySelector('.info > div').textContent, e.querySelector('.cmd').textContent]));
  assert.deepEqual(rows, [['fs信任', 'npx -y server-fs ~/Desktop'], ['dbodd', 'db-mcp']]);
  await shot(page, 'skills-dialog');

  await page.click('.server >> nth=0 >> text=测试');
  await page.waitForSelector('#mcpMsg.ok');
  assert.equal(await page.textContent('#mcpMsg'), '✓ fs 可用,2 个工具:read_file、write_file');
  await page.evaluate(() => { window.__cfg.replies.mcp_test = { ok: false, name: 'db', error: '启动失败' }; });
  await page.click('.server >> nth=1 >> text=测试');
  await page.waitForFunction(() => document.getElementById('mcpMsg').textContent.startsWith('✗'));
  assert.equal(await page.textContent('#mcpMsg'), '✗ db:启动失败');

  await page.fill('#mcpCmd', 'uvx mcp-server-sqlite');
  await page.click('#btnMcpAdd');
  assert.equal(await page.textContent('#mcpMsg'), '名字和启动命令都要填');
  assert.deepEqual(await calls(page, 'mcp_save'), []);
  await page.evaluate(() => { window.__cfg.replies.mcp_list.config_error = null; });
  await page.fill('#mcpName', ' sqlite ');
  await page.click('#mcpTrust');
  await page.click('.pick-list .opt[data-value="deny"]');
  await page.click('#btnMcpAdd');
  await page.waitForFunction(() => document.getElementById('mcpMsg').textContent.startsWith('已添加'));
  assert.deepEqual((await calls(page, 'mcp_save'))[0].args, { name: 'sqlite', command: 'uvx mcp-server-sqlite', args: [], trust: 'deny' });
  assert.equal(await page.inputValue('#mcpName'), '');
  // An http(s) address in the command field saves a remote server.
  await page.fill('#mcpName', 'docs');
  await page.fill('#mcpCmd', 'https://docs.example/mcp');
  await page.click('#btnMcpAdd');
  await page.waitForFunction(() => document.getElementById('mcpCmd').value === '');
  assert.deepEqual((await calls(page, 'mcp_save'))[1].args, { name: 'docs', url: 'https://docs.example/mcp', trust: 'deny' });

  await page.evaluate(() => { window.__cfg.reject.mcp_remove = '没有这个连接器'; });
  await page.click('.server >> nth=1 >> text=移除');
  await page.waitForFunction(() => document.getElementById('mcpMsg').textContent === '没有这个连接器');
  assert.equal(asked[0].message, '移除 MCP「db」?');

  await page.evaluate(() => { window.__cfg.replies.mcp_list = { servers: [], config_path: '', config_error: null }; });
  await page.click('#dlgClose');
  await page.click('#rowSkills');
  await page.waitForSelector('#mcpList .empty-note');
  assert.equal(await page.textContent('#mcpList'), '还没接任何 MCP 工具。常用:文件系统 / GitHub / 数据库 / 浏览器。');
  assert.equal(await page.textContent('#mcpMsg'), '', 'message lines are cleared on opening');
  await page.close();
});

test('tool-server arguments: a quoted line splits as the backend splits it', async () => {
  const page = await fresh({ replies: { mcp_list: { servers: [], config_path: '', config_error: null } } });
  await page.click('#rowSkills');
  await page.click('#mcpArgMode');
  const rows = () => page.$$eval('#mcpArgList input', (els) => els.map((e) => e.value));
  const cases = [
    ['"/my docs" --flag', ['/my docs', '--flag']],
    ["'/it is' plain", ['/it is', 'plain']],
    ['a\\ b   c', ['a b', 'c']],
    ['"say \\"hi\\"" "back\\\\slash"', ['say "hi"', 'back\\slash']],
    ["'single \\ stays'", ['single \\ stays']],
    ['"" x', ['', 'x']],
    ['   ', []],
    ['"never closed', null],
    ["it's", null],
  ];
  for (const [line, want] of cases) {
    await page.evaluate(() => { document.getElementById('mcpMsg').textContent = ''; });
    await page.fill('#mcpArgLine', line);
    await page.click('#mcpArgMode');
    if (!want) {
      assert.equal(await page.textContent('#mcpMsg'), '参数里的引号没有配对:请补上结尾的引号,或点「改为逐个编辑」', line);
      assert.equal(await page.isVisible('#mcpArgLine'), true, line);
      continue;
    }
    assert.deepEqual(await rows(), want, line);
    // Back to one line and to rows again: the quoted line splits into the same
    // rows. An empty row counts as not filled in, so "" lives only in the line.
    await page.click('#mcpArgMode');
    const again = await page.inputValue('#mcpArgLine');
    await page.click('#mcpArgMode');
    assert.deepEqual(await rows(), want.filter((w) => w !== ''), line + ' → ' + again);
    await page.click('#mcpArgMode');
  }
  await page.close();
});

test('tool-server arguments: edited as rows or one line, saved as a list', async () => {
  const list = { servers: [{ name: 'docs', command: 'npx', args: ['-y', 'server-fs', '/my docs'], trust: 'trusted', valid: true }], config_path: '', config_error: null };
  const page = await fresh({ replies: { mcp_list: list, mcp_save: list } });
  await page.click('#rowSkills');
  await page.waitForSelector('.server');
  assert.equal(await page.textContent('.server .cmd'), 'npx -y server-fs "/my docs"');
  const rows = () => page.$$eval('#mcpArgList input', (els) => els.map((e) => e.value));

  await page.click('.server >> text=编辑');
  assert.equal(await page.inputValue('#mcpName'), 'docs');
  assert.equal(await page.inputValue('#mcpCmd'), 'npx');
  assert.equal(await page.textContent('#mcpTrust'), '信任');
  assert.deepEqual(await rows(), ['-y', 'server-fs', '/my docs']);
  assert.equal(await page.textContent('#btnMcpAdd'), '保存');

  // Rows: one removed, one added, an empty one left unfilled.
  await page.click('#mcpArgList .arg >> nth=0 >> text=×');
  await page.click('#mcpArgAdd');
  await page.fill('#mcpArgList .arg >> nth=2 >> input', '--read-only');
  await page.click('#mcpArgAdd');
  await page.click('#mcpArgMode');
  assert.equal(await page.isVisible('#mcpArgLine'), true);
  assert.equal(await page.isVisible('#mcpArgAdd'), false);
  assert.equal(await page.inputValue('#mcpArgLine'), 'server-fs "/my docs" --read-only');

  // A line with an unclosed quote is neither switched nor saved.
  await page.fill('#mcpArgLine', 'server-fs "/our docs');
  await page.click('#mcpArgMode');
  assert.equal(await page.textContent('#mcpMsg'), '参数里的引号没有配对:请补上结尾的引号,或点「改为逐个编辑」');
  assert.equal(await page.isVisible('#mcpArgLine'), true);
  await page.click('#btnMcpAdd');
  assert.deepEqual(await calls(page, 'mcp_save'), []);

  await page.fill('#mcpArgLine', 'server-fs "/our docs/a \\"b\\"" --x');
  await page.click('#mcpArgMode');
  assert.deepEqual(await rows(), ['server-fs', '/our docs/a "b"', '--x']);
  await page.click('#mcpArgMode');
  await page.fill('#mcpArgLine', "server-fs '/my docs'");
  await page.click('#btnMcpAdd');
  await page.waitForFunction(() => document.getElementById('mcpMsg').textContent.startsWith('已保存'));
  assert.deepEqual((await calls(page, 'mcp_save'))[0].args, { name: 'docs', command: 'npx', args: ['server-fs', '/my docs'], trust: 'trusted' });
  assert.equal(await page.inputValue('#mcpArgLine'), '');
  assert.equal(await page.textContent('#btnMcpAdd'), '添加');
  await shot(page, 'server-arguments');
  await page.close();
});

test('update notice: hidden without an update, downloads after confirmation', async () => {
  const none = await fresh({ replies: { check_update: { update: false, current: '0.4.0', version: '0.4.0', url: '', notes: '' } } });
  await none.waitForFunction(() => window.__calls.some((c) => c.cmd === 'check_update'));
  await none.waitForTimeout(50);
  assert.equal(await none.isVisible('#updatePill'), false);
  await none.close();

  const upd = { update: true, current: '0.4.0', version: '0.5.0', url: 'https://example.invalid/Kelvo-0.5.0.dmg', notes: '修复若干问题' };
  const page = await fresh({ replies: { check_update: upd }, reject: { download_update: '下载失败: 404' } });
  const asked = await dialogs(page, [false, true, true]);
  await page.waitForSelector('#updatePill:not(.hidden)');
  assert.equal(await page.textContent('#updatePill'), '✨ 有新版 0.5.0 · 更新');
  await shot(page, 'update-pill');
  await page.click('#updatePill');
  assert.equal(asked[0].message, '下载新版 0.5.0?\n\n修复若干问题\n\n下载后把Kelvo拖进「应用程序」覆盖即可。');
  assert.deepEqual(await calls(page, 'download_update'), []);

  await page.click('#updatePill');
  await page.waitForSelector('.errline');
  assert.equal(await page.textContent('.errline'), '下载失败: 404');
  assert.equal(await page.textContent('#updatePill'), '✨ 有新版 0.5.0 · 更新');

  await page.evaluate(() => { delete window.__cfg.reject.download_update; window.__cfg.replies.download_update = '已下载到 ~/Downloads/Kelvo-0.5.0.dmg'; });
  await page.click('#updatePill');
  await page.waitForSelector('#updatePill', { state: 'hidden' });
  assert.equal(await page.textContent('.status'), '已下载到 ~/Downloads/Kelvo-0.5.0.dmg');
  assert.deepEqual((await calls(page, 'download_update')).at(-1).args, { url: upd.url });
  await page.close();
});
