// A long conversation in the view: it opens at its very end, answers far from the view give
// up their markup and are drawn again as they come near, and what the reader does with a
// drawn-again answer (copy it, copy its code, undo its turn's change) works as before.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, calls, emit } from './harness.mjs';

const browser = useBrowser();

// Answers much taller than the height the page guesses for a block it has not laid out,
// each with a code block, a list and a table.
function answer(t) {
  const parts = [`## 第 ${t} 步`];
  for (let k = 0; k < 4; k++) {
    parts.push(`第 ${t}.${k} 段:**原因**见 https://example.com/${t}/${k} ,命令 \`ls ${t}\`。`);
    parts.push(`- 项 ${t}.${k}.1\n- 项 **${t}.${k}.2**`);
    parts.push('```bash\necho "代码 ' + t + '.' + k + '"\n```');
    parts.push(`| 文件 | 大小 |\n|---|--:|\n| f${t}.txt | ${k} KB |`);
  }
  return parts.join('\n\n');
}

function conversation(turns) {
  const msgs = [];
  for (let t = 0; t < turns; t++) {
    msgs.push({ role: 'user', content: '问题 ' + t });
    msgs.push({ role: 'assistant', content: '', tool_calls: [{ id: 'w' + t, name: 'write_file', args_json: '{"path":"~/f.txt"}', summary: '写入: ~/f' + t + '.txt' }] });
    msgs.push({ role: 'tool', content: '已写入', tool_call_id: 'w' + t });
    msgs.push({ role: 'assistant', content: answer(t) });
  }
  return msgs;
}

const TURNS = 150;
const msgs = conversation(TURNS);
// Every turn changed a file, and its change can be undone.
const changes = { sessionId: 's1', turns: Array.from({ length: TURNS }, (_, t) => ({
  turn: t + 1, changes: [{ id: 'ch' + t, call: 'w' + t, kind: 'write', path: '/h/f' + t + '.txt', state: 'applied', undoable: true }],
})) };

async function openLong() {
  const page = await browser.fresh({
    sessions: { s1: { id: 's1', title: '长对话', msgs, paged: true } },
    replies: {
      sessions_list: [{ id: 's1', title: '长对话', created: '2026-01-01 10:00', count: msgs.length }],
      changes_list: changes,
      changes_undo: { action: 'undo', restored: [{ id: 'x' }], conflicts: [] },
    },
  });
  await page.evaluate(() => { window.__copied = []; navigator.clipboard.writeText = (t) => { window.__copied.push(t); return Promise.resolve(); }; });
  await page.click('.srow');
  await page.waitForFunction((n) => [...document.querySelectorAll('#streamCol .msg-user')].at(-1)?.textContent === '问题 ' + n, TURNS - 1);
  return page;
}

// Where each answer stands against the view, and whether its markup is there.
const answers = (page) => page.$$eval('#streamCol > .msg-ai', (els) => {
  const view = document.getElementById('stream').getBoundingClientRect();
  return els.map((e) => {
    const r = e.getBoundingClientRect();
    return { step: (e.querySelector('h4') || {}).textContent || null, parked: e.classList.contains('parked'),
      empty: !e.querySelector('.md').firstChild, screensAway: Math.max(view.top - r.bottom, r.top - view.bottom, 0) / view.height };
  });
});

// Waits until the view has stopped moving for a few frames.
async function settled(page) {
  await page.waitForFunction(() => new Promise((done) => {
    const s = document.getElementById('stream');
    const at = [s.scrollTop, s.scrollHeight];
    let n = 0;
    const tick = () => {
      if (s.scrollTop !== at[0] || s.scrollHeight !== at[1]) return done(false);
      if (++n === 6) return done(true);
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  }), null, { polling: 'raf', timeout: 30000 });
}

test('a long conversation opens at its very end, with the newest answer whole in view', async () => {
  const page = await openLong();
  await settled(page);
  const v = await page.$eval('#stream', (s) => {
    const last = [...document.querySelectorAll('#streamCol > .msg-ai')].at(-1);
    return { gap: s.scrollHeight - s.clientHeight - s.scrollTop, bottom: last.getBoundingClientRect().bottom, viewBottom: s.getBoundingClientRect().bottom,
      step: last.querySelector('h4').textContent };
  });
  assert.ok(v.gap <= 2, `the view is at the end (${v.gap}px above it)`);
  assert.ok(v.bottom <= v.viewBottom + 1, 'the newest answer ends inside the view');
  assert.equal(v.step, `第 ${TURNS - 1} 步`);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('answers far from the view give up their markup and are drawn again, working, when near', async () => {
  const page = await openLong();
  await settled(page);
  const atEnd = await answers(page);
  assert.ok(atEnd.some((a) => a.parked), 'the answers several screens above the end hold no markup');
  for (const a of atEnd) {
    if (a.parked) assert.ok(a.empty && a.screensAway > 2, JSON.stringify(a));
    if (a.screensAway < 1) assert.ok(!a.parked && !a.empty, 'answers near the view are drawn: ' + JSON.stringify(a));
  }
  const newest = `第 ${TURNS - 1} 步`;

  // Scrolling up to the start draws every older window in, the oldest answers drawn, the
  // newest (now far below) parked at their height.
  await page.waitForFunction(() => {
    document.getElementById('stream').scrollTop = 0;
    return document.querySelector('#streamCol .msg-user')?.textContent === '问题 0';
  }, null, { polling: 100, timeout: 60000 });
  await settled(page);
  const atStart = await answers(page);
  assert.equal(atStart.length, TURNS, 'every answer has its place in the column');
  assert.ok(!atStart[0].parked && !atStart[0].empty && atStart[0].step === '第 0 步');
  assert.ok(atStart.at(-1).parked && atStart.at(-1).empty, 'the newest answer, far below, is parked');
  const heightParked = await page.$eval('#stream', (s) => s.scrollHeight);

  // Back at the end, the newest answer is drawn again: the same markup as its text renders to.
  await page.waitForFunction(() => {
    const s = document.getElementById('stream');
    s.scrollTop = s.scrollHeight;
    const last = [...document.querySelectorAll('#streamCol > .msg-ai')].at(-1);
    return !last.classList.contains('parked') && last.querySelector('.md').firstChild;
  }, null, { polling: 100, timeout: 30000 });
  await settled(page);
  const drawn = await page.evaluate((raw) => {
    const last = [...document.querySelectorAll('#streamCol > .msg-ai')].at(-1);
    const want = document.createElement('div');
    want.innerHTML = window.KelvoMarkdown.render(raw);
    return { same: last.querySelector('.md').innerHTML === want.innerHTML, height: last.style.height };
  }, msgs.at(-1).content);
  assert.deepEqual(drawn, { same: true, height: '' });
  assert.ok(await page.$eval('#stream', (s, h) => Math.abs(s.scrollHeight - h) < s.clientHeight * 4, heightParked),
    'parking keeps the column about as tall as it was');

  // Its buttons: copy, copy of the code under the pointer, and the undo of its turn's row.
  const last = page.locator('#streamCol > .msg-ai').last();
  await last.hover();
  await last.locator('.copy').first().click();
  await last.locator('pre').last().hover();
  await last.locator('.codecopy').click();
  assert.deepEqual(await page.evaluate(() => window.__copied), [msgs.at(-1).content, `echo "代码 ${TURNS - 1}.3"`]);
  await page.locator('.group', { has: page.locator(`#tr-w${TURNS - 1}`) }).locator('.head').click();
  await page.click(`#tr-w${TURNS - 1} .undo`);
  await page.waitForFunction((id) => document.querySelector(`#tr-${id} .undo`).textContent === '重做', 'w' + (TURNS - 1));
  const undo = (await calls(page, 'changes_undo')).map((c) => c.args);
  assert.deepEqual(undo, [{ sessionId: 's1', id: 'ch' + (TURNS - 1) }]);
  assert.ok((await answers(page)).at(-1).step === newest);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('answers of a long session in this window are parked far from the view too, and drawn again near it', async () => {
  const page = await browser.fresh();
  const turns = 60;
  for (let t = 0; t < turns; t++) {
    await emit(page, [
      { type: 'delta', text: answer(t).slice(0, 200) }, { type: 'delta', text: answer(t).slice(200) },
      { type: 'done', text: '', status: 'completed', plan_ready: false },
    ]);
  }
  await settled(page);
  const atEnd = await answers(page);
  assert.equal(atEnd.length, turns);
  assert.ok(atEnd[0].parked && atEnd[0].empty, 'the first answer, far above, is parked');
  assert.ok(!atEnd.at(-1).parked && !atEnd.at(-1).empty);
  await page.evaluate(() => { document.getElementById('stream').scrollTop = 0; });
  await page.waitForFunction(() => !document.querySelector('#streamCol > .msg-ai').classList.contains('parked'));
  const first = await page.evaluate((raw) => {
    const a = document.querySelector('#streamCol > .msg-ai');
    const want = document.createElement('div');
    want.innerHTML = window.KelvoMarkdown.render(raw);
    return a.querySelector('.md').innerHTML === want.innerHTML;
  }, answer(0));
  assert.equal(first, true, 'drawn again as one render of its text draws it');
  assert.deepEqual(page.errors, []);
  await page.close();
});
