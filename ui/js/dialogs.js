// Menus and dialogs: the mode and model menus, the settings panel, the update notice, and the
// page's own themed question (`ask`) and list picker (`makePicker`).

import { $, S, call, el, msg, str } from './bridge.js';
import { applyModel, setText, words } from './setup.js';
import { addError, addStatus } from './stream.js';

/* ---------- Menus ---------- */

export let menuEl = null;
export let menuKind = null;

export function closeMenus() {
  if (menuEl) menuEl.remove();
  menuEl = null;
  menuKind = null;
}

function openMenu(kind, btn) {
  const was = menuKind;
  closeMenus();
  if (was === kind) return null;
  const m = el('div', 'menu');
  document.body.append(m);
  const r = btn.getBoundingClientRect();
  m.style.left = Math.max(4, Math.min(r.left, window.innerWidth - 260)) + 'px';
  m.style.bottom = (window.innerHeight - r.top + 6) + 'px';
  menuEl = m;
  menuKind = kind;
  return m;
}

export function menuItem(title, desc, side, opts) {
  const it = el('div', 'mi' + (opts && opts.on ? ' on' : ''));
  const tx = el('div', 'mtxt');
  tx.append(el('div', 'mt' + (opts && opts.bad ? ' bad' : ''), title));
  if (desc) tx.append(el('div', 'md2', desc));
  it.append(tx);
  if (side) it.append(side);
  return it;
}

function modeLabel(id) {
  const m = S.modes.find((x) => x && x.id === id);
  return m ? str(m.label) || id : id;
}

export function setMode(id) {
  S.mode = id;
  setText($('modeLabel'), modeLabel(id));
  $('btnMode').classList.toggle('danger', id === 'bypass');
}

export async function pickMode(m) {
  closeMenus();
  if (m.needs_enable === true && m.id !== S.mode &&
      !(await ask('「绕过」模式会让Kelvo不经询问执行一切操作,包括删除整个目录这类灾难级命令。\n\n确定要启用吗?', { ok: '启用', danger: true }))) return;
  setMode(str(m.id));
}

export function toggleModeMenu() {
  const m = openMenu('mode', $('btnMode'));
  if (!m) return;
  const h = el('div', 'mh');
  h.append(el('span', '', '权限模式'), el('span', '', words.modeKey));
  m.append(h);
  for (const mode of S.modes) {
    if (!mode || typeof mode !== 'object') continue;
    const cur = mode.id === S.mode;
    let side;
    if (mode.needs_enable === true && !cur) side = el('span', 'side bad', '启用');
    else if (cur) side = el('span', 'side chk', '✓');
    else { side = el('span', 'side'); side.append(el('span', 'kcap', str(mode.key))); }
    const it = menuItem(str(mode.label), str(mode.desc), side, { on: cur, bad: mode.needs_enable === true });
    it.addEventListener('click', () => pickMode(mode));
    m.append(it);
  }
}

export async function toggleModelMenu() {
  const m = openMenu('model', $('btnModel'));
  if (!m) return;
  m.append(el('div', 'loading', '正在获取模型列表…'));
  let list;
  try { list = await call('list_models'); } catch (_) { list = []; }
  if (menuEl !== m) return;
  list = Array.isArray(list) ? list.map(str).filter(Boolean) : [];
  if (!list.length && S.model) list = [S.model];
  m.textContent = '';
  const chk = (on) => (on ? el('span', 'side chk', '✓') : null);
  const auto = menuItem('⚡ 自动(Kelvo智能选)', '简单问走快模型,复杂任务走强模型', chk(S.model === 'auto'), { on: S.model === 'auto' });
  auto.addEventListener('click', () => { closeMenus(); applyModel('auto'); });
  m.append(auto);
  for (const id of list) {
    if (id === 'auto') continue;
    const it = menuItem(id, '', chk(id === S.model), { on: id === S.model });
    it.addEventListener('click', () => { closeMenus(); applyModel(id); });
    m.append(it);
  }
  const custom = menuItem('自定义模型名…', '', null);
  custom.addEventListener('click', async () => {
    closeMenus();
    const v = await ask('输入模型名', { input: true, placeholder: '例如 deepseek-chat' });
    if (v && v.trim()) applyModel(v.trim());
  });
  m.append(custom);
}

/* ---------- Settings ---------- */

export function toggleSettings(force) {
  const p = $('settings');
  const show = force === undefined ? p.classList.contains('hidden') : force;
  if (show && !S.activated) return;
  p.classList.toggle('hidden', !show);
  if (show) drawRules();
}

/* ---------- Command rules (rules.json) ---------- */

const RULE_KINDS = [['deny', '禁止'], ['ask', '询问'], ['allow', '允许']];

async function drawRules() {
  const box = $('rulesList');
  let rules;
  try { rules = await call('rules_get'); } catch (e) { msg('rulesMsg', str(e && e.message ? e.message : e), 'bad'); return; }
  box.textContent = '';
  msg('rulesMsg', rules && rules.problem ? str(rules.problem) : '', rules && rules.problem ? 'bad' : '');
  let count = 0;
  for (const [kind, label] of RULE_KINDS) {
    const list = rules && Array.isArray(rules[kind]) ? rules[kind] : [];
    for (const r of list) {
      if (!r || typeof r !== 'object') continue;
      count++;
      const row = el('div', 'rule');
      const remove = el('button', '', '×');
      remove.title = '删除这条规则';
      remove.addEventListener('click', async () => {
        const rest = list.filter((x) => x !== r).map((x) => str(x.pattern));
        try { await call('rules_set', { [kind]: rest }); } catch (e) { msg('rulesMsg', str(e && e.message ? e.message : e), 'bad'); return; }
        drawRules();
      });
      row.append(el('span', 'kind', label), el('code', '', str(r.pattern)), el('span', 'date', str(r.added)), remove);
      box.append(row);
    }
  }
  if (!count) box.append(el('div', 'empty-note', '还没有规则。卡片上点「总是允许」会加一条。'));
}

/* ---------- Update notice ---------- */

let update = null;

export async function checkUpdate() {
  let r;
  try { r = await call('check_update'); } catch (_) { return; }
  if (!r || typeof r !== 'object' || r.update !== true) return;
  update = r;
  const pill = $('updatePill');
  pill.textContent = '✨ 有新版 ' + str(r.version) + ' · 更新';
  pill.classList.remove('hidden');
}

export async function downloadUpdate() {
  const pill = $('updatePill');
  if (!update || pill.dataset.busy) return;
  const label = pill.textContent;
  if (!(await ask('下载新版 ' + str(update.version) + '?\n\n' + str(update.notes) + '\n\n下载后把Kelvo拖进「应用程序」覆盖即可。', { ok: '下载' }))) return;
  pill.dataset.busy = '1';
  pill.textContent = '下载中…';
  try {
    const r = await call('download_update', { url: str(update.url) });
    addStatus(str(r));
    pill.classList.add('hidden');
  } catch (e) {
    addError(e);
    pill.textContent = label;
  } finally {
    delete pill.dataset.busy;
  }
}

/* ---------- Themed dialogs and pickers ----------
   The page's own dark controls stand in for the browser's confirm, prompt and select, so
   every question looks like the rest of the window and speaks Chinese. */

export let askDone = null, askReturn = null;

// Asks a question in the page. Without `input` it resolves true or false; with it, the text or null.
export function ask(text, opts = {}) {
  if (askDone) askDone(false);
  const field = $('askInput');
  const ok = $('askOk');
  setText($('askText'), str(text));
  field.classList.toggle('hidden', !opts.input);
  field.value = '';
  field.placeholder = opts.placeholder || '';
  ok.textContent = opts.ok || '确定';
  ok.className = 'btn ' + (opts.danger ? 'danger' : 'accent');
  askReturn = document.activeElement;
  $('askBack').classList.remove('hidden');
  (opts.input ? field : ok).focus();
  return new Promise((resolve) => {
    askDone = (yes) => {
      askDone = null;
      $('askBack').classList.add('hidden');
      if (askReturn && askReturn.focus) askReturn.focus();
      resolve(opts.input ? (yes ? field.value : null) : yes);
    };
  });
}

$('askOk').addEventListener('click', () => askDone && askDone(true));
$('askNo').addEventListener('click', () => askDone && askDone(false));
$('askBack').addEventListener('mousedown', (e) => { if (e.target === e.currentTarget && askDone) askDone(false); });
$('askInput').addEventListener('keydown', (e) => { if (e.key === 'Enter' && !e.isComposing && askDone) { e.preventDefault(); askDone(true); } });

export let pickOpen = null;

// Turns an empty button into a list picker; `onChange` hears the user's choices only.
export function makePicker(node, onChange) {
  const label = el('span', 'pv2');
  node.classList.add('pick');
  node.type = 'button';
  node.append(label);
  const p = {
    node, options: [], value: '',
    set(options, value) {
      p.options = options;
      const o = options.find((x) => x.value === value) || options[0];
      p.value = o ? o.value : '';
      label.textContent = o ? o.label : '';
    },
    choose(value) {
      closePicker();
      const changed = value !== p.value;
      p.set(p.options, value);
      node.focus();
      if (changed && onChange) onChange(p.value);
    },
  };
  node.addEventListener('click', (e) => { e.stopPropagation(); openPicker(p); });
  node.addEventListener('keydown', (e) => {
    if ((e.key === 'ArrowDown' || e.key === 'ArrowUp') && !pickOpen) { e.preventDefault(); openPicker(p); }
  });
  return p;
}

function openPicker(p) {
  const again = pickOpen && pickOpen.picker === p;
  closePicker();
  if (again || !p.options.length) return;
  const list = el('div', 'pick-list');
  list.setAttribute('role', 'listbox');
  for (const o of p.options) {
    const it = el('div', 'opt', o.label);
    it.setAttribute('role', 'option');
    it.setAttribute('aria-selected', String(o.value === p.value));
    it.dataset.value = o.value;
    it.addEventListener('mousedown', (e) => { e.preventDefault(); p.choose(o.value); });
    list.append(it);
  }
  document.body.append(list);
  const r = p.node.getBoundingClientRect();
  list.style.minWidth = r.width + 'px';
  list.style.left = Math.max(4, Math.min(r.left, window.innerWidth - list.offsetWidth - 4)) + 'px';
  const below = window.innerHeight - r.bottom - 8;
  if (below >= Math.min(list.offsetHeight, 160)) list.style.top = (r.bottom + 4) + 'px';
  else list.style.bottom = (window.innerHeight - r.top + 4) + 'px';
  pickOpen = { picker: p, list, cur: Math.max(0, p.options.findIndex((o) => o.value === p.value)) };
  markPickCursor();
}

function markPickCursor() {
  const items = pickOpen.list.children;
  for (let i = 0; i < items.length; i++) items[i].classList.toggle('cur', i === pickOpen.cur);
  if (items[pickOpen.cur]) items[pickOpen.cur].scrollIntoView({ block: 'nearest' });
}

export function closePicker() {
  if (pickOpen) pickOpen.list.remove();
  pickOpen = null;
}

// Keys while a picker's list is open; returns true when the key was the picker's.
export function pickerKey(e) {
  if (!pickOpen) return false;
  const n = pickOpen.picker.options.length;
  if (e.key === 'ArrowDown') pickOpen.cur = (pickOpen.cur + 1) % n;
  else if (e.key === 'ArrowUp') pickOpen.cur = (pickOpen.cur + n - 1) % n;
  else if (e.key === 'Enter' || e.key === ' ') { pickOpen.picker.choose(pickOpen.picker.options[pickOpen.cur].value); e.preventDefault(); return true; }
  else if (e.key === 'Escape' || e.key === 'Tab') { const node = pickOpen.picker.node; closePicker(); if (e.key === 'Escape') { node.focus(); e.preventDefault(); } return true; }
  else return false;
  e.preventDefault();
  markPickCursor();
  return true;
}

document.addEventListener('mousedown', (e) => {
  if (pickOpen && !pickOpen.list.contains(e.target) && !pickOpen.picker.node.contains(e.target)) closePicker();
}, true);
