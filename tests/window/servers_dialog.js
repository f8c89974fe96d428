// Runs inside the real window's page (appended to the probe script): drives the skills and
// tool-servers dialog as a user does, with the server program and its argument the test
// names in __SERVER__ and __ARG__, and reports each step's outcome as one JSON line.
(() => {
  const report = (v) => window.webkit.messageHandlers.kelvo_test.postMessage(v);
  const $ = (id) => document.getElementById(id);
  // Waits for `check` to give a value, looking again on every frame; null at the deadline.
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
  const message = () => ({ text: $('mcpMsg').textContent, kind: $('mcpMsg').className });
  const rowOf = (name) => [...document.querySelectorAll('#mcpList .server')].find((r) => r.querySelector('b')?.textContent === name);
  const button = (row, label) => [...row.querySelectorAll('.acts button')].find((b) => b.textContent === label);
  const said = (re) => until(() => re.test($('mcpMsg').textContent) && message(), 90000);
  const row = (name) => {
    const r = rowOf(name);
    return r && { cmd: r.querySelector('.cmd').textContent, tag: r.querySelector('.tag').textContent };
  };

  async function drive() {
    const out = {};
    if (!(await until(() => $('welcome'), 60000))) { report({ dialog: { error: 'the chat never showed' } }); return; }
    $('rowSkills').click();
    // Added as a user types it: the program, one argument in its own row, the default trust.
    $('mcpName').value = 'everything';
    $('mcpCmd').value = __SERVER__;
    $('mcpArgAdd').click();
    $('mcpArgList').querySelector('input').value = __ARG__;
    $('btnMcpAdd').click();
    out.added = await said(/已添加|✗|应为|失败/);
    out.added_row = await until(() => row('everything'), 10000);
    // A step that failed ends the run: what the dialog said is the report.
    if (!out.added_row) { report({ dialog: out }); return; }
    button(rowOf('everything'), '测试').click();
    out.tested = await said(/✓|✗/);
    // Edited: the fields come back as saved; the trust changes, the argument stays.
    button(rowOf('everything'), '编辑').click();
    out.edit_fields = {
      name: $('mcpName').value, cmd: $('mcpCmd').value, button: $('btnMcpAdd').textContent,
      args: [...$('mcpArgList').querySelectorAll('input')].map((i) => i.value),
    };
    $('mcpTrust').click();
    const trusted = await until(() => document.querySelector('.pick-list .opt[data-value="trusted"]'), 5000);
    trusted.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true }));
    $('btnMcpAdd').click();
    out.saved = await said(/已保存|✗|应为|失败/);
    out.saved_row = await until(() => row('everything')?.tag === '信任' && row('everything'), 10000);
    if (!out.saved_row) { report({ dialog: out }); return; }
    button(rowOf('everything'), '测试').click();
    out.retested = await said(/✓|✗/);
    // 资源 → 读取 on the first click: the text comes under the item clicked.
    button(rowOf('everything'), '资源').click();
    const item = await until(() => document.querySelector('.respanel .ri'), 60000);
    if (item) {
      [...item.querySelectorAll('button')].find((b) => b.textContent === '读取').click();
      const shown = await until(() => {
        const o = document.querySelector('.respanel .rout');
        return o && !/读取中/.test(o.textContent) && o.textContent && o;
      }, 60000);
      out.resource = shown && { under_item: item.nextElementSibling === shown, bad: shown.classList.contains('bad'), text: shown.textContent.slice(0, 80) };
    }
    // Removed, after the page's own question is answered.
    button(rowOf('everything'), '移除').click();
    (await until(() => !$('askBack').classList.contains('hidden') && $('askOk'), 5000)).click();
    out.removed = !!(await until(() => !rowOf('everything') && $('mcpList').textContent.includes('还没接任何'), 10000));
    report({ dialog: out });
  }
  window.addEventListener('load', () => { drive().catch((e) => report({ dialog: { error: String(e) } })); });
})();
