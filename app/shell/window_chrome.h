// The native side of the window: an undecorated GTK window whose page draws its
// own top bar and buttons, resizing from the edges, moving on request from the
// top bar, and the global shortcut Alt+G that shows or hides it.
#pragma once
#include <gtk/gtk.h>

#include "text/result.h"

// The window "main": 1080 × 740, at least 820 × 560, titled "Kelvo".
GtkWindow* make_main_window();

// Lets the user resize `window` by dragging the outer pixels of `content`.
void enable_edge_resize(GtkWindow* window, GtkWidget* content);

// Begins moving the window with the pointer (the page's top bar asked).
void begin_window_drag(GtkWindow* window);

// Hides the window when it is shown, else shows and focuses it.
void flip_main_window(GtkWindow* window);

// Registers Alt+G for `window`; fails with the reason when the system refuses.
Status bind_shortcut(GtkWindow* window);
