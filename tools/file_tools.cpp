// read_file, write_file, edit_file, list_dir, make_dir, move_file, trash_path.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/folder_handles.h"
#include "store/change_journal.h"
#include "text/files.h"
#include "text/utf8.h"
#include "tools/builtin_tools.h"
#include "tools/catalogue.h"
#include "tools/file_io.h"
#include "tools/paths.h"
#include "tools/platform.h"

namespace {

std::string os_error(int err = errno) { return std::strerror(err); }

constexpr uint64_t READ_FILE_MAX = 5'000'000;

std::string parent_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates the missing folders above `path` and says which they were, so a
// change that then fails can take them away again.
std::vector<std::string> create_parents(const std::string& path) {
    auto missing = journal::missing_folders(path, false);
    std::error_code ec;
    std::filesystem::create_directories(parent_of(path), ec);
    return missing;
}

// A failed change leaves no folders behind that it made for itself.
void remove_created(const std::vector<std::string>& folders) {
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) ::rmdir(it->c_str());
}

// Replaces the file `place` names whole: the new content goes to a temporary
// file beside it, which takes the old file's permission bits and owner, and is
// renamed over it. Everything happens in the open folder, so a link swapped in
// meanwhile cannot steer the write into the home. The temporary has no name
// until its content is whole, so a write killed half way leaves nothing in the
// user's folder.
Status replace_in(const handles::Place& place, std::string_view content) {
    int dir = place.dir.get();
    struct stat old {};
    bool existed = ::fstatat(dir, place.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (existed && !S_ISREG(old.st_mode)) return fail(S_ISDIR(old.st_mode) ? os_error(EISDIR) : "不是普通文件");
    if (existed && ::faccessat(dir, place.name.c_str(), W_OK, 0) != 0) return fail(os_error());
    mode_t mode = existed ? (old.st_mode & 07777) : 0666;
    // The folder opened for writing the unnamed file (an O_PATH handle cannot).
    handles::Fd writable(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!writable) return fail(os_error());
    int fd = ::openat(writable.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    bool unnamed = fd >= 0;
    static std::atomic<unsigned> counter{0};
    std::string tmp = "." + place.name + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    // File systems without unnamed files get a hidden name at once.
    if (!unnamed) fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return fail(os_error());
    if (existed) {
        // Bits beyond the umask (or a shared group's) must survive the rewrite.
        (void)::fchown(fd, old.st_uid, old.st_gid);
        ::fchmod(fd, mode);
    }
    Status written = files::write_all(fd, content);
    if (written && ::fsync(fd) != 0) written = fail(os_error());
    if (written && unnamed) {
        std::string self = "/proc/self/fd/" + std::to_string(fd);
        if (::linkat(AT_FDCWD, self.c_str(), dir, tmp.c_str(), AT_SYMLINK_FOLLOW) != 0) written = fail(os_error());
    }
    bool named = !unnamed || written;
    ::close(fd);
    if (written && ::renameat(dir, tmp.c_str(), dir, place.name.c_str()) != 0) written = fail(os_error());
    if (!written && named) ::unlinkat(dir, tmp.c_str(), 0);
    return written;
}

// A link is written through to the file it points at: the path is resolved
// first, then its folder is opened without following links.
Status replace_file(const std::string& path, std::string_view content) {
    handles::Place place = TRY(handles::open_place(canonical_path(path)));
    return replace_in(place, content);
}

// The path without trailing "/" and "/.", which name the same entry.
std::string strip_trailing(std::string path) {
    while (true) {
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        if (path.size() < 2 || !path.ends_with("/.")) return path;
        path.resize(path.size() - 2);
    }
}

// The last component of a path, "" when it has none ("/", a path ending in "..").
std::string file_name(const std::string& given) {
    std::string path = strip_trailing(given);
    if (path.empty() || path == "/" || path == ".") return "";
    std::string name = path.substr(path.rfind('/') + 1);
    return name == ".." ? "" : name;
}

// Said after the tool's own text when the journal could not keep what the
// change replaced, so the user knows before relying on undo.
std::string undo_note(const journal::PendingChange& change) {
    return change.undoable() ? "" : "(文件过大或无法保存原内容,这次改动不能撤销)";
}

}  // namespace

Result<std::string> tool_read_file(const json& args) {
    std::string path = resolve_path(TRY(require_string(args, "path")));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(cat("读不到 ", path, ": ", os_error()));
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > READ_FILE_MAX)
        return fail(cat(path, " 太大(", st.st_size, " 字节),换 run_shell 用 head/tail 看"));
    auto bytes = read_regular_file(path, READ_FILE_MAX);
    if (!bytes) {
        if (bytes.error().too_large)
            return fail(cat(path, " 太大(", bytes.error().size, " 字节),换 run_shell 用 head/tail 看"));
        return fail("读取失败: " + bytes.error().text);
    }
    std::string content = text::sanitize(*bytes);
    auto lines = split_lines(content);
    uint64_t total = lines.size();
    uint64_t offset = arg_count(args, "offset").value_or(0);
    uint64_t limit = arg_count(args, "limit").value_or(800);

    std::string body;
    uint64_t shown = 0;
    for (uint64_t i = offset; i < total && shown < limit; ++i, ++shown) {
        if (shown) body += "\n";
        char number[32];
        std::snprintf(number, sizeof number, "%5llu\t", static_cast<unsigned long long>(i + 1));
        body += cat(number, lines[i]);
    }
    uint64_t last = offset >= total ? total : std::min(total, offset + shown);
    return cat(path, " (共 ", total, " 行,显示 ", offset + 1, "-", last, "):\n", truncate_middle(body, 40000));
}

Result<std::string> tool_write_file(const json& args) {
    std::string raw = TRY(require_string(args, "path"));
    // The content is written from where it lies in the arguments: no copy of it is made.
    std::string_view content = TRY(require_string_view(args, "content"));
    std::string path = resolve_path(raw);
    auto change = journal::before_write("write", canonical_path(path));
    auto created = create_parents(canonical_path(path));
    if (auto written = replace_file(path, content); !written) {
        remove_created(created);
        return fail("写入失败: " + written.error());
    }
    change.commit(content);
    return cat("已写入 ", path, " (", content.size(), " 字节)", undo_note(change));
}

Result<std::string> tool_edit_file(const json& args) {
    std::string raw = TRY(require_string(args, "path"));
    std::string_view old_text = TRY(require_string_view(args, "old"));
    std::string_view new_text = TRY(require_string_view(args, "new"));
    std::string path = resolve_path(raw);

    // Read and replaced through the same open folder, the file itself never
    // followed: a link swapped in between cannot make the edit read one file
    // and write its content into another.
    auto place = handles::open_place(canonical_path(path));
    if (!place) return fail(cat("读不到 ", path, ": ", place.error()));
    auto bytes = read_regular_file_at(place->dir.get(), place->name, std::nullopt);
    if (!bytes) return fail(cat("读不到 ", path, ": ", bytes.error().text));
    if (!text::is_valid(*bytes)) return fail(cat("读不到 ", path, ": 不是有效的 UTF-8 文本"));
    const std::string& content = *bytes;

    size_t count = 0;
    size_t first = std::string::npos;
    if (old_text.empty()) {
        count = text::char_count(content) + 1;
        first = 0;
    } else {
        for (size_t pos = content.find(old_text); pos != std::string::npos;
             pos = content.find(old_text, pos + old_text.size())) {
            if (count++ == 0) first = pos;
        }
    }
    if (count == 0) return fail(cat(path, " 里找不到要替换的内容,先 read_file 核对原文"));
    if (count > 1) return fail(cat("要替换的内容在 ", path, " 出现 ", count, " 次,加上下文让它唯一"));

    // Built in place, once: the file may be large.
    std::string updated;
    updated.reserve(content.size() - old_text.size() + new_text.size());
    updated.append(content, 0, first).append(new_text).append(content, first + old_text.size());
    auto change = journal::before_write("edit", canonical_path(path));
    if (auto written = replace_in(*place, updated); !written) return fail("写入失败: " + written.error());
    change.commit(updated);
    return "已编辑 " + path + undo_note(change);
}

Result<std::string> tool_list_dir(const json& args) {
    std::string path = resolve_path(arg_string(args, "path").value_or("~"));
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return fail(cat("读不到目录 ", path, ": ", os_error()));
    std::vector<std::string> lines;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (lines.size() == 300) {
            lines.push_back("…(超过 300 条已截断)");
            break;
        }
        std::string shown = text::sanitize(name);
        struct stat st {};
        bool known = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (known && S_ISDIR(st.st_mode))
            lines.push_back("[目录] " + shown + "/");
        else
            lines.push_back(cat("[文件] ", shown, " (", known ? static_cast<long long>(st.st_size) : 0LL, " 字节)"));
    }
    ::closedir(dir);
    std::sort(lines.begin(), lines.end());
    std::string body;
    for (size_t i = 0; i < lines.size(); ++i) body += (i ? "\n" : "") + lines[i];
    return path + ":\n" + body;
}

Result<std::string> tool_make_dir(const json& args) {
    std::string path = resolve_path(TRY(require_string(args, "path")));
    auto change = journal::before_make_dir(canonical_path(path));
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return fail("创建失败: " + ec.message());
    change.commit();
    return "已创建目录 " + path;
}

Result<std::string> tool_move_file(const json& args) {
    std::string from_raw = TRY(require_string(args, "from"));
    std::string to_raw = TRY(require_string(args, "to"));
    std::string from = resolve_path(from_raw);
    std::string to = resolve_path(to_raw);

    std::string target = to;
    struct stat st {};
    if (::stat(to.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::string name = file_name(from);
        if (name.empty()) return fail("from 不合法");
        target = (to.ends_with("/") ? to : to + "/") + name;
    }
    // A link at the target, even a dangling one, is something that exists.
    if (files::entry_exists(target) || (::stat(target.c_str(), &st) == 0))
        return fail(cat(target, " 已存在,不覆盖。换个目标名"));

    auto change = journal::before_move(from, target);
    auto created = create_parents(target);
    // The check above and the move cannot be raced: the move itself refuses to replace.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        int err = errno;
        if (err == EINVAL || err == ENOSYS) err = ::rename(from.c_str(), target.c_str()) == 0 ? 0 : errno;
        if (err != 0) {
            remove_created(created);
            if (err == EEXIST) return fail(cat(target, " 已存在,不覆盖。换个目标名"));
            return fail("移动失败: " + os_error(err));
        }
    }
    change.commit();
    return cat("已移动 ", from, " → ", target);
}

Result<std::string> tool_trash_path(const json& args) {
    std::string path = resolve_path(TRY(require_string(args, "path")));
    if (!files::entry_exists(path)) return fail(path + " 不存在");
    if (file_name(path).empty()) return fail("path 不合法");
    auto change = journal::before_trash(strip_trailing(path));
    auto destination = platform::move_to_trash(strip_trailing(path));
    if (!destination) return fail(cat("移入", platform::trash_name(), "失败: ", destination.error()));
    change.set_trash_location(*destination, platform::trash_name());
    change.commit();
    std::string folder = destination->substr(0, destination->rfind('/'));
    return cat("已移入", platform::trash_name(), ": ", path, "(可从 ", folder, " 恢复)");
}
