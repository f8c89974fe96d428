/*
 * Reads the test settings from the environment once, at construction, and acts on them later.
 * install adds the test script and a message handler that prints each reported value as one JSON
 * line on standard output. Test events go out at most once from a task thread, either at install
 * or on the first page_ready, depending on the timing chosen.
 */
#include "app/shell/test_hooks.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "text/files.h"

namespace {

// A value that cannot be turned into JSON prints as null. The flush lets a reading process see
// each line at once.
void on_report(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    char* text = jsc_value_to_json(webkit_javascript_result_get_js_value(result), 0);
    std::string line = text ? text : "null";
    g_free(text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

TestHooks::TestHooks(WebKitWebView* view, Kelvo& kelvo) : view_(view), kelvo_(kelvo) {
    if (const char* path = std::getenv("KELVO_TEST_SCRIPT"); path && *path) {
        if (auto text = files::read_all(path)) script_ = *text;
    }
    // Text that strtol cannot parse gives 0, and a negative count also sends nothing, since both
    // callers require events_ > 0.
    if (const char* count = std::getenv("KELVO_TEST_EVENTS")) events_ = std::strtol(count, nullptr, 10);
    const char* when = std::getenv("KELVO_TEST_EVENTS_WHEN");
    events_on_ready_ = when && std::strcmp(when, "ready") == 0;
}

void TestHooks::install() {
    if (!script_.empty()) {
        WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view_);
        static const char* const allow[] = {"kelvo://app/*", nullptr};
        WebKitUserScript* script = webkit_user_script_new(script_.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(manager, script);
        webkit_user_script_unref(script);
        g_signal_connect(manager, "script-message-received::kelvo_test", G_CALLBACK(on_report), nullptr);
        webkit_user_content_manager_register_script_message_handler(manager, "kelvo_test");
    }
    if (events_ > 0 && !events_on_ready_) send_events();
}

void TestHooks::page_ready() {
    if (events_ > 0 && events_on_ready_) send_events();
}

void TestHooks::send_events() {
    // page_ready runs again after each reload, so this flag keeps the events to a single batch.
    if (events_sent_) return;
    events_sent_ = true;
    // Each event carries seq = i, so a test can check order and loss; with N = 3 the page should
    // see seq 0, 1, 2.
    kelvo_.tasks.spawn([this, count = events_] {
        EventSink sink = kelvo_.make_sink();
        for (long i = 0; i < count; ++i) {
            json test_event = event::status("测试事件 " + std::to_string(i));
            test_event["seq"] = i;
            sink(test_event);
        }
    });
}
