#include "app/shell/loading_cover.h"

#include "app/shell/assets.h"

namespace {

// The page's colours and its top bar's measures (ui/style.css), so lifting the
// cover changes nothing but what is below the top bar.
constexpr const char* COVER_CSS = R"CSS(
#cover { background-color: #14110d; color: #f3ece0; }
#cover-bar { border-bottom: 1px solid rgba(243, 236, 224, 0.08); background-color: #110f0b; }
#cover-bar button { min-width: 12px; min-height: 12px; padding: 0; margin: 0; border: 0; border-radius: 6px;
  box-shadow: none; background-image: none; }
#cover-close { background-color: #e0665a; }
#cover-min { background-color: #e0b04f; }
#cover-bar button:hover { background-color: #f07a6d; }
#cover-min:hover { background-color: #f0c468; }
#cover-note { color: #b3a692; font-size: 13px; }
)CSS";

struct Cover {
    GtkWidget* layer = nullptr;
    GtkWidget* spinner = nullptr;
    GtkWidget* middle = nullptr;
    GtkCssProvider* css = nullptr;
    CoverActions actions;
    bool lifted = false;
};

Cover* cover_of(GtkWidget* layer) { return static_cast<Cover*>(g_object_get_data(G_OBJECT(layer), "kelvo-cover")); }

gboolean on_bar_press(GtkWidget* bar, GdkEventButton* event, gpointer) {
    if (event->type != GDK_BUTTON_PRESS || event->button != 1) return FALSE;
    GtkWidget* top = gtk_widget_get_toplevel(bar);
    gtk_window_begin_move_drag(GTK_WINDOW(top), 1, static_cast<int>(event->x_root), static_cast<int>(event->y_root),
                               event->time);
    return TRUE;
}

void on_close(GtkButton*, gpointer data) {
    if (auto& close = static_cast<Cover*>(data)->actions.close) close();
}

void on_minimize(GtkButton*, gpointer data) {
    if (auto& minimize = static_cast<Cover*>(data)->actions.minimize) minimize();
}

GtkWidget* round_button(const char* name, const char* tip) {
    GtkWidget* button = gtk_button_new();
    gtk_widget_set_name(button, name);
    // Named for screen readers; no tooltip, whose window would outlive the cover under the pointer.
    atk_object_set_name(gtk_widget_get_accessible(button), tip);
    gtk_widget_set_size_request(button, 12, 12);
    gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
    gtk_widget_set_can_focus(button, FALSE);
    return button;
}

GtkWidget* badge_image() {
    auto png = find_asset("/assets/logo-badge.png");
    if (!png) return nullptr;
    GInputStream* stream = g_memory_input_stream_new_from_data(png->body.data(), png->body.size(), nullptr);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream_at_scale(stream, 19, 19, TRUE, nullptr, nullptr);
    g_object_unref(stream);
    if (!pixbuf) return nullptr;
    GtkWidget* image = gtk_image_new_from_pixbuf(pixbuf);
    g_object_unref(pixbuf);
    return image;
}

GtkWidget* top_bar(Cover* cover) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_margin_start(box, 14);
    GtkWidget* close = round_button("cover-close", "关闭");
    GtkWidget* minimize = round_button("cover-min", "最小化");
    g_signal_connect(close, "clicked", G_CALLBACK(on_close), cover);
    g_signal_connect(minimize, "clicked", G_CALLBACK(on_minimize), cover);
    gtk_box_pack_start(GTK_BOX(box), close, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), minimize, FALSE, FALSE, 0);
    // The page's badge, where the page puts it (88 px in). No text: drawing text would
    // set up fonts in this process, which costs start-up time the page needs.
    if (GtkWidget* badge = badge_image()) {
        gtk_widget_set_margin_start(badge, 88 - 54);
        gtk_box_pack_start(GTK_BOX(box), badge, FALSE, FALSE, 0);
    }
    // An event box so presses on the bar's empty parts move the window, as the page's bar does.
    GtkWidget* bar = gtk_event_box_new();
    gtk_widget_set_name(bar, "cover-bar");
    gtk_widget_set_size_request(bar, -1, 38);
    gtk_widget_add_events(bar, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(bar, "button-press-event", G_CALLBACK(on_bar_press), nullptr);
    gtk_container_add(GTK_CONTAINER(bar), box);
    return bar;
}

void apply_css(GtkWidget* widget, GtkCssProvider* css) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* c = children; c; c = c->next) apply_css(GTK_WIDGET(c->data), css);
        g_list_free(children);
    }
}

gboolean on_first_draw(GtkWidget*, cairo_t*, gpointer data) {
    *static_cast<bool*>(data) = true;
    return FALSE;
}

gboolean on_deadline(gpointer data) {
    *static_cast<bool*>(data) = true;
    return G_SOURCE_REMOVE;
}

}  // namespace

GtkWidget* add_with_loading_cover(GtkWindow* window, GtkWidget* content, CoverActions actions) {
    auto* cover = new Cover();
    cover->actions = std::move(actions);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_name(box, "cover");
    gtk_box_pack_start(GTK_BOX(box), top_bar(cover), FALSE, FALSE, 0);
    // An input window of its own over the whole window, so the edges resize while it is shown.
    GtkWidget* layer = gtk_event_box_new();
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(layer), FALSE);
    gtk_container_add(GTK_CONTAINER(layer), box);
    cover->layer = layer;
    g_object_set_data_full(G_OBJECT(layer), "kelvo-cover", cover, [](gpointer p) {
        auto* c = static_cast<Cover*>(p);
        if (c->css) g_object_unref(c->css);
        delete c;
    });

    GtkWidget* middle = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_valign(middle, GTK_ALIGN_CENTER);
    gtk_widget_set_halign(middle, GTK_ALIGN_CENTER);
    cover->spinner = gtk_spinner_new();
    gtk_widget_set_size_request(cover->spinner, 32, 32);
    gtk_spinner_start(GTK_SPINNER(cover->spinner));
    gtk_box_pack_start(GTK_BOX(middle), cover->spinner, FALSE, FALSE, 0);
    cover->middle = middle;
    gtk_box_pack_start(GTK_BOX(box), middle, TRUE, TRUE, 0);

    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, COVER_CSS, -1, nullptr);
    apply_css(layer, css);
    cover->css = css;  // kept for a failure's note

    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), content);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), layer);
    gtk_container_add(GTK_CONTAINER(window), overlay);
    return layer;
}

void lift_loading_cover(GtkWidget* layer) {
    Cover* cover = layer ? cover_of(layer) : nullptr;
    if (!cover || cover->lifted) return;
    cover->lifted = true;
    gtk_spinner_stop(GTK_SPINNER(cover->spinner));
    gtk_widget_hide(layer);
}

void fail_loading_cover(GtkWidget* layer, const char* text) {
    Cover* cover = layer ? cover_of(layer) : nullptr;
    if (!cover || cover->lifted) return;
    gtk_spinner_stop(GTK_SPINNER(cover->spinner));
    gtk_widget_hide(cover->spinner);
    // The only text the cover ever shows, so fonts are set up only for it.
    GtkWidget* note = gtk_label_new(text);
    gtk_widget_set_name(note, "cover-note");
    gtk_label_set_line_wrap(GTK_LABEL(note), TRUE);
    gtk_label_set_justify(GTK_LABEL(note), GTK_JUSTIFY_CENTER);
    gtk_style_context_add_provider(gtk_widget_get_style_context(note), GTK_STYLE_PROVIDER(cover->css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_box_pack_start(GTK_BOX(cover->middle), note, FALSE, FALSE, 0);
    gtk_widget_show(note);
}

void show_painted(GtkWindow* window, int max_ms) {
    bool drawn = false, late = false;
    gulong handler = g_signal_connect(window, "draw", G_CALLBACK(on_first_draw), &drawn);
    guint timer = g_timeout_add(static_cast<guint>(max_ms), on_deadline, &late);
    gtk_widget_show_all(GTK_WIDGET(window));
    while (!drawn && !late) g_main_context_iteration(nullptr, TRUE);
    if (!late) g_source_remove(timer);
    g_signal_handler_disconnect(window, handler);
    gdk_display_flush(gtk_widget_get_display(GTK_WIDGET(window)));
}
