// Start of the page and the key setup screen.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, calls, shot, ACTIVE } from './harness.mjs';

const browser = useBrowser();

const OFF = { activated: false, version: '0.4.0' };
const status = (page) => page.$eval('#setupStatus', (e) => ({ text: e.textContent, bad: e.classList.contains('bad') }));
const options = (page, sel) => page.$$eval(sel + ' option', (os) => os.map((o) => (o.selected ? '*' : '') + o.textContent));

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

test('a key nobody accepts lists every error, cut to 120 characters, and the button works again', async () => {
  const long = 'x'.repeat(200);
  const page = await browser.fresh({
    replies: {
      get_state: OFF,
      detect_key: [
        { provider_id: 'deepseek', label: 'DeepSeek', ok: false, models: [], default_model: '', error: '401 无效的 Key' },
        { provider_id: 'openai', label: 'OpenAI', ok: false, models: [], default_model: '', error: long },
      ],
    },
  });
  await page.click('#btnActivate');
  assert.deepEqual(await calls(page, 'detect_key'), [], 'an empty key is not sent');
  await page.fill('#keyInput', '  sk-bad  ');
  await page.press('#keyInput', 'Enter');
  await page.waitForFunction(() => document.getElementById('setupStatus').classList.contains('bad'));
  const joined = 'DeepSeek:401 无效的 Key / OpenAI:' + long;
  assert.deepEqual(await status(page), { text: '没有服务商认这把 Key。' + joined.slice(0, 120), bad: true });
  assert.deepEqual((await calls(page, 'detect_key')).map((c) => c.args), [{ key: 'sk-bad' }]);
  assert.equal(await page.isDisabled('#btnActivate'), false);
  assert.equal(await page.isVisible('#resultBox'), false);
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
  assert.deepEqual(await options(page, '#selModel'), ['deepseek-chat', '*deepseek-reasoner']);
  await shot(page, 'setup-detected');

  await page.selectOption('#selProvider', { label: '通义千问' });
  assert.deepEqual(await options(page, '#selModel'), ['*qwen-plus']);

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

test('a damaged hosts.json named by the state is shown as an error once the chat starts', async () => {
  const problem = 'hosts.json 已损坏(不是有效的 JSON 对象),现在使用内置的服务地址;请修复或删除 /h/.kelvo/hosts.json';
  const page = await browser.fresh({ replies: { get_state: { ...ACTIVE, hosts_problem: problem } } });
  await page.waitForFunction((t) => document.getElementById('streamCol').textContent.includes(t), problem);
  await page.close();
  const plain = await browser.fresh({ replies: { get_state: ACTIVE } });
  assert.equal((await plain.textContent('#streamCol')).includes('hosts.json'), false);
  await plain.close();
});
