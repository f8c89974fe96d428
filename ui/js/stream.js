// The stream: the conversation's building blocks (answer bubbles rendered once a frame, thinking,
// user messages, failures, token counts, tool groups and rows), the welcome, the signs of life
// while waiting, and unverified claims. Blocks append to `col`, which is the shown column except
// while `buildApart` draws older messages; everything else reaches the stream through the
// functions exported here.

import { $, S, el, str } from './bridge.js';
import { drawAttachments, input, send } from './composer.js';
import { toggleSettings } from './dialogs.js';
import { renderMarkdown } from './markdown.js';
import { words } from './setup.js';

export const streamEl = $('stream');
export const streamCol = $('streamCol');
// Where the stream's building blocks append. Older messages of a long conversation are built
// in a detached column and then put in front, so it is not always the shown one.
export let col = streamCol;

/* ---------- Frame scheduling ----------
   Deltas arrive far faster than the screen refreshes; bubbles are re-rendered and the
   stream scrolled at most once per animation frame. */

const dirty = new Set();
let frameReq = 0, wantScroll = false, thinkToEnd = null;

function schedule() { if (!frameReq) frameReq = requestAnimationFrame(runFrame); }
function runFrame() {
  frameReq = 0;
  for (const b of dirty) renderBubble(b);
  dirty.clear();
  if (thinkToEnd) { thinkToEnd.scrollTop = thinkToEnd.scrollHeight; thinkToEnd = null; }
  if (wantScroll) { wantScroll = false; streamEl.scrollTop = streamEl.scrollHeight; }
}
// A conversation opened from history shows its end. Blocks far from the view are laid out
// only when near it, at an estimated height until then, so the end moves while the blocks
// near it are first measured: the view follows it for as long as that goes on, and lets go
// at once when the reader scrolls (or anything else moves the view up).
let stick = 0, stuckAt = 0, stuckHeight = 0;
const STICK_QUIET_FRAMES = 4;
export function stickToEnd() {
  stick = STICK_QUIET_FRAMES;
  stuckHeight = -1;
  requestAnimationFrame(followEnd);
  toEnd();
}
function toEnd() {
  streamEl.scrollTop = streamEl.scrollHeight;
  stuckAt = streamEl.scrollTop;
}
function followEnd() {
  if (!stick) return;
  const h = streamEl.scrollHeight;
  if (h !== stuckHeight) { stuckHeight = h; stick = STICK_QUIET_FRAMES; toEnd(); }
  else stick--;
  if (stick) requestAnimationFrame(followEnd);
}
const letGo = () => { stick = 0; };
for (const type of ['wheel', 'pointerdown', 'touchstart', 'keydown']) streamEl.addEventListener(type, letGo, { passive: true });
streamEl.addEventListener('scroll', () => { if (stick && streamEl.scrollTop < stuckAt - 1) stick = 0; }, { passive: true });

// Older messages put in front of the stream must not pull the view to its end.
let quietScroll = false;
export function scrollSoon() { if (quietScroll) return; wantScroll = true; schedule(); }

// Empties the stream for another conversation: no block is open and no row is known.
export function resetStream() {
  dirty.clear();
  farWatch.disconnect();
  nearWatch.disconnect();
  stick = 0;
  col.textContent = '';
  S.curBubble = S.curThink = S.curGroup = null;
  thinkToEnd = null;
  rowsById.clear();
}

// Runs `draw` with the building blocks appending to a detached column, which it returns; the
// view does not scroll meanwhile. Older messages are built so and then put in front.
export function buildApart(draw) {
  const part = document.createElement('div');
  const quiet = quietScroll;
  col = part;
  quietScroll = true;
  try {
    draw();
  } finally {
    col = streamCol;
    quietScroll = quiet;
  }
  return part;
}

/* ---------- Answer bubbles ----------
   A bubble keeps its raw Markdown. Text before a line that always starts a new top-level block
   (a heading or a fence at the line start, or any unindented line after a blank one that is
   not a list item) can no longer change how it renders: it is rendered once and kept, and
   only the tail after it is rendered again on later frames. Such a line inside a fence does
   not count. The result is the same markup as one full render, except that a link reference
   defined after a cut does not reach back before it. */

// Gives a bubble new raw text with nothing of it rendered yet; returns the bubble.
function resetBubble(b, raw) {
  return Object.assign(b, { raw, frozenLen: 0, scanPos: 0, fence: null, prevBlank: true, safe: 0, tail: [] });
}

// The bubble behind each answer element, for the stream's shared handlers.
const bubbleOf = new WeakMap();

// A bubble is plain markup: its buttons are served by the stream's shared handlers, so a
// conversation of thousands of answers carries no script per answer. Only a live answer,
// whose height grows as it streams, is watched for its length.
export function newBubble(live = true) {
  removeWelcome();
  const wrap = el('div', 'msg-ai');
  const body = el('div', 'md');
  const b = resetBubble({ el: wrap, body, codeIndex: -1, watched: live }, '');
  wrap.append(body, el('button', 'copy', '复制'), el('button', 'codecopy hidden', '复制代码'), el('button', 'copy end', '复制全文'));
  bubbleOf.set(wrap, b);
  if (live) longWatch.observe(wrap);
  else farWatch.observe(wrap);
  col.append(wrap);
  return b;
}

/* ---------- Answers far from the view ----------
   A finished answer (drawn from history, or closed in this session) keeps its rendered Markdown only while it is within a few
   screens of the view. Farther away its body is emptied and the answer keeps its measured
   height, so the column does not move and a long conversation holds little more than its
   text; it is rendered again from its raw text before it comes near. Its buttons are the
   stream's shared ones, so they work the same once it is drawn again. */

const farWatch = new IntersectionObserver(onFar, { root: streamEl, rootMargin: '400% 0px' });
const nearWatch = new IntersectionObserver(onNear, { root: streamEl, rootMargin: '200% 0px' });

function onFar(entries) {
  for (const e of entries) {
    const wrap = e.target, b = bubbleOf.get(wrap);
    if (!b || e.isIntersecting || !wrap.isConnected || b === S.curBubble || dirty.has(b)) continue;
    const height = e.boundingClientRect.height;
    if (!height) continue;
    farWatch.unobserve(wrap);
    wrap.style.height = height + 'px';
    wrap.classList.add('parked');
    b.body.textContent = '';
    b.tail = [];
    nearWatch.observe(wrap);
  }
}

function onNear(entries) {
  for (const e of entries) {
    const wrap = e.target, b = bubbleOf.get(wrap);
    if (!b || !e.isIntersecting) continue;
    nearWatch.unobserve(wrap);
    wrap.style.height = '';
    wrap.classList.remove('parked');
    setBubbleText(b, b.raw);
    farWatch.observe(wrap);
  }
}

// A long answer gets a second copy button at its end, so copying never needs a scroll back
// up. Live heights are watched by one observer, which runs at most once per frame; an answer
// drawn from history is measured when the pointer first enters it, the only time its
// buttons show.
const LONG_ANSWER_PX = 480;
const markLong = (node) => node.classList.toggle('long', node.offsetHeight > LONG_ANSWER_PX);
const longWatch = new ResizeObserver((entries) => { for (const e of entries) markLong(e.target); });

export function ensureBubble() {
  if (!S.curBubble) {
    S.curBubble = newBubble();
    // Text after a tool group starts a new group for later calls, so the stream stays in order.
    S.curGroup = null;
  }
  return S.curBubble;
}

export function appendAnswer(b, text) {
  b.raw += text;
  dirty.add(b);
  scrollSoon();
}

const FENCE_LINE = /^ {0,3}(`{3,}|~{3,})(.*)$/;
const LIST_ITEM = /^(?:[-*+]|\d{1,9}[.)])(?:\s|$)/;

function advanceSafeCut(b) {
  const raw = b.raw;
  let nl;
  while ((nl = raw.indexOf('\n', b.scanPos)) !== -1) {
    const line = raw.slice(b.scanPos, nl);
    const fence = FENCE_LINE.exec(line);
    if (b.fence) {
      // Only a bare run of the same marker, at least as long, closes a fence.
      if (fence && fence[1][0] === b.fence[0] && fence[1].length >= b.fence.length && !fence[2].trim()) b.fence = null;
    } else {
      const opens = fence && !(fence[1][0] === '`' && fence[2].includes('`'));
      if (/^\S/.test(line) && (/^#{1,6}(?:\s|$)/.test(line) || opens || (b.prevBlank && !LIST_ITEM.test(line)))) b.safe = b.scanPos;
      if (opens) b.fence = fence[1];
    }
    b.prevBlank = !line.trim();
    b.scanPos = nl + 1;
  }
}

function renderBubble(b) {
  dirty.delete(b);
  advanceSafeCut(b);
  for (const n of b.tail) n.remove();
  b.tail = [];
  if (b.safe > b.frozenLen) {
    const html = renderMarkdown(b.raw.slice(b.frozenLen, b.safe));
    if (html) b.body.insertAdjacentHTML('beforeend', html);
    b.frozenLen = b.safe;
  }
  // An open fence at the end is drawn as a code block up to the end of the text, so code
  // being streamed already looks like code; the closing fence that arrives later changes nothing.
  const html = renderMarkdown(b.raw.slice(b.frozenLen));
  if (html) {
    const before = b.body.lastChild;
    b.body.insertAdjacentHTML('beforeend', html);
    for (let n = before ? before.nextSibling : b.body.firstChild; n; n = n.nextSibling) b.tail.push(n);
  }
}

// One copy button per bubble serves its code blocks: it moves to the block under the pointer.
function pointAtCode(b, pre) {
  const btn = b.el.querySelector(':scope > .codecopy');
  b.codeIndex = [...b.body.querySelectorAll('pre')].indexOf(pre);
  btn.style.top = (pre.offsetTop + 6) + 'px';
  btn.classList.remove('hidden');
}

function copyCode(b, btn) {
  // The block is looked up again: while streaming, the tail's blocks are redrawn every frame.
  const pre = b.body.querySelectorAll('pre')[b.codeIndex];
  if (pre) copyText(pre.querySelector('code').textContent, btn, '复制代码');
}

/* ---------- Shared handlers of the stream ----------
   Every control inside the stream is served from here, so drawing a message adds markup and
   nothing else. A control that handles its own clicks (a confirmation card, an undo button)
   stops them before they arrive. */

function onStreamClick(e) {
  const t = e.target instanceof Element ? e.target : null;
  if (!t) return;
  const ai = t.closest('.msg-ai');
  const b = ai && bubbleOf.get(ai);
  if (b && t.closest('.codecopy')) { copyCode(b, t.closest('.codecopy')); return; }
  if (b && t.closest('.copy')) {
    const btn = t.closest('.copy');
    copyText(b.raw.trim() ? b.raw : b.body.innerText, btn, btn.classList.contains('end') ? '复制全文' : '复制');
    return;
  }
  if (ai && t.closest('.unv')) { ai.classList.toggle('open'); return; }
  if (t.closest('.errhint .to-settings')) { e.stopPropagation(); toggleSettings(true); return; }
  if (t.closest('.pv')) return;
  const hit = t.closest('.trow, .group > .head, .think');
  if (!hit) return;
  (hit.classList.contains('head') ? hit.parentElement : hit).classList.toggle('open');
}

function onStreamOver(e) {
  const t = e.target instanceof Element ? e.target : null;
  const ai = t && t.closest('.msg-ai');
  const b = ai && bubbleOf.get(ai);
  if (!b) return;
  if (!b.watched && !(e.relatedTarget instanceof Node && ai.contains(e.relatedTarget))) markLong(ai);
  const pre = t.closest('pre');
  if (pre && b.body.contains(pre)) pointAtCode(b, pre);
}

function onStreamOut(e) {
  const ai = e.target instanceof Element ? e.target.closest('.msg-ai') : null;
  if (!ai || (e.relatedTarget instanceof Node && ai.contains(e.relatedTarget))) return;
  const btn = ai.querySelector(':scope > .codecopy');
  if (btn) btn.classList.add('hidden');
}

streamCol.addEventListener('click', onStreamClick);
streamCol.addEventListener('mouseover', onStreamOver);
streamCol.addEventListener('mouseout', onStreamOut);

export function setBubbleText(b, text) {
  resetBubble(b, text);
  b.body.textContent = '';
  renderBubble(b);
}

function copyText(text, btn, label) {
  const done = () => { btn.textContent = '已复制'; setTimeout(() => { btn.textContent = label || '复制'; }, 1200); };
  const fallback = () => {
    const ta = el('textarea');
    ta.value = text;
    ta.style.cssText = 'position:fixed;left:-9999px;top:0';
    document.body.append(ta);
    ta.select();
    try { document.execCommand('copy'); done(); } catch (_) { /* nothing to copy into */ }
    ta.remove();
  };
  if (navigator.clipboard && navigator.clipboard.writeText) navigator.clipboard.writeText(text).then(done, fallback);
  else fallback();
}

/* ---------- Stream building blocks ---------- */

export function endThink() {
  const t = S.curThink;
  if (!t) return;
  if (thinkToEnd === t.el) thinkToEnd = null;
  t.el.scrollTop = 0;
  S.curThink = null;
}

export function closeBubble() {
  const b = S.curBubble;
  if (!b) return;
  if (dirty.has(b)) renderBubble(b);
  if (!b.raw.trim()) b.el.remove();
  // Finished, a live answer is like one drawn from history: far from the view it is parked.
  else farWatch.observe(b.el);
  S.curBubble = null;
}

export function flush() {
  closeBubble();
  endThink();
  S.curGroup = null;
}

export function addThink(text) {
  if (!S.curThink) {
    removeWelcome();
    const box = el('div', 'think');
    box.title = '点击展开思考';
    const txt = document.createTextNode('');
    box.append(el('span', 'lbl', '思考 '), txt);
    col.append(box);
    S.curThink = { el: box, txt };
    S.curGroup = null;
  }
  S.curThink.txt.appendData(str(text));
  thinkToEnd = S.curThink.el;
  scrollSoon();
}

export function addUser(text, images) {
  removeWelcome();
  const m = el('div', 'msg-user');
  if (images && images.length) {
    const box = el('div', 'imgs');
    for (const src of images) {
      if (typeof src !== 'string' || !/^data:image\//i.test(src)) continue;
      const img = el('img');
      img.src = src;
      img.alt = '';
      box.append(img);
    }
    if (box.childNodes.length) m.append(box);
  }
  if (text) m.append(document.createTextNode(text));
  col.append(m);
  scrollSoon();
}

export function addError(text) {
  removeWelcome();
  col.append(el('div', 'errline', str(text)));
  scrollSoon();
}

/* ---------- Failures and token counts ---------- */

// What to do about a failed model call: the advice, a retry of the last message, and the way to 设置.
// A failure replayed from history offers no 重试: the message to send again belongs to the live window.
export function addErrorHint(hint, replayed) {
  const box = el('div', 'errhint');
  box.append(el('span', 'why', str(hint)));
  if (!replayed) {
    const retry = el('button', 'retry', '重试');
    retry.addEventListener('click', () => { if (!S.busy && S.lastSent) { box.remove(); resend(S.lastSent); } });
    box.append(retry);
  }
  box.append(el('a', 'to-settings', '打开设置'));
  col.append(box);
  scrollSoon();
}

function resend(last) {
  input.value = last.text;
  S.attachments = last.images.slice();
  drawAttachments();
  send();
}

const fmtTokens = (n) => (Number.isFinite(n) ? n : 0).toLocaleString('en-US');

// Cached prompt tokens are part of the input, so they are told beside it.
function usageText(u) {
  let t = fmtTokens(u.input) + ' 输入';
  if (u.cached > 0) t += '(其中 ' + fmtTokens(u.cached) + ' 命中缓存)';
  return t + ' · ' + fmtTokens(u.output) + ' 输出';
}

// Under the answer: "已停止" when the user stopped the turn, and the turn's tokens when the provider counted them.
export function addTurnEnd(ev) {
  const stopped = ev.status === 'stopped';
  const usage = ev.usage && typeof ev.usage === 'object' ? ev.usage : null;
  if (ev.session_usage && typeof ev.session_usage === 'object') showSessionTokens(ev.session_usage);
  if (!stopped && !usage) return;
  const line = el('div', 'turn-end');
  if (stopped) line.append(el('span', 'stopped', '已停止'));
  if (usage) line.append(el('span', 'tokens', '本轮 ' + usageText(usage) + ' tokens'));
  col.append(line);
  scrollSoon();
}

export function showSessionTokens(u) {
  const chip = $('sessTokens');
  const known = u && typeof u === 'object';
  chip.classList.toggle('hidden', !known);
  chip.textContent = known ? '本对话 ' + fmtTokens((u.input || 0) + (u.output || 0)) + ' tokens' : '';
  chip.title = known ? '这个对话到目前为止:' + usageText(u) : '';
}

// A burst of passing remarks must not keep thousands of animations running: only the newest
// spins, and beyond the first few in one frame they appear without the entrance motion (a
// page busy animating them holds back the events that follow for seconds).
let spinningStatus = null;
let statusesThisFrame = 0;
const STATUSES_RISING_PER_FRAME = 4;
export function addStatus(text) {
  removeWelcome();
  if (spinningStatus) spinningStatus.remove();
  if (!statusesThisFrame) requestAnimationFrame(() => { statusesThisFrame = 0; });
  statusesThisFrame++;
  const spin = el('span', 'spin sm');
  const s = el('div', statusesThisFrame > STATUSES_RISING_PER_FRAME ? 'status still' : 'status');
  s.append(spin, el('span', '', str(text)));
  col.append(s);
  spinningStatus = spin;
  setTimeout(() => { s.remove(); if (spinningStatus === spin) spinningStatus = null; }, 5000);
  scrollSoon();
}

export function addDivider(text) {
  removeWelcome();
  col.append(el('div', 'divider', text));
  scrollSoon();
}

/* ---------- Tool groups ---------- */

export const rowsById = new Map();

function newGroup() {
  const g = { el: el('div', 'group open'), body: el('div', 'gbody'), headText: el('span', '', '正在处理…'), rows: 0, done: 0, cmds: 0 };
  const head = el('div', 'head');
  head.append(el('span', '', '🐿️'), g.headText, el('span', 'chev', '▸'));
  g.el.append(head, g.body);
  removeWelcome();
  col.append(g.el);
  return g;
}

function updateHead(g) {
  const refused = g.refused || 0;
  if (g.done < g.rows) {
    g.headText.textContent = '正在处理 · ' + [g.rows + ' 个操作', ...(g.cmds > 0 ? [g.cmds + ' 条命令'] : [])].join(' · ');
    return;
  }
  // A refused call did not happen, so the finished head names it apart from the calls that ran.
  const parts = refused < g.rows ? ['完成 ' + (g.rows - refused) + ' 个操作'] : [];
  if (refused > 0) parts.push('已拒绝 ' + refused + ' 个操作');
  if (g.cmds > 0) parts.push(g.cmds + ' 条命令');
  g.headText.textContent = parts.join(' · ');
}

export function toolStart(id, name, summary) {
  closeBubble();
  endThink();
  if (!S.curGroup) S.curGroup = newGroup();
  const g = S.curGroup;
  const row = el('div', 'trow');
  row.id = 'tr-' + str(id);
  const line = el('div', 'line');
  const mark = el('span', 'mark');
  mark.append(el('span', 'spin'));
  line.append(mark, el('span', 'sum', str(summary) || str(name)));
  const pv = el('div', 'pv');
  row.append(line, pv);
  g.body.append(row);
  g.rows++;
  if (name === 'run_shell') g.cmds++;
  updateHead(g);
  // Ids can repeat across turns; a result belongs to the latest call that used the id.
  rowsById.set(str(id), { row, mark, pv, group: g, ended: false });
  scrollSoon();
}

// Content the tool server meant for the user only: shown under the row, never sent to the model.
export function toolUserNote(id, text) {
  const r = rowsById.get(str(id));
  if (!r) return;
  const note = el('div', 'usernote');
  note.textContent = str(text).slice(0, 2000);
  r.row.append(note);
}

export function toolEnd(id, ok, denied, preview) {
  const r = rowsById.get(str(id));
  if (!r || r.ended) return;
  r.ended = true;
  const note = r.row.querySelector('.line .prog');
  if (note) note.remove();
  r.mark.textContent = '';
  if (denied) { r.mark.textContent = '⊘'; r.mark.className = 'mark denied'; }
  else if (ok) { r.mark.textContent = '✓'; r.mark.className = 'mark ok'; }
  else { r.mark.textContent = '✗'; r.mark.className = 'mark bad'; r.row.classList.add('open'); }
  r.pv.textContent = str(preview);
  // Count against the group the row lives in: a confirmation card or an answer may have
  // closed that group before the call ended, and its head must still reach "完成".
  const g = r.group;
  g.done++;
  if (denied) g.refused = (g.refused || 0) + 1;
  updateHead(g);
  if (g.done >= g.rows) g.el.classList.remove('open');
}

/* ---------- Welcome ---------- */

const STARTERS = ['整理一下我的下载文件夹', '今天有什么重要科技新闻', '看看我桌面上有哪些大文件', '写个脚本每天备份某个文件夹'];

export function showWelcome() {
  const w = el('div', 'welcome');
  w.id = 'welcome';
  const img = el('img', 'logo-img');
  img.src = 'logo-full.png';
  img.alt = '';
  const hi = el('div', 'hi');
  hi.append('我是 ', el('b', 'grad', 'Kelvo'), ',' + words.machine + '我熟。要做什么?');
  const chips = el('div', 'starters');
  for (const s of STARTERS) {
    const c = el('button', 'starter', s);
    c.addEventListener('click', () => { input.value = s; send(); });
    chips.append(c);
  }
  w.append(img, hi, el('div', 'sub', '我能真正动手:跑命令、读写文件、联网搜索、打开应用、控制系统。危险操作会先问你。'), chips);
  col.append(w);
}

export function removeWelcome() {
  const w = $('welcome');
  if (w) w.remove();
}

/* ---------- Signs of life ----------
   From sending until the model's first sign of an answer, a line below the stream says
   that the model is working and for how long; retries say which attempt is running. While
   tool calls run, their group's head shows the running call's time. */

const LIFE_ENDS = new Set(['delta', 'think', 'tool_start', 'confirm', 'elicit', 'error', 'done', 'idle']);
let waitLine = null, lifeTimer = 0;

function seconds(t0) { return Math.max(0, Math.floor((Date.now() - t0) / 1000)) + ' 秒'; }

export function startWaiting(keepClock) {
  const t0 = keepClock && waitLine ? waitLine.t0 : Date.now();
  stopWaiting();
  const box = el('div', 'waiting');
  box.id = 'waiting';
  const label = el('span', 'wl', '正在思考…');
  const secs = el('span', 'secs');
  box.append(el('span', 'spin sm'), label, secs);
  $('waitSlot').append(box);
  waitLine = { el: box, label, secs, t0 };
  ensureLifeTimer();
  tickLife();
  scrollSoon();
}

export function stopWaiting() {
  if (!waitLine) return;
  waitLine.el.remove();
  waitLine = null;
}

function showRetry(attempt, max) {
  if (!waitLine) startWaiting();
  const a = Number(attempt), m = Number(max);
  waitLine.label.textContent = Number.isFinite(a) && Number.isFinite(m) && m > 0 ? '重试中 (' + a + '/' + m + ')…' : '重试中…';
}

function runningRows() {
  return [...rowsById.values()].filter((r) => !r.ended && r.t0);
}

function ensureLifeTimer() {
  if (!lifeTimer) lifeTimer = setInterval(tickLife, 1000);
}

function tickLife() {
  if (waitLine) waitLine.secs.textContent = seconds(waitLine.t0);
  const latest = new Map();
  for (const r of runningRows()) {
    const cur = latest.get(r.group);
    if (!cur || r.t0 >= cur.t0) latest.set(r.group, r);
  }
  for (const g of groupsWithLife) {
    const r = latest.get(g);
    g.life.classList.toggle('hidden', !r);
    if (r) g.lifeSecs.textContent = seconds(r.t0);
  }
  if (!waitLine && !latest.size) { clearInterval(lifeTimer); lifeTimer = 0; }
}

const groupsWithLife = new Set();

function giveGroupLife(g) {
  if (g.life) return;
  g.life = el('span', 'life');
  g.lifeSecs = el('span', 'secs');
  g.life.append(el('span', 'spin sm'), g.lifeSecs);
  const head = g.el.querySelector('.head');
  head.insertBefore(g.life, head.querySelector('.chev'));
  groupsWithLife.add(g);
}

function showProgress(id, line) {
  const r = rowsById.get(str(id));
  if (!r || r.ended) return;
  if (!r.prog) {
    r.prog = el('div', 'prog');
    r.row.insertBefore(r.prog, r.pv);
  }
  r.prog.textContent = str(line);
}

// Events of this section that the stream does not draw; returns true when handled here.
export function lifeBefore(ev) {
  switch (ev.type) {
    case 'retry': showRetry(ev.attempt, ev.max); return true;
    case 'tool_progress': showProgress(ev.id, ev.text); return true;
    case 'status':
      if (ev.keep !== true) return false;
      addNotice(ev.text);
      return true;
    case 'unverified': {
      const b = S.curBubble;
      if (b && dirty.has(b)) renderBubble(b);
      markUnverified(b ? b.el : lastAnswer());
      closeBubble();
      return true;
    }
    default:
      if (LIFE_ENDS.has(ev.type)) stopWaiting();
      return false;
  }
}

export function lifeAfter(ev) {
  if (ev.type === 'tool_start') {
    const r = rowsById.get(str(ev.id));
    if (!r) return;
    r.t0 = Date.now();
    // A group with a running call stays open, even when an earlier call had folded it.
    r.group.el.classList.add('open');
    giveGroupLife(r.group);
    ensureLifeTimer();
    tickLife();
  } else if (ev.type === 'tool_end') {
    const r = rowsById.get(str(ev.id));
    if (r && r.prog) { r.prog.remove(); r.prog = null; }
    tickLife();
    // With every call answered the model is asked again; the wait for it is shown like the first.
    if (S.busy && !runningRows().length) startWaiting();
  }
}

// A status the user must read (a picture the model could not see) stays until dismissed.
function addNotice(text) {
  removeWelcome();
  const n = el('div', 'status notice');
  const x = el('button', 'link', '知道了');
  x.addEventListener('click', () => n.remove());
  n.append(el('span', '', '⚠️'), el('span', '', str(text)), x);
  col.append(n);
  scrollSoon();
}

/* ---------- Unverified claims ----------
   When the answer claimed work that no tool did, the claim stays visible but struck through
   and folded under a label, so the correction that follows reads as a new answer. */

export function lastAnswer() {
  const all = col.querySelectorAll('.msg-ai');
  return all.length ? all[all.length - 1] : null;
}

export function markUnverified(node) {
  if (!node || node.classList.contains('unverified')) return;
  node.classList.add('unverified');
  const tag = el('div', 'unv', '未经工具验证');
  tag.title = '点击展开或收起';
  node.insertBefore(tag, node.firstChild);
}
