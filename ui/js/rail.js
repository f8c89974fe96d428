// The right rail: the plan's progress, the files the turn produced and the sources it read.

import { $, S, call, el, str } from './bridge.js';

/* ---------- Right rail ---------- */

function hostOf(u) {
  try {
    const h = new URL(u).hostname;
    return h ? h.replace(/^www\./, '') : u;
  } catch (_) { return u; }
}

function openTarget(t) { call('open_target', { target: t }).catch(() => {}); }

export function drawRail() {
  const rail = $('rail');
  rail.textContent = '';
  if (!S.plan.length && !S.outputs.length && !S.sources.length) { rail.classList.add('hidden'); return; }
  rail.classList.remove('hidden');
  const section = (title) => { const s = el('section'); s.append(el('h6', '', title)); rail.append(s); return s; };
  if (S.plan.length) {
    const s = section('进度');
    for (const st of S.plan) {
      const status = str(st && st.status);
      const it = el('div', 'ritem plan' + (status === 'done' ? ' done' : status === 'in_progress' ? ' doing' : ''));
      it.append(el('span', 'i', status === 'done' ? '✓' : status === 'in_progress' ? '◐' : '○'), el('span', 'l', str(st && st.text)));
      s.append(it);
    }
  }
  if (S.outputs.length) {
    const s = section('产出');
    for (const o of S.outputs) {
      const it = el('div', 'ritem click');
      it.title = o.path;
      it.append(el('span', 'i', o.kind === 'image' ? '🖼' : '📄'), el('span', 'l', o.label || o.path));
      it.addEventListener('click', () => openTarget(o.path));
      s.append(it);
    }
  }
  if (S.sources.length) {
    const s = section('来源');
    for (const u of S.sources) {
      const it = el('div', 'ritem click');
      it.title = u;
      it.append(el('span', 'i', '🔗'), el('span', 'l', hostOf(u)));
      it.addEventListener('click', () => openTarget(u));
      s.append(it);
    }
  }  // The close button sits inside the first section so the sections stay the rail's only children.
  rail.firstChild.prepend(railCloser());
}

// A file written again (an edit after the write) keeps its one row, with the newest label.
export function addOutput(o) {
  const known = S.outputs.findIndex((x) => x.path === o.path);
  if (known >= 0) S.outputs[known] = o; else S.outputs.push(o);
  drawRail();
}

export function emptyRail() {
  S.plan = []; S.outputs = []; S.sources = [];
  takenAway.clear();
  drawRail();
}

// Files an undo took away leave 产出; a redo that brings one back puts its row back.
const takenAway = new Map();
export function outputsAfterUndo(r) {
  const gone = new Set((Array.isArray(r.gone) ? r.gone : []).map(str));
  const restored = r.action === 'redo' && Array.isArray(r.restored) ? r.restored : [];
  const back = restored.flatMap((c) => [str(c && c.path), str(c && c.to)]).filter((p) => p && !gone.has(p));
  let changed = false;
  for (const p of gone) {
    const at = S.outputs.findIndex((o) => o.path === p);
    if (at < 0) continue;
    takenAway.set(p, S.outputs[at]);
    S.outputs.splice(at, 1);
    changed = true;
  }
  for (const p of back) {
    const o = takenAway.get(p);
    if (!o) continue;
    takenAway.delete(p);
    S.outputs.push(o);
    changed = true;
  }
  if (changed) drawRail();
}

function railCloser() {
  const b = el('button', '', '×');
  b.id = 'railClose';
  b.title = '收起侧栏';
  b.setAttribute('aria-label', '收起侧栏');
  b.addEventListener('click', () => $('rail').classList.add('hidden'));
  return b;
}
