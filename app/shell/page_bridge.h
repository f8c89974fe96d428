// The page's side of the bridge: `window.__KELVO__` with invoke and listen,
// commands answered through WebKit's script messages with reply, and events
// delivered to the page in order on the main thread. Only the built-in page at
// kelvo://app/ can reach it.
#pragma once
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "app/commands.h"

// Runs `fn` on the GTK main thread (from any thread).
void run_on_main(std::function<void()> fn);
bool on_main_thread();

// True for addresses of the built-in page.
bool is_app_uri(const char* uri);

// Events for the page, kept until it says it listens (and again after a reload),
// then handed over in order, batched per turn of the main loop.
class EventPump {
public:
    explicit EventPump(WebKitWebView* view) : view_(view) {}
    void post(const json& event);  // any thread
    void set_ready(bool ready);  // main thread

private:
    void flush();

    WebKitWebView* view_;
    std::mutex mutex_;
    std::deque<std::string> queue_;  // events as JSON text
    bool scheduled_ = false;
    bool ready_ = false;
};

// Installs the page-side object and the command channel on `view`'s content
// manager. `backend` and `view` must outlive the page.
void install_page_bridge(WebKitWebView* view, Backend& backend);
