// The one place that knows macOS from Linux: which program serves each need.
// Everything else calls these functions and never names a platform program.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "text/result.h"

namespace platform {

bool is_macos();
// The system's name as the model should hear it: "macOS" or "Linux".
const char* os_name();

// The platform's own words, as its desktop shows them to the user.
// The trash as the desktop names it: "废纸篓" on macOS, "回收站" on Linux.
const char* trash_name();
// How the file search tool finds files: the system's search service and the
// fallback, e.g. "Spotlight + 递归兜底" on macOS.
const char* file_search_words();
// Example applications the opener knows by name, e.g. "Safari、微信" on macOS.
const char* example_apps();
// Whether AppleScript can run here; the model is offered it only where it can.
bool has_applescript();

// The shell that runs commands: {"/bin/zsh", "-lc", command}.
std::vector<std::string> shell_argv(const std::string& command);

// Moves a file or folder into the desktop's trash so the file manager can restore
// it; gives the path it now has inside the trash.
Result<std::string> move_to_trash(const std::string& path);

// Opens a web address, file or folder with the desktop's default handler, or an
// application by name. Never passes the target through a shell.
Result<std::string> open_target(const std::string& target);

// Clipboard text.
Result<std::string> clipboard_read();
Status clipboard_write(const std::string& text);

// Captures the screen (whole, a region "x,y,w,h" already checked, or drawn by the
// user) into `out_png`. Fails when nothing was captured.
struct Region {
    long x, y, w, h;
};
Status capture_screen(const std::string& out_png, std::optional<Region> region, bool interactive);

// Runs AppleScript where the platform has it.
Result<std::string> run_applescript(const std::string& script);

// The system's file search service, when there is one (nullopt: walk the folders).
std::optional<std::vector<std::string>> file_search_service(const std::string& query, const std::string& dir);

}  // namespace platform
