// The sidebar: the list of conversations (paged as it scrolls, searched, grouped by day),
// a new chat, and deleting with 撤销.

import { $, S, call, el, errText, str, ymd } from './bridge.js';
import { clearStream, openSession } from './conversation.js';
import { emptyRail } from './rail.js';
import { addError, showSessionTokens, showWelcome } from './stream.js';

/* ---------- Sessions ---------- */

let listSeq = 0;
// What the sidebar shows: the rows of the last answer, how many of them are drawn so far, and
// for a search how many further matches the backend holds. Rows are drawn a page at a time as
// the list is scrolled, so ten thousand conversations cost the window no more than a hundred.
const LIST_PAGE = 150;
// The plain list comes from the backend a page at a time too, the next asked for as the reader
// nears the end of what arrived; its footer shows how many conversations there are in all.
const LIST_FETCH = 200;
let list = { q: '', rows: [], received: 0, drawn: 0, lastGroup: null, more: 0, total: 0, footer: null, loaded: false, fetching: false };

function dayLabel(created) {
  const d = str(created).slice(0, 10);
  if (!/^\d{4}-\d{2}-\d{2}$/.test(d)) return '更早';
  const now = new Date();
  if (d === ymd(now)) return '今天';
  if (d === ymd(new Date(now.getTime() - 86400000))) return '昨天';
  return d.slice(0, 7) === ymd(now).slice(0, 7) ? '本月' : '更早';
}

// A search answers {rows, more} and a page of the list {rows, total, more}; an older backend
// answers a bare array with nothing more.
function searchReply(reply) {
  if (Array.isArray(reply)) return { rows: reply, more: 0, total: 0 };
  const r = reply && typeof reply === 'object' ? reply : {};
  const rows = Array.isArray(r.rows) ? r.rows : [];
  return { rows, more: Math.max(0, Number(r.more) || 0), total: Math.max(0, Number(r.total) || 0) };
}

/* ---------- Searching as the user types ----------
   A search waits for a pause in the typing, only one is in flight at a time (the newest query
   goes once it is back), and a reply to an older query is never drawn. "正在搜索…" shows from the
   key until the newest query's reply. */

const SEARCH_PAUSE_MS = 250;
let searchTimer = 0;
let searching = false, searchAgain = false;

function searchNote() {
  let note = $('searchNote');
  if (!note) {
    note = el('div', 'empty-note search-note hidden', '正在搜索…');
    note.id = 'searchNote';
    note.setAttribute('role', 'status');
    $('sessions').before(note);
  }
  return note;
}

export function searchSoon() {
  clearTimeout(searchTimer);
  // Whatever is on its way belongs to an older query now.
  listSeq++;
  const note = searchNote();
  note.textContent = '正在搜索…';
  note.classList.toggle('hidden', !$('searchBox').value.trim());
  searchTimer = setTimeout(runSearch, SEARCH_PAUSE_MS);
}

async function runSearch() {
  if (searching) { searchAgain = true; return; }
  searching = true;
  try { await refreshList(); } finally { searching = false; }
  if (searchAgain) { searchAgain = false; runSearch(); }
}

export async function refreshList() {
  const seq = ++listSeq;
  const q = $('searchBox').value.trim();
  const box = $('sessions');
  // The first list of a large history takes a moment; the sidebar says so instead of staying blank.
  if (!list.loaded && !box.querySelector('.srow')) {
    box.textContent = '';
    box.append(el('div', 'empty-note loading', '正在读取对话列表…'));
  }
  let reply;
  // The list read again (after a turn, a new title) asks for as many rows as were there.
  const want = Math.max(LIST_FETCH, !q && list.q === '' ? list.received : 0);
  try { reply = await (q ? call('sessions_search', { query: q }) : call('sessions_list', { offset: 0, limit: want })); } catch (e) {
    // A failed read keeps the rows already shown; only a sidebar still waiting for its first list says so.
    const waiting = seq === listSeq && box.querySelector('.loading');
    if (waiting) waiting.textContent = '没能读取对话列表:' + errText(e) + '。请点「新对话」或在搜索框输入后再试。';
    if (seq === listSeq && q) searchNote().textContent = '没能搜索:' + errText(e) + '。请改一下搜索词再试。';
    return;
  }
  // A slower answer to an older query must not overwrite a newer one.
  if (seq !== listSeq) return;
  searchNote().classList.add('hidden');
  const got = searchReply(reply);
  // The same list drawn again (after a turn, a new title) keeps as many rows and the place the
  // reader scrolled to; a new query starts at the top.
  const keep = list.loaded && list.q === q ? { drawn: list.drawn, top: box.scrollTop } : { drawn: 0, top: 0 };
  list = { q, rows: [], received: got.rows.length, drawn: 0, lastGroup: null, more: got.more, total: got.total, footer: null, loaded: true, fetching: false };
  list.rows = got.rows.filter((r) => r && typeof r === 'object' && !deletedHere.has(r.id));
  box.textContent = '';
  if (!list.rows.length && !list.more) { box.append(el('div', 'empty-note', q ? '没有匹配的对话' : '还没有对话')); return; }
  do drawListPage(); while (list.drawn < Math.min(keep.drawn, list.rows.length));
  box.scrollTop = keep.top;
}

// Draws the next page of rows; the footer of a search follows the last of them.
function drawListPage() {
  const box = $('sessions');
  const end = Math.min(list.rows.length, list.drawn + LIST_PAGE);
  const frag = document.createDocumentFragment();
  for (let i = list.drawn; i < end; i++) {
    const r = list.rows[i];
    const grp = dayLabel(r.created);
    if (grp !== list.lastGroup) { frag.append(el('div', 'grp', grp)); list.lastGroup = grp; }
    const row = el('div', 'srow' + (r.id === S.sessionId ? ' on' : ''));
    row.dataset.i = String(i);
    const t = el('span', 't', str(r.title) || '(新对话)');
    t.title = str(r.snippet) || str(r.title);
    const x = el('button', 'x', '×');
    x.title = '删除';
    row.append(t, x);
    frag.append(row);
  }
  list.drawn = end;
  box.insertBefore(frag, list.footer);
  drawListFooter();
}

// Under a search's rows: how many further matches there are, and the button that asks for them.
// Under the list: how many conversations there are in all, and while more are to come, the
// button that reads them (scrolling near the end does the same).
function drawListFooter() {
  if (list.footer) { list.footer.remove(); list.footer = null; }
  if (list.drawn < list.rows.length) return;
  const f = el('div', 'list-more');
  if (list.q) {
    if (!list.more) return;
    f.append(el('span', '', '还有 ' + list.more + ' 条结果'), el('button', 'btn more', '显示更多'));
  } else {
    if (!list.total) return;
    f.append(el('span', '', '共 ' + list.total + ' 个对话' + (list.more ? ',已显示 ' + list.rows.length + ' 个' : '')));
    if (list.more) f.append(el('button', 'btn more', '更多'));
  }
  list.footer = f;
  $('sessions').append(f);
}

async function showMoreResults(btn) {
  if (list.fetching) return;
  const seq = listSeq, q = list.q;
  const label = btn ? btn.textContent : '';
  list.fetching = true;
  if (btn) { btn.disabled = true; btn.textContent = '正在读取…'; }
  let got;
  try {
    got = searchReply(await (q ? call('sessions_search', { query: q, offset: list.received })
      : call('sessions_list', { offset: list.received, limit: LIST_FETCH })));
  } catch (e) {
    if (seq === listSeq) list.fetching = false;
    if (btn) { btn.disabled = false; btn.textContent = label; }
    addError((q ? '没能读取更多搜索结果:' : '没能读取更多对话:') + errText(e) + '。请稍后再试。');
    return;
  }
  if (seq !== listSeq) return;
  list.fetching = false;
  list.received += got.rows.length;
  list.more = got.rows.length ? got.more : 0;
  if (!q && got.total) list.total = got.total;
  list.rows.push(...got.rows.filter((r) => r && typeof r === 'object' && !deletedHere.has(r.id)));
  drawListPage();
}

// One set of handlers serves every row, however many there are.
$('sessions').addEventListener('click', (e) => {
  const t = e.target instanceof Element ? e.target : null;
  if (!t) return;
  const more = t.closest('.list-more .more');
  if (more) { showMoreResults(more); return; }
  const row = t.closest('.srow');
  const r = row && list.rows[Number(row.dataset.i)];
  if (!r) return;
  // The second click of a double click lands on whatever row moved up under the pointer:
  // one × deletes one conversation.
  if (t.closest('.x')) { if (e.detail < 2) deleteWithUndo(r); }
  else openSession(r.id);
});
$('sessions').addEventListener('scroll', () => {
  const box = $('sessions');
  if (box.scrollTop + box.clientHeight <= box.scrollHeight - 400) return;
  if (list.drawn < list.rows.length) drawListPage();
  else if (!list.q && list.more && !list.fetching) showMoreResults(list.footer && list.footer.querySelector('.more'));
}, { passive: true });

// `keepList` is for the start, which has asked for the list already.
export async function newChat(keepList) {
  if (S.busy) return;
  let id;
  try { id = await call('session_new'); } catch (e) { addError(e); return; }
  if (S.busy) return;
  S.sessionId = str(id);
  clearStream();
  emptyRail();
  showSessionTokens(null);
  showWelcome();
  if (keepList === true) markCurrentRow(); else refreshList();
}

export function markCurrentRow() {
  for (const row of $('sessions').querySelectorAll('.srow')) row.classList.toggle('on', list.rows[Number(row.dataset.i)]?.id === S.sessionId);
}

/* ---------- Deleting with 撤销 ----------
   A deleted conversation leaves the list at once and its file goes to the backend's holding
   folder straight away, so a window closed during the offer still keeps the deletion;
   撤销 brings the file back. */

const UNDO_MS = 6000;
let undoOffer = null;
// Conversations deleted from this page stay out of the list even if a listing raced the move.
const deletedHere = new Set();

function endUndoOffer() {
  if (!undoOffer) return;
  clearTimeout(undoOffer.timer);
  undoOffer.toast.remove();
  undoOffer = null;
}

async function deleteWithUndo(r) {
  endUndoOffer();
  const title = str(r.title) || '(新对话)';
  deletedHere.add(r.id);
  if (r.id === S.sessionId) newChat(); else refreshList();
  try {
    await call('session_delete', { id: r.id });
  } catch (e) {
    deletedHere.delete(r.id);
    addError('删除对话失败:' + errText(e) + '。请稍后再试。');
    refreshList();
    return;
  }
  const toast = el('div', '');
  toast.id = 'toast';
  toast.setAttribute('role', 'status');
  const undo = el('button', 'btn', '撤销');
  toast.append(el('span', '', '已删除「' + title + '」'), undo);
  document.body.append(toast);
  const offer = { toast, timer: setTimeout(() => { if (undoOffer === offer) endUndoOffer(); }, UNDO_MS) };
  undoOffer = offer;
  undo.addEventListener('click', async () => {
    if (undoOffer !== offer) return;
    endUndoOffer();
    let back = false;
    try { back = (await call('session_restore', { id: r.id })) === true; } catch (_) { back = false; }
    if (back) deletedHere.delete(r.id);
    else addError('没能恢复「' + title + '」:同名的对话又被保存过,或它已被清理。');
    refreshList();
  });
}
