// Cards in the stream that wait for the user: confirmation cards, questions from tool servers,
// and the undo controls of file changes (per row, per turn, and for a reopened conversation).
// `openCards` maps a call's id to its open card; `retireCard` ends one for good.

import { S, call, el, str } from './bridge.js';
import { outputsAfterUndo } from './rail.js';
import { addError, col, removeWelcome, rowsById, scrollSoon } from './stream.js';

/* ---------- Confirmation cards ---------- */

export const openCards = new Map();

const VERDICT_LABEL = { runs: '执行', asks: '需确认', refused: '拒绝' };

// A shell command's segments, each with its verdict and why, so the user sees which part asks.
function confirmSegments(segments) {
  if (!Array.isArray(segments) || segments.length === 0) return null;
  const box = el('div', 'segs');
  for (const s of segments) {
    if (!s || typeof s !== 'object') continue;
    const verdict = VERDICT_LABEL[s.verdict] ? s.verdict : 'asks';
    const row = el('div', 'seg ' + verdict);
    row.append(el('span', 'vd', VERDICT_LABEL[verdict]), el('code', '', str(s.text)), el('span', 'why', str(s.why)));
    box.append(row);
  }
  return box;
}

export function addConfirm(id, title, detail, segments, grant) {
  removeWelcome();
  const card = el('div', 'confirm');
  const t = el('div', 'ct', '⚠️ 需要你点头:' + str(title));
  const pre = el('pre', '', str(detail));
  const yes = el('button', 'btn accent', '允许');
  const no = el('button', 'btn', '拒绝');
  const btns = el('div', 'btns');
  const extra = [];
  const pattern = grant && typeof grant === 'object' ? str(grant.pattern) : '';
  if (pattern) {
    const conv = el('button', 'btn', '本对话内允许');
    conv.dataset.remember = 'conversation';
    const always = el('button', 'btn', '总是允许');
    always.dataset.remember = 'always';
    extra.push(conv, always);
  }
  btns.append(yes, ...extra, no);
  card.append(t);
  const segs = confirmSegments(segments);
  if (segs) card.append(segs);
  card.append(pre);
  if (pattern) {
    const note = el('div', 'grant', '允许范围:');
    note.append(el('code', '', pattern));
    note.append('(本对话内允许:之后同类命令不再询问;总是允许:记入 设置 里的命令规则)');
    card.append(note);
  }
  card.append(btns);
  col.append(card);
  const entry = { card, title: t, yes, no, buttons: extra, answered: false };
  const prev = openCards.get(str(id));
  if (prev) retireCard(prev);
  openCards.set(str(id), entry);
  const answer = (approve, remember) => {
    if (entry.answered) return;
    retireCard(entry, approve ? (remember === 'always' ? '✓ 已总是允许' : remember ? '✓ 本对话内已允许' : '✓ 已允许') : '⊘ 已拒绝');
    const args = { id: str(id), approve };
    if (remember) args.remember = remember;
    call('resolve_confirm', args).catch((e) => addError(e));
  };
  yes.addEventListener('click', () => answer(true));
  no.addEventListener('click', () => answer(false));
  for (const b of extra) b.addEventListener('click', () => answer(true, b.dataset.remember));
  scrollSoon();
}

// Once its call has ended a card must never answer again: the id may be reused by a later call.
export function retireCard(entry, label) {
  if (entry.answered) return;
  entry.answered = true;
  entry.yes.disabled = entry.no.disabled = true;
  for (const b of entry.buttons || []) b.disabled = true;
  entry.card.classList.add('off');
  entry.title.textContent = label || '⊘ 已失效:' + entry.title.textContent.replace(/^⚠️ 需要你点头:|^💬 /, '');
  for (const [k, v] of openCards) if (v === entry) openCards.delete(k);
}

/* ---------- Questions from tool servers ---------- */

// Fields of a server's form, each with how to read its value back; a field left
// empty is left out, so the backend fills in the server's default.
function elicitField(name, spec, required) {
  spec = spec && typeof spec === 'object' ? spec : {};
  const box = el('div', 'ef');
  const title = str(spec.title) || name;
  box.append(el('b', '', title + (required ? ' *' : '')));
  if (str(spec.description)) box.append(el('div', 'fd', str(spec.description)));
  const has = Object.prototype.hasOwnProperty.call(spec, 'default');
  const choices = (s) => {
    if (!s || typeof s !== 'object') return [];
    if (Array.isArray(s.enum)) return s.enum.map((v, i) => ({ value: str(v), title: Array.isArray(s.enumNames) ? str(s.enumNames[i]) : str(v) }));
    const list = Array.isArray(s.oneOf) ? s.oneOf : Array.isArray(s.anyOf) ? s.anyOf : [];
    return list.filter((c) => c && typeof c === 'object' && 'const' in c).map((c) => ({ value: str(c.const), title: str(c.title) || str(c.const) }));
  };
  let read;
  if (spec.type === 'boolean') {
    const cb = el('input');
    cb.type = 'checkbox';
    cb.checked = spec.default === true;
    const l = el('label', 'opts');
    l.append(cb, el('span', '', '是'));
    box.append(l);
    read = () => cb.checked;
  } else if (spec.type === 'array') {
    const opts = el('div', 'opts');
    const picked = Array.isArray(spec.default) ? spec.default.map(str) : [];
    const boxes = choices(spec.items).map((c) => {
      const cb = el('input');
      cb.type = 'checkbox';
      cb.value = c.value;
      cb.checked = picked.includes(c.value);
      const l = el('label', '');
      l.append(cb, el('span', '', ' ' + c.title));
      opts.append(l);
      return cb;
    });
    box.append(opts);
    read = () => boxes.filter((b) => b.checked).map((b) => b.value);
  } else if (choices(spec).length) {
    // One choice of a few, as themed options rather than a native list, whose
    // pop-up the desktop draws in its own (often white) colours.
    const opts = el('div', 'opts');
    const group = 'ef-' + name + '-' + Math.random().toString(36).slice(2);
    const radios = choices(spec).map((c) => {
      const rb = el('input');
      rb.type = 'radio';
      rb.name = group;
      rb.value = c.value;
      rb.checked = has && str(spec.default) === c.value;
      const l = el('label', '');
      l.append(rb, el('span', '', ' ' + c.title));
      opts.append(l);
      return rb;
    });
    box.append(opts);
    read = () => { const on = radios.find((r) => r.checked); return on ? on.value : ''; };
  } else {
    const inp = el('input');
    const numeric = spec.type === 'number' || spec.type === 'integer';
    inp.type = numeric ? 'number' : ({ email: 'email', uri: 'url', date: 'date' })[spec.format] || 'text';
    if (spec.type === 'integer') inp.step = '1';
    if (numeric && typeof spec.minimum === 'number') inp.min = String(spec.minimum);
    if (numeric && typeof spec.maximum === 'number') inp.max = String(spec.maximum);
    if (has) inp.value = str(spec.default);
    inp.spellcheck = false;
    box.append(inp);
    read = () => {
      const v = inp.value.trim();
      if (!numeric || v === '') return v;
      const n = Number(v);
      return Number.isFinite(n) ? n : v;
    };
  }
  return { box, read };
}

export function addElicit(ev) {
  removeWelcome();
  const id = str(ev.id);
  const url = ev.mode === 'url';
  // The last step of a call that needed addresses opened: the user says when the browser part is done.
  const cont = ev.continue === true;
  const card = el('div', 'confirm elicit');
  const t = el('div', 'ct', (cont ? '⏳' : '💬') + ' 工具服务器「' + str(ev.server) + '」' +
    (cont ? '在等你在浏览器里完成操作' : url ? '请你打开一个网址' : '想问你几件事'));
  card.append(t);
  if (str(ev.message)) card.append(el('div', '', str(ev.message)));
  const fields = [];
  if (url) {
    // The site is named on its own, so a long address cannot hide where it leads.
    let host = '';
    try { host = new URL(str(ev.url)).host; } catch (_) { host = ''; }
    card.append(el('div', 'ehost', '网站:' + (host || '(无法识别)')), el('div', 'eurl', str(ev.url)),
      el('div', 'fd', '只有点「打开网址」后才会用浏览器打开。'));
  } else {
    const schema = ev.schema && typeof ev.schema === 'object' ? ev.schema : {};
    const props = schema.properties && typeof schema.properties === 'object' ? schema.properties : {};
    const required = Array.isArray(schema.required) ? schema.required.map(str) : [];
    // The server's order of its fields ("x-order", kept by the backend), not the sorted keys.
    const listed = Array.isArray(schema['x-order']) ? schema['x-order'].map(str).filter((n) => Object.prototype.hasOwnProperty.call(props, n)) : [];
    const order = [...new Set([...listed, ...Object.keys(props)])];
    for (const name of order) {
      const f = elicitField(name, props[name], required.includes(name));
      fields.push([name, f]);
      card.append(f.box);
    }
  }
  const errors = el('div', 'eerr');
  const yes = el('button', 'btn accent', cont ? '已完成,继续' : url ? '打开网址' : '提交');
  const no = el('button', 'btn', '拒绝');
  const later = el('button', 'btn', cont ? '放弃' : '取消');
  const btns = el('div', 'btns');
  if (cont) btns.append(yes, later);
  else btns.append(yes, no, later);
  card.append(errors, btns);
  col.append(card);
  const entry = { card, title: t, yes, no, answered: false, buttons: [yes, no, later] };
  openCards.set(id, entry);
  const answer = async (action) => {
    if (entry.answered) return;
    const args = { id, action };
    if (action === 'accept' && !url) {
      args.content = {};
      for (const [name, f] of fields) {
        const v = f.read();
        if (v !== '' && !(Array.isArray(v) && !v.length)) args.content[name] = v;
      }
    }
    for (const b of entry.buttons) b.disabled = true;
    try {
      await call('resolve_elicit', args);
      errors.textContent = '';
      retireCard(entry, { accept: cont ? '✓ 已继续' : '✓ 已回答', decline: '⊘ 已拒绝', cancel: cont ? '⊘ 已放弃' : '⊘ 已取消' }[action]);
    } catch (e) {
      // A form the backend refused stays open so the user can correct it.
      errors.textContent = str(e && e.message ? e.message : e);
      if (!entry.answered) for (const b of entry.buttons) b.disabled = false;
    }
  };
  yes.addEventListener('click', () => answer('accept'));
  no.addEventListener('click', () => answer('decline'));
  later.addEventListener('click', () => answer('cancel'));
  scrollSoon();
}

export function retireAllCards() {
  for (const entry of [...openCards.values()]) retireCard(entry);
}

/* ---------- Undo of file changes ---------- */

// The file changes of the running turn, as the tool rows report them.
const turnChanges = { turn: 0, ids: [] };

// A tool row whose call changed files gets its own 撤销 (or says it cannot be undone).
export function noteChange(id, change) {
  const r = rowsById.get(str(id));
  if (!r || !change || typeof change !== 'object') return;
  turnChanges.turn = Number(change.turn) || turnChanges.turn;
  turnChanges.ids.push(str(change.id));
  addRowUndo(r, change);
}

// `change.state` is 'undone' for a change already reversed, so the button offers the redo.
function addRowUndo(r, change) {
  const undoable = change.undoable !== false;
  const btn = el('button', 'undo', !undoable ? '不能撤销' : change.state === 'undone' ? '重做' : '撤销');
  btn.disabled = !undoable;
  btn.addEventListener('click', (e) => {
    e.stopPropagation();
    runUndo({ sessionId: S.sessionId, id: str(change.id) }, btn, r.row, '撤销', '重做');
  });
  r.row.querySelector('.line').append(btn);
}

// A finished turn that changed files offers to undo all of it at once.
export function addTurnUndo() {
  const count = turnChanges.ids.length;
  const turn = turnChanges.turn;
  turnChanges.ids = [];
  if (!count || !turn) return;
  col.append(turnUndoBox(turn, count, false));
}

function turnUndoBox(turn, count, undone) {
  const box = el('div', 'undobox');
  const undoLabel = '撤销本轮改动(' + count + ' 项)';
  const redoLabel = '重做本轮改动(' + count + ' 项)';
  const btn = el('button', 'btn', undone ? redoLabel : undoLabel);
  btn.addEventListener('click', () => runUndo({ sessionId: S.sessionId, turn }, btn, box, undoLabel, redoLabel));
  box.append(btn);
  return box;
}

// A conversation reopened from history gets the same controls as a live one. The
// journal names the call and turn of each change, so the buttons go on the rows of
// those calls, and each turn's button goes where that turn ended: before the next
// message of the user. A turn none of whose rows is shown (folded into a summary)
// gets no button, since there would be nothing beside it to say what it undoes.
let historyUndoGen = 0;
let historyUndo = null;
export async function attachHistoryUndo(id) {
  const gen = ++historyUndoGen;
  historyUndo = null;
  let list;
  try { list = await call('changes_list', { sessionId: id }); } catch (_) { return; }
  if (gen !== historyUndoGen || S.sessionId !== id) return;
  historyUndo = { id, turns: list && Array.isArray(list.turns) ? list.turns : [], placed: new Set() };
  placeHistoryUndo();
}

// Runs again when older messages are drawn: their rows get their buttons, and a turn gets its
// button once, where its latest shown row is.
export function placeHistoryUndo() {
  const h = historyUndo;
  if (!h || h.id !== S.sessionId) return;
  for (const t of h.turns) {
    const changes = Array.isArray(t && t.changes) ? t.changes.filter((c) => c && typeof c === 'object') : [];
    const turn = Number(t && t.turn) || 0;
    if (!changes.length || !turn) continue;
    let last = null;
    for (const c of changes) {
      const r = rowsById.get(str(c.call));
      if (!r || r.row.querySelector('.undo')) continue;
      addRowUndo(r, c);
      if (!last || (last.compareDocumentPosition(r.row) & Node.DOCUMENT_POSITION_FOLLOWING)) last = r.row;
    }
    if (!last || h.placed.has(turn)) continue;
    h.placed.add(turn);
    let top = last;
    while (top.parentElement && top.parentElement !== col) top = top.parentElement;
    let next = top.nextElementSibling;
    while (next && !next.classList.contains('msg-user')) next = next.nextElementSibling;
    const undone = changes.some((c) => c.state === 'undone') && !changes.some((c) => c.state === 'applied' && c.undoable !== false);
    col.insertBefore(turnUndoBox(turn, changes.length, undone), next);
  }
}

// Asks for the undo (or redo) and shows what came back; the button then offers the other way.
async function runUndo(args, btn, where, undoLabel, redoLabel) {
  btn.disabled = true;
  try {
    const r = (await call('changes_undo', args)) || {};
    showUndoResult(r, args, where);
    if ((r.restored || []).length) btn.textContent = r.action === 'redo' ? undoLabel : redoLabel;
  } catch (e) {
    addError(e);
  } finally {
    btn.disabled = false;
  }
}

function showUndoResult(r, args, where) {
  for (const old of where.querySelectorAll(':scope > .undonote, :scope > .undoconf')) old.remove();
  const restored = Array.isArray(r.restored) ? r.restored : [];
  const conflicts = Array.isArray(r.conflicts) ? r.conflicts : [];
  if (restored.length) where.append(el('div', 'undonote', (r.action === 'redo' ? '已重做 ' : '已撤销 ') + restored.length + ' 项改动'));
  for (const c of conflicts) {
    const line = el('div', 'undoconf');
    line.append(el('span', '', '⚠️ 没有动 ' + str(c.path) + ':' + str(c.reason)));
    if (str(c.reason).includes('强制')) {
      const force = el('button', 'btn danger', '强制撤销');
      force.addEventListener('click', (e) => {
        e.stopPropagation();
        runUndo({ sessionId: args.sessionId, id: str(c.id), force: true }, force, where, '强制撤销', '重做');
      });
      line.append(force);
    }
    where.append(line);
  }
  outputsAfterUndo(r);
  // The outcome shows where the user clicked: the view moves only as far as it takes to show
  // it, never to the end of the conversation.
  const last = where.lastElementChild;
  if (last && (restored.length || conflicts.length)) last.scrollIntoView({ block: 'nearest' });
}
