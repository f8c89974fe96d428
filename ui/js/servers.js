// The skills and tool-servers dialog: skills listed, switched, installed and removed; tool
// servers listed, added or edited (a program with its arguments, or a remote address),
// tested, signed in, their resources read, and removed.

import { $, call, el, msg, str } from './bridge.js';
import { ask, makePicker, toggleSettings } from './dialogs.js';
import { addError } from './stream.js';

/* ---------- Skills and tool servers ---------- */

let skillSeq = 0;

export async function drawSkills() {
  const seq = ++skillSeq;
  const q = $('skillSearch').value.trim();
  let list;
  try { list = await (q ? call('skills_search', { query: q }) : call('skills_list')); } catch (_) { list = []; }
  if (seq !== skillSeq) return;
  const box = $('skillList');
  box.textContent = '';
  list = Array.isArray(list) ? list.filter((s) => s && typeof s === 'object') : [];
  if (!list.length) { box.append(el('div', 'empty-note', '没有匹配的技能')); return; }
  for (const s of list) {
    const row = el('div', 'skill');
    const sw = el('button', 'switch' + (s.enabled ? ' on' : ''));
    sw.addEventListener('click', () => {
      const on = !sw.classList.contains('on');
      sw.classList.toggle('on', on);
      call('skill_set_enabled', { id: s.id, on }).catch((e) => addError(e));
    });
    const info = el('div', 'info');
    const name = str(s.label) || str(s.id);
    const nm = el('div', 'nm', name);
    nm.append(el('span', 'tag', s.builtin ? '内置' : 'GitHub'));
    info.append(nm, el('div', 'ds', str(s.description)));
    row.append(sw, info);
    if (!s.builtin) {
      const rm = el('button', 'link', '移除');
      rm.title = '删除';
      rm.addEventListener('click', async () => {
        if (!(await ask('移除技能「' + name + '」?', { ok: '移除', danger: true }))) return;
        try { await call('skill_remove', { id: s.id }); drawSkills(); } catch (e) { msg('skillMsg', e, 'bad'); }
      });
      row.append(rm);
    }
    box.append(row);
  }
}

const TRUST = { ask: '询问', trusted: '信任', deny: '禁用' };
const trustPicker = makePicker($('mcpTrust'));
trustPicker.set(Object.entries(TRUST).map(([value, label]) => ({ value, label })), 'ask');

async function drawServers() {
  let res;
  try { res = await call('mcp_list'); } catch (_) { res = null; }
  res = res && typeof res === 'object' ? res : {};
  if (res.config_error) msg('mcpMsg', str(res.config_error), 'bad');
  const box = $('mcpList');
  box.textContent = '';
  const list = Array.isArray(res.servers) ? res.servers.filter((s) => s && typeof s === 'object') : [];
  if (!list.length) { box.append(el('div', 'empty-note', '还没接任何 MCP 工具。常用:文件系统 / GitHub / 数据库 / 浏览器。')); return; }
  for (const s of list) {
    const name = str(s.name);
    const row = el('div', 'server');
    const info = el('div', 'info');
    const nm = el('div', '');
    nm.append(el('b', '', name), el('span', 'tag', Object.prototype.hasOwnProperty.call(TRUST, s.trust) ? TRUST[s.trust] : str(s.trust)));
    const args = Array.isArray(s.args) ? s.args.map(str) : s.args == null ? [] : [str(s.args)];
    const cmd = el('div', 'cmd', str(s.url) ? '远程 ' + str(s.url) : [str(s.command), ...args].map(quoteArg).join(' '));
    info.append(nm, cmd);
    // A remote server that waits for sign-in says so plainly, with the button that signs in.
    const signIn = s.sign_in === true;
    if (signIn) nm.append(el('span', 'tag bad', '需要登录'));
    if (s.failure && typeof s.failure === 'object' && !signIn) {
      const why = '启动失败,暂不重试:' + str(s.failure.error) + '。点「测试」重试。';
      const fail = el('div', 'cmd bad', why);
      if (str(s.failure.stderr)) fail.title = str(s.failure.stderr);
      info.append(fail);
    }
    if (signIn) info.append(el('div', 'cmd bad', '点「登录」,在浏览器里登录后才能用它的工具'));
    const acts = el('div', 'acts');
    const test = el('button', 'link amber', '测试');
    test.addEventListener('click', () => testServer(name));
    const login = el('button', 'link amber', '登录');
    login.addEventListener('click', () => testServer(name));
    const resources = el('button', 'link', '资源');
    resources.addEventListener('click', () => showResources(name, row));
    const edit = el('button', 'link', '编辑');
    edit.addEventListener('click', () => {
      $('mcpName').value = name;
      $('mcpCmd').value = str(s.url) ? str(s.url) : quoteArg(str(s.command));
      if (Object.prototype.hasOwnProperty.call(TRUST, s.trust)) trustPicker.set(trustPicker.options, s.trust);
      setServerArgs(args);
      $('btnMcpAdd').textContent = '保存';
      $('mcpCmd').focus();
    });
    const rm = el('button', 'link', '移除');
    rm.addEventListener('click', async () => {
      if (!(await ask('移除 MCP「' + name + '」?', { ok: '移除', danger: true }))) return;
      try { await call('mcp_remove', { name }); drawServers(); } catch (e) { msg('mcpMsg', e, 'bad'); }
    });
    if (signIn) acts.append(login);
    acts.append(test, edit, resources, rm);
    row.append(info, acts);
    box.append(row);
  }
}

// Testing lists the server's tools; a remote server that needs sign-in opens the
// browser for it, since the user asked for the test.
async function testServer(name) {
  msg('mcpMsg', '测试 ' + name + ' 中…(如需登录,会打开浏览器)', 'dim');
  try {
    const r = (await call('mcp_test', { name })) || {};
    // The rows show the server's new state (signed in or not) before the answer is written.
    await drawServers();
    if (r.ok) msg('mcpMsg', '✓ ' + name + ' 可用,' + str(r.tool_count) + ' 个工具:' + (Array.isArray(r.tools) ? r.tools.map(str) : []).join('、'), 'ok');
    else if (r.sign_in === true) msg('mcpMsg', '✗ ' + name + ' 需要登录,还没有登录成功:' + str(r.error) + '\n点「登录」再试一次。', 'bad');
    else msg('mcpMsg', '✗ ' + name + ':' + str(r.error) + (str(r.stderr) ? '\n错误输出的最后几行:\n' + str(r.stderr) : ''), 'bad');
  } catch (e) { msg('mcpMsg', e, 'bad'); }
}

// One resource read for the page; `what` is {uri} or {template, values}. The text shows right
// under the item clicked, in view; a newer click wins over an older read still under way.
async function readResource(name, what, out, item) {
  const read = (out.reads = (out.reads || 0) + 1);
  item.after(out);
  out.className = 'rout';
  out.textContent = '';
  out.append(el('span', 'spin sm'), ' 读取中…');
  out.scrollIntoView({ block: 'nearest' });
  let text, bad = false;
  try {
    const r = (await call('mcp_read_resource', { name, ...what })) || {};
    text = str(r.text) || '(这个资源是空的)';
  } catch (e) {
    bad = true;
    text = str(e && e.message ? e.message : e);
  }
  if (read !== out.reads) return;
  out.className = bad ? 'rout bad' : 'rout';
  out.textContent = text;
  out.scrollIntoView({ block: 'nearest' });
}

// A template shows a field per variable; one Kelvo cannot fill in is typed as a whole address.
function templateItem(name, t, out) {
  const item = el('div', 'ri');
  item.append(el('b', '', str(t.title) || str(t.name)), el('span', 'uri', str(t.uriTemplate)));
  const vars = Array.isArray(t.variables) ? t.variables.map(str) : null;
  const inputs = (vars || ['']).map((v) => {
    const inp = el('input', 'field mono' + (vars ? '' : ' whole'));
    inp.spellcheck = false;
    if (vars) {
      inp.placeholder = v;
      const l = el('label', '');
      l.append(el('span', '', v), inp);
      item.append(l);
    } else {
      inp.value = str(t.uriTemplate);
      inp.placeholder = '完整地址';
      item.append(inp);
    }
    return inp;
  });
  const go = el('button', 'link amber', '读取');
  const read = () => {
    if (!vars) { readResource(name, { uri: inputs[0].value.trim() }, out, item); return; }
    const values = {};
    vars.forEach((v, i) => { values[v] = inputs[i].value; });
    readResource(name, { template: str(t.uriTemplate), values }, out, item);
  };
  go.addEventListener('click', read);
  for (const inp of inputs) inp.addEventListener('keydown', (e) => { if (e.key === 'Enter' && !e.isComposing) read(); });
  item.append(go);
  return item;
}

async function showResources(name, row) {
  const shown = row.nextElementSibling;
  if (shown && shown.classList.contains('respanel')) { shown.remove(); return; }
  msg('mcpMsg', '读取 ' + name + ' 的资源中…', 'dim');
  let r;
  try { r = (await call('mcp_resources', { name })) || {}; } catch (e) { msg('mcpMsg', e, 'bad'); return; }
  const list = Array.isArray(r.resources) ? r.resources.filter((x) => x && typeof x === 'object') : [];
  const templates = Array.isArray(r.templates) ? r.templates.filter((x) => x && typeof x === 'object') : [];
  if (!list.length && !templates.length) { msg('mcpMsg', name + ' 没有提供资源。', 'dim'); return; }
  msg('mcpMsg', '');
  const panel = el('div', 'respanel');
  const out = el('div', 'rout hidden');
  panel.append(el('div', 'rh', name + ' 的资源(' + list.length + ' 项,模型可用 read_resource 读取;点「读取」查看内容):'));
  for (const x of list) {
    const item = el('div', 'ri');
    const go = el('button', 'link amber', '读取');
    go.addEventListener('click', () => readResource(name, { uri: str(x.uri) }, out, item));
    item.append(el('b', '', str(x.title) || str(x.name)), el('span', 'uri', str(x.uri)), go);
    panel.append(item);
  }
  if (templates.length) panel.append(el('div', 'rh', '资源模板(填好变量后读取):'));
  for (const t of templates) panel.append(templateItem(name, t, out));
  panel.append(out);
  row.after(panel);
}

export function openDialog() {
  toggleSettings(false);
  $('dialogBack').classList.remove('hidden');
  msg('skillMsg', '');
  msg('mcpMsg', '');
  drawSkills();
  drawServers();
}

export async function installSkill() {
  const url = $('skillUrl').value.trim();
  if (!url) return;
  const btn = $('btnInstall');
  btn.disabled = true;
  msg('skillMsg', '正在从 GitHub 克隆…', 'dim');
  try {
    const r = await call('skill_install_git', { url });
    msg('skillMsg', str(r), 'ok');
    $('skillUrl').value = '';
    drawSkills();
  } catch (e) {
    msg('skillMsg', e, 'bad');
  } finally {
    btn.disabled = false;
  }
}

/* ---------- Tool-server arguments ---------- */

// Arguments are edited one per row or as one line; either way they are saved as
// a list, so "/my docs" stays one argument whatever it holds.
let argsAsLine = false;
const ARG_QUOTE_HINT = '参数里的引号没有配对:请补上结尾的引号,或点「改为逐个编辑」';

// An argument as it could be typed again: one with a space, quote or backslash is quoted.
const quoteArg = (a) => (/[\s"'\\]/.test(a) || a === '' ? '"' + a.replace(/(["\\])/g, '\\$1') + '"' : a);

// Splits a line as the backend splits a command line: white space between
// arguments, "…" and '…' keep spaces, a backslash takes the next character (in
// "…" only before " or \). An unclosed quote gives null rather than a guess.
function splitArgLine(line) {
  const words = [];
  let word = '', inWord = false, quote = '';
  for (let i = 0; i < line.length; i++) {
    const c = line[i];
    if (quote) {
      if (c === quote) quote = '';
      else if (c === '\\' && quote === '"' && (line[i + 1] === '"' || line[i + 1] === '\\')) word += line[++i];
      else word += c;
    } else if (c === '"' || c === "'") { quote = c; inWord = true; }
    else if (c === '\\' && i + 1 < line.length) { word += line[++i]; inWord = true; }
    else if (/\s/.test(c)) { if (inWord) words.push(word); word = ''; inWord = false; }
    else { word += c; inWord = true; }
  }
  if (quote) return null;
  if (inWord) words.push(word);
  return words;
}

function argRow(value) {
  const row = el('span', 'arg');
  const input = el('input', 'field mono');
  input.value = value;
  input.placeholder = '参数';
  input.spellcheck = false;
  const rm = el('button', 'link', '×');
  rm.title = '去掉这个参数';
  rm.addEventListener('click', () => row.remove());
  row.append(input, rm);
  return row;
}

// The arguments being edited, or null while the line has an unclosed quote.
// Empty rows are rows not filled in, not empty arguments.
function serverArgs() {
  if (argsAsLine) return splitArgLine($('mcpArgLine').value);
  return [...$('mcpArgList').querySelectorAll('input')].map((i) => i.value).filter((v) => v !== '');
}

function setServerArgs(args) {
  $('mcpArgLine').value = args.map(quoteArg).join(' ');
  $('mcpArgList').replaceChildren(...args.map(argRow));
}

export function switchArgMode() {
  const args = serverArgs();
  if (!args) { msg('mcpMsg', ARG_QUOTE_HINT, 'bad'); return; }
  argsAsLine = !argsAsLine;
  setServerArgs(args);
  $('mcpArgLine').classList.toggle('hidden', !argsAsLine);
  $('mcpArgList').classList.toggle('hidden', argsAsLine);
  $('mcpArgAdd').classList.toggle('hidden', argsAsLine);
  $('mcpArgMode').textContent = argsAsLine ? '改为逐个编辑' : '改为一行编辑';
}

export function addArgRow() {
  const row = argRow('');
  $('mcpArgList').append(row);
  row.querySelector('input').focus();
}

export async function addServer() {
  const name = $('mcpName').value.trim();
  const command = $('mcpCmd').value.trim();
  if (!name || !command) { msg('mcpMsg', '名字和启动命令都要填', 'bad'); return; }
  // An http(s) address is a remote server; anything else is a program to start.
  const remote = /^https?:\/\//i.test(command);
  const args = remote ? [] : serverArgs();
  if (!args) { msg('mcpMsg', ARG_QUOTE_HINT, 'bad'); return; }
  const fields = remote ? { url: command } : { command: $('mcpCmd').value, args };
  try {
    await call('mcp_save', { name, ...fields, trust: trustPicker.value });
  } catch (e) {
    msg('mcpMsg', e, 'bad');
    return;
  }
  $('mcpName').value = '';
  $('mcpCmd').value = '';
  setServerArgs([]);
  const edited = $('btnMcpAdd').textContent === '保存';
  $('btnMcpAdd').textContent = '添加';
  drawServers();
  // A remote server is tested at once: its tools show without another click, and
  // one that needs sign-in opens the browser now, while the user is here.
  if (remote) testServer(name);
  else msg('mcpMsg', (edited ? '已保存' : '已添加') + ',点「测试」确认能连上', 'ok');
}
