// Main-thread cost of streaming a long answer into the page.
//
// 5,000 "delta" events build a 60 KB answer with headings, bullet, ordered and nested lists,
// tables, inline code and fenced code blocks (each streams in open before its fence closes).
// Each event is its own task, as when the window delivers events one script call at a time.
// The cost is Chromium's own count of main-thread task time (script, style, layout,
// paint) from the first event until the answer is on screen. The floor is the same delivery
// into a bare page that shows each line as its own block, as any page showing an answer does:
// the text of a line is appended to its block and a line break starts the next one (one growing
// text node would let the browser re-lay out a single paragraph, which no answer view does).
// Both run in one browser, alternating, and the median of the rounds is reported.
//
//   node bench/page/delta.mjs [rounds]
// The browser and the stand-in bridge are the page tests' own (tests/page/harness.mjs).
let launch, openPage;
try {
  ({ launch, openPage } = await import('../../tests/page/harness.mjs'));
} catch (e) {
  if (e.code !== 'ERR_MODULE_NOT_FOUND' || !/playwright-core/.test(e.message)) throw e;
  console.error('playwright-core is missing: run tests/page/run.sh once (or npm install in tests/page)');
  process.exit(2);
}

const EVENTS = 5000;
const ROUNDS = Math.max(1, Number(process.argv[2]) || 3);

function answer(targetBytes) {
  const parts = [];
  for (let i = 0; Buffer.byteLength(parts.join('\n')) < targetBytes; i++) {
    parts.push(`## 第 ${i + 1} 步:整理下载文件夹`);
    parts.push(`这里说明**为什么**要这样做,相关文档见 https://example.com/docs/${i} ,命令是 \`ls -la ~/Downloads\`。`);
    parts.push(`- 把 PDF 移到 ~/Documents/PDF\n- 图片按**月份**归档\n- 删除超过 90 天的 \`.dmg\` 安装包`);
    parts.push('```bash\nfor f in ~/Downloads/*.pdf; do\n  mv "$f" ~/Documents/PDF/\ndone\necho "done ' + i + '"\n```');
    parts.push(`| 文件 | 大小 | 去处 |\n|---|--:|---|\n| 报告${i}.pdf | ${i + 1} MB | ~/Documents/PDF |\n| 照片${i}.jpg | 3 MB | ~/Pictures/${i % 12 + 1} 月 |`);
    parts.push(`1. 先备份\n2. 再移动\n   - 按类型\n     1. PDF\n     2. 图片\n3. 最后清理第 ${i} 批`);
    parts.push('处理完成后再检查一遍,确认没有遗漏的文件。');
  }
  return parts.join('\n');
}

function split(text, n) {
  const chars = [...text];
  const out = [];
  for (let k = 0; k < n; k++) out.push(chars.slice(Math.floor((k * chars.length) / n), Math.floor(((k + 1) * chars.length) / n)).join(''));
  return out;
}

// Runs in the page: delivers every piece as its own task through `deliver`, then waits until
// two frames have been drawn after the last one.
function stream(pieces) {
  return new Promise((resolve) => {
    const ch = new MessageChannel();
    let i = 0;
    ch.port1.onmessage = () => {
      window.__deliver(pieces[i++]);
      if (i < pieces.length) ch.port2.postMessage(0);
      else requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve, 0)));
    };
    ch.port2.postMessage(0);
  });
}

async function taskSeconds(cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics');
  return metrics.find((m) => m.name === 'TaskDuration').value;
}

async function measure(browser, open, pieces) {
  const page = await open(browser);
  const cdp = await browser.context.newCDPSession(page);
  await cdp.send('Performance.enable', { timeDomain: 'threadTicks' });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const t0 = await taskSeconds(cdp);
  await page.evaluate(stream, pieces);
  const t1 = await taskSeconds(cdp);
  const check = await page.evaluate(() => window.__check());
  await page.close();
  return { ms: (t1 - t0) * 1000, check };
}

async function kelvoPage(browser) {
  const page = await openPage(browser);
  await page.waitForFunction(() => document.getElementById('welcome'));
  await page.evaluate(() => {
    window.__deliver = (text) => window.__emit({ type: 'delta', text });
    window.__check = () => document.querySelector('.msg-ai .md').textContent.length;
  });
  return page;
}

const floorPage = (shown) => async (browser) => {
  const page = await browser.context.newPage();
  await page.setContent('<!DOCTYPE html><meta charset="utf-8"><body style="margin:0;background:#14110d;color:#f3ece0;font:14px/1.75 sans-serif">' +
    `<div id="s" style="height:100vh;overflow-y:auto;padding:24px 30px;${shown ? '' : 'display:none'}"><div id="n" style="white-space:pre-wrap;max-width:760px;margin:0 auto"></div></div>`);
  await page.evaluate(() => {
    const box = document.getElementById('n');
    let line = null, length = 0;
    const newLine = () => { line = box.appendChild(document.createElement('div')).appendChild(document.createTextNode('')); };
    newLine();
    window.__deliver = (text) => {
      const parts = text.split('\n');
      line.appendData(parts[0]);
      for (let i = 1; i < parts.length; i++) { newLine(); line.appendData(parts[i]); }
      length += text.length;
    };
    window.__check = () => length;
  });
  return page;
};

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const text = answer(60 * 1024);
const pieces = split(text, EVENTS);
const browser = await launch();
try {
  const pageMs = [], floorMs = [], bareMs = [];
  for (let r = 0; r < ROUNDS; r++) {
    const a = await measure(browser, kelvoPage, pieces);
    const b = await measure(browser, floorPage(true), pieces);
    const c = await measure(browser, floorPage(false), pieces);
    if (b.check !== text.length || c.check !== text.length || a.check < text.length * 0.8) throw new Error('the answer did not arrive whole');
    pageMs.push(a.ms);
    floorMs.push(b.ms);
    bareMs.push(c.ms);
  }
  const p = median(pageMs), f = median(floorMs), z = median(bareMs);
  const list = (xs) => '[' + xs.map((x) => x.toFixed(0)).join(', ') + ']';
  console.log(`answer: ${Buffer.byteLength(text)} bytes in ${EVENTS} delta events, ${ROUNDS} rounds (median)`);
  console.log(`page, Markdown rendered once per frame: ${p.toFixed(1)} ms main-thread ${list(pageMs)}`);
  console.log(`floor, one shown block per line: ${f.toFixed(1)} ms main-thread ${list(floorMs)}`);
  console.log(`floor, the same blocks hidden (delivery only): ${z.toFixed(1)} ms main-thread ${list(bareMs)}`);
  console.log(`ratio: ${(p / f).toFixed(2)}x against the shown blocks (goal: at most 5x); ${(p / z).toFixed(2)}x against delivery only`);
} finally {
  await browser.close();
}
