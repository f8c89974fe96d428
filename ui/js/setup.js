// Setup and state display: the provider pill and settings fields (`applyState`), the words of
// the platform the window runs on, the first-run key screen and the custom provider.

import { $, S, call, el, str } from './bridge.js';
import { input } from './composer.js';
import { makePicker } from './dialogs.js';
import { newChat } from './sidebar.js';
import { addError } from './stream.js';

/* ---------- State display ---------- */

export function setText(node, text) { node.textContent = text; }

export function setChip(plain, bold) {
  const c = $('chipText');
  c.textContent = '';
  if (!S.activated) { c.textContent = '未激活'; return; }
  c.append(plain + ' · ', el('b', '', bold));
  $('chip').title = plain + ' · ' + bold;
}

export function applyState(st) {
  st = st && typeof st === 'object' ? st : {};
  S.activated = st.activated === true;
  S.provider = str(st.provider_id);
  S.providerLabel = str(st.provider_label);
  S.model = str(st.model);
  S.version = str(st.version);
  applyPlatform(st);
  const auto = S.model === 'auto';
  setChip(S.providerLabel, auto ? '自动' : S.model);
  setText($('modelLabel'), auto ? '自动' : S.model || '模型');
  setText($('setProvider'), S.providerLabel || '–');
  setText($('setModel'), S.model || '–');
  setText($('setVersion'), 'v' + (S.version || '?'));
  showCustomBase(st);
}

export async function applyModel(model) {
  try {
    applyState(await call('set_model', { model }));
    return true;
  } catch (e) {
    addError(e);
    return false;
  }
}

/* ---------- Setup screen ---------- */

export function setupStatus(text, bad, lines) {
  const s = $('setupStatus');
  s.textContent = text;
  s.classList.toggle('bad', !!bad);
  for (const l of lines || []) s.append(l);
}

// Why a provider turned the key down, in words a user can act on; the provider's own message
// (often English, sometimes long) follows in brackets, shortened at a word boundary, and is
// kept whole in the line's tooltip.
function refusalLine(row) {
  const error = str(row.error);
  let why = '没有接受这把 Key';
  if (/网络错误|timed? ?out|timeout|resolve|connect|超时/i.test(error)) why = '连不上,请检查网络或代理';
  else if (/\b40[13]\b|auth|invalid|incorrect|unauthori[sz]ed|forbidden|api[ _-]?key|无效|权限/i.test(error)) why = 'Key 不对或没有权限';
  else if (/\b429\b|quota|rate|balance|insufficient|余额|额度/i.test(error)) why = '额度不足或请求太频繁,稍后再试';
  const line = el('div', 'refusal', str(row.label) + ':' + why + (error ? '(' + cutWords(error, 80) + ')' : ''));
  line.title = error;
  return line;
}

// At most n characters, ending at a space or between two CJK characters rather than inside a word.
function cutWords(text, n) {
  const chars = [...text];
  if (chars.length <= n) return text;
  let end = n;
  const cjk = /[\u3000-\u9fff\uff00-\uffef]/;
  while (end > n / 2 && !(/\s/.test(chars[end]) || cjk.test(chars[end]) || cjk.test(chars[end - 1]))) end--;
  if (end <= n / 2) end = n;
  return chars.slice(0, end).join('').trimEnd() + '…';
}

// All providers are asked at once and the slowest may take some twenty seconds, so the wait counts up.
function detectProgress() {
  const started = Date.now();
  const show = () => setupStatus('正在识别这把 Key 属于哪家…(同时询问各家服务商,已用 ' + Math.floor((Date.now() - started) / 1000) + ' 秒)');
  show();
  const timer = setInterval(show, 1000);
  return () => clearInterval(timer);
}

export async function detect() {
  const key = $('keyInput').value.trim();
  if (!key) return;
  const btn = $('btnActivate');
  btn.disabled = true;
  const stopProgress = detectProgress();
  $('resultBox').classList.add('hidden');
  try {
    const res = await call('detect_key', { key });
    stopProgress();
    const all = Array.isArray(res) ? res.filter((r) => r && typeof r === 'object') : [];
    const good = all.filter((r) => r.ok === true);
    if (!good.length) {
      setupStatus('没有服务商认这把 Key。请确认复制完整、没有多余的字符,或到服务商官网确认这把 Key 仍可用。', true, all.map(refusalLine));
      return;
    }
    S.detect = { key, results: good };
    setupStatus('识别成功:' + good.map((r) => str(r.label)).join('、'));
    pickers.provider.set(good.map((r, i) => ({ value: String(i), label: str(r.label) })));
    fillModels();
    $('resultBox').classList.remove('hidden');
  } catch (e) {
    stopProgress();
    setupStatus('探测失败: ' + e, true);
  } finally {
    stopProgress();
    btn.disabled = false;
  }
}

function fillModels() {
  const r = S.detect && S.detect.results[+pickers.provider.value || 0];
  if (!r) { pickers.model.set([]); return; }
  const models = Array.isArray(r.models) && r.models.length ? r.models.map(str) : [str(r.default_model)];
  // 自动 lets Kelvo pick a fast or a strong model per message, as the model menu offers later.
  const choices = models.filter((m) => m && m !== 'auto').map((m) => ({ value: m, label: m }));
  choices.push({ value: 'auto', label: '自动(Kelvo智能选)' });
  pickers.model.set(choices, str(r.default_model));
}

export async function startUsing() {
  const r = S.detect && S.detect.results[+pickers.provider.value || 0];
  if (!r) return;
  try {
    const st = await call('activate', { providerId: str(r.provider_id), key: S.detect.key, model: pickers.model.value, baseUrl: null });
    applyState(st);
    $('setup').classList.add('hidden');
    await newChat();
    input.focus();
  } catch (e) {
    setupStatus('激活失败: ' + e, true);
  }
}

/* ---------- The custom (OpenAI-compatible) provider ---------- */

function customFields() {
  return { providerId: 'custom', baseUrl: $('customBase').value.trim(), key: $('customKey').value.trim() };
}

// Asks the address for its models. The answer names the fault when there is one: nothing
// listening at that port, not an OpenAI-compatible API, or the key refused.
async function checkService(baseUrl, key) {
  try {
    const r = await call('check_service', { baseUrl, key });
    if (r && typeof r === 'object') {
      return { ok: r.ok === true, text: str(r.text), models: Array.isArray(r.models) ? r.models.map(str).filter(Boolean) : [] };
    }
    return { ok: false, text: '检查服务时没有得到回答,请再试一次。', models: [] };
  } catch (e) {
    return { ok: false, text: String(e && e.message ? e.message : e), models: [] };
  }
}

function offerModels(models) {
  const list = $('customModels');
  list.textContent = '';
  for (const m of models) { const o = el('option'); o.value = m; list.append(o); }
}

export async function listCustomModels() {
  const f = customFields();
  if (!f.baseUrl) { setupStatus('先填服务地址,例如 http://127.0.0.1:11434/v1', true); return; }
  setupStatus('正在读取 ' + f.baseUrl + '/models …');
  const r = await checkService(f.baseUrl, f.key);
  offerModels(r.models);
  if (!r.ok) { setupStatus(r.text, true); return; }
  if (!r.models.length) { setupStatus('服务在应答,但没有列出模型:请直接填写模型名。'); return; }
  if (!$('customModel').value.trim()) $('customModel').value = r.models[0];
  setupStatus('读到 ' + r.models.length + ' 个模型。');
}

// The service is asked first: a dead or wrong address is refused with its reason, never activated.
export async function startCustom() {
  const f = customFields();
  if (!f.baseUrl) { setupStatus('先填服务地址,例如 http://127.0.0.1:11434/v1', true); return; }
  const btn = $('btnCustomStart');
  if (btn) btn.disabled = true;
  try {
    setupStatus('正在检查 ' + f.baseUrl + ' …');
    const r = await checkService(f.baseUrl, f.key);
    if (!r.ok) { setupStatus('没有启用:' + r.text, true); return; }
    offerModels(r.models);
    const model = $('customModel').value.trim() || r.models[0] || '';
    if (!model) { setupStatus('服务在应答,但没有列出模型:请填写模型名。', true); return; }
    applyState(await call('activate', { ...f, model }));
    $('setup').classList.add('hidden');
    await newChat();
    input.focus();
  } catch (e) {
    setupStatus('启用失败: ' + e, true);
  } finally {
    if (btn) btn.disabled = false;
  }
}

function showCustomBase(st) {
  const custom = st.provider_id === 'custom';
  $('setBaseBox').classList.toggle('hidden', !custom);
  if (custom) $('setBaseInput').value = str(st.base_url);
}

function baseStatus(text, bad) {
  const s = $('setBaseStatus');
  s.textContent = text;
  s.classList.toggle('bad', !!bad);
}

// A changed address is kept only once it answers with a model list; the line under the field
// says what was found, or which fault stands in the way (and the old address stays).
export async function applyBaseUrl() {
  const baseUrl = $('setBaseInput').value.trim();
  if (!baseUrl) { baseStatus('先填服务地址,例如 http://127.0.0.1:11434/v1', true); return; }
  baseStatus('正在检查 ' + baseUrl + ' …');
  const r = await checkService(baseUrl, null);
  if (!r.ok) { baseStatus('地址没有改:' + r.text, true); return; }
  try {
    applyState(await call('set_base_url', { baseUrl }));
    baseStatus('已改用这个地址,读到 ' + r.models.length + ' 个模型' +
      (r.models.length && !r.models.includes(S.model) ? ';当前模型「' + S.model + '」不在其中,请在下面换一个模型。' : '。'),
      r.models.length > 0 && !r.models.includes(S.model));
  } catch (e) {
    baseStatus('保存失败: ' + (e && e.message ? e.message : e), true);
  }
}

/* ---------- Platform words ----------
   Shortcuts and the machine's name follow the platform the window runs on. The backend
   says which one in get_state; without that answer the browser's own description decides. */

const WORDS = {
  macos: { summon: '⌥G', modeKey: '⇧⌘M', machine: '这台 Mac ' },
  linux: { summon: 'Alt+G', modeKey: 'Ctrl+Shift+M', machine: '这台电脑' },
};

function platformOf(st) {
  const p = str(st && st.platform);
  if (Object.prototype.hasOwnProperty.call(WORDS, p)) return p;
  return /Macintosh|Mac OS X/.test(navigator.userAgent) ? 'macos' : 'linux';
}

export let words = WORDS[platformOf(null)];

function applyPlatform(st) {
  words = WORDS[platformOf(st)];
  setText($('keySummon'), words.summon);
  const hi = document.querySelector('#welcome .hi');
  if (hi && hi.lastChild) hi.lastChild.textContent = ',' + words.machine + '我熟。要做什么?';
}

const pickers = {
  provider: makePicker($('selProvider'), () => fillModels()),
  model: makePicker($('selModel')),
};
