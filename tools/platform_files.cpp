// The platform layer's shell, trash and file search service.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/home.h"
#include "text/files.h"
#include "tools/platform.h"
#include "base/process.h"
#include "tools/web.h"

namespace platform {

namespace {

std::string last_component(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Escapes a path for the trash's info file as a URL path: every byte outside
// the unreserved characters and "/" becomes %XX.
std::string url_escape_path(std::string_view path) {
    std::string out;
    for (size_t start = 0;;) {
        size_t slash = path.find('/', start);
        out += percent_encode(path.substr(start, slash - start));
        if (slash == std::string_view::npos) return out;
        out.push_back('/');
        start = slash + 1;
    }
}

std::string deletion_date() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
    return buf;
}

// The destination inside `files_dir` for `name`: the name itself, else the first
// free of "name.1", "name.2", … When `info_dir` is given, the matching info file
// is created at the same time (exclusively), which claims the name.
Result<std::string> claim_name(const std::string& files_dir, const std::string& info_dir, const std::string& name,
                               const std::string& info_text) {
    for (unsigned n = 0;; ++n) {
        std::string candidate = n == 0 ? name : name + "." + std::to_string(n);
        if (files::entry_exists(files_dir + "/" + candidate)) continue;
        if (info_dir.empty()) return candidate;
        std::string info_path = info_dir + "/" + candidate + ".trashinfo";
        int fd = ::open(info_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return fail(std::strerror(errno));
        }
        ssize_t written = ::write(fd, info_text.data(), info_text.size());
        ::close(fd);
        if (written != static_cast<ssize_t>(info_text.size())) {
            ::unlink(info_path.c_str());
            return fail("写 trashinfo 失败");
        }
        return candidate;
    }
}

// The freedesktop home trash is $XDG_DATA_HOME/Trash. By the base directory
// rule an unset, empty or relative XDG_DATA_HOME means ~/.local/share; the file
// manager looks in the same place, so an item put elsewhere could not be found.
std::string home_trash_dir() {
    const char* data_home = std::getenv("XDG_DATA_HOME");
    if (data_home && data_home[0] == '/') return std::string(data_home) + "/Trash";
    return user_home() + "/.local/share/Trash";
}

}  // namespace

bool is_macos() {
#ifdef __APPLE__
    return true;
#else
    return false;
#endif
}

const char* os_name() { return is_macos() ? "macOS" : "Linux"; }

const char* trash_name() { return is_macos() ? "废纸篓" : "回收站"; }

const char* file_search_words() { return is_macos() ? "Spotlight + 递归兜底" : "递归查找目录"; }

const char* example_apps() { return is_macos() ? "Safari、微信" : "firefox、nautilus"; }

bool has_applescript() { return is_macos(); }

std::vector<std::string> shell_argv(const std::string& command) { return {"/bin/zsh", "-lc", command}; }

Result<std::string> move_to_trash(const std::string& path) {
    std::string name = last_component(path);
    if (name.empty() || name == "/" || name == "." || name == "..") return fail("path 不合法");

    std::string files_dir, info_dir, info_text;
    if (is_macos()) {
        files_dir = user_home() + "/.Trash";
        files::ensure_dir(files_dir, 0700);
    } else {
        // The freedesktop home trash: the file manager lists what is in files/
        // and restores it to the Path recorded in info/.
        std::string trash = home_trash_dir();
        files_dir = trash + "/files";
        info_dir = trash + "/info";
        files::ensure_dir(files_dir, 0700);
        files::ensure_dir(info_dir, 0700);
        info_text = "[Trash Info]\nPath=" + url_escape_path(path) + "\nDeletionDate=" + deletion_date() + "\n";
    }

    std::string chosen = TRY(claim_name(files_dir, info_dir, name, info_text));
    std::string destination = files_dir + "/" + chosen;
    if (::rename(path.c_str(), destination.c_str()) != 0) {
        std::string err = std::strerror(errno);
        if (!info_dir.empty()) ::unlink((info_dir + "/" + chosen + ".trashinfo").c_str());
        return fail(err);
    }
    return destination;
}

std::optional<std::vector<std::string>> file_search_service(const std::string& query, const std::string& dir) {
    if (!is_macos()) return std::nullopt;
    auto output = run_with_timeout({.program = "mdfind", .args = {"-onlyin", dir, "-name", query}}, 10);
    if (!output) return std::nullopt;
    std::vector<std::string> lines;
    std::string_view rest = output->stdout_text;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace platform
