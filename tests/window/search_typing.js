// Runs inside the real window's page (appended to the probe script): puts the
// focus in the search box, then reports each time the list settles on the query
// "docker" as "settled_<n>": how many rows it shows and whether the
// "正在搜索…" line is gone. The test types into the box with the real keyboard.
(() => {
  const report = (v) => window.webkit.messageHandlers.kelvo_test.postMessage(v);
  const $ = (id) => document.getElementById(id);
  let settled = 0, armed = true;
  const look = () => {
    const box = $('searchBox');
    if (!box) return;
    if (box.value !== 'docker') { armed = true; return; }
    const note = $('searchNote');
    const waiting = note && !note.classList.contains('hidden');
    const rows = [...document.querySelectorAll('#sessions .srow .t')];
    if (!armed || waiting || !rows.length || !rows.every((r) => /docker/.test(r.textContent))) return;
    armed = false;
    settled += 1;
    report({ ['settled_' + settled]: { rows: rows.length, note: note ? note.textContent : null } });
  };
  window.addEventListener('DOMContentLoaded', () => {
    const wait = () => {
      if (!document.querySelector('#sessions .srow')) { requestAnimationFrame(wait); return; }
      $('searchBox').focus();
      new MutationObserver(look).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
      $('searchBox').addEventListener('input', look);
      report({ search_ready: true });
    };
    wait();
  });
})();
