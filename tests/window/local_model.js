// Runs inside the real window's page (appended to the probe script): sets up a local
// model as a new user does, on the addresses the test names: __DEAD__ (nothing listens),
// __NOT_API__ (a web server, not the API), __GOOD__ and __GOOD2__ (the same API under two
// names). Reports what the set-up screen and 设置 said after each step as one JSON line.
(() => {
  const report = (v) => window.webkit.messageHandlers.kelvo_test.postMessage(v);
  const $ = (id) => document.getElementById(id);
  const until = (check, ms) => new Promise((resolve) => {
    const end = performance.now() + ms;
    const look = () => {
      let v = null;
      try { v = check(); } catch (_) { v = null; }
      if (v) resolve(v);
      else if (performance.now() > end) resolve(null);
      else requestAnimationFrame(look);
    };
    look();
  });
  const line = (id) => ({ text: $(id).textContent, bad: $(id).classList.contains('bad') });
  // A status line settles once it no longer says it is working.
  const settled = (id) => until(() => $(id).textContent && !/^正在/.test($(id).textContent) && line(id), 60000);
  const type = (id, text) => { $(id).value = text; $(id).dispatchEvent(new Event('input', { bubbles: true })); };

  async function drive() {
    const out = {};
    if (!(await until(() => !$('setup').classList.contains('hidden') && $('setup'), 60000))) {
      report({ local_model: { error: 'the set-up screen never showed' } }); return;
    }
    $('customBox').open = true;
    type('customBase', __DEAD__);
    $('btnCustomList').click();
    out.list_dead = await settled('setupStatus');
    $('setupStatus').textContent = '';
    $('btnCustomStart').click();
    out.start_dead = await settled('setupStatus');
    out.start_dead.setup_shown = !$('setup').classList.contains('hidden');

    type('customBase', __NOT_API__);
    $('setupStatus').textContent = '';
    $('btnCustomList').click();
    out.list_not_api = await settled('setupStatus');

    type('customBase', __GOOD__);
    $('setupStatus').textContent = '';
    $('btnCustomList').click();
    out.list_good = await settled('setupStatus');
    out.list_good.model = $('customModel').value;
    $('btnCustomStart').click();
    out.started = !!(await until(() => $('setup').classList.contains('hidden') && $('welcome'), 60000));

    $('rowSettings').click();
    const enter = () => $('setBaseInput').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    type('setBaseInput', __DEAD__);
    enter();
    out.base_dead = await settled('setBaseStatus');
    out.base_dead.state = await window.__KELVO__.invoke('get_state');
    $('setBaseStatus').textContent = '';
    type('setBaseInput', __GOOD2__);
    enter();
    out.base_good = await settled('setBaseStatus');
    out.base_good.state = await window.__KELVO__.invoke('get_state');
    report({ local_model: out });
  }
  window.addEventListener('DOMContentLoaded', () => { drive().catch((e) => report({ local_model: { error: String(e) } })); });
})();
