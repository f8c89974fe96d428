// How a turn's end is shown: a failed model call with its advice, a retry and the way to
// 设置; a stopped answer; the turn's tokens under the answer and the conversation's total.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, emit, calls, outline, shot } from './harness.mjs';

const browser = useBrowser();

async function sendText(page, text) {
  await page.fill('#input', text);
  await page.press('#input', 'Enter');
  await page.waitForFunction((t) => window.__calls.some((c) => c.cmd === 'send_message' && c.args.text === t), text);
}

test('a failed call shows its advice; 重试 resends the last message and the link opens 设置', async () => {
  const page = await browser.fresh();
  await sendText(page, '整理下载文件夹');
  await emit(page, [
    { type: 'status', text: '连接抖了一下,重试中…' },
    { type: 'error', text: 'HTTP 401 Unauthorized: Incorrect API key provided: ***', hint: 'API Key 被拒绝了。请到「设置」里检查 Key。' },
    { type: 'done', text: '这个任务没有做完:调用模型失败(HTTP 401)。', status: 'failed', plan_ready: false },
    { type: 'idle', status: 'failed' },
  ]);
  assert.deepEqual((await outline(page)).filter((c) => c !== 'status'), ['msg-user', 'errline', 'errhint', 'msg-ai']);
  // The provider's own words stay visible, beside the advice.
  assert.equal(await page.textContent('.errline'), 'HTTP 401 Unauthorized: Incorrect API key provided: ***');
  assert.equal(await page.textContent('.errhint .why'), 'API Key 被拒绝了。请到「设置」里检查 Key。');
  await shot(page, 'failure-hint');

  await page.click('.errhint a');
  assert.equal(await page.isVisible('#settings'), true);
  await page.click('#btnSetClose');

  const before = (await calls(page, 'send_message')).length;
  await page.click('.errhint button');
  await page.waitForFunction((n) => window.__calls.filter((c) => c.cmd === 'send_message').length > n, before);
  const sent = await calls(page, 'send_message');
  assert.equal(sent.at(-1).args.text, '整理下载文件夹');
  assert.equal(sent.at(-1).args.sessionId, sent[0].args.sessionId, 'the retry stays in the same conversation');
  assert.equal(await page.$$eval('.errhint', (e) => e.length), 0, 'a used hint goes away');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('an error without advice shows no hint, and 重试 does nothing while a turn runs', async () => {
  const page = await browser.fresh();
  await emit(page, [{ type: 'error', text: '模型调用失败: 奇怪' }]);
  assert.deepEqual(await outline(page), ['errline']);

  await sendText(page, '第一句');
  await emit(page, [{ type: 'error', text: 'HTTP 503', hint: '服务商那边暂时出了故障。' }]);
  // A new turn is already running (sent by hand): the old hint's 重试 must not start another.
  await sendText(page, '第二句');
  const before = (await calls(page, 'send_message')).length;
  await page.click('.errhint button');
  await page.waitForTimeout(50);
  assert.equal((await calls(page, 'send_message')).length, before);
  assert.equal((await calls(page, 'stop_task')).length, 0, 'nor stop the running one');
  await page.close();
});

test('a stopped answer is marked and each turn shows its tokens; the conversation total follows', async () => {
  const page = await browser.fresh();
  await sendText(page, '讲个故事');
  await emit(page, [
    { type: 'delta', text: '从前有座山' },
    { type: 'done', text: '(已停止)', status: 'stopped', plan_ready: false,
      usage: { input: 1200, output: 34, cached: 1024 }, session_usage: { input: 1200, output: 34, cached: 1024 } },
    { type: 'idle', status: 'stopped' },
  ]);
  assert.deepEqual(await outline(page), ['msg-user', 'msg-ai', 'turn-end']);
  assert.equal(await page.textContent('.msg-ai .md'), '从前有座山', 'the streamed part stays as it was');
  assert.equal(await page.textContent('.turn-end .stopped'), '已停止');
  assert.equal(await page.textContent('.turn-end .tokens'), '本轮 1,200 输入(其中 1,024 命中缓存) · 34 输出 tokens');
  assert.equal(await page.textContent('#sessTokens'), '本对话 1,234 tokens');

  // A completed turn without a usage report shows neither marker nor count, and keeps the total.
  await sendText(page, '继续');
  await emit(page, [
    { type: 'delta', text: '山里有座庙' },
    { type: 'done', text: '山里有座庙', status: 'completed', plan_ready: false, session_usage: { input: 1200, output: 34, cached: 1024 } },
  ]);
  assert.equal(await page.$$eval('.turn-end', (e) => e.length), 1);
  assert.equal(await page.textContent('#sessTokens'), '本对话 1,234 tokens');
  await page.close();
});

test('a loaded conversation shows its stored total; a new one has none', async () => {
  const page = await browser.fresh({
    replies: { sessions_list: [{ id: 's9', title: '旧对话', created: '2026-01-01 10:00', count: 2 }] },
    sessions: { s9: { id: 's9', title: '旧对话', msgs: [{ role: 'user', content: 'hi' }, { role: 'assistant', content: 'ok' }], plan: [],
      usage: { input: 5000, output: 250, cached: 0 } } },
  });
  await page.click('#sessions >> text=旧对话');
  await page.waitForFunction(() => !document.getElementById('sessTokens').classList.contains('hidden'));
  assert.equal(await page.textContent('#sessTokens'), '本对话 5,250 tokens');
  await page.click('#btnNew');
  await page.waitForFunction(() => document.getElementById('sessTokens').classList.contains('hidden'));
  await page.close();
});
