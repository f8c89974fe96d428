// Start and wiring: the page's controls tied to the modules' functions, the keys that work
// everywhere, and the start (events heard, state asked for, first chat drawn).

import { $, S, bridge, call, errText } from './bridge.js';
import { input } from './composer.js';
import { onEvent } from './conversation.js';
import { askDone, checkUpdate, closeMenus, closePicker, downloadUpdate, menuEl, menuKind, pickMode, pickOpen, pickerKey, toggleModeMenu, toggleModelMenu, toggleSettings } from './dialogs.js';
import { addArgRow, addServer, drawSkills, installSkill, openDialog, switchArgMode } from './servers.js';
import { applyBaseUrl, applyModel, applyState, detect, listCustomModels, setText, setupStatus, startCustom, startUsing } from './setup.js';
import { newChat, refreshList, searchSoon } from './sidebar.js';
import { addError, addStatus } from './stream.js';

/* ---------- Wiring ---------- */

$('btnClose').addEventListener('click', () => call('win_close').catch(() => {}));
$('btnMin').addEventListener('click', () => call('win_minimize').catch(() => {}));
$('topbar').addEventListener('mousedown', (e) => {
  if (e.button !== 0 || e.target.closest('button, .chip, input, a')) return;
  call('win_start_drag', {}).catch(() => {});
});

$('btnNew').addEventListener('click', () => newChat());
$('searchBox').addEventListener('input', () => searchSoon());
$('rowSkills').addEventListener('click', () => openDialog());
$('rowSettings').addEventListener('click', () => toggleSettings(true));
$('chip').addEventListener('click', () => toggleSettings());
$('btnSetClose').addEventListener('click', () => toggleSettings(false));
$('btnRekey').addEventListener('click', async () => {
  try { await call('deactivate'); } catch (e) { addError(e); return; }
  location.reload();
});
$('setModelInput').addEventListener('keydown', async (e) => {
  if (e.key !== 'Enter' || e.isComposing) return;
  const v = e.target.value.trim();
  if (!v) return;
  e.target.value = '';
  if (await applyModel(v)) addStatus('模型已切换为 ' + v);
});

new ResizeObserver(() => {
  document.documentElement.style.setProperty('--composer-h', $('composer').offsetHeight + 'px');
}).observe($('composer'));

$('btnMode').addEventListener('click', () => toggleModeMenu());
$('btnModel').addEventListener('click', () => toggleModelMenu());

$('btnActivate').addEventListener('click', () => detect());
$('keyInput').addEventListener('keydown', (e) => { if (e.key === 'Enter' && !e.isComposing) detect(); });
$('btnStart').addEventListener('click', () => startUsing());
$('btnCustomList').addEventListener('click', () => listCustomModels());
$('btnCustomStart').addEventListener('click', () => startCustom());
$('setBaseInput').addEventListener('keydown', (e) => { if (e.key === 'Enter') applyBaseUrl(); });

$('dlgClose').addEventListener('click', () => $('dialogBack').classList.add('hidden'));
$('dialogBack').addEventListener('click', (e) => { if (e.target === e.currentTarget) $('dialogBack').classList.add('hidden'); });
$('skillSearch').addEventListener('input', () => drawSkills());
$('btnInstall').addEventListener('click', () => installSkill());
$('btnMcpAdd').addEventListener('click', () => addServer());
$('mcpArgAdd').addEventListener('click', () => addArgRow());
$('mcpArgMode').addEventListener('click', () => switchArgMode());
$('updatePill').addEventListener('click', () => downloadUpdate());

document.addEventListener('mousedown', (e) => {
  const t = e.target;
  if (menuEl && !menuEl.contains(t) && !t.closest('#btnMode, #btnModel')) closeMenus();
  if (!$('settings').classList.contains('hidden') && !t.closest('#settings, #chip, #rowSettings')) toggleSettings(false);
});

document.addEventListener('keydown', (e) => {
  if (e.shiftKey && (e.metaKey || e.ctrlKey) && !e.altKey && (e.key === 'm' || e.key === 'M')) {
    e.preventDefault();
    toggleModeMenu();
    return;
  }
  if (menuKind === 'mode' && /^[1-9]$/.test(e.key) && !e.metaKey && !e.ctrlKey && !e.altKey) {
    const mode = S.modes[+e.key - 1];
    if (mode) { e.preventDefault(); pickMode(mode); }
    return;
  }
  if (e.key === 'Escape') closeTopmost();
  if (isNewChatKey(e)) { e.preventDefault(); newChat(); }
});

/* ---------- Keys and focus ---------- */

const narrow = () => window.matchMedia('(max-width: 960px)').matches;

// Escape closes the one thing on top: a picker list, a question, a menu, a panel or dialog,
// then the floating rail of a narrow window.
function closeTopmost() {
  if (pickOpen) { closePicker(); return; }
  if (askDone) { askDone(false); return; }
  if (menuEl) { closeMenus(); return; }
  if (!$('settings').classList.contains('hidden')) { toggleSettings(false); return; }
  if (!$('dialogBack').classList.contains('hidden')) { $('dialogBack').classList.add('hidden'); return; }
  if (narrow() && !$('rail').classList.contains('hidden')) $('rail').classList.add('hidden');
}

function isNewChatKey(e) {
  return (e.ctrlKey || e.metaKey) && !e.shiftKey && !e.altKey && (e.key === 'n' || e.key === 'N') &&
    $('setup').classList.contains('hidden') && !askDone;
}

// The picker and the question answer their keys before the page's shortcuts see them.
document.addEventListener('keydown', (e) => {
  if (pickerKey(e)) { e.stopImmediatePropagation(); return; }
  if (askDone && e.key !== 'Escape' && e.key !== 'Tab' && e.key !== 'Enter' && !e.target.closest('#ask')) e.stopImmediatePropagation();
}, true);

// A click anywhere on the input card that is not one of its buttons puts the caret in the input.
$('card').addEventListener('mousedown', (e) => {
  if (e.target.closest('button, textarea')) return;
  e.preventDefault();
  input.focus();
});

// The window shown again (Alt+G) or focused from another program: when nothing in the page
// has the focus, typing goes to the message box rather than nowhere.
window.addEventListener('focus', () => {
  const active = document.activeElement;
  if (active && active !== document.body && active !== document.documentElement) return;
  const open = (id) => !$(id).classList.contains('hidden');
  if (open('setup') || open('dialogBack') || open('settings') || askDone || input.disabled) return;
  input.focus();
});

/* ---------- Start ---------- */

async function start() {
  // Start-up failures are shown after the first chat is drawn, which would otherwise clear them.
  const failures = [];
  try {
    await Promise.resolve(bridge.listen('kelvo', (n) => onEvent(n && typeof n === 'object' && 'payload' in n ? n.payload : n)));
  } catch (e) {
    failures.push(errText(e));
  }
  call('page_ready', {}).catch(() => {});
  // Everything the start needs is asked for at once. The list of conversations goes last, so a
  // backend that reads it in the window's own thread still answers the rest first, and it is
  // drawn whenever it comes: nothing waits for it.
  const modesReply = call('access_modes');
  const stateReply = call('get_state');
  modesReply.catch(() => {});
  stateReply.catch(() => {});
  refreshList();
  try {
    const modes = await modesReply;
    S.modes = Array.isArray(modes) ? modes : [];
  } catch (e) {
    failures.push(e);
  }
  setText($('modeLabel'), (S.modes.find((m) => m && m.id === 'ask') || {}).label || '询问');
  try {
    const st = await stateReply;
    applyState(st);
    if (!S.activated) {
      $('setup').classList.remove('hidden');
      // A damaged config.json was set aside: say so before a new key is pasted.
      if (st && typeof st.config_error === 'string' && st.config_error) setupStatus(st.config_error, true);
      setTimeout(() => $('keyInput').focus(), 200);
    } else {
      await newChat(true);
      // A damaged hosts.json means requests go to the built-in addresses: say so.
      if (st && typeof st.hosts_problem === 'string' && st.hosts_problem) addError(st.hosts_problem);
      input.focus();
      checkUpdate();
    }
  } catch (e) {
    failures.push(e);
  }
  for (const f of failures) addError('启动异常: ' + f);
}

start();
