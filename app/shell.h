// The window face: GTK3 + WebKitGTK showing the built-in page.
#pragma once

// Builds the window, runs the start-up hook and the event loop; returns the exit status.
int run_window(int argc, char** argv);
