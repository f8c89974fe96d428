// The floor the window is measured against: the plainest WebKitGTK window that
// shows the same built-in page. It answers get_state and replies null to every
// other command. Test events come from a thread and reach the page as Kelvo's
// do: queued, and delivered in one script call per batch that has gathered by
// the time the main loop runs. It understands the same KELVO_TEST_SCRIPT /
// KELVO_TEST_EVENTS(_WHEN) switches as the program.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "app/shell/assets.h"

namespace {

// Injected at document start into the top frame. __floor_deliver hands every payload of a batch to
// every listener as {event:'kelvo', payload}; listen ignores the name, so each listener gets all
// events. invoke posts {cmd, args} to the kelvo reply handler, so its promise settles with
// on_command's reply. listen only records the callback and resolves to a no-op unlisten.
constexpr const char* BRIDGE_JS = R"JS((() => {
  const channel = window.webkit.messageHandlers.kelvo;
  const listeners = [];
  window.__floor_deliver = (events) => {
    for (const payload of events) for (const cb of listeners) cb({ event: 'kelvo', payload });
  };
  window.__KELVO__ = {
    invoke: (cmd, args) => channel.postMessage({ cmd, args: args || {} }),
    listen: (name, cb) => { listeners.push(cb); return Promise.resolve(() => {}); },
  };
})();)JS";

// Set once in main before any event can be sent; flush_events reads it on the main loop.
WebKitWebView* view = nullptr;
// Count parsed from KELVO_TEST_EVENTS; zero, negative or non-numeric text sends nothing.
long event_count = 0;
// True only when KELVO_TEST_EVENTS_WHEN is exactly "ready": events then start on the page_ready
// command instead of at startup.
bool events_on_ready = false;

void serve(WebKitURISchemeRequest* request, gpointer) {
    auto asset = find_asset(webkit_uri_scheme_request_get_path(request));
    if (!asset) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // g_bytes_new copies the body; the references to bytes and stream taken here are released once
    // the request is finished.
    GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(asset->body.size()), asset->mime.c_str());
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Guards queued and flush_scheduled, shared by the event thread and the main loop.
std::mutex queue_mutex;
// Pending batch as comma-joined JSON objects without brackets; flush_events adds them.
std::string queued;
// True while one idle flush is pending, so at most one is queued and events posted before it runs
// join its batch.
bool flush_scheduled = false;

// Takes the whole batch and clears the flag in the same locked step, so an event posted after the
// swap schedules a fresh flush rather than being lost. Example: events 0, 1 and 2 posted before
// the idle runs become one call, window.__floor_deliver([{…0},{…1},{…2}]).
gboolean flush_events(gpointer) {
    std::string batch;
    {
        std::lock_guard lock(queue_mutex);
        batch.swap(queued);
        flush_scheduled = false;
    }
    std::string script = "window.__floor_deliver([" + batch + "])";
    // No callback: the script's result and any error are ignored.
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    // One-shot source; the next post_event schedules another.
    return G_SOURCE_REMOVE;
}

// Builds a status event whose text ends with the index and whose seq is the index.
void post_event(long i) {
    std::string text = "{\"type\":\"status\",\"text\":\"测试事件 " + std::to_string(i) + "\",\"seq\":" + std::to_string(i) + "}";
    std::lock_guard lock(queue_mutex);
    // Comma only between items, never before the first of a batch.
    if (!queued.empty()) queued.push_back(',');
    queued += text;
    if (flush_scheduled) return;
    flush_scheduled = true;
    // The only GLib call from the event thread; flush_events then runs on the main loop.
    g_idle_add_full(G_PRIORITY_DEFAULT, flush_events, nullptr, nullptr);
}

// Detached thread that posts events 0 to event_count-1 as fast as it can; nothing joins it.
void send_events() {
    std::thread([] {
        for (long i = 0; i < event_count; ++i) post_event(i);
    }).detach();
}

// Every kelvo message gets a reply: get_state a fixed object, any other command null. Returning
// TRUE tells WebKit the reply was given.
gboolean on_command(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    JSCValue* cmd = jsc_value_object_get_property(value, "cmd");
    char* name = jsc_value_to_string(cmd);
    JSCContext* context = jsc_value_get_context(value);
    JSCValue* result = std::strcmp(name, "get_state") == 0
                           ? jsc_value_new_from_json(context, R"({"activated":false,"version":"0.4.0"})")
                           : jsc_value_new_null(context);
    webkit_script_message_reply_return_value(reply, result);
    // The reply goes first; each page_ready seen in ready mode starts a further full series of
    // events.
    if (std::strcmp(name, "page_ready") == 0 && events_on_ready) send_events();
    g_object_unref(result);
    g_free(name);
    g_object_unref(cmd);
    return TRUE;
}

// Prints each kelvo_test message as one JSON line, flushed so a reader on the pipe sees it at
// once.
void on_report(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    char* text = jsc_value_to_json(webkit_javascript_result_get_js_value(result), 0);
    std::printf("%s\n", text ? text : "null");
    std::fflush(stdout);
    g_free(text);
}

}  // namespace

int main(int argc, char** argv) {
    // Exits with 1 when GTK cannot start, for example with no display.
    if (!gtk_init_check(&argc, &argv)) return 1;
    if (const char* n = std::getenv("KELVO_TEST_EVENTS")) event_count = std::strtol(n, nullptr, 10);
    const char* when = std::getenv("KELVO_TEST_EVENTS_WHEN");
    events_on_ready = when && std::strcmp(when, "ready") == 0;

    // A private context, so the kelvo scheme is registered for this view alone.
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "kelvo", serve, nullptr, nullptr);
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    WebKitUserScript* bridge = webkit_user_script_new(BRIDGE_JS, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, bridge);
    g_signal_connect(manager, "script-message-with-reply-received::kelvo", G_CALLBACK(on_command), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "kelvo", nullptr);
    // The probe script is read whole; an unreadable path gives an empty script.
    if (const char* path = std::getenv("KELVO_TEST_SCRIPT")) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        WebKitUserScript* probe = webkit_user_script_new(text.str().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(manager, probe);
        g_signal_connect(manager, "script-message-received::kelvo_test", G_CALLBACK(on_report), nullptr);
        webkit_user_content_manager_register_script_message_handler(manager, "kelvo_test");
    }
    view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager, nullptr));
    // Startup mode: events begin before the page has loaded.
    if (event_count > 0 && !events_on_ready) send_events();

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1080, 740);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // Closing the window ends gtk_main, so main returns 0.
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(view, "kelvo://app/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
