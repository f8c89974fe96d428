// The composer: the message box, sending and stopping, pictures attached, and the prompts of
// tool servers offered after "/".

import { $, S, call, el, str } from './bridge.js';
import { menuItem } from './dialogs.js';
import { emptyRail } from './rail.js';
import { refreshList } from './sidebar.js';
import { addError, addUser, flush, startWaiting, stopWaiting } from './stream.js';

export const input = $('input');

/* ---------- Send / stop ---------- */

export function setBusy(v) {
  S.busy = !!v;
  const b = $('btnSend');
  b.classList.toggle('stop', S.busy);
  if (!S.busy) stopWaiting();
  b.title = S.busy ? '停止' : '发送';
}

let sending = false;

export async function send() {
  if (S.busy) { call('stop_task').catch(() => {}); return; }
  if (sending) return;
  const text = input.value.trim();
  if (!text && !S.attachments.length) return;
  sending = true;
  try {
    if (!S.sessionId) {
      try { S.sessionId = str(await call('session_new')); } catch (e) { addError(e); return; }
    }
    const images = S.attachments;
    S.lastSent = { text, images: images.slice() };
    S.attachments = [];
    input.value = '';
    input.style.height = '';
    drawAttachments();
    addUser(text, images);
    flush();
    emptyRail();
    setBusy(true);
    startWaiting();
    try {
      await call('send_message', { sessionId: S.sessionId, text, mode: S.mode, images });
    } catch (e) {
      setBusy(false);
      addError(e);
    }
    refreshList();
  } finally {
    sending = false;
  }
}

function growInput() {
  input.style.height = 'auto';
  input.style.height = Math.min(input.scrollHeight, 180) + 'px';
}

export function drawAttachments() {
  const bar = $('attachBar');
  bar.textContent = '';
  S.attachments.forEach((src, i) => {
    const t = el('div', 'thumb');
    const img = el('img');
    img.src = src;
    img.alt = '';
    const x = el('button', '', '×');
    x.title = '移除';
    x.addEventListener('click', () => { S.attachments.splice(i, 1); drawAttachments(); });
    t.append(img, x);
    bar.append(t);
  });
}

function readImage(file) {
  return new Promise((resolve) => {
    const r = new FileReader();
    r.onload = () => resolve(typeof r.result === 'string' ? r.result : null);
    r.onerror = () => resolve(null);
    r.readAsDataURL(file);
  });
}

/* ---------- Prompts of tool servers: "/" at the start of the composer ---------- */

const slash = { menu: null, shown: [], at: 0, prompts: null, loading: false };

function closeSlash() {
  if (slash.menu) slash.menu.remove();
  slash.menu = null;
  slash.shown = [];
}

// The prompts are asked for again behind the menu each time it opens; the
// backend keeps each server's list, so this seldom reaches a server.
async function refreshPrompts() {
  if (slash.loading) return;
  slash.loading = true;
  let res;
  try { res = await call('mcp_prompts'); } catch (_) { res = null; }
  slash.loading = false;
  if (res && Array.isArray(res.prompts)) slash.prompts = res.prompts.filter((p) => p && typeof p === 'object');
  else if (!slash.prompts) slash.prompts = [];
  const typed = /^\/(\S*)$/.exec(input.value);
  if (slash.menu && typed) drawSlash(typed[1].toLowerCase());
}

// The menu opens at once with the prompts known from the last time.
function updateSlash() {
  const typed = /^\/(\S*)$/.exec(input.value);
  if (!typed) { closeSlash(); return; }
  const opening = !slash.menu;
  drawSlash(slash.prompts ? typed[1].toLowerCase() : null);
  if (opening) refreshPrompts();
}

function drawSlash(filter) {
  if (!slash.menu) {
    slash.menu = el('div', 'menu');
    slash.menu.id = 'promptMenu';
    document.body.append(slash.menu);
    const r = $('card').getBoundingClientRect();
    slash.menu.style.left = r.left + 'px';
    slash.menu.style.bottom = (innerHeight - r.top + 6) + 'px';
    slash.menu.style.maxWidth = Math.max(320, r.width) + 'px';
    slash.menu.style.minWidth = '380px';
  }
  const m = slash.menu;
  m.textContent = '';
  const h = el('div', 'mh');
  h.style.gap = '14px';
  h.append(el('span', '', '工具服务器的提示词'), el('span', '', '↑↓ 选择 · Enter 使用 · Esc 关闭'));
  m.append(h);
  if (filter === null) { m.append(el('div', 'loading', '正在读取工具服务器的提示词…')); return; }
  const words = (p) => (str(p.server) + ' ' + str(p.name) + ' ' + str(p.title)).toLowerCase();
  slash.shown = slash.prompts.filter((p) => words(p).includes(filter));
  slash.at = Math.min(slash.at, Math.max(0, slash.shown.length - 1));
  if (!slash.shown.length) {
    m.append(el('div', 'loading', slash.prompts.length ? '没有匹配的提示词,换个词试试。' : '已接的工具服务器都没有提供提示词。'));
    return;
  }
  slash.shown.forEach((p, i) => {
    const it = menuItem(str(p.server) + ' / ' + (str(p.title) || str(p.name)), str(p.description), null, { on: i === slash.at });
    it.addEventListener('mousedown', (e) => { e.preventDefault(); pickPrompt(p); });
    m.append(it);
  });
}

// Arrow keys move in the menu, Enter uses the marked prompt, Esc closes; other keys type as usual.
input.addEventListener('keydown', (e) => {
  if (!slash.menu) return;
  if (e.key === 'Escape') { e.preventDefault(); e.stopImmediatePropagation(); closeSlash(); return; }
  if (!slash.shown.length) return;
  if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
    e.preventDefault();
    const n = slash.shown.length;
    slash.at = (slash.at + (e.key === 'ArrowDown' ? 1 : n - 1)) % n;
    drawSlash(/^\/(\S*)$/.exec(input.value)[1].toLowerCase());
  } else if ((e.key === 'Enter' || e.key === 'Tab') && !e.isComposing && e.keyCode !== 229) {
    e.preventDefault();
    e.stopImmediatePropagation();
    pickPrompt(slash.shown[slash.at]);
  }
}, true);
input.addEventListener('input', () => { slash.at = 0; updateSlash(); });
input.addEventListener('blur', () => setTimeout(() => { if (document.activeElement !== input) closeSlash(); }, 0));

function closePromptForm() {
  const f = $('promptForm');
  if (f) f.remove();
}

// A server may take seconds to expand a prompt: a line with a spinner says so at once, and
// the form's button waits until the answer (or its error) is there.
function promptWork(p, where, go) {
  const line = el('div', 'pwork');
  line.append(el('span', 'spin sm'), el('span', '', '正在从 ' + str(p.server) + ' 取回「' + (str(p.title) || str(p.name)) + '」…'));
  where.append(line);
  if (go) go.disabled = true;
  return () => { line.remove(); if (go) go.disabled = false; };
}

async function expandPrompt(p, args, report, form, go) {
  const done = promptWork(p, form, go);
  try {
    const r = await call('mcp_prompt_get', { server: str(p.server), name: str(p.name), arguments: args });
    done();
    closePromptForm();
    input.value = str(r && r.text);
    growInput();
    input.focus();
  } catch (e) {
    done();
    report(str(e && e.message ? e.message : e));
  }
}

function pickPrompt(p) {
  closeSlash();
  closePromptForm();
  const wanted = Array.isArray(p.arguments) ? p.arguments.filter((a) => a && typeof a === 'object' && str(a.name)) : [];
  if (!wanted.length) {
    // Without a form, the work line stands where the form would.
    const form = el('div', '');
    form.id = 'promptForm';
    $('card').before(form);
    expandPrompt(p, {}, (text) => { closePromptForm(); addError(text); }, form);
    return;
  }
  const form = el('div', '');
  form.id = 'promptForm';
  form.append(el('div', 'ph', '「' + str(p.server) + ' / ' + (str(p.title) || str(p.name)) + '」需要填写:'));
  const fields = wanted.map((a) => {
    const l = el('label', '');
    l.append(el('span', '', (str(a.title) || str(a.name)) + (a.required === true ? ' *' : '') + (str(a.description) ? ' · ' + str(a.description) : '')));
    const inp = el('input');
    inp.spellcheck = false;
    l.append(inp);
    form.append(l);
    return [a, inp];
  });
  const note = el('div', 'eerr');
  const go = el('button', 'btn accent', '展开');
  const no = el('button', 'btn', '取消');
  const btns = el('div', 'btns');
  btns.append(go, no);
  form.append(note, btns);
  const submit = () => {
    if (go.disabled) return;
    const args = {};
    for (const [a, inp] of fields) {
      const v = inp.value.trim();
      if (!v && a.required === true) { note.textContent = '请填写「' + (str(a.title) || str(a.name)) + '」'; inp.focus(); return; }
      if (v) args[str(a.name)] = v;
    }
    note.textContent = '';
    expandPrompt(p, args, (text) => { note.textContent = text; }, form, go);
  };
  go.addEventListener('click', submit);
  no.addEventListener('click', () => { closePromptForm(); input.focus(); });
  form.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.isComposing && e.keyCode !== 229) { e.preventDefault(); submit(); }
    if (e.key === 'Escape') { e.preventDefault(); closePromptForm(); input.focus(); }
  });
  $('card').before(form);
  fields[0][1].focus();
}

$('btnSend').addEventListener('click', () => send());
input.addEventListener('keydown', (e) => {
  // Enter that confirms an input-method candidate must not send the half-typed message.
  if (e.key === 'Enter' && !e.shiftKey && !e.isComposing && e.keyCode !== 229) { e.preventDefault(); send(); }
});
input.addEventListener('input', growInput);
input.addEventListener('focus', () => $('card').classList.add('focus'));
input.addEventListener('blur', () => $('card').classList.remove('focus'));
$('btnImage').addEventListener('click', () => $('filePick').click());
$('filePick').addEventListener('change', (e) => {
  const files = [...(e.target.files || [])];
  e.target.value = '';
  attachFiles(files);
});

/* ---------- Pictures in ---------- */

async function attachFiles(files) {
  for (const f of files) {
    if (f.type && !/^image\//i.test(f.type)) continue;
    const url = await readImage(f);
    if (url && /^data:image\//i.test(url)) S.attachments.push(url);
  }
  drawAttachments();
}

// A picture pasted into the input is attached like a chosen file; pasted text stays text.
input.addEventListener('paste', (e) => {
  const files = [...((e.clipboardData && e.clipboardData.files) || [])].filter((f) => /^image\//i.test(f.type));
  if (!files.length) return;
  e.preventDefault();
  attachFiles(files);
});
