// Hooks that let the window tests and benchmarks drive the real program. All are
// off unless their environment variable is set:
//
//   KELVO_TEST_SCRIPT=FILE   FILE's JavaScript runs in the page at document start,
//                            right after `window.__KELVO__` exists; it reports by
//                            window.webkit.messageHandlers.kelvo_test.postMessage(v),
//                            which prints v as one JSON line on standard output.
//   KELVO_TEST_EVENTS=N      N events {"type":"status","text":…,"seq":i} are sent
//                            from a task thread: at start-up, before the page can
//                            listen, or, with KELVO_TEST_EVENTS_WHEN=ready, once the
//                            page has said it is ready.
#pragma once
#include <webkit2/webkit2.h>

#include <string>

#include "app/kelvo.h"

class TestHooks {
public:
    TestHooks(WebKitWebView* view, Kelvo& kelvo);
    void install();
    void page_ready();

private:
    void send_events();

    WebKitWebView* view_;
    Kelvo& kelvo_;
    std::string script_;
    long events_ = 0;
    bool events_on_ready_ = false;
    bool events_sent_ = false;
};
