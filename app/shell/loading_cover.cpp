#include "app/shell/loading_cover.h"

#include <cmath>
#include <string>

#include "app/shell/assets.h"

// The page's colours and its top bar's measures (ui/style.css), so lifting the
// cover changes nothing but what is below the top bar.
namespace {

constexpr double BAR = 38;                        // the top bar's height
constexpr double CLOSE_X = 20, MIN_X = 40;        // the buttons' centres, at half the bar's height
constexpr double BUTTON_R = 6, BADGE_X = 88, BADGE = 19;
constexpr int SPINNER_R = 13, TICK_MS = 60;
constexpr int EDGE = 6;  // the border that resizes the window (window_chrome.cpp)

void set_rgb(cairo_t* cr, int rgb, double alpha = 1) {
    cairo_set_source_rgba(cr, ((rgb >> 16) & 255) / 255.0, ((rgb >> 8) & 255) / 255.0, (rgb & 255) / 255.0, alpha);
}

GdkPixbuf* badge_pixbuf() {
    auto png = find_asset("/assets/logo-badge.png");
    if (!png) return nullptr;
    GInputStream* stream = g_memory_input_stream_new_from_data(png->body.data(), png->body.size(), nullptr);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream_at_scale(stream, BADGE, BADGE, TRUE, nullptr, nullptr);
    g_object_unref(stream);
    return pixbuf;
}

}  // namespace

struct LoadingCover {
    GtkWindow* window = nullptr;
    GtkWidget* content = nullptr;
    CoverActions actions;
    GdkPixbuf* badge = nullptr;
    bool lifted = false;
    int step = 0;     // the spinner's position, one of 12
    guint tick = 0;   // the spinner's timer while it turns
    std::string note;  // a failure to show instead of the spinner
};

namespace {

void spinner_area(LoadingCover* c, int& x, int& y, int& w, int& h) {
    int width = gtk_widget_get_allocated_width(GTK_WIDGET(c->window));
    int height = gtk_widget_get_allocated_height(GTK_WIDGET(c->window));
    x = width / 2 - SPINNER_R - 4;
    y = static_cast<int>(BAR) + (height - static_cast<int>(BAR)) / 2 - SPINNER_R - 4;
    w = h = 2 * SPINNER_R + 8;
}

// Painted after the window's children, so it lies over the web view.
gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto* c = static_cast<LoadingCover*>(data);
    if (c->lifted) return FALSE;
    double width = gtk_widget_get_allocated_width(widget), height = gtk_widget_get_allocated_height(widget);
    set_rgb(cr, 0x14110d);
    cairo_paint(cr);
    set_rgb(cr, 0x110f0b);
    cairo_rectangle(cr, 0, 0, width, BAR);
    cairo_fill(cr);
    set_rgb(cr, 0xf3ece0, 0.08);
    cairo_rectangle(cr, 0, BAR - 1, width, 1);
    cairo_fill(cr);
    set_rgb(cr, 0xe0665a);
    cairo_arc(cr, CLOSE_X, BAR / 2, BUTTON_R, 0, 2 * M_PI);
    cairo_fill(cr);
    set_rgb(cr, 0xe0b04f);
    cairo_arc(cr, MIN_X, BAR / 2, BUTTON_R, 0, 2 * M_PI);
    cairo_fill(cr);
    if (c->badge) {
        gdk_cairo_set_source_pixbuf(cr, c->badge, BADGE_X, (BAR - BADGE) / 2);
        cairo_paint(cr);
    }
    double cx = width / 2, cy = BAR + (height - BAR) / 2;
    if (!c->note.empty()) {
        // The one text the cover may show; fonts are set up only then.
        PangoLayout* layout = pango_cairo_create_layout(cr);
        pango_layout_set_text(layout, c->note.c_str(), -1);
        pango_layout_set_width(layout, static_cast<int>(std::min(width - 80, 560.0)) * PANGO_SCALE);
        pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
        int w = 0, h = 0;
        pango_layout_get_pixel_size(layout, &w, &h);
        set_rgb(cr, 0xb3a692);
        cairo_move_to(cr, cx - std::min(width - 80, 560.0) / 2, cy - h / 2.0);
        pango_cairo_show_layout(cr, layout);
        g_object_unref(layout);
        return FALSE;
    }
    // Twelve strokes, the newest brightest, turning a twelfth each tick.
    cairo_set_line_width(cr, 2.6);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    for (int i = 0; i < 12; ++i) {
        double angle = (c->step + i) * M_PI / 6;
        set_rgb(cr, 0xf3ece0, 0.15 + 0.85 * i / 11.0);
        cairo_move_to(cr, cx + std::cos(angle) * SPINNER_R * 0.45, cy + std::sin(angle) * SPINNER_R * 0.45);
        cairo_line_to(cr, cx + std::cos(angle) * SPINNER_R, cy + std::sin(angle) * SPINNER_R);
        cairo_stroke(cr);
    }
    return FALSE;
}

gboolean on_tick(gpointer data) {
    auto* c = static_cast<LoadingCover*>(data);
    if (c->lifted || !c->note.empty()) {
        c->tick = 0;
        return G_SOURCE_REMOVE;
    }
    c->step = (c->step + 1) % 12;
    int x, y, w, h;
    spinner_area(c, x, y, w, h);
    gtk_widget_queue_draw_area(GTK_WIDGET(c->window), x, y, w, h);
    return G_SOURCE_CONTINUE;
}

// Presses meant for the cover reach the web view under it (the deepest window):
// while covered they are the cover's. The bar's buttons close and minimise, the rest
// of the bar moves the window; nothing reaches the page that is not there yet.
gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* c = static_cast<LoadingCover*>(data);
    if (c->lifted) return FALSE;
    if (event->type != GDK_BUTTON_PRESS || event->button != 1) return TRUE;
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(c->content, GTK_WIDGET(c->window), static_cast<int>(event->x),
                                     static_cast<int>(event->y), &x, &y);
    // The window's edges still resize it.
    int width = gtk_widget_get_allocated_width(GTK_WIDGET(c->window));
    int height = gtk_widget_get_allocated_height(GTK_WIDGET(c->window));
    if (x < EDGE || y < EDGE || x >= width - EDGE || y >= height - EDGE) return FALSE;
    if (y >= BAR) return TRUE;
    auto near = [&](double bx) { return std::hypot(x - bx, y - BAR / 2) <= BUTTON_R + 3; };
    if (near(CLOSE_X)) {
        if (c->actions.close) c->actions.close();
    } else if (near(MIN_X)) {
        if (c->actions.minimize) c->actions.minimize();
    } else {
        gtk_window_begin_move_drag(c->window, 1, static_cast<int>(event->x_root), static_cast<int>(event->y_root),
                                   event->time);
    }
    return TRUE;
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

LoadingCover* add_with_loading_cover(GtkWindow* window, GtkWidget* content, CoverActions actions) {
    auto* c = new LoadingCover();  // lives as long as the window
    c->window = window;
    c->content = content;
    c->actions = std::move(actions);
    c->badge = badge_pixbuf();
    gtk_container_add(GTK_CONTAINER(window), content);
    g_signal_connect_after(window, "draw", G_CALLBACK(on_draw), c);
    gtk_widget_add_events(content, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(content, "button-press-event", G_CALLBACK(on_press), c);
    c->tick = g_timeout_add(TICK_MS, on_tick, c);
    return c;
}

void lift_loading_cover(LoadingCover* c) {
    if (!c || c->lifted) return;
    c->lifted = true;
    if (c->tick) g_source_remove(c->tick);
    c->tick = 0;
    gtk_widget_queue_draw(GTK_WIDGET(c->window));
}

void fail_loading_cover(LoadingCover* c, const char* text) {
    if (!c || c->lifted) return;
    c->note = text ? text : "";
    gtk_widget_queue_draw(GTK_WIDGET(c->window));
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
