#include "app/shell/page_bridge.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "text/files.h"

namespace {

const std::thread::id main_thread = std::this_thread::get_id();

// Injected before the page's own script. Rejections carry the plain error text,
// the way the page shows them.
constexpr const char* BRIDGE_JS = R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.kelvo;
  if (!channel) return;
  const listeners = new Map();
  const errorText = (e) => (e && typeof e === 'object' && 'message' in e) ? String(e.message) : String(e);
  Object.defineProperty(window, '__kelvo_deliver', {
    enumerable: false,
    value(name, events) {
      const set = listeners.get(name);
      if (!set) return;
      for (const payload of events) {
        for (const cb of Array.from(set)) {
          try { cb({ event: name, payload }); } catch (e) { console.error(e); }
        }
      }
    },
  });
  window.__KELVO__ = {
    invoke(cmd, args) {
      try {
        const message = { cmd: String(cmd), args: args === undefined || args === null ? {} : args };
        return channel.postMessage(message).catch((e) => Promise.reject(errorText(e)));
      } catch (e) {
        return Promise.reject(errorText(e));
      }
    },
    listen(name, cb) {
      const key = String(name);
      if (!listeners.has(key)) listeners.set(key, new Set());
      const entry = (n) => cb(n);
      listeners.get(key).add(entry);
      return Promise.resolve(() => { listeners.get(key).delete(entry); });
    },
  };
})();)JS";

// Events kept for a page that is not listening yet; beyond this the oldest go.
constexpr size_t MAX_QUEUED_EVENTS = 100000;

gboolean run_idle(gpointer data) {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
    (*fn)();
    return G_SOURCE_REMOVE;
}

// One pending answer to the page; the reply object is kept alive until answered.
struct PageReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    PageReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    ~PageReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
    PageReply(const PageReply&) = delete;
    PageReply& operator=(const PageReply&) = delete;

    void answer(const Result<json>& result) {
        if (!result) {
            webkit_script_message_reply_return_error_message(reply, result.error().c_str());
            return;
        }
        std::string text = jsonx::dump(*result);
        JSCValue* value = jsc_value_new_from_json(context, text.c_str());
        if (!value) {
            webkit_script_message_reply_return_error_message(reply, "结果无法交给页面");
            return;
        }
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }
};

struct BridgeContext {
    WebKitWebView* view;
    Backend* backend;
};

gboolean on_command(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* bridge = static_cast<BridgeContext*>(data);
    // Only the built-in page may drive the backend.
    if (!is_app_uri(webkit_web_view_get_uri(bridge->view))) {
        webkit_script_message_reply_return_error_message(reply, "页面来源不可信");
        return TRUE;
    }
    char* raw = jsc_value_to_json(value, 0);
    json message = raw ? jsonx::parse_or_null(raw) : json();
    g_free(raw);
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
        webkit_script_message_reply_return_error_message(reply, "请求格式不对: 需要命令名");
        return TRUE;
    }
    // The reply and its script context belong to the main thread, and so does
    // their release. The command's callback may outlive the answer on the
    // command's own thread (it is let go there after it posted the answer): the
    // last reference dropped there hands the release to the main thread, since a
    // script context released off it crashes the web view's engine.
    std::shared_ptr<PageReply> pending(new PageReply(reply, jsc_value_get_context(value)), [](PageReply* p) {
        if (on_main_thread())
            delete p;
        else
            run_on_main([p] { delete p; });
    });
    json args = message.contains("args") ? message["args"] : json::object();
    bridge->backend->invoke(message["cmd"].get<std::string>(), args, [pending](Result<json> result) {
        // Async commands answer from their own thread; the page is touched only here.
        if (on_main_thread())
            pending->answer(result);
        else
            run_on_main([pending, result = std::move(result)] { pending->answer(result); });
    });
    return TRUE;
}

}  // namespace

void run_on_main(std::function<void()> fn) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_idle, new std::function<void()>(std::move(fn)), nullptr);
}

bool on_main_thread() { return std::this_thread::get_id() == main_thread; }

bool is_app_uri(const char* uri) { return uri && std::strncmp(uri, "kelvo://app/", 12) == 0; }

void EventPump::post(const json& event) {
    // Written out on the sender's thread: the main thread only joins the texts.
    std::string text = jsonx::dump(event);
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(text));
    if (queue_.size() > MAX_QUEUED_EVENTS) queue_.pop_front();
    if (scheduled_) return;
    scheduled_ = true;
    run_on_main([this] { flush(); });
}

void EventPump::set_ready(bool ready) {
    {
        std::lock_guard lock(mutex_);
        ready_ = ready;
    }
    if (ready) flush();
}

void EventPump::flush() {
    std::deque<std::string> batch;
    {
        std::lock_guard lock(mutex_);
        scheduled_ = false;
        if (!ready_) return;
        batch.swap(queue_);
    }
    if (batch.empty()) return;
    std::string script = "window.__kelvo_deliver&&window.__kelvo_deliver(\"kelvo\",[";
    for (size_t i = 0; i < batch.size(); ++i) {
        if (i) script.push_back(',');
        script += batch[i];
    }
    script += "]);";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void install_page_bridge(WebKitWebView* view, Backend& backend) {
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
    static const char* const allow[] = {"kelvo://app/*", nullptr};
    WebKitUserScript* script = webkit_user_script_new(BRIDGE_JS, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    auto* context = new BridgeContext{view, &backend};
    g_signal_connect(manager, "script-message-with-reply-received::kelvo", G_CALLBACK(on_command), context);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "kelvo", nullptr);
}
