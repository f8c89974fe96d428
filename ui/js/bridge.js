// Bridge and state: the page's one door to the backend (`call`, answered by the window's
// bridge or, in a plain browser, by the built-in demo backend), the page state `S` every
// other module reads, and the small DOM helpers. It imports nothing.

export const $ = (id) => document.getElementById(id);
export function el(tag, cls, text) {
  const n = document.createElement(tag);
  if (cls) n.className = cls;
  if (text != null) n.textContent = text;
  return n;
}
export const str = (v) => (typeof v === 'string' ? v : v == null ? '' : String(v));
// The first n characters (code points, so no surrogate pair is split).
export const cutChars = (s, n) => [...s].slice(0, n).join('');
// A local date as YYYY-MM-DD, the form session times start with.
export function ymd(d) {
  const pad = (n) => String(n).padStart(2, '0');
  return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate());
}

/* ---------- Backend bridge ---------- */

export function errText(e) {
  if (e == null) return '未知错误';
  if (typeof e === 'string') return e;
  if (typeof e.message === 'string' && e.message) return e.message;
  try { return JSON.stringify(e); } catch (_) { return String(e); }
}

function demoBackend(demo) {
  const activated = demo != null && demo !== 'activate';
  const version = '0.2.0';
  const today = new Date();
  const yesterday = new Date(today.getTime() - 86400000);
  const samples = demo === 'main' ? [
    { id: 's-demo-1', title: '整理下载文件夹', created: ymd(today) + ' 10:24', count: 6 },
    { id: 's-demo-2', title: '查今天的科技新闻', created: ymd(yesterday) + ' 21:07', count: 4 },
  ] : [];
  const labels = { deepseek: 'DeepSeek', qwen: '通义千问', doubao: '火山方舟', openai: 'OpenAI', claude: 'Claude' };
  let state = activated
    ? { activated: true, provider_id: 'deepseek', provider_label: 'DeepSeek', model: 'deepseek-chat', version }
    : { activated: false, version };
  const modes = [
    { id: 'ask', label: '询问', desc: '默认:危险操作先问你,其余直接做', key: '1', needs_enable: false },
    { id: 'accept_edits', label: '接受编辑', desc: '写文件/改文件自动放行,删除等危险仍先问', key: '2', needs_enable: false },
    { id: 'plan', label: '计划', desc: '只调查不动手,先给你一份可执行计划,确认后再做', key: '3', needs_enable: false },
    { id: 'auto', label: '自动', desc: '全自动:除灾难级命令外都不打扰你', key: '4', needs_enable: false },
    { id: 'bypass', label: '绕过', desc: '完全放手:连灾难级命令也不拦(慎用)', key: '5', needs_enable: true },
  ];
  const skills = [
    { id: 'file-organizer', label: '文件整理', description: '按类型和日期归档文件夹里的文件', builtin: true, enabled: true },
    { id: 'web-research', label: '联网调研', description: '多来源搜索、交叉核对并给出处', builtin: true, enabled: true },
    { id: 'daily-report', label: '日报助手', description: '从今天的记录里整理一份日报', builtin: true, enabled: false },
    { id: 'pdf-tools', label: 'PDF 工具箱', description: '合并、拆分、提取 PDF 文本', builtin: false, enabled: true },
  ];
  const mcp = {
    servers: [{ name: 'filesystem', command: 'npx', args: ['-y', '@modelcontextprotocol/server-filesystem', '~/Desktop'], trust: 'ask', valid: true }],
    config_path: '~/.kelvo/mcp.json', config_error: null,
  };
  const handlers = {
    get_state: () => state,
    access_modes: () => modes,
    detect_key: () => [{ provider_id: 'deepseek', label: 'DeepSeek', ok: true, models: ['deepseek-chat', 'deepseek-reasoner'], default_model: 'deepseek-chat', error: '' }],
    activate: (a) => (state = { activated: true, provider_id: str(a.providerId) || 'deepseek',
      provider_label: labels[a.providerId] || 'DeepSeek', model: str(a.model).trim() || 'deepseek-chat', version }),
    skills_list: () => skills,
    skills_search: (a) => skills.filter((s) => (s.label + s.id + s.description).toLowerCase().includes(str(a.query).toLowerCase())),
    skill_install_git: () => '已安装 1 个技能:示例',
    mcp_list: () => mcp,
    mcp_test: (a) => ({ ok: true, name: a.name, tool_count: 11, tools: ['read_file', 'read_multiple_files', 'write_file', 'edit_file', 'create_directory', 'list_directory', 'directory_tree', 'move_file', 'search_files', 'get_file_info', 'list_allowed_directories'] }),
    session_new: () => 's' + Date.now(),
    session_load: (a) => ({ id: a.id, title: '', created: '', msgs: [], plan: [] }),
    sessions_list: () => samples,
    sessions_search: (a) => samples.filter((s) => s.title.includes(str(a.query))).map((s) => Object.assign({ snippet: '' }, s)),
  };
  return {
    invoke(cmd, args) {
      const h = handlers[cmd];
      return Promise.resolve(h ? h(args || {}) : null);
    },
    listen() { return Promise.resolve(() => {}); },
  };
}

export const bridge = (window.__KELVO__ && typeof window.__KELVO__.invoke === 'function')
  ? window.__KELVO__
  : demoBackend(new URLSearchParams(location.search).get('demo'));

export function call(cmd, args) {
  try {
    return Promise.resolve(bridge.invoke(cmd, args || {})).catch((e) => { throw errText(e); });
  } catch (e) {
    return Promise.reject(errText(e));
  }
}

/* ---------- Page state ---------- */

export const S = {
  activated: false, provider: '', providerLabel: '', model: '', version: '',
  sessionId: null, busy: false, mode: 'ask', modes: [],
  curBubble: null, curThink: null, curGroup: null,
  attachments: [], detect: null,
  plan: [], outputs: [], sources: [],
};

// A status line under a form: its text, and "bad" or "ok" for its colour.
export function msg(id, text, kind) {
  const n = $(id);
  n.textContent = text || '';
  n.className = 'msgline' + (kind ? ' ' + kind : '');
}
