/*
 * Builds the undecorated main window and supplies what the page cannot do itself. Press and motion
 * handlers on the content widget turn a left press within EDGE pixels of a border into a native
 * resize drag and show the matching cursor there. They let everything else through to the page.
 * begin_window_drag moves the window on the page's request, and a keybinder grab of Alt+G toggles
 * it through flip_main_window. Edge resizing and its cursor are off while the window is maximised,
 * fullscreen or not yet realised.
 */
#include "app/shell/window_chrome.h"

#include <keybinder.h>

#include "app/shell/assets.h"

namespace {

constexpr int EDGE = 6;  // pixels along each border that resize instead of reaching the page

// A missing asset or an image that cannot be decoded leaves the window with no icon. The stream
// does not own the bytes, so `icon` must stay alive until decoding ends.
void set_icon(GtkWindow* window) {
    auto icon = find_asset("/assets/icon.png");
    if (!icon) return;
    GInputStream* stream = g_memory_input_stream_new_from_data(icon->body.data(), icon->body.size(), nullptr);
    if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr)) {
        gtk_window_set_icon(window, pixbuf);
        g_object_unref(pixbuf);
    }
    g_object_unref(stream);
}

// Which edge (if any) the point lies on, in window coordinates.
bool edge_at(GtkWidget* widget, double x, double y, GdkWindowEdge& edge) {
    // Corners are tested before single edges. With width 1080, a point is on the right when x >=
    // 1074, and a point at (3, 3) counts as north-west.
    int w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
    bool left = x < EDGE, right = x >= w - EDGE, top = y < EDGE, bottom = y >= h - EDGE;
    if (top && left) edge = GDK_WINDOW_EDGE_NORTH_WEST;
    else if (top && right) edge = GDK_WINDOW_EDGE_NORTH_EAST;
    else if (bottom && left) edge = GDK_WINDOW_EDGE_SOUTH_WEST;
    else if (bottom && right) edge = GDK_WINDOW_EDGE_SOUTH_EAST;
    else if (top) edge = GDK_WINDOW_EDGE_NORTH;
    else if (bottom) edge = GDK_WINDOW_EDGE_SOUTH;
    else if (left) edge = GDK_WINDOW_EDGE_WEST;
    else if (right) edge = GDK_WINDOW_EDGE_EAST;
    else return false;
    return true;
}

// The names are CSS cursor names. Any edge value not listed gets "default".
const char* cursor_name(GdkWindowEdge edge) {
    switch (edge) {
        case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
        case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
        case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
        case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
        case GDK_WINDOW_EDGE_NORTH: return "n-resize";
        case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
        case GDK_WINDOW_EDGE_WEST: return "w-resize";
        case GDK_WINDOW_EDGE_EAST: return "e-resize";
    }
    return "default";
}

// There is no GdkWindow before the window is realised, so nothing resizes until then.
bool resizable_now(GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    return gdk && !(gdk_window_get_state(gdk) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN));
}

gboolean on_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
    auto* window = GTK_WINDOW(data);
    GdkWindowEdge edge;
    // Only a single press of button 1 counts; double clicks and other buttons pass to the page.
    // Returning TRUE keeps the press from the page, since these handlers run before the view's
    // own.
    if (event->type != GDK_BUTTON_PRESS || event->button != 1 || !resizable_now(window) ||
        !edge_at(widget, event->x, event->y, edge))
        return FALSE;
    // The resize takes root coordinates, not the widget-relative x and y used for the edge test.
    gtk_window_begin_resize_drag(window, edge, 1, static_cast<int>(event->x_root), static_cast<int>(event->y_root),
                                 event->time);
    return TRUE;
}

gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
    GdkWindowEdge edge;
    // Returning FALSE off the border leaves the motion and its cursor to the page.
    if (!resizable_now(GTK_WINDOW(data)) || !edge_at(widget, event->x, event->y, edge)) return FALSE;
    // The page sets its own cursor everywhere else; only the border is ours.
    GdkCursor* cursor = gdk_cursor_new_from_name(gtk_widget_get_display(widget), cursor_name(edge));
    gdk_window_set_cursor(event->window, cursor);
    // The theme may lack the name, and then the call returns null.
    if (cursor) g_object_unref(cursor);
    return TRUE;
}

void on_shortcut(const char*, gpointer data) { flip_main_window(GTK_WINDOW(data)); }

}  // namespace

GtkWindow* make_main_window() {
    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    // The name "main" is what the CSS selector window#main below matches.
    gtk_widget_set_name(GTK_WIDGET(window), "main");
    gtk_window_set_title(window, "Kelvo");
    gtk_window_set_role(window, "main");
    // The page draws the title bar; a native one (or a header bar) would add its
    // own height to the window.
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_default_size(window, 1080, 740);
    GdkGeometry hints{};
    hints.min_width = 820;
    hints.min_height = 560;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window, TRUE);
    set_icon(window);
    // Until the web view has drawn, the window shows its own background: the page's colour,
    // so a slow first paint is dark instead of a white flash.
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window#main { background-color: #14110d; }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    return window;
}

void enable_edge_resize(GtkWindow* window, GtkWidget* content) {
    gtk_widget_add_events(content, GDK_BUTTON_PRESS_MASK | GDK_POINTER_MOTION_MASK);
    g_signal_connect(content, "button-press-event", G_CALLBACK(on_press), window);
    g_signal_connect(content, "motion-notify-event", G_CALLBACK(on_motion), window);
}

void begin_window_drag(GtkWindow* window) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    // The page's request arrives without a pointer event, so the move starts from the pointer's
    // current root position. With no pointer, nothing happens.
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    if (!pointer) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
}

void flip_main_window(GtkWindow* window) {
    if (!window) return;
    // A minimised window still counts as visible; the shortcut brings it back instead of hiding it.
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    bool iconified = surface && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED);
    // Hidden or minimised both lead to show, deiconify and present, which raises and focuses the
    // window.
    if (gtk_widget_get_visible(GTK_WIDGET(window)) && !iconified) {
        gtk_widget_hide(GTK_WIDGET(window));
        return;
    }
    gtk_widget_show(GTK_WIDGET(window));
    gtk_window_deiconify(window);
    gtk_window_present(window);
}

Status bind_shortcut(GtkWindow* window) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    // gdkx.h is avoided: Xlib defines `Status` as a macro.
    if (g_strcmp0(G_OBJECT_TYPE_NAME(display), "GdkX11Display") != 0) return fail("global shortcuts need an X11 display");
    // keybinder_bind returns false when the grab fails.
    keybinder_init();
    if (!keybinder_bind("<Alt>g", on_shortcut, window))
        return fail("<Alt>g could not be grabbed (another program holds it)");
    return {};
}
