// The page opened outside the application runs on its demonstration backend.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, shot } from './harness.mjs';

const browser = useBrowser();

const demo = (query, size) => browser.open({ demo: true }, { query, ...size });

test('without the demo parameter (or with "activate") the setup screen shows and activation works', async () => {
  for (const q of ['', '?demo=activate']) {
    const page = await demo(q);
    await page.waitForSelector('#setup:not(.hidden)');
    assert.equal(await page.textContent('#chipText'), '未激活');
    await page.fill('#keyInput', 'sk-demo');
    await page.click('#btnActivate');
    await page.waitForSelector('#resultBox:not(.hidden)');
    assert.equal(await page.textContent('#setupStatus'), '识别成功:DeepSeek');
    await page.click('#selModel');
    assert.deepEqual(await page.$$eval('.pick-list .opt', (o) => o.map((x) => x.dataset.value)), ['deepseek-chat', 'deepseek-reasoner', 'auto']);
    await page.keyboard.press('Escape');
    await page.click('#btnStart');
    await page.waitForSelector('#setup', { state: 'hidden' });
    assert.equal(await page.innerHTML('#chipText'), 'DeepSeek · <b>deepseek-chat</b>');
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

test('demo=main: activated with two sample sessions, menus and dialog answer from fixed data', async () => {
  const page = await demo('?demo=main');
  await page.waitForSelector('.srow');
  assert.deepEqual(await page.$$eval('.srow .t', (t) => t.map((x) => x.textContent)), ['整理下载文件夹', '查今天的科技新闻']);
  assert.equal(await page.innerHTML('#chipText'), 'DeepSeek · <b>deepseek-chat</b>');
  await page.waitForTimeout(300);
  await shot(page, 'demo-main-1080x740');

  await page.click('#btnMode');
  assert.equal(await page.locator('.menu .mi').count(), 5);
  await page.keyboard.press('Escape');

  await page.click('#chip');
  assert.equal(await page.textContent('#setVersion'), 'v0.2.0');
  await page.click('#btnSetClose');

  await page.click('#rowSkills');
  await page.waitForSelector('.skill');
  assert.equal(await page.locator('.skill').count(), 4);
  await page.click('.server >> text=测试');
  await page.waitForSelector('#mcpMsg.ok');
  assert.match(await page.textContent('#mcpMsg'), /^✓ filesystem 可用,11 个工具:/);
  await page.fill('#skillUrl', 'https://github.com/u/r');
  await page.click('#btnInstall');
  await page.waitForSelector('#skillMsg.ok');
  assert.equal(await page.textContent('#skillMsg'), '已安装 1 个技能:示例');
  await page.click('#dlgClose');

  // Sending works without a backend turn; opening a sample shows an empty conversation.
  await page.fill('#input', '你好');
  await page.press('#input', 'Enter');
  assert.equal(await page.textContent('.msg-user'), '你好');
  assert.equal(await page.getAttribute('#btnSend', 'title'), '停止');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('any other demo value is activated without sessions; small window', async () => {
  const page = await demo('?demo=x', { width: 820, height: 560 });
  await page.waitForSelector('#sessions .empty-note');
  assert.equal(await page.textContent('#sessions'), '还没有对话');
  assert.equal(await page.isVisible('#welcome'), true);
  await page.waitForTimeout(300);
  await shot(page, 'demo-welcome-820x560');
  const fits = await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth && document.getElementById('btnSend').getBoundingClientRect().bottom <= innerHeight);
  assert.ok(fits);
  await page.close();
});
