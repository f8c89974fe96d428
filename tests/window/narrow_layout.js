// Runs inside the real window's page (appended to the probe script): each time the
// page's width settles on a new value, reports as "layout_<width>" where the send
// button and the provider pill are and whether they are the topmost thing at their
// centres, so the test sees what a user could reach at that width.
(() => {
  const report = (v) => window.webkit.messageHandlers.kelvo_test.postMessage(v);
  const place = (id) => {
    const e = document.getElementById(id);
    if (!e || !e.offsetParent) return null;
    const b = e.getBoundingClientRect();
    const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
    return { left: Math.round(b.left), right: Math.round(b.right), reachable: !!hit && (hit === e || e.contains(hit)) };
  };
  let last = 0, timer = 0;
  const settle = () => {
    clearTimeout(timer);
    timer = setTimeout(() => requestAnimationFrame(() => {
      if (innerWidth === last || !document.getElementById('welcome')) return;
      last = innerWidth;
      report({ ['layout_' + innerWidth]: {
        width: innerWidth, scroll_width: document.documentElement.scrollWidth,
        send: place('btnSend'), chip: place('chip'), sidebar: place('sidebar'),
      } });
    }), 150);
  };
  window.addEventListener('resize', settle);
  window.addEventListener('DOMContentLoaded', () => {
    const wait = () => (document.getElementById('welcome') ? settle() : setTimeout(wait, 100));
    wait();
  });
})();
