// Runs inside the real window's page (appended to the probe script): opens the one
// conversation of the list, a long one, and reports as "long_open" where the view
// stands once it has stopped moving; then scrolls up until its first question is
// drawn ("long_top") and back down to its end ("long_back"), with what each answer
// holds on the way.
(() => {
  const report = (v) => window.webkit.messageHandlers.kelvo_test.postMessage(v);
  const pause = () => new Promise((r) => setTimeout(r, 50));
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  const until = async (check, ms) => {
    const end = performance.now() + ms;
    while (performance.now() < end) {
      const v = check();
      if (v) return v;
      await pause();
    }
    return null;
  };
  const stream = () => document.getElementById('stream');
  const answers = () => Array.from(document.querySelectorAll('#streamCol > .msg-ai'));
  const questions = () => Array.from(document.querySelectorAll('#streamCol .msg-user'));
  const lastOf = (list) => list[list.length - 1];
  // Waits until the view has held still for ten frames.
  const settled = async () => {
    for (let still = 0, at = ''; still < 10; ) {
      await frame();
      const now = stream().scrollTop + ' ' + stream().scrollHeight;
      still = now === at ? still + 1 : 0;
      at = now;
    }
  };
  const view = () => {
    const s = stream(), box = s.getBoundingClientRect();
    return {
      gap: Math.round(s.scrollHeight - s.clientHeight - s.scrollTop),
      answers: answers().length,
      parked: answers().filter((a) => a.classList.contains('parked')).length,
      parked_empty: answers().every((a) => !a.classList.contains('parked') || !a.querySelector('.md').firstChild),
      in_view_drawn: answers().every((a) => {
        const r = a.getBoundingClientRect();
        return r.bottom < box.top || r.top > box.bottom || !!a.querySelector('.md').firstChild;
      }),
      first_question: (questions()[0] || {}).textContent || null,
      last_question: (lastOf(questions()) || {}).textContent || null,
    };
  };
  window.addEventListener('load', async () => {
    const row = await until(() => document.querySelector('.srow'), 60000);
    if (!row) { report({ long_open: { error: 'the list shows no conversation' } }); return; }
    row.click();
    if (!await until(() => questions().length && lastOf(questions()).textContent === '问题 149', 60000)) {
      report({ long_open: { error: 'the conversation did not open', seen: view() } });
      return;
    }
    await settled();
    report({ long_open: view() });
    const top = await until(() => {
      stream().scrollTop = 0;
      return questions()[0] && questions()[0].textContent === '问题 0';
    }, 90000);
    await settled();
    report({ long_top: top ? view() : { error: 'the first question never came' } });
    const back = await until(() => {
      const s = stream();
      s.scrollTop = s.scrollHeight;
      const last = lastOf(answers());
      return last && !last.classList.contains('parked') && last.querySelector('.md').firstChild;
    }, 60000);
    await settled();
    const last = lastOf(answers());
    report({ long_back: back ? { ...view(), last_heading: last.querySelector('h4').textContent } : { error: 'the newest answer was not drawn again' } });
  });
})();
