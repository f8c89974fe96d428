// Shared set-up for the page tests: one headless Chromium per test file, a fresh profile,
// and a scripted stand-in for the window's bridge installed before the page's own script.
import { after } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync, mkdirSync, writeFileSync, copyFileSync, existsSync, readFileSync } from 'node:fs';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { assemble } from '../../ui/assemble.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const UI = path.resolve(here, '../../ui');

// The tests open the page as the program serves it: ui/ assembled into one file by the
// build's own assembler, with the logos beside it as the program serves them.
function assembledPage() {
  const dir = mkdtempSync(path.join(tmpdir(), 'kelvo-served-'));
  process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
  writeFileSync(path.join(dir, 'index.html'), assemble(UI));
  for (const logo of ['logo-full.png', 'logo-badge.png']) copyFileSync(path.join(UI, logo), path.join(dir, logo));
  return path.join(dir, 'index.html');
}
// With KELVO_PAGE_FORM=modules the tests open ui/ as it is written instead, its modules
// loaded one by one by the browser (served from a made-up origin inside the browser), which
// shows a module that uses a name it does not import.
const MODULES_ORIGIN = 'https://kelvo-page.invalid';
const asModules = process.env.KELVO_PAGE_FORM === 'modules';
export const PAGE = asModules ? MODULES_ORIGIN + '/index.html' : pathToFileURL(assembledPage()).href;
const TYPES = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript', '.png': 'image/png' };
export const ARTIFACTS = path.resolve(process.env.KELVO_ARTIFACTS || path.join(here, 'artifacts'));

const ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--lang=zh-CN'];

export async function launch() {
  const dir = mkdtempSync(path.join(tmpdir(), 'kelvo-page-'));
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: process.env.KELVO_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ARGS,
    viewport: { width: 1080, height: 740 },
    locale: 'zh-CN',
  });
  // Every call the page makes to the stand-in bridge is kept, to be put to the real program's
  // command table once the file's tests are done (see checkContract).
  const contract = new Map();
  await context.exposeBinding('__kelvoContract', (_, cmd, args) => {
    const key = cmd + ' ' + JSON.stringify(args);
    if (!contract.has(key)) contract.set(key, { cmd, args });
  });
  // Nothing but the page's own files may load: any other request fails the test run loudly.
  const offsite = [];
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith('file://') || url.startsWith('data:')) return route.continue();
    if (asModules && url.startsWith(MODULES_ORIGIN + '/')) {
      const file = path.join(UI, decodeURIComponent(new URL(url).pathname));
      if (file.startsWith(UI + path.sep) && existsSync(file)) {
        return route.fulfill({ body: readFileSync(file), contentType: TYPES[path.extname(file)] || 'application/octet-stream' });
      }
    }
    offsite.push(url);
    return route.abort();
  });
  return {
    context,
    offsite,
    contract,
    dir,
    async close() {
      await context.close();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The stand-in bridge: answers from window.__cfg (replaceable per test), records every call,
// and exposes the page's event callback as window.__emit. A session marked `paged` answers in
// windows as the store does: the newest `limit` messages, or those just before `before`,
// widened back so a window never starts with a tool result, with the notes inside its range.
function installBridge(cfg) {
  function windowOf(s, args) {
    const all = s.msgs, limit = Number.isInteger(args.limit) ? args.limit : (s.paged === true ? 200 : s.paged);
    const end = Number.isInteger(args.before) ? Math.min(args.before, all.length) : all.length;
    let first = Math.max(0, end - limit);
    while (first > 0 && all[first].role === 'tool') first--;
    const notes = (s.notes || []).filter((n) => n.at >= first && n.at <= end);
    return { id: s.id, title: s.title || '', created: '', msgs: all.slice(first, end), first, total: all.length, plan: [], notes };
  }
  // A reload keeps the answers a test changed (the backend's state outlives the page).
  const kept = sessionStorage.getItem('kelvo-test-cfg');
  window.__cfg = kept ? JSON.parse(kept) : cfg;
  addEventListener('pagehide', () => sessionStorage.setItem('kelvo-test-cfg', JSON.stringify(window.__cfg)));
  window.__calls = [];
  window.__listens = [];
  window.__KELVO__ = {
    invoke(cmd, args) {
      window.__calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? null)) });
      if (window.__kelvoContract) window.__kelvoContract(cmd, JSON.parse(JSON.stringify(args ?? null)));
      const c = window.__cfg;
      if (c.hold && c.hold[cmd]) {
        return new Promise((resolve, reject) => { (window.__held ||= []).push({ cmd, args, resolve, reject }); });
      }
      if (c.reject && cmd in c.reject) return Promise.reject(new Error(c.reject[cmd]));
      if (cmd === 'session_load') {
        const s = c.sessions && c.sessions[args.id];
        if (!s) return Promise.resolve({ id: args.id, msgs: [], plan: [] });
        return Promise.resolve(s.paged ? windowOf(s, args) : s);
      }
      if (cmd === 'session_new') return Promise.resolve('s' + (++c.seq));
      if (c.replies && cmd in c.replies) return Promise.resolve(structuredClone(c.replies[cmd]));
      return Promise.resolve(null);
    },
    listen(channel, cb) {
      window.__listens.push(channel);
      window.__emit = (ev) => cb({ event: channel, payload: ev });
      window.__emitText = (ev) => cb({ event: channel, payload: JSON.stringify(ev) });
      return Promise.resolve(() => {});
    },
  };
}

export const MODES = [
  { id: 'ask', label: '询问', desc: '默认:危险操作先问你,其余直接做', key: '1', needs_enable: false },
  { id: 'accept_edits', label: '接受编辑', desc: '写文件/改文件自动放行,删除等危险仍先问', key: '2', needs_enable: false },
  { id: 'plan', label: '计划', desc: '只调查不动手,先给你一份可执行计划,确认后再做', key: '3', needs_enable: false },
  { id: 'auto', label: '自动', desc: '全自动:除灾难级命令外都不打扰你', key: '4', needs_enable: false },
  { id: 'bypass', label: '绕过', desc: '完全放手:连灾难级命令也不拦(慎用)', key: '5', needs_enable: true },
];

// The backend reports macOS unless a test says otherwise, so the wording checks read as on a Mac.
export const ACTIVE = { activated: true, provider_id: 'deepseek', provider_label: 'DeepSeek', model: 'deepseek-chat', version: '0.4.0', platform: 'macos' };

export function config(over = {}) {
  return {
    seq: 0,
    replies: { access_modes: MODES, get_state: ACTIVE, sessions_list: [], ...(over.replies || {}) },
    reject: over.reject || {},
    hold: over.hold || {},
    sessions: over.sessions || {},
  };
}

// Opens the page with the scripted bridge. `over` changes the default answers.
export async function openPage(browser, over = {}, { width = 1080, height = 740, query = '' } = {}) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width, height });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.errors = errors;
  if (!over.demo) await page.addInitScript(installBridge, config(over));
  await page.goto(PAGE + query);
  return page;
}

export async function ready(page) {
  await page.waitForFunction(() => (window.__calls || []).some((c) => c.cmd === 'session_new') || !document.getElementById('setup').classList.contains('hidden'));
  await page.waitForTimeout(30);
}

// A compact picture of the stream: one entry per top-level item.
export const outline = (page) => page.$$eval('#streamCol > *', (els) => els.map((e) => e.className.split(' ')[0]));
export const emit = (page, events) => page.evaluate((evs) => { for (const e of evs) window.__emit(e); }, events);
export const frames = (page, n = 2) => page.evaluate((k) => new Promise((r) => { const f = () => (--k <= 0 ? r() : requestAnimationFrame(f)); requestAnimationFrame(f); }), n);
export const calls = (page, cmd) => page.evaluate((c) => window.__calls.filter((x) => !c || x.cmd === c), cmd);

export async function shot(page, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, name + '.png') });
}

// The program the contract is checked against: $KELVO_BIN (set by CTest), else the build's.
export const KELVO_BIN = process.env.KELVO_BIN || path.resolve(here, '../../build/kelvo');

// Puts each call to the real `kelvo bridge` as a check_only request: the program answers
// whether its command table accepts that command with those arguments, without running it.
// Answers the refusals, each with the call it refused.
export async function checkContract(calls) {
  if (!existsSync(KELVO_BIN)) throw new Error(KELVO_BIN + ' is missing: build first (bash scripts/build.sh) or set KELVO_BIN');
  const home = mkdtempSync(path.join(tmpdir(), 'kelvo-contract-'));
  try {
    const bridge = spawn(KELVO_BIN, ['bridge'], { env: { ...process.env, KELVO_HOME: home }, stdio: ['pipe', 'pipe', 'inherit'] });
    let out = '';
    bridge.stdout.on('data', (d) => { out += d; });
    bridge.stdin.end(calls.map((c, id) => JSON.stringify({ id, cmd: c.cmd, args: c.args ?? {}, check_only: true }) + '\n').join(''));
    const [code] = await once(bridge, 'close');
    assert.equal(code, 0, 'kelvo bridge ended with ' + code);
    const replies = new Map(out.split('\n').filter(Boolean).map((l) => JSON.parse(l)).filter((r) => 'id' in r).map((r) => [r.id, r]));
    return calls.flatMap((c, id) => {
      const r = replies.get(id);
      if (!r) return [{ ...c, error: 'no answer' }];
      return r.ok ? [] : [{ ...c, error: r.error }];
    });
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
}

// One browser per test file: launched when the file first opens a page, closed after its
// tests. The file fails if the page reached anything outside its own files, or sent a call
// the program's command table refuses.
export function useBrowser() {
  let launched;
  const browser = () => (launched ??= launch());
  after(async () => {
    if (!launched) return;
    const b = await launched;
    assert.deepEqual(b.offsite, [], 'the page must not reach anything outside its own files');
    await b.close();
    assert.deepEqual(await checkContract([...b.contract.values()]), [], 'the page sent calls the program refuses');
  });
  const open = async (over, options) => openPage(await browser(), over, options);
  return {
    open,
    context: async () => (await browser()).context,
    async fresh(over, options) {
      const page = await open(over, options);
      await ready(page);
      return page;
    },
  };
}
