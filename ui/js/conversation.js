// The conversation as events and history: the backend's events dispatched to the stream and
// cards (`onEvent`), a stored conversation replayed (`openSession`), and its older messages
// asked for as the reader scrolls up.

import { $, S, call, cutChars, el, str } from './bridge.js';
import { addConfirm, addElicit, addTurnUndo, attachHistoryUndo, noteChange, openCards, placeHistoryUndo, retireAllCards, retireCard } from './cards.js';
import { input, send, setBusy } from './composer.js';
import { setMode } from './dialogs.js';
import { addOutput, drawRail, emptyRail } from './rail.js';
import { setChip, setText } from './setup.js';
import { markCurrentRow, refreshList } from './sidebar.js';
import { addDivider, addError, addErrorHint, addStatus, addThink, addTurnEnd, addUser, appendAnswer, buildApart, closeBubble, col, endThink, ensureBubble, flush, lastAnswer, lifeAfter, lifeBefore, markUnverified, newBubble, resetStream, rowsById, scrollSoon, setBubbleText, showSessionTokens, showWelcome, stickToEnd, streamCol, streamEl, toolEnd, toolStart, toolUserNote } from './stream.js';

/* ---------- Events ---------- */

export function onEvent(ev) {
  if (typeof ev === 'string') { try { ev = JSON.parse(ev); } catch (_) { return; } }
  if (!ev || typeof ev !== 'object') return;
  if (lifeBefore(ev)) return;
  onStreamEvent(ev);
  lifeAfter(ev);
}

function onStreamEvent(ev) {
  switch (ev.type) {
    case 'delta': appendAnswer(ensureBubble(), str(ev.text)); break;
    case 'think': addThink(ev.text); break;
    case 'tool_start': toolStart(ev.id, ev.name, ev.summary); break;
    case 'tool_user_note': toolUserNote(ev.id, ev.text); break;
    case 'tool_end': {
      toolEnd(ev.id, !!ev.ok, !!ev.denied, ev.preview);
      noteChange(ev.id, ev.change);
      const card = openCards.get(str(ev.id));
      if (card) retireCard(card);
      break;
    }
    case 'confirm': flush(); addConfirm(ev.id, ev.title, ev.detail, ev.segments, ev.grant); break;
    case 'elicit': flush(); addElicit(ev); break;
    case 'elicit_end': { const card = openCards.get(str(ev.id)); if (card) retireCard(card); break; }
    case 'status': addStatus(ev.text); break;
    case 'error': flush(); addError(ev.text); if (ev.hint) addErrorHint(ev.hint); setBusy(false); break;
    case 'plan': S.plan = Array.isArray(ev.steps) ? ev.steps : []; drawRail(); break;
    case 'output': addOutput({ kind: str(ev.kind), path: str(ev.path), label: str(ev.label) }); break;
    case 'source': {
      const u = str(ev.url);
      if (u && !S.sources.includes(u)) { S.sources.push(u); drawRail(); }
      break;
    }
    case 'compact': flush(); addDivider('上下文已压缩,较早的对话已折叠为摘要'); break;
    case 'model':
      if (ev.auto === true) {
        setText($('modelLabel'), '自动 · ' + str(ev.model));
        setChip(S.providerLabel, '自动(' + str(ev.tier) + ')');
      }
      break;
    case 'title': if (ev.id === S.sessionId) refreshList(); break;
    case 'done': {
      // The final text is shown only when nothing of the answer was streamed.
      const text = str(ev.text);
      if (text && !(S.curBubble && S.curBubble.raw.trim())) setBubbleText(ensureBubble(), text);
      flush();
      retireAllCards();
      addTurnEnd(ev);
      addTurnUndo();
      if (ev.plan_ready) addPlanButton();
      scrollSoon();
      break;
    }
    case 'idle': setBusy(false); refreshList(); break;
    default: break;
  }
}

function addPlanButton() {
  const box = el('div', 'planbox');
  const btn = el('button', 'planbtn', '✓ 开始执行这个计划');
  box.append(btn, el('div', 'hint', '会切到「询问」模式按上面计划落地,危险操作仍会先问你'));
  btn.addEventListener('click', () => {
    box.remove();
    if (S.mode === 'plan') setMode('ask');
    input.value = '按你上面给出的计划开始执行,逐步完成。';
    send();
  });
  col.append(box);
}

/* ---------- Replay ---------- */

function parseArgs(s) {
  try { const v = JSON.parse(s); return v && typeof v === 'object' && !Array.isArray(v) ? v : {}; } catch (_) { return {}; }
}

function replaySummary(name, a) {
  const g = (k) => str(a[k]);
  switch (name) {
    case 'run_shell': return '执行: ' + g('command');
    case 'read_file': return '读取: ' + g('path');
    case 'write_file': return '写入: ' + g('path');
    case 'edit_file': return '编辑: ' + g('path');
    case 'list_dir': return '浏览: ' + (g('path') || '~');
    case 'find_files': return '找文件: ' + g('query');
    case 'search_text': return '搜内容: ' + g('query');
    case 'move_file': return '移动: ' + g('from') + ' → ' + g('to');
    case 'trash_path': return '删除: ' + g('path');
    case 'make_dir': return '建目录: ' + g('path');
    case 'open_target': return '打开: ' + g('target');
    case 'web_search': return '搜索: ' + g('query');
    case 'web_fetch': return '抓取: ' + g('url');
    case 'screenshot': return '截屏';
    case 'clipboard': return '剪贴板';
    case 'run_applescript': return 'AppleScript';
    case 'save_memory': return '记住: ' + g('fact');
    case 'update_plan': return '更新计划';
    default: return str(name);
  }
}

export function clearStream() {
  paging = null;
  resetStream();
  openCards.clear();
}

export async function openSession(id) {
  if (S.busy) return;
  let sess;
  try { sess = await call('session_load', { id }); } catch (_) { return; }
  if (S.busy) return;
  S.sessionId = id;
  clearStream();
  emptyRail();
  sess = sess && typeof sess === 'object' ? sess : {};
  if (Array.isArray(sess.plan) && sess.plan.length) { S.plan = sess.plan; drawRail(); }
  showSessionTokens(sess.usage);
  const msgs = Array.isArray(sess.msgs) ? sess.msgs : [];
  // A reply without `first` is the whole conversation, as older backends send it.
  const first = windowStart(sess.first);
  replay(msgs, first, notesOf(sess), Infinity);
  paging = { id, first, loading: false };
  markPast(streamCol.firstChild);
  if (!msgs.length && !streamCol.firstChild) showWelcome();
  else attachHistoryUndo(id);
  markCurrentRow();
  stickToEnd();
  requestAnimationFrame(() => { if (paging && paging.id === id) olderIfNear(); });
}

const windowStart = (v) => (Number.isInteger(v) && v > 0 ? v : 0);

// Notes sorted by where they stand; a note without a valid place is dropped, not guessed.
function notesOf(sess) {
  const list = Array.isArray(sess.notes) ? sess.notes : [];
  return list.filter((n) => n && typeof n === 'object' && Number.isInteger(n.at) && n.at >= 0).sort((a, b) => a.at - b.at);
}

// Draws messages msgs[0..] standing at `first` in the whole conversation, with the notes that
// fall among them: a note at k stands before message k. Notes at `before` or later were drawn
// with the newer messages already.
function replay(msgs, first, notes, before) {
  let n = 0;
  const notesUpTo = (at) => {
    for (; n < notes.length && notes[n].at <= at; n++) if (notes[n].at >= first && notes[n].at < before) replayNote(notes[n]);
  };
  msgs.forEach((m, i) => {
    notesUpTo(first + i);
    if (m && typeof m === 'object') replayMessage(m);
  });
  notesUpTo(first + msgs.length);
  flush();
}

function replayMessage(m) {
  const content = str(m.content);
  if (m.role === 'user') {
    if (content.startsWith('[系统校验]')) { flush(); markUnverified(lastAnswer()); return; }
    if (content.startsWith('[此前对话摘要]')) return;
    flush();
    addUser(content, Array.isArray(m.images) ? m.images : []);
  } else if (m.role === 'assistant') {
    for (const tc of Array.isArray(m.tool_calls) ? m.tool_calls : []) {
      if (!tc || tc.name === 'update_plan') continue;
      // The backend labels each call as the live turn did; older replies carry no label.
      toolStart(tc.id, tc.name, typeof tc.summary === 'string' ? tc.summary : replaySummary(tc.name, parseArgs(tc.args_json)));
    }
    if (content.trim()) {
      closeBubble();
      S.curBubble = newBubble(false);
      S.curGroup = null;
      setBubbleText(S.curBubble, content);
      flush();
    }
  } else if (m.role === 'tool') {
    const ok = !content.startsWith('工具失败');
    const denied = content.startsWith('【操作未执行】') || content.includes('用户拒绝') || content.includes('中断');
    toolEnd(m.tool_call_id, ok, denied, cutChars(content, 500));
  }
}

// What the live window showed besides the messages: the model's thinking (folded, as live),
// a failed call's error with its advice, and the mark of a stopped answer.
function replayNote(note) {
  const text = str(note.text);
  if (note.kind === 'thinking') {
    if (!text) return;
    flush();
    addThink(text);
    endThink();
  } else if (note.kind === 'error') {
    flush();
    addError(text);
    if (str(note.hint)) addErrorHint(note.hint, true);
  } else if (note.kind === 'stopped') {
    flush();
    const line = el('div', 'turn-end');
    line.append(el('span', 'stopped', '已停止'));
    col.append(line);
  }
}

/* ---------- Older messages of a long conversation ----------
   A long conversation opens with its newest messages; older ones are asked for when the
   reader scrolls near the top and put in front, with the messages in view kept where they
   were on the screen. */

let paging = null;
const OLDER_MARGIN_PX = 600;

// Messages drawn from history are finished: they skip the entrance animation and are laid out
// only when near the view.
function markPast(node) {
  for (let n = node; n; n = n.nextSibling) if (n.nodeType === 1) n.classList.add('past');
}

function olderIfNear() {
  const h = paging;
  if (!h || h.loading || h.first <= 0 || S.busy || h.id !== S.sessionId) return;
  if (streamEl.scrollTop > OLDER_MARGIN_PX) return;
  loadOlder(h);
}

async function loadOlder(h) {
  h.loading = true;
  let sess;
  try { sess = await call('session_load', { id: h.id, before: h.first }); } catch (_) { sess = null; }
  h.loading = false;
  if (paging !== h || S.busy || !sess || typeof sess !== 'object') return;
  const msgs = Array.isArray(sess.msgs) ? sess.msgs : [];
  const first = windowStart(sess.first);
  // An answer that does not move the start back (an older backend sends the whole conversation
  // again) ends the paging instead of drawing the conversation twice.
  if (!('first' in sess) || first >= h.first || !msgs.length) { h.first = 0; return; }
  prependOlder(msgs, first, notesOf(sess), h.first);
  h.first = first;
  requestAnimationFrame(olderIfNear);
}

function prependOlder(msgs, first, notes, before) {
  const anchor = streamCol.firstElementChild;
  const top = anchor ? anchor.getBoundingClientRect().top : 0;
  // The blocks of the live stream are set aside while the older part is built apart from it.
  const kept = { bubble: S.curBubble, think: S.curThink, group: S.curGroup, rows: new Map(rowsById) };
  S.curBubble = S.curThink = S.curGroup = null;
  let part;
  try {
    part = buildApart(() => replay(msgs, first, notes, before));
  } finally {
    S.curBubble = kept.bubble; S.curThink = kept.think; S.curGroup = kept.group;
    // Calls shown later keep their rows: an id of an older call never takes a newer row's place.
    for (const [k, v] of kept.rows) rowsById.set(k, v);
  }
  markPast(part.firstChild);
  const frag = document.createDocumentFragment();
  frag.append(...part.childNodes);
  streamCol.insertBefore(frag, anchor);
  if (anchor) streamEl.scrollTop += anchor.getBoundingClientRect().top - top;
  placeHistoryUndo();
}

$('stream').addEventListener('scroll', olderIfNear, { passive: true });
