// What the window shows before its page has drawn: painted over the web view by
// the window itself (no widget, no window of its own, so the view underneath is
// never hidden from the page), in the page's own colours, with the page's top bar
// (a close and a minimise button and the badge; dragging moves the window) and a
// spinner, so a slow start on a busy machine never shows an empty rectangle.
#pragma once
#include <gtk/gtk.h>

#include <functional>

struct CoverActions {
    std::function<void()> close;
    std::function<void()> minimize;
};

struct LoadingCover;

// Puts `content` into `window` with the cover painted over it until lifted.
LoadingCover* add_with_loading_cover(GtkWindow* window, GtkWidget* content, CoverActions actions);

// Takes the cover away once the page is ready; later calls do nothing.
void lift_loading_cover(LoadingCover* cover);

// Says on the cover that the page could not be shown (the spinner stops).
void fail_loading_cover(LoadingCover* cover, const char* text);

// Shows the window and lets it draw its first frame (the cover) before returning,
// waiting at most `max_ms` for the first paint.
void show_painted(GtkWindow* window, int max_ms);
