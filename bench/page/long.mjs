// Opening a long conversation in the page, in headless Chromium.
//
// A conversation of 2,000 messages (500 turns of a question, a tool call, its result and a
// Markdown answer with lists and code; about 5 MB) is opened from the session list; the
// `session_load` answers come in windows of 200 as the store sends them. Two costs are
// measured against a bare page that shows the same text, every message as one plain block
// (the page receives each window from Node, so the conversation is not held in the page twice):
//   drawn    Chromium's own count of main-thread task time (script, style, layout, paint)
//            from the click until two frames after the conversation is on screen;
//   memory   resident memory of the page's renderer process after a garbage collection.
// Each measurement starts a fresh browser; rounds alternate and medians are reported. A last
// line gives the page's cost after the reader has scrolled every older window in.
//
//   node bench/page/long.mjs [rounds]
// The browser and the stand-in bridge are the page tests' own (tests/page/harness.mjs).
import { readFileSync, readdirSync } from 'node:fs';

let launch, openPage;
try {
  ({ launch, openPage } = await import('../../tests/page/harness.mjs'));
} catch (e) {
  if (e.code !== 'ERR_MODULE_NOT_FOUND' || !/playwright-core/.test(e.message)) throw e;
  console.error('playwright-core is missing: run tests/page/run.sh once (or npm install in tests/page)');
  process.exit(2);
}

const TURNS = 500;
const ROUNDS = Math.max(1, Number(process.argv[2]) || 3);

function answer(t) {
  const parts = [`## 第 ${t + 1} 步:整理下载文件夹`];
  for (let k = 0; k < 16; k++) {
    parts.push(`这里说明**为什么**要这样做,相关文档见 https://example.com/docs/${t}/${k} ,命令是 \`ls -la ~/Downloads\`。`);
    parts.push(`- 把 PDF 移到 ~/Documents/PDF\n- 图片按**月份**归档\n- 删除超过 90 天的 \`.dmg\` 安装包`);
    parts.push('```bash\nfor f in ~/Downloads/*.pdf; do\n  mv "$f" ~/Documents/PDF/\ndone\necho "done ' + t + '"\n```');
    parts.push(`| 文件 | 大小 | 去处 |\n|---|--:|---|\n| 报告${t}.pdf | ${k + 1} MB | ~/Documents/PDF |`);
  }
  return parts.join('\n\n');
}

function conversation() {
  const msgs = [];
  for (let t = 0; t < TURNS; t++) {
    msgs.push({ role: 'user', content: `第 ${t + 1} 个问题:帮我看看下载文件夹里还有什么需要整理的文件,按类型分好。` });
    msgs.push({ role: 'assistant', content: '', tool_calls: [{ id: 'c' + t, name: 'run_shell', args_json: '{"command":"ls -la ~/Downloads"}', summary: '执行: ls -la ~/Downloads' }] });
    msgs.push({ role: 'tool', content: Array.from({ length: 40 }, (_, i) => `-rw-r--r-- 1 me me ${1000 + i * 37} Jan  1 10:0${i % 10} 文件${t}-${i}.pdf`).join('\n'), tool_call_id: 'c' + t });
    msgs.push({ role: 'assistant', content: answer(t) });
  }
  return msgs;
}

async function taskSeconds(cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics');
  return metrics.find((m) => m.name === 'TaskDuration').value;
}

// Resident memory of the renderer that holds the page: the largest renderer of the browser
// that owns `dir` (the others are its own interface and idle spares, the same for both pages).
// Chromium rewrites its command lines, so they are read as one string.
function rendererKib(dir) {
  let most = 0;
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8').replace(/\0/g, ' ') + ' ';
      if (!cmd.includes('--type=renderer ') || cmd.includes('--top-chrome-webui') || !cmd.includes(`--user-data-dir=${dir} `)) continue;
      const rss = Number((readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/) || [0, 0])[1]);
      most = Math.max(most, rss);
    } catch (_) {
      // A process that ended while being read is no page.
    }
  }
  if (!most) throw new Error('the page\'s renderer process was not found');
  return most;
}

const twoFrames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 0))));

async function settle(page, cdp) {
  await cdp.send('HeapProfiler.collectGarbage');
  await page.evaluate(twoFrames);
}

// The store's answer to `session_load`: the newest 200 messages, or the 200 before `before`,
// never starting on a tool result.
function windowOf(msgs, args) {
  const end = Number.isInteger(args.before) ? args.before : msgs.length;
  let first = Math.max(0, end - 200);
  while (first > 0 && msgs[first].role === 'tool') first--;
  return { id: 'long', title: '长对话', created: '', msgs: msgs.slice(first, end), first, total: msgs.length, plan: [], notes: [] };
}

async function kelvo(browser, msgs, scrollAll) {
  const page = await openPage(browser, {
    replies: { sessions_list: [{ id: 'long', title: '长对话', created: '2026-01-01 10:00', count: msgs.length }] },
  });
  await page.waitForSelector('.srow');
  // The conversation stays out here, as it stays in the backend: the page receives only its windows.
  await page.exposeFunction('__loadWindow', (args) => windowOf(msgs, args));
  await page.evaluate(() => {
    const invoke = window.__KELVO__.invoke;
    window.__KELVO__.invoke = (cmd, args) => (cmd === 'session_load' ? window.__loadWindow(args) : invoke(cmd, args));
  });
  const cdp = await browser.context.newCDPSession(page);
  await cdp.send('Performance.enable', { timeDomain: 'threadTicks' });
  await page.evaluate(twoFrames);
  const t0 = await taskSeconds(cdp);
  await page.click('.srow');
  await page.waitForFunction((n) => document.getElementById('streamCol').lastElementChild?.textContent.includes(`第 ${n} 步`), TURNS);
  await page.evaluate(twoFrames);
  const t1 = await taskSeconds(cdp);
  if (scrollAll) {
    await page.waitForFunction(() => {
      document.getElementById('stream').scrollTop = 0;
      return document.querySelector('#streamCol .msg-user')?.textContent.startsWith('第 1 个问题');
    }, null, { polling: 50, timeout: 120000 });
  }
  const t2 = await taskSeconds(cdp);
  await settle(page, cdp);
  return { ms: ((scrollAll ? t2 : t1) - t0) * 1000, kib: rendererKib(browser.dir) };
}

async function floor(browser, msgs) {
  const page = await browser.context.newPage();
  await page.setContent('<!DOCTYPE html><meta charset="utf-8"><body style="margin:0;background:#14110d;color:#f3ece0;font:14px/1.75 sans-serif">' +
    '<div id="s" style="height:100vh;overflow-y:auto;padding:24px 30px"><div id="c" style="max-width:760px;margin:0 auto"></div></div>');
  const cdp = await browser.context.newCDPSession(page);
  await cdp.send('Performance.enable', { timeDomain: 'threadTicks' });
  await page.evaluate(twoFrames);
  const t0 = await taskSeconds(cdp);
  await page.evaluate((texts) => {
    const c = document.getElementById('c');
    for (const t of texts) {
      const d = document.createElement('div');
      d.style.cssText = 'white-space:pre-wrap;margin:0 0 14px';
      d.textContent = t;
      c.append(d);
    }
    const s = document.getElementById('s');
    s.scrollTop = s.scrollHeight;
  }, msgs.map((m) => m.content || (m.tool_calls || []).map((c) => c.summary).join('\n')));
  await page.evaluate(twoFrames);
  const t1 = await taskSeconds(cdp);
  await settle(page, cdp);
  return { ms: (t1 - t0) * 1000, kib: rendererKib(browser.dir) };
}

async function fresh(fn) {
  const browser = await launch();
  try { return await fn(browser); } finally { await browser.close(); }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const list = (xs) => '[' + xs.map((x) => x.toFixed(0)).join(', ') + ']';

const msgs = conversation();
const bytes = Buffer.byteLength(JSON.stringify(msgs));
const k = { ms: [], kib: [] }, f = { ms: [], kib: [] }, all = { ms: [], kib: [] };
for (let r = 0; r < ROUNDS; r++) {
  for (const [into, fn] of [[k, (b) => kelvo(b, msgs, false)], [f, (b) => floor(b, msgs)], [all, (b) => kelvo(b, msgs, true)]]) {
    const s = await fresh(fn);
    into.ms.push(s.ms);
    into.kib.push(s.kib);
  }
}
const ratio = (a, b) => (median(a) / median(b)).toFixed(2);
console.log(`conversation: ${msgs.length} messages, ${bytes} bytes of JSON, ${ROUNDS} rounds (median), headless Chromium`);
console.log(`page, opened at its newest window: ${median(k.ms).toFixed(1)} ms main-thread ${list(k.ms)}, ${median(k.kib)} KiB renderer ${list(k.kib)}`);
console.log(`floor, bare page with every message as a plain block: ${median(f.ms).toFixed(1)} ms ${list(f.ms)}, ${median(f.kib)} KiB ${list(f.kib)}`);
console.log(`ratio drawn: ${ratio(k.ms, f.ms)}x (goal: at most 1.2x); ratio memory: ${ratio(k.kib, f.kib)}x (goal: at most 1.2x)`);
console.log(`page after scrolling every older window in: ${median(all.ms).toFixed(1)} ms ${list(all.ms)} (${ratio(all.ms, f.ms)}x), ${median(all.kib)} KiB (${ratio(all.kib, f.kib)}x)`);
console.log(`after scrolling through all of it, ratio scrolled: ${ratio(all.kib, f.kib)}x (goal: at most 1.3x) memory against the bare page`);
