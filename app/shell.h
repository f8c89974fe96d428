// The window face: GTK3 + WebKitGTK showing the built-in page. It lives in the
// module "kelvo-window.so" beside the program and is loaded only to open the window.
#pragma once

// Builds the window, runs the start-up hook and the event loop; returns the exit status.
int run_window(int argc, char** argv);

// The module's entry point, looked up by name after loading.
extern "C" int kelvo_run_window(int argc, char** argv);
inline constexpr const char* WINDOW_MODULE = "kelvo-window.so";
inline constexpr const char* WINDOW_ENTRY = "kelvo_run_window";
