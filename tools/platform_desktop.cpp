// The platform layer's opener, clipboard, screen capture and AppleScript.
// Every program is started with an argument vector, never through a shell, so
// no target, text or region can change what runs.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/home.h"
#include "text/files.h"
#include "text/utf8.h"
#include "tools/paths.h"
#include "tools/platform.h"
#include "base/process.h"

namespace platform {

namespace {

std::string num(long n) { return std::to_string(n); }
std::string signed_num(long n) {
    std::string text = std::to_string(n);
    if (n >= 0) text.insert(text.begin(), '+');
    return text;
}

constexpr int OPEN_SECS = 10;
constexpr int CAPTURE_SECS = 10;
constexpr int CAPTURE_INTERACTIVE_SECS = 60;
constexpr int PASTE_SECS = 5;
constexpr int APPLESCRIPT_SECS = 30;
constexpr int CLIPBOARD_SETTLE_TRIES = 40;

bool on_wayland() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    return display && *display;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A child that is meant to outlive this call (a launched application, the
// clipboard's owner): its own session, output to the null device.
struct Detached {
    pid_t pid = 0;
    int input = -1;  // write end of its standard input, when asked for
};

Result<Detached> spawn_detached(const std::vector<std::string>& argv_text, bool with_input) {
    int pair[2] = {-1, -1};
    // A socket rather than a pipe: writing with MSG_NOSIGNAL cannot raise SIGPIPE
    // in Kelvo when the child stops reading early.
    if (with_input && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return fail(std::strerror(errno));
    ChildSpec child{argv_text.at(0), argv_text, pair[0]};
    child.group = ChildSpec::Group::Session;
    auto spawned = spawn_child(child);
    if (with_input) ::close(pair[0]);
    if (!spawned) {
        if (with_input) ::close(pair[1]);
        return fail(spawned.error());
    }
    return Detached{*spawned, with_input ? pair[1] : -1};
}

Result<std::string> run_opener(const std::string& shown, const std::string& program,
                               const std::vector<std::string>& args) {
    auto out = run_with_timeout(ProcessCommand{program, args}, OPEN_SECS);
    if (!out) return fail("打开失败: " + out.error());
    if (out->exit_code != 0) return fail("打开 " + shown + " 失败: " + text::trim(out->stderr_text));
    return "已打开 " + shown;
}

// --- Applications by name on Linux -------------------------------------------------

std::vector<std::string> application_dirs() {
    std::vector<std::string> dirs;
    const char* data_home = std::getenv("XDG_DATA_HOME");
    dirs.push_back((data_home && *data_home ? std::string(data_home) : user_home() + "/.local/share") +
                   "/applications");
    const char* data_dirs = std::getenv("XDG_DATA_DIRS");
    std::string list = data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share";
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t colon = list.find(':', pos);
        if (colon == std::string::npos) colon = list.size();
        if (colon > pos) dirs.push_back(list.substr(pos, colon - pos) + "/applications");
        pos = colon + 1;
    }
    return dirs;
}

// True when the entry's file name, or any of its names ("Name=" in any
// language), is `name` ignoring case: "firefox", "Firefox" and "微信" all find theirs.
bool entry_matches(const std::string& dir, const std::string& file, const std::string& wanted) {
    std::string id = file.substr(0, file.size() - 8);
    if (text::lower(id) == wanted) return true;
    std::ifstream in(dir + "/" + file);
    std::string line;
    bool in_main_group = false, matched = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (starts_with(line, "[")) {
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_main_group) continue;
        if (line == "Hidden=true") return false;
        if (!starts_with(line, "Name")) continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = text::trim(line.substr(0, eq));
        if (key != "Name" && !starts_with(key, "Name[")) continue;
        if (text::lower(text::trim(line.substr(eq + 1))) == wanted) matched = true;
    }
    return matched;
}

// The user's own folders: the data home and anything under the home folder. An
// entry there can be written by any tool call, so its Exec= line is no more
// trusted than a shell command.
bool user_owned_dir(const std::string& dir, const std::string& data_home_apps) {
    std::error_code ec;
    auto canonical = [&](const std::string& path) {
        std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
        return ec ? std::filesystem::path(path).lexically_normal().string() : resolved.string();
    };
    std::string resolved = canonical(dir), home = canonical(user_home());
    return dir == data_home_apps || resolved == canonical(data_home_apps) || resolved == home ||
           resolved.starts_with(home + "/");
}

std::optional<std::string> find_in(const std::string& dir, const std::string& wanted) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return std::nullopt;
    std::optional<std::string> found;
    while (dirent* e = ::readdir(d)) {
        std::string file = e->d_name;
        if (file.size() <= 8 || !file.ends_with(".desktop")) continue;
        if (entry_matches(dir, file, wanted)) {
            found = file;
            break;
        }
    }
    ::closedir(d);
    return found;
}

// Only entries installed outside the user's own folders are opened by name.
// gtk-launch looks an id up in the data home first, so an installed entry with a
// namesake in the user's folders is refused too.
Result<std::string> find_desktop_entry(const std::string& name) {
    std::string wanted = text::lower(name);
    auto dirs = application_dirs();
    std::vector<std::string> own;
    for (const auto& dir : dirs)
        if (user_owned_dir(dir, dirs.front())) own.push_back(dir);
    for (const auto& dir : dirs) {
        if (std::find(own.begin(), own.end(), dir) != own.end()) continue;
        auto found = find_in(dir, wanted);
        if (!found) continue;
        for (const auto& mine : own)
            if (files::entry_exists(mine + "/" + *found))
                return fail("「" + name + "」被你自己目录里的同名启动项(" + mine + "/" + *found +
                            ")覆盖,为安全起见不按名字打开;请删除该文件,或自己从应用菜单打开");
        return *found;
    }
    for (const auto& dir : own)
        if (auto found = find_in(dir, wanted))
            return fail("「" + name + "」只安装在你自己的目录里(" + dir + "/" + *found +
                        "),它的启动命令可能是被写进去的,不按名字打开;请确认后自己从应用菜单打开");
    return fail("找不到名为「" + name + "」的应用");
}

Result<std::string> open_application(const std::string& name) {
    if (is_macos()) return run_opener(name, "open", {"-a", name});
    // Only installed applications, as on macOS: a bare program name on PATH could
    // be anything (poweroff, rm …) and this tool runs without a confirmation card.
    auto entry = find_desktop_entry(name);
    if (!entry) return fail("打开 " + name + " 失败: " + entry.error());
    // "--" ends gtk-launch's options, so a name beginning with "-" stays a name.
    return run_opener(name, "gtk-launch", {"--", *entry});
}

}  // namespace

Result<std::string> open_target(const std::string& target) {
    std::string shown = text::trim(target);
    const char* opener = is_macos() ? "open" : "xdg-open";
    if (starts_with(shown, "http://") || starts_with(shown, "https://")) return run_opener(shown, opener, {shown});
    // Resolved paths are absolute, so even a file named "-x" reaches the opener
    // as "/…/-x" and never as an option.
    std::string path = resolve_path(shown);
    if (files::exists(path)) return run_opener(shown, opener, {path});
    return open_application(shown);
}

Result<std::string> clipboard_read() {
    ProcessCommand command;
    if (is_macos())
        command = {"pbpaste", {}};
    else if (on_wayland())
        command = {"wl-paste", {"--no-newline"}};
    else
        command = {"xclip", {"-selection", "clipboard", "-o"}};
    auto out = run_with_timeout(command, PASTE_SECS);
    if (!out) return fail(out.error());
    return out->stdout_text;
}

Status clipboard_write(const std::string& text) {
    std::vector<std::string> argv;
    if (is_macos())
        argv = {"pbcopy"};
    else if (on_wayland())
        argv = {"wl-copy"};
    else
        argv = {"xclip", "-selection", "clipboard", "-i"};
    // wl-copy and xclip stay behind to serve the clipboard: they get their own
    // session and no pipes of ours to hold open.
    auto child = spawn_detached(argv, true);
    if (!child) return fail("写剪贴板失败: " + child.error());
    if (child->input < 0) return fail("stdin 不可用");
    Status written;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::send(child->input, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            written = fail(std::strerror(errno));
            break;
        }
        done += static_cast<size_t>(n);
    }
    ::close(child->input);
    int status = 0;
    while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
    }
    bool handed_over = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!written || !handed_over || is_macos()) return written;
    // xclip and wl-copy return before their background copy has taken the
    // clipboard; waiting for it here means a read right after the write already
    // sees the new text.
    for (int i = 0; i < CLIPBOARD_SETTLE_TRIES; ++i) {
        auto now = clipboard_read();
        if (now && *now == text) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return written;
}

Status capture_screen(const std::string& out_png, std::optional<Region> region, bool interactive) {
    ProcessCommand command;
    if (is_macos()) {
        command = {"screencapture", {"-x"}};
        if (region)
            command.args.insert(command.args.end(),
                                {"-R", num(region->x) + "," + num(region->y) + "," + num(region->w) + "," + num(region->h)});
        else if (interactive)
            command.args.push_back("-i");
        command.args.push_back(out_png);
    } else if (on_wayland()) {
        command = {"grim", {}};
        if (region) {
            command.args.insert(command.args.end(),
                                {"-g", num(region->x) + "," + num(region->y) + " " + num(region->w) + "x" + num(region->h)});
        } else if (interactive) {
            // slurp lets the user draw the area and prints it in grim's format.
            auto drawn = run_with_timeout(ProcessCommand{"slurp", {}}, CAPTURE_INTERACTIVE_SECS);
            if (!drawn) return fail("截图失败: " + drawn.error());
            std::string area = text::trim(drawn->stdout_text);
            if (drawn->exit_code != 0 || area.empty())
                return fail("截图失败(macOS 需在 系统设置→隐私与安全→屏幕录制 授权Kelvo)");
            command.args.insert(command.args.end(), {"-g", area});
        }
        command.args.push_back(out_png);
    } else {
        // Without "-window root" import lets the user click a window or drag an area.
        command = {"import", {"-silent"}};
        if (region || !interactive) command.args.insert(command.args.end(), {"-window", "root"});
        if (region)
            command.args.insert(command.args.end(),
                                {"-crop", num(region->w) + "x" + num(region->h) + signed_num(region->x) + signed_num(region->y),
                                 "+repage"});
        command.args.push_back(out_png);
    }
    auto out = run_with_timeout(command, !region && interactive ? CAPTURE_INTERACTIVE_SECS : CAPTURE_SECS);
    if (!out) return fail("截图失败: " + out.error());
    if (!files::exists(out_png)) return fail("截图失败(macOS 需在 系统设置→隐私与安全→屏幕录制 授权Kelvo)");
    return {};
}

Result<std::string> run_applescript(const std::string& script) {
    if (!is_macos()) return fail("osascript 失败: 没有 osascript(AppleScript 只在 macOS 上可用)");
    auto out = run_with_timeout(ProcessCommand{"osascript", {"-e", script}}, APPLESCRIPT_SECS);
    if (!out) return fail("osascript 失败: " + out.error());
    if (out->exit_code != 0) return fail("AppleScript 失败: " + text::trim(out->stderr_text));
    return text::trim(out->stdout_text);
}

}  // namespace platform
