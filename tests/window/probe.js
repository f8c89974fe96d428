// Runs inside the page of the real program (KELVO_TEST_SCRIPT), right after the
// bridge object exists and before the page's own script. It reports to the test
// as JSON lines on the program's standard output. __EVENTS__ is replaced by the
// number of test events the program was asked to send.
(() => {
  const report = (v) => window.webkit.messageHandlers.kelvo_test.postMessage(v);
  const k = window.__KELVO__;
  if (!k || typeof k.invoke !== 'function') { report({ error: 'no bridge object' }); return; }
  const expected = __EVENTS__;

  let readyAt = null;
  let firstState = true;
  const invoke = k.invoke;
  k.invoke = function (cmd, args) {
    if (cmd === 'page_ready' && readyAt === null) readyAt = performance.now();
    if (cmd === 'get_state' && firstState) { firstState = false; report({ first_get_state: performance.timeOrigin + performance.now() }); }
    return invoke.call(this, cmd, args);
  };

  const seqs = [];
  k.listen('kelvo', (n) => {
    if (!n || n.event !== 'kelvo' || !n.payload || n.payload.type !== 'status' || !('seq' in n.payload)) return;
    seqs.push(n.payload.seq);
    if (seqs.length === expected) {
      report({ events: seqs.length, in_order: seqs.every((s, i) => s === i),
               ready_seen: readyAt !== null, ms: performance.now() - (readyAt || 0) });
    }
  });

  // The first frame with the page's content: two animation frames after the document is
  // parsed. Reported as wall-clock milliseconds, so a benchmark compares it with the time it
  // started the program, whatever the page's way of reporting.
  window.addEventListener('DOMContentLoaded', () => requestAnimationFrame(() => requestAnimationFrame(() =>
    report({ first_frame: performance.timeOrigin + performance.now() }))));

  const settle = async (p) => { try { return { ok: true, value: await p }; } catch (e) { return { ok: false, error: e }; } };

  window.addEventListener('DOMContentLoaded', async () => {
    const out = {};
    out.state = await settle(k.invoke('get_state'));
    out.unknown = await settle(k.invoke('no_such_command', {}));
    out.bad_args = await settle(k.invoke('session_load', { id: 7 }));
    out.update = await settle(k.invoke('check_update'));
    report({ round_trip: out });

    // A target for the test's pointer: clicking it closes the application.
    const close = document.createElement('div');
    close.style.cssText = 'position:fixed;right:0;bottom:0;width:60px;height:60px;z-index:2147483647;background:#00ff00';
    close.addEventListener('click', () => { k.invoke('win_close'); });
    document.body.appendChild(close);
  });

  // The lock-down probes, run on request of the test (the page is kelvo://app/).
  window.__probe_lockdown = async (port) => {
    const out = { href_before: location.href };
    out.fetch = await settle(fetch(`http://127.0.0.1:${port}/data`).then((r) => r.status));
    try { out.eval = { ok: true, value: eval('6 * 7') }; } catch (e) { out.eval = { ok: false, error: String(e) }; }
    const img = new Image();
    out.image = await new Promise((resolve) => {
      img.onload = () => resolve('loaded'); img.onerror = () => resolve('refused');
      img.src = `http://127.0.0.1:${port}/pixel.png`;
    });
    out.window_open = window.open(`http://127.0.0.1:${port}/popup`) === null ? 'null' : 'window';
    const a = document.createElement('a');
    a.href = `https://127.0.0.1:${port}/link`; a.target = '_blank'; document.body.appendChild(a); a.click();
    location.href = `http://127.0.0.1:${port}/navigate`;
    await new Promise((r) => setTimeout(r, 700));
    out.href_after = location.href;
    report({ lockdown: out });
  };
})();
