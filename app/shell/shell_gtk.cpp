// The window face: one GTK window with a WebKit view showing the built-in page,
// the page bridge, Alt+G, and the start-up and shutdown around them.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "app/commands.h"
#include "app/shell.h"
#include "app/shell/assets.h"
#include "app/shell/file_picker.h"
#include "app/shell/loading_cover.h"
#include "app/shell/page_bridge.h"
#include "app/shell/test_hooks.h"
#include "app/shell/window_chrome.h"
#include "app/startup.h"
#include "store/trace.h"
#include "tools/platform.h"

namespace {

constexpr const char* PAGE_URI = "kelvo://app/index.html";

// Inline script and style are the page's own (it is one file); nothing remote
// may load, and there is no eval.
constexpr const char* CONTENT_POLICY =
    "default-src 'none'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; media-src 'self' data: blob:; connect-src 'self'; "
    "frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";

// GDK_BACKEND=wayland on an X server (or a stale value) must not stop the
// window: X11 first, then whatever else works. The web view's helper processes
// inherit the variable, so afterwards it names the backend actually in use.
Status open_display(int& argc, char**& argv) {
    setenv("GDK_BACKEND", "x11,*", 1);
    if (gtk_init_check(&argc, &argv)) {
        const char* type = G_OBJECT_TYPE_NAME(gdk_display_get_default());
        bool x11 = g_strcmp0(type, "GdkX11Display") == 0;
        bool wayland = g_strcmp0(type, "GdkWaylandDisplay") == 0;
        if (x11 || wayland)
            setenv("GDK_BACKEND", x11 ? "x11" : "wayland", 1);
        else
            unsetenv("GDK_BACKEND");
        return {};
    }
    const char* display = std::getenv("DISPLAY");
    if (display && *display) return fail(std::string("无法打开显示 ") + display);
    return fail("没有可用的显示 (DISPLAY 未设置)");
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    std::optional<Asset> asset;
    if (is_app_uri(webkit_uri_scheme_request_get_uri(request)))
        asset = find_asset(webkit_uri_scheme_request_get_path(request));
    if (!asset) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto size = static_cast<gint64>(asset->body.size());
    GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", CONTENT_POLICY);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

bool is_web_address(const char* uri) {
    return uri && (g_ascii_strncasecmp(uri, "http://", 7) == 0 || g_ascii_strncasecmp(uri, "https://", 8) == 0);
}

// Web addresses leave the window for the user's browser; opening may block, so
// it runs off the main thread.
void hand_off(Kelvo& kelvo, const char* uri) {
    if (!is_web_address(uri)) return;
    kelvo.tasks.spawn([target = std::string(uri)] { (void)platform::open_target(target); });
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    hand_off(*static_cast<Kelvo*>(data), uri);
    return TRUE;
}

// window.open: no second view ever exists.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    hand_off(*static_cast<Kelvo*>(data), webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    return nullptr;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new document listens only once it says so again.
    if (event == WEBKIT_LOAD_STARTED) static_cast<EventPump*>(data)->set_ready(false);
}

void on_page_gone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer cover) {
    fail_loading_cover(static_cast<LoadingCover*>(cover), "页面进程意外退出了。请关闭窗口后重新打开 Kelvo。");
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer cover) {
    // A load given up for another (a reload, a refused navigation) is no failure of the page.
    if (error && (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                  error->domain == WEBKIT_POLICY_ERROR))
        return FALSE;
    std::string text = std::string("页面没能打开:") + (error ? error->message : "未知原因") + "。请关闭窗口后重新打开 Kelvo。";
    fail_loading_cover(static_cast<LoadingCover*>(cover), text.c_str());
    return FALSE;
}

WebKitWebView* make_web_view(Kelvo& kelvo) {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context, "kelvo", serve_asset, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "kelvo");

    WebKitSettings* settings = webkit_settings_new();
#ifdef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                              "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    g_object_unref(context);
    // The page's own background colour, so nothing white shows before its first paint.
    const GdkRGBA page_background{20 / 255.0, 17 / 255.0, 13 / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &page_background);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &kelvo);
    g_signal_connect(view, "create", G_CALLBACK(on_create), &kelvo);
    return view;
}

}  // namespace

int run_window(int argc, char** argv) {
    if (auto opened = open_display(argc, argv); !opened) {
        std::fprintf(stderr, "Kelvo启动失败: %s\n", opened.error().c_str());
        return 1;
    }
    // Task threads may still hold these when the process ends, so they are never freed.
    auto* kelvo = new Kelvo();
    auto* backend = new Backend(*kelvo);
    GtkWindow* window = make_main_window();
    WebKitWebView* view = make_web_view(*kelvo);
    auto* pump = new EventPump(view);
    auto* hooks = new TestHooks(view, *kelvo);

    kelvo->emit = [pump](const json& event) { pump->post(event); };
    kelvo->window.minimize = [window] { gtk_window_iconify(window); };
    kelvo->window.start_drag = [window] { begin_window_drag(window); };
    kelvo->window.close = [window, kelvo] {
        gtk_widget_hide(GTK_WIDGET(window));
        shutdown_app(*kelvo);
        std::fflush(nullptr);
        std::_Exit(0);
    };
    // Until the page says it is ready, the window paints a cover in its colours over it:
    // the top bar (close, minimise, drag) and a spinner.
    LoadingCover* cover = add_with_loading_cover(window, GTK_WIDGET(view),
                                              {[kelvo] { kelvo->window.close(); }, [kelvo] { kelvo->window.minimize(); }});
    backend->bind("page_ready", [pump, hooks, cover](Kelvo&, const json&) -> Result<json> {
        pump->set_ready(true);
        lift_loading_cover(cover);
        hooks->page_ready();
        return nullptr;
    });
    install_page_bridge(view, *backend);
    hooks->install();
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), pump);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_page_gone), cover);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), cover);

    enable_edge_resize(window, GTK_WIDGET(view));
    use_window_file_picker(view, window);
    // Shown again by Alt+G, the window's keys go to the page (which puts them in the message box).
    gtk_window_set_focus(window, GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    // The page loads in its own process meanwhile; its first command is served
    // only once the loop runs, after the start-up hook (a short one). Then the
    // window is mapped and its first frame, the cover, drawn before the rest.
    webkit_web_view_load_uri(view, PAGE_URI);
    setup_app(*kelvo);
    show_painted(window, 2000);
    gtk_widget_grab_focus(GTK_WIDGET(view));
    if (auto bound = bind_shortcut(window); !bound) trace("startup", json{{"shortcut_skip", bound.error()}});
    gtk_main();
    // Closed by the system rather than win_close: nothing more to do, and the
    // threads of a running turn must not see the state torn down.
    std::fflush(nullptr);
    std::_Exit(0);
}

extern "C" __attribute__((visibility("default"))) int kelvo_run_window(int argc, char** argv) {
    return run_window(argc, argv);
}
