// Start of the page and the key setup screen.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, calls, shot, ACTIVE } from './harness.mjs';

const browser = useBrowser();

const OFF = { activated: false, version: '0.4.0' };
const status = (page) => page.$eval('#setupStatus', (e) => ({ text: e.textContent, bad: e.classList.contains('bad') }));
// The entries of a themed picker, the chosen one marked with *; the list is opened and closed again.
async function options(page, sel) {
  await page.click(sel);
  const list = await page.$$eval('.pick-list .opt', (os) => os.map((o) => (o.getAttribute('aria-selected') === 'true' ? '*' : '') + o.textContent));
  await page.keyboard.press('Escape');
  await page.waitForSelector('.pick-list', { state: 'detached' });
  return list;
}

test('not activated: the setup screen shows, the key field gets focus, no chat starts', async () => {
  const page = await browser.fresh({ replies: { get_state: OFF } });
  assert.equal(await page.isVisible('#setup'), true);
  assert.equal(await page.textContent('#chipText'), '未激活');
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'keyInput');
  assert.equal(await page.getAttribute('#keyInput', 'type'), 'password');
  assert.deepEqual(await calls(page, 'session_new'), []);
  assert.deepEqual(await calls(page, 'check_update'), []);
  // The bridge is subscribed before the page says it is ready.
  const order = await page.evaluate(() => ({ listens: window.__listens, first: window.__calls[0].cmd }));
  assert.deepEqual(order, { listens: ['kelvo'], first: 'page_ready' });

  // Clicking the chip does not open settings while not activated.
  await page.click('#chip', { force: true });
  assert.equal(await page.isVisible('#settings'), false);
  await page.close();
});

test('a key nobody accepts lists every provider with a Chinese reason, never cut inside a word, and the button works again', async () => {
  const english = 'Authentication Fails, Your api key: ****abcd is invalid. ' + 'Please check the documentation for details. '.repeat(3);
  const rows = [
    ['deepseek', 'DeepSeek', english],
    ['qwen', '通义千问', '网络错误: Timeout was reached'],
    ['doubao', '火山方舟', 'HTTP 429'],
    ['openai', 'OpenAI', ''],
  ];
  const page = await browser.fresh({
    replies: {
      get_state: OFF,
      detect_key: rows.map(([id, label, error]) => ({ provider_id: id, label, ok: false, models: [], default_model: '', error })),
    },
  });
  await page.click('#btnActivate');
  assert.deepEqual(await calls(page, 'detect_key'), [], 'an empty key is not sent');
  await page.fill('#keyInput', '  sk-bad  ');
  await page.press('#keyInput', 'Enter');
  await page.waitForFunction(() => document.getElementById('setupStatus').classList.contains('bad'));
  assert.ok((await status(page)).text.startsWith('没有服务商认这把 Key。请确认复制完整'));
  const lines = await page.$$eval('#setupStatus .refusal', (ls) => ls.map((l) => [l.textContent, l.title]));
  assert.deepEqual(lines.slice(1), [
    ['通义千问:连不上,请检查网络或代理(网络错误: Timeout was reached)', '网络错误: Timeout was reached'],
    ['火山方舟:额度不足或请求太频繁,稍后再试(HTTP 429)', 'HTTP 429'],
    ['OpenAI:没有接受这把 Key', ''],
  ]);
  // The long English message is shortened at a word's end, and kept whole in the tooltip.
  const [text, title] = lines[0];
  assert.equal(title, english);
  const shown = text.match(/^DeepSeek:Key 不对或没有权限\((.*)…\)$/);
  assert.ok(shown, text);
  assert.ok(english.startsWith(shown[1]) && /\s/.test(english[shown[1].length]), 'cut at a space: ' + shown[1]);
  assert.deepEqual((await calls(page, 'detect_key')).map((c) => c.args), [{ key: 'sk-bad' }]);
  assert.equal(await page.isDisabled('#btnActivate'), false);
  assert.equal(await page.isVisible('#resultBox'), false);
  await shot(page, 'setup-refused');
  await page.close();
});

test('detection shows how long it has been asking until the answer comes', async () => {
  const page = await browser.fresh({ replies: { get_state: OFF }, hold: { detect_key: true } });
  await page.fill('#keyInput', 'sk-slow');
  await page.click('#btnActivate');
  await page.waitForFunction(() => document.getElementById('setupStatus').textContent.includes('已用 0 秒'));
  assert.equal(await page.isDisabled('#btnActivate'), true);
  await page.waitForFunction(() => /已用 [1-9]\d* 秒/.test(document.getElementById('setupStatus').textContent), null, { timeout: 20000 });
  await page.evaluate(() => window.__held.find((h) => h.cmd === 'detect_key').resolve([
    { provider_id: 'deepseek', label: 'DeepSeek', ok: true, models: ['deepseek-chat'], default_model: 'deepseek-chat', error: '' }]));
  await page.waitForSelector('#resultBox:not(.hidden)');
  assert.deepEqual(await status(page), { text: '识别成功:DeepSeek', bad: false });
  await page.close();
});

test('a rejected detection shows 探测失败', async () => {
  const page = await browser.fresh({ replies: { get_state: OFF }, reject: { detect_key: '网络不可用' } });
  await page.fill('#keyInput', 'sk-1');
  await page.click('#btnActivate');
  await page.waitForFunction(() => document.getElementById('setupStatus').classList.contains('bad'));
  assert.deepEqual(await status(page), { text: '探测失败: 网络不可用', bad: true });
  assert.equal(await page.isDisabled('#btnActivate'), false);
  await page.close();
});

test('two working providers: switching refills the models, activation starts a chat', async () => {
  const page = await browser.fresh({
    replies: {
      get_state: OFF,
      detect_key: [
        { provider_id: 'deepseek', label: 'DeepSeek', ok: true, models: ['deepseek-chat', 'deepseek-reasoner'], default_model: 'deepseek-reasoner', error: '' },
        { provider_id: 'openai', label: 'OpenAI', ok: false, models: [], default_model: '', error: '401' },
        { provider_id: 'qwen', label: '通义千问', ok: true, models: [], default_model: 'qwen-plus', error: '' },
      ],
    },
    reject: { activate: '写入失败: 权限不足' },
  });
  await page.fill('#keyInput', ' sk-good ');
  await page.click('#btnActivate');
  await page.waitForSelector('#resultBox:not(.hidden)');
  assert.deepEqual(await status(page), { text: '识别成功:DeepSeek、通义千问', bad: false });
  assert.deepEqual(await options(page, '#selProvider'), ['*DeepSeek', '通义千问']);
  assert.deepEqual(await options(page, '#selModel'), ['deepseek-chat', '*deepseek-reasoner', '自动(Kelvo智能选)']);
  await shot(page, 'setup-detected');

  await page.click('#selProvider');
  await page.click('.pick-list .opt >> text=通义千问');
  assert.deepEqual(await options(page, '#selModel'), ['*qwen-plus', '自动(Kelvo智能选)']);

  await page.click('#btnStart');
  await page.waitForFunction(() => document.getElementById('setupStatus').textContent.startsWith('激活失败'));
  assert.deepEqual(await status(page), { text: '激活失败: 写入失败: 权限不足', bad: true });

  await page.evaluate((st) => { delete window.__cfg.reject.activate; window.__cfg.replies.activate = st; },
    { ...ACTIVE, provider_id: 'qwen', provider_label: '通义千问', model: 'qwen-plus' });
  await page.click('#btnStart');
  await page.waitForSelector('#setup', { state: 'hidden' });
  assert.deepEqual((await calls(page, 'activate')).at(-1).args, { providerId: 'qwen', key: 'sk-good', model: 'qwen-plus', baseUrl: null });
  assert.equal(await page.innerHTML('#chipText'), '通义千问 · <b>qwen-plus</b>');
  assert.equal((await calls(page, 'session_new')).length, 1);
  await page.waitForFunction(() => document.activeElement.id === 'input');
  await page.close();
});

test('start-up failures become error lines', async () => {
  const page = await browser.fresh({ reject: { access_modes: '命令表损坏' } });
  assert.equal(await page.textContent('.errline'), '启动异常: 命令表损坏');
  assert.equal(await page.textContent('#modeLabel'), '询问');

  const p2 = await browser.open({ reject: { get_state: '读不到状态' } });
  await p2.waitForSelector('.errline');
  assert.equal(await p2.textContent('.errline'), '启动异常: 读不到状态');
  await page.close();
  await p2.close();
});

test('setup screen at the small window size', async () => {
  const page = await browser.fresh({ replies: { get_state: OFF } }, { width: 820, height: 560 });
  await page.waitForTimeout(250);
  await shot(page, 'setup-820x560');
  const box = await page.$eval('#setup .keyrow', (e) => e.getBoundingClientRect().toJSON());
  assert.ok(box.left >= 0 && box.right <= 820);
  await page.close();
});

test('a local OpenAI-compatible server: models read from its address, activated without a key', async () => {
  const CUSTOM = { activated: true, provider_id: 'custom', provider_label: '自定义 (OpenAI 兼容)', model: 'qwen2.5:7b',
    base_url: 'http://127.0.0.1:11434/v1', version: '0.4.0' };
  const found = { ok: true, fault: '', models: ['qwen2.5:7b', 'llava:13b'], text: '' };
  const page = await browser.fresh({ replies: { get_state: OFF, check_service: found, activate: CUSTOM, set_base_url: CUSTOM } });
  await page.click('#customBox summary');
  await page.click('#btnCustomList');
  assert.deepEqual(await status(page), { text: '先填服务地址,例如 http://127.0.0.1:11434/v1', bad: true });
  await page.click('#btnCustomStart');
  assert.deepEqual(await calls(page, 'check_service'), [], 'nothing is asked without an address');
  assert.deepEqual(await calls(page, 'activate'), []);

  await page.fill('#customBase', ' http://127.0.0.1:11434/v1 ');
  await page.click('#btnCustomList');
  await page.waitForFunction(() => document.getElementById('customModel').value === 'qwen2.5:7b');
  assert.deepEqual(await status(page), { text: '读到 2 个模型。', bad: false });
  assert.deepEqual((await calls(page, 'check_service')).map((c) => c.args), [{ baseUrl: 'http://127.0.0.1:11434/v1', key: '' }]);
  assert.equal(await page.$$eval('#customModels option', (os) => os.length), 2);

  await page.click('#btnCustomStart');
  await page.waitForFunction(() => document.getElementById('setup').classList.contains('hidden'));
  assert.equal((await calls(page, 'check_service')).length, 2, 'the service is asked again right before it is used');
  assert.deepEqual((await calls(page, 'activate')).map((c) => c.args),
    [{ providerId: 'custom', baseUrl: 'http://127.0.0.1:11434/v1', key: '', model: 'qwen2.5:7b' }]);

  // 设置 shows the address; a new one is checked (with the kept key) before it is saved.
  await page.click('#rowSettings');
  assert.equal(await page.inputValue('#setBaseInput'), 'http://127.0.0.1:11434/v1');
  await page.fill('#setBaseInput', 'http://10.0.0.2:8000/v1');
  await page.press('#setBaseInput', 'Enter');
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'set_base_url'));
  assert.deepEqual((await calls(page, 'check_service')).at(-1).args, { baseUrl: 'http://10.0.0.2:8000/v1', key: null });
  assert.deepEqual((await calls(page, 'set_base_url')).map((c) => c.args), [{ baseUrl: 'http://10.0.0.2:8000/v1' }]);
  await page.waitForFunction(() => document.getElementById('setBaseStatus').textContent === '已改用这个地址,读到 2 个模型。');
  await page.close();
});

test('a local address that fails its check says which fault it is, and nothing is activated or saved', async () => {
  const CUSTOM = { activated: true, provider_id: 'custom', provider_label: '自定义 (OpenAI 兼容)', model: 'llama3',
    base_url: 'http://127.0.0.1:11434/v1', version: '0.4.0' };
  const dead = { ok: false, fault: 'unreachable', models: [], text: '本机 127.0.0.1:11435 上没有服务在监听。请先启动本地模型服务,或检查端口是否写对。' };
  const page = await browser.fresh({ replies: { get_state: OFF, check_service: dead, activate: CUSTOM } });
  await page.click('#customBox summary');
  await page.fill('#customBase', 'http://127.0.0.1:11435/v1');
  await page.fill('#customModel', 'llama3');
  await page.click('#btnCustomList');
  await page.waitForFunction(() => !document.getElementById('setupStatus').textContent.startsWith('正在'));
  assert.deepEqual(await status(page), { text: dead.text, bad: true });
  await page.click('#btnCustomStart');
  await page.waitForFunction(() => document.getElementById('setupStatus').textContent.startsWith('没有启用'));
  assert.deepEqual(await status(page), { text: '没有启用:' + dead.text, bad: true });
  assert.deepEqual(await calls(page, 'activate'), [], 'a dead address is never activated');
  assert.equal(await page.isVisible('#setup'), true);
  assert.equal(await page.isDisabled('#btnCustomStart'), false);

  // The first check passes and activates; in 设置 a changed address that is not the API stays unsaved.
  const notApi = { ok: false, fault: 'not_api', models: [], text: '127.0.0.1:8080 在应答,但不是 OpenAI 兼容的模型 API(HTTP 404 Not Found)。' };
  await page.evaluate(() => { window.__cfg.replies.check_service = { ok: true, fault: '', models: ['qwen2.5:7b'], text: '' }; });
  await page.click('#btnCustomStart');
  await page.waitForFunction(() => document.getElementById('setup').classList.contains('hidden'));
  await page.evaluate((r) => { window.__cfg.replies.check_service = r; window.__cfg.replies.get_state = { activated: true }; }, notApi);
  await page.click('#rowSettings');
  await page.fill('#setBaseInput', 'http://127.0.0.1:8080');
  await page.press('#setBaseInput', 'Enter');
  await page.waitForFunction(() => document.getElementById('setBaseStatus').textContent.startsWith('地址没有改'));
  assert.equal(await page.textContent('#setBaseStatus'), '地址没有改:' + notApi.text);
  assert.equal(await page.$eval('#setBaseStatus', (e) => e.classList.contains('bad')), true);
  assert.deepEqual(await calls(page, 'set_base_url'), []);

  // A working address whose list lacks the current model says to pick another.
  await page.evaluate(() => { window.__cfg.replies.check_service = { ok: true, fault: '', models: ['qwen2.5:7b'], text: '' };
    window.__cfg.replies.set_base_url = { activated: true, provider_id: 'custom', provider_label: '自定义', model: 'llama3', base_url: 'http://127.0.0.1:8081/v1' }; });
  await page.fill('#setBaseInput', 'http://127.0.0.1:8081/v1');
  await page.press('#setBaseInput', 'Enter');
  await page.waitForFunction(() => document.getElementById('setBaseStatus').textContent.startsWith('已改用'));
  assert.equal(await page.textContent('#setBaseStatus'), '已改用这个地址,读到 1 个模型;当前模型「llama3」不在其中,请在下面换一个模型。');
  await page.close();
});

test('a catalogue provider has no address to change in 设置', async () => {
  const page = await browser.fresh();
  await page.click('#rowSettings');
  assert.equal(await page.isVisible('#setBaseInput'), false);
  await page.close();
});

test('a damaged hosts.json named by the state is shown as an error once the chat starts', async () => {
  const problem = 'hosts.json 已损坏(不是有效的 JSON 对象),现在使用内置的服务地址;请修复或删除 /h/.kelvo/hosts.json';
  const page = await browser.fresh({ replies: { get_state: { ...ACTIVE, hosts_problem: problem } } });
  await page.waitForFunction((t) => document.getElementById('streamCol').textContent.includes(t), problem);
  await page.close();
  const plain = await browser.fresh({ replies: { get_state: ACTIVE } });
  assert.equal((await plain.textContent('#streamCol')).includes('hosts.json'), false);
  await plain.close();
});
