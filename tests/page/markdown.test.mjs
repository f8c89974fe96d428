// The Markdown renderer is the only way answer text becomes markup; everything else stays text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, emit, frames } from './harness.mjs';

const browser = useBrowser();
let page;
before(async () => { page = await browser.fresh(); });
after(() => { assert.deepEqual(page.errors, []); });

const render = (src) => page.evaluate((s) => window.KelvoMarkdown.render(s), src);
const A = (u) => `<a href="${u}" target="_blank" rel="noopener noreferrer">${u}</a>`;

test('renderer cases', async () => {
  const cases = [
    ['## 标题', '<h4>标题</h4>'],
    ['# 一 \n### 三', '<h4>一</h4><h4>三</h4>'],
    ['#### 四个井号', '<h4>四个井号</h4>'],
    ['- a\n* b\n\n- d', '<ul><li>a</li></ul><ul><li>b</li></ul><ul><li>d</li></ul>'],
    ['1. 第一步', '<ol><li>第一步</li></ol>'],
    ['3) 从三开始', '<ol start="3"><li>从三开始</li></ol>'],
    // Nested lists of both kinds, as models indent them.
    ['1. 一\n2. 二\n   - 子项\n     1. 孙项',
      '<ol><li>一</li><li>二\n<ul><li>子项\n<ol><li>孙项</li></ol></li></ul></li></ol>'],
    ['| 名称 | 大小 |\n|---|--:|\n| a.pdf | 2 MB |',
      '<table><thead><tr><th>名称</th><th style="text-align:right">大小</th></tr></thead>' +
      '<tbody><tr><td>a.pdf</td><td style="text-align:right">2 MB</td></tr></tbody></table>'],
    ['-不是列表', '<p>-不是列表</p>'],
    ['**粗体** 和 `代码`', '<p><strong>粗体</strong> 和 <code>代码</code></p>'],
    // A single line break inside a paragraph is kept, as models mean it.
    ['第一行\n第二行', '<p>第一行<br>\n第二行</p>'],
    ['```\n**不加粗** https://a.com\n```', '<pre><code>**不加粗** https://a.com</code></pre>'],
    // The fence's language is kept for the block's label, and only its first word.
    ['```js\nlet a = 1;\n\n```', '<pre data-lang="js"><code>let a = 1;\n</code></pre>'],
    ['```py title\nx\n```', '<pre data-lang="py"><code>x</code></pre>'],
    ['```"><img src=x>\nx\n```', '<pre data-lang="&quot;&gt;&lt;img"><code>x</code></pre>'],
    ['看:``` x ```就这样', '<p>看:<code>x</code>就这样</p>'],
    // A fence never closed is code to the end of the text.
    ['```\n没有闭合', '<pre><code>没有闭合</code></pre>'],
    ['见 https://x.com/a?b=1&c=2)。', `<p>见 ${A('https://x.com/a?b=1&amp;c=2')})。</p>`],
    ['http://h.cn/p"q', `<p>${A('http://h.cn/p')}&quot;q</p>`],
    ['[文档](https://a.b/c)', `<p><a href="https://a.b/c" target="_blank" rel="noopener noreferrer">文档</a></p>`],
    ['ftp://a.b 与 javascript:alert(1)', '<p>ftp://a.b 与 javascript:alert(1)</p>'],
    ['[点我](javascript:alert(1)) [坏](data:text/html,x)', '<p>[点我](javascript:alert(1)) [坏](data:text/html,x)</p>'],
    // A picture would make the window fetch an address the model chose; it stays a link.
    ['![图](https://a.b/x.png)', '<p>!<a href="https://a.b/x.png" target="_blank" rel="noopener noreferrer">图</a></p>'],
    ['<img src=x onerror=alert(1)>', '<p>&lt;img src=x onerror=alert(1)&gt;</p>'],
    ['<script>alert(1)</script>', '<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>'],
    ['`<b>` & "q"', '<p><code>&lt;b&gt;</code> &amp; &quot;q&quot;</p>'],
    // Line breaks between tags are left out, never those inside code.
    ['```\n<a>\n<b>\n```\n\n- x', '<pre><code>&lt;a&gt;\n&lt;b&gt;</code></pre><ul><li>x</li></ul>'],
    ['```\n</code></pre><img src=x onerror=alert(1)>\n```', '<pre><code>&lt;/code&gt;&lt;/pre&gt;&lt;img src=x onerror=alert(1)&gt;</code></pre>'],
    ['\n\n  \n', ''],
  ];
  for (const [src, want] of cases) assert.equal(await render(src), want, JSON.stringify(src));
});

test('hostile text stays text everywhere it can reach the page', async () => {
  const evil = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script><a href="javascript:window.__pwned=3">x</a>';
  await page.fill('#input', evil);
  await page.press('#input', 'Enter');
  await emit(page, [
    { type: 'think', text: evil },
    { type: 'delta', text: evil + '\n[链接](javascript:window.__pwned=4) ' },
    { type: 'tool_start', id: evil, name: evil, summary: evil },
    { type: 'tool_end', id: evil, ok: false, denied: false, preview: evil },
    { type: 'confirm', id: 'c', title: evil, detail: evil },
    { type: 'status', text: evil },
    { type: 'plan', steps: [{ text: evil, status: evil }] },
    { type: 'output', kind: evil, path: evil, label: evil },
    { type: 'source', url: evil },
    { type: 'source', url: 'javascript:window.__pwned=5' },
    { type: 'error', text: evil },
    { type: 'done', text: evil, status: 'failed', plan_ready: false },
  ]);
  await frames(page);
  const found = await page.evaluate(() => ({
    pwned: window.__pwned ?? null,
    imgs: [...document.querySelectorAll('#streamCol img, #rail img')].length,
    scripts: document.querySelectorAll('#streamCol script, #rail script').length,
    badLinks: [...document.querySelectorAll('a[href]')].filter((a) => !/^https?:/.test(a.getAttribute('href'))).length,
    user: document.querySelector('.msg-user').textContent,
  }));
  assert.deepEqual(found, { pwned: null, imgs: 0, scripts: 0, badLinks: 0, user: evil });
  await page.$eval('.trow', (r) => r.click());
  await page.click('#rail section:last-child .ritem:last-child');
  assert.equal(await page.$eval('.trow', (r) => r.classList.contains('open')), false, 'the click toggled the row');
  assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
});

test('session titles and snippets from the backend are text', async () => {
  const p = await browser.fresh({ replies: { sessions_list: [{ id: 'a', title: '<img src=x onerror="window.__pwned=9">', created: '', count: 1 }] } });
  await p.waitForSelector('.srow');
  assert.equal(await p.textContent('.srow .t'), '<img src=x onerror="window.__pwned=9">');
  assert.equal(await p.evaluate(() => document.querySelectorAll('#sessions img').length + (window.__pwned ?? 0)), 0);
  await p.close();
});

// A long answer with every construct the renderer knows, including lists and fences that
// span many deltas, to check that frame-by-frame rendering ends in the same markup as one render.
function longAnswer(n) {
  const parts = [];
  for (let i = 0; i < n; i++) {
    parts.push(`## 第 ${i} 节`, `这是**第 ${i} 段**,参见 https://example.com/p/${i}?q=a&b=c 和 \`code_${i}\`。`);
    parts.push(`- 列表项 ${i}.1\n- 列表项 **${i}.2**\n• 列表项 ${i}.3`);
    parts.push('```python\ndef f' + i + '(x):\n    # **不是粗体** https://not.link\n    return x * ' + i + '\n\n```');
    parts.push(`1. 编号 ${i}\n\n* 星号\n   -缩进\n行内 \`\`\`py\nx\`\`\` 之后`);
    parts.push(`| 列 | 值 |\n|---|---|\n| ${i} | **${i * 2}** |\n## 表后标题 ${i}`);
    parts.push(`2. 第二\n   - 嵌套 ${i}\n     1. 更深\n\n   接着第二项\n\n正文 ${i}\n~~~\n## 不是标题\n~~~~`);
    if (i % 3 === 0) parts.push('```\n没闭合的围栏在中间\n');
  }
  return parts.join('\n');
}

test('frame-by-frame rendering ends in the same markup as one full render', async () => {
  const text = longAnswer(30);
  for (const seed of [1, 7, 42]) {
    const p = await browser.fresh();
    const result = await p.evaluate(async ({ text, seed }) => {
      let s = seed;
      const rnd = () => ((s = (s * 1103515245 + 12345) % 2147483648) / 2147483648);
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
      let i = 0;
      while (i < text.length) {
        const n = 1 + Math.floor(rnd() * 40);
        window.__emit({ type: 'delta', text: text.slice(i, i + n) });
        i += n;
        if (rnd() < 0.3) await frame();
      }
      await frame();
      await frame();
      const live = document.querySelector('.msg-ai .md').innerHTML;
      window.__emit({ type: 'done', text: '', status: 'completed', plan_ready: false });
      return { live, after: document.querySelector('.msg-ai .md').innerHTML, want: window.KelvoMarkdown.render(text) };
    }, { text, seed });
    assert.equal(result.live, result.want, 'seed ' + seed);
    assert.equal(result.after, result.want);
    await p.close();
  }
});

test('a burst of deltas renders and scrolls at most once per frame', async () => {
  const p = await browser.fresh();
  const r = await p.evaluate(async () => {
    const stream = document.getElementById('stream');
    const proto = Object.getOwnPropertyDescriptor(Element.prototype, 'scrollHeight');
    let reads = 0, renders = 0;
    Object.defineProperty(stream, 'scrollHeight', { get() { reads++; return proto.get.call(this); } });
    const orig = Element.prototype.insertAdjacentHTML;
    Element.prototype.insertAdjacentHTML = function (...a) { if (this.classList.contains('md')) renders++; return orig.apply(this, a); };
    for (let i = 0; i < 500; i++) window.__emit({ type: 'delta', text: (i % 20 === 19 ? '\n' : '') + '字' + i + ' ' });
    const sync = { reads, renders, text: document.querySelector('.msg-ai .md').textContent };
    await new Promise((res) => requestAnimationFrame(() => res()));
    const one = { reads, renders };
    await new Promise((res) => requestAnimationFrame(() => res()));
    return { sync, one, idle: { reads, renders }, last: document.querySelector('.msg-ai .md').textContent.slice(-5) };
  });
  assert.deepEqual(r.sync, { reads: 0, renders: 0, text: '' }, 'nothing is rendered or measured per delta');
  assert.equal(r.one.reads, 1);
  assert.ok(r.one.renders >= 1 && r.one.renders <= 2, 'one render of the kept part and the tail: ' + r.one.renders);
  assert.deepEqual(r.idle, r.one, 'a frame with nothing new does no work');
  assert.equal(r.last, '\n字499');
  await p.close();
});
