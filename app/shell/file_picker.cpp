/*
 * Replaces WebKit's own file chooser for the page with a GTK dialog belonging to this window.
 * use_window_file_picker connects the view's run-file-chooser signal; on_file_request then builds
 * a modal dialog sized to fit inside the window, styled once per process by style_pickers, and
 * holds a reference on the WebKit request. When the user answers, on_response hands the chosen
 * paths or a cancel back to WebKit, drops that reference and destroys the dialog.
 */
#include "app/shell/file_picker.h"

#include <algorithm>
#include <vector>

namespace {

// The dialog's largest size, and the room it leaves around itself inside the window.
constexpr int MAX_WIDTH = 760, MAX_HEIGHT = 520, MARGIN = 40;

// The page's colours (ui/style.css) on GTK's dark theme, for the picker only.
constexpr const char* PICKER_CSS = R"CSS(
#kelvo-picker, #kelvo-picker .background, #kelvo-picker placessidebar, #kelvo-picker placessidebar list,
#kelvo-picker actionbar, #kelvo-picker headerbar { background-color: #1b1712; color: #f3ece0; }
#kelvo-picker treeview.view, #kelvo-picker scrolledwindow { background-color: #14110d; color: #f3ece0; }
#kelvo-picker treeview.view:selected, #kelvo-picker row:selected { background-color: #8a5a2b; color: #fff8ee; }
#kelvo-picker button.suggested-action { background-image: none; background-color: #c98a45; color: #14110d; }
)CSS";

// The static flag applies the dark-theme setting and the CSS provider to the screen once per
// process; the screen holds its own reference to the provider, so the local one is dropped.
void style_pickers() {
    static bool done = false;
    if (done) return;
    done = true;
    // The page is dark; so is GTK's own theme for the dialogs of this window.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, PICKER_CSS, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
}

// Any response other than accept, including closing the dialog, cancels the request.
void on_response(GtkDialog* dialog, int response, gpointer data) {
    auto* request = static_cast<WebKitFileChooserRequest*>(data);
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        std::vector<const gchar*> files;
        for (GSList* n = names; n; n = n->next) files.push_back(static_cast<const gchar*>(n->data));
        // WebKit takes a null-terminated array of paths; the strings stay owned by names until
        // they are freed after the call.
        files.push_back(nullptr);
        webkit_file_chooser_request_select_files(request, files.data());
        g_slist_free_full(names, g_free);
    } else {
        webkit_file_chooser_request_cancel(request);
    }
    // Balances the reference taken when this handler was connected.
    g_object_unref(request);
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Returning TRUE tells WebKit the request is handled here, so its own chooser is not shown; the
// answer comes later from on_response.
gboolean on_file_request(WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) {
    auto* window = GTK_WINDOW(data);
    style_pickers();
    const gchar* const* types = webkit_file_chooser_request_get_mime_types(request);
    // Only the first accepted type decides the picture wording: a list starting with image/png
    // gets it, while text/plain followed by image/png does not.
    bool pictures = types && types[0] && g_str_has_prefix(types[0], "image/");
    GtkWidget* dialog = gtk_file_chooser_dialog_new(pictures ? "选择图片" : "选择文件", window,
                                                    GTK_FILE_CHOOSER_ACTION_OPEN, "取消", GTK_RESPONSE_CANCEL,
                                                    "选择", GTK_RESPONSE_ACCEPT, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, webkit_file_chooser_request_get_select_multiple(request));
    // Local files only, since the chosen paths are handed to WebKit as file names.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    // The filter comes from the field's accepted types; without one, every file is offered.
    if (GtkFileFilter* filter = webkit_file_chooser_request_get_mime_types_filter(request)) {
        gtk_file_filter_set_name(filter, pictures ? "图片" : "可选的文件");
        gtk_file_chooser_add_filter(chooser, filter);
    }
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
    gtk_widget_set_name(dialog, "kelvo-picker");
    // The chooser sets its own remembered size when it maps; the hints keep it inside the window.
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    int w = std::clamp(width - 2 * MARGIN, 200, MAX_WIDTH), h = std::clamp(height - 2 * MARGIN, 200, MAX_HEIGHT);
    GdkGeometry hints{};
    hints.max_width = w;
    hints.max_height = h;
    gtk_window_set_geometry_hints(GTK_WINDOW(dialog), nullptr, &hints, GDK_HINT_MAX_SIZE);
    gtk_window_set_default_size(GTK_WINDOW(dialog), w, h);
    // The extra reference keeps the request alive after this handler returns, until the dialog's
    // response arrives.
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), g_object_ref(request));
    gtk_widget_show(dialog);
    gtk_window_resize(GTK_WINDOW(dialog), w, h);
    return TRUE;
}

}  // namespace

void use_window_file_picker(WebKitWebView* view, GtkWindow* window) {
    g_signal_connect(view, "run-file-chooser", G_CALLBACK(on_file_request), window);
}
