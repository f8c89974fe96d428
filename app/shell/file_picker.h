// The page's file fields (the picture picker) open a dialog of the window's own:
// dark like the page, no larger than the window, over it, filtered to what the
// field accepts.
#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

// Connects the web view's file requests to the dialog, over `window`.
void use_window_file_picker(WebKitWebView* view, GtkWindow* window);
