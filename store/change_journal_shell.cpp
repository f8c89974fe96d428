// Shell commands in the journal. Before a command runs, each path it was read to
// change is kept whole: a file, a link, or a folder with everything in it, as a
// mirror under the session's blobs with a list of what it held (name, type, mode,
// size and identity). Files are hard links where the command replaces or removes
// them and the file system allows; a file the command writes in place is copied.
// Undo and redo swap the mirror and what is at the path by rename, so neither
// side is ever lost, and put the listed modes back.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "store/change_journal.h"
#include "store/journal_files.h"
#include "text/clock.h"
#include "text/files.h"
#include "text/utf8.h"

namespace journal {

using namespace detail;

namespace {

// One walk over a path, mirroring it into the journal or only listing it. The
// list has one row per entry, parents before their children, children by name:
// [rel, type ("f", "d", "l"), mode, size, inode, mtime in ns, link target].
// Folders list no identity: their times change with every entry put in them.
struct Walk {
    bool link_ok = false;
    uint64_t file_max = UINT64_MAX;
    uint64_t total_max = UINT64_MAX;
    uint64_t bytes = 0;
    json rows = json::array();
    std::string error;

    bool fail_with(std::string why) {
        error = std::move(why);
        return false;
    }

    static bool copy_file(int from_dir, const std::string& name, int to_dir, const std::string& to_name) {
        int in = ::openat(from_dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (in < 0) return false;
        int out = ::openat(to_dir, to_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (out < 0) {
            ::close(in);
            return false;
        }
        bool ok = true;
        char buf[1 << 16];
        while (true) {
            ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
            if (n == 0) break;
            if (n > 0) continue;
            if (errno == EINTR) continue;
            // Not supported between these file systems: plain reads and writes.
            while ((n = ::read(in, buf, sizeof buf)) != 0) {
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 || !files::write_all(out, std::string_view(buf, static_cast<size_t>(n)))) {
                    ok = false;
                    break;
                }
            }
            break;
        }
        ::close(in);
        if (::close(out) != 0) ok = false;
        return ok;
    }

    // `to_dir` < 0: only list.
    bool visit(int from_dir, const std::string& name, int to_dir, const std::string& to_name, const std::string& rel) {
        struct stat st {};
        if (::fstatat(from_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_with(os_error());
        mode_t mode = st.st_mode & 07777;
        if (S_ISREG(st.st_mode)) {
            uint64_t size = static_cast<uint64_t>(st.st_size);
            if (size > file_max) return fail_with("file");
            bytes += size;
            if (bytes > total_max) return fail_with("total");
            if (to_dir >= 0) {
                bool linked = link_ok && st.st_nlink == 1 && ::linkat(from_dir, name.c_str(), to_dir, to_name.c_str(), 0) == 0;
                if (!linked && !copy_file(from_dir, name, to_dir, to_name)) return fail_with("读不到 " + rel + ": " + os_error());
            }
            int64_t mtime = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
            rows.push_back({rel, "f", mode, size, static_cast<uint64_t>(st.st_ino), mtime, ""});
            return true;
        }
        if (S_ISLNK(st.st_mode)) {
            std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
            ssize_t n = ::readlinkat(from_dir, name.c_str(), target.data(), target.size());
            if (n < 0) return fail_with(os_error());
            target.resize(static_cast<size_t>(n));
            if (to_dir >= 0 && ::symlinkat(target.c_str(), to_dir, to_name.c_str()) != 0) return fail_with(os_error());
            rows.push_back({rel, "l", 0, 0, 0, 0, target});
            return true;
        }
        if (!S_ISDIR(st.st_mode)) return fail_with(rel.empty() ? "不是文件或文件夹" : rel + " 是管道或设备");
        rows.push_back({rel, "d", mode, 0, 0, 0, ""});
        int from = ::openat(from_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (from < 0) return fail_with("读不到文件夹 " + (rel.empty() ? name : rel) + ": " + os_error());
        DIR* dir = ::fdopendir(from);
        if (!dir) {
            ::close(from);
            return fail_with(os_error());
        }
        std::vector<std::string> names;
        while (dirent* entry = ::readdir(dir)) {
            std::string child = entry->d_name;
            if (child != "." && child != "..") names.push_back(std::move(child));
        }
        std::sort(names.begin(), names.end());
        int to = -1;
        if (to_dir >= 0) {
            if (::mkdirat(to_dir, to_name.c_str(), 0700) == 0)
                to = ::openat(to_dir, to_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (to < 0) {
                ::closedir(dir);
                return fail_with(os_error());
            }
        }
        bool ok = true;
        for (const auto& child : names) {
            if (!visit(dirfd(dir), child, to, child, rel.empty() ? child : rel + "/" + child)) {
                ok = false;
                break;
            }
        }
        if (to >= 0) ::close(to);
        ::closedir(dir);
        return ok;
    }
};

std::string parent_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}
std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Walks `path`; `mirror` empty: only lists. Absent is an empty list.
bool walk(Walk& w, const std::string& path, const std::string& mirror) {
    if (!exists(path)) return true;
    int from = ::open(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (from < 0) return w.fail_with(os_error());
    int to = -1;
    if (!mirror.empty()) {
        files::ensure_dir(parent_of(mirror), 0700);
        to = ::open(parent_of(mirror).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (to < 0) {
            ::close(from);
            return w.fail_with(os_error());
        }
    }
    bool ok = w.visit(from, name_of(path), to, mirror.empty() ? "" : name_of(mirror), "");
    ::close(from);
    if (to >= 0) ::close(to);
    if (!ok && !mirror.empty()) remove_tree(mirror);
    return ok;
}

json list_of(const std::string& path) {
    Walk w;
    if (!walk(w, path, "")) return nullptr;
    return std::move(w.rows);
}

// A side's list: a short one in the index, a long one beside its mirror, out of
// the index, since a folder can hold many thousands of entries.
void put_list(const std::string& session, json& side, const json& rows) {
    if (rows.size() <= 16) {
        side["rows"] = rows;
        return;
    }
    std::string name = new_blob_name("list");
    (void)files::write_atomic(blob_path(session, name), rows.dump(-1, ' ', false, json::error_handler_t::replace), 0600);
    side["list"] = name;
}

json load_list(const std::string& session, const json& side) {
    if (!side.value("exists", false)) return json::array();
    if (side.contains("rows")) return side["rows"];
    auto text = files::read_all(blob_path(session, side.value("list", "")));
    if (!text) return nullptr;
    return json::parse(*text, nullptr, false);
}

void drop_list(const std::string& session, const json& side) {
    if (side.value("list", "") != "") ::unlink(blob_path(session, side["list"]).c_str());
}

uint64_t bytes_of(const json& rows) {
    uint64_t total = 0;
    for (const auto& row : rows)
        if (row[1] == "f") total += row[3].get<uint64_t>();
    return total;
}

// Puts the modes of the list back, children first (a folder without write
// permission may still hold entries whose modes change).
void restore_modes(const std::string& path, const json& rows) {
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        if ((*it)[1] == "l") continue;
        std::string rel = (*it)[0];
        ::chmod((rel.empty() ? path : path + "/" + rel).c_str(), (*it)[2].get<mode_t>());
    }
}

// Moves what is at `from` to `to` (absent), across file systems by a copy.
Status move_whole(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    if (errno != EXDEV) return fail(os_error());
    Walk w;
    if (!walk(w, from, to)) return fail(w.error);
    remove_tree(from);
    return {};
}

void make_parents(const std::string& path) {
    std::string parent = parent_of(path);
    if (parent.size() <= 1 || exists(parent)) return;
    make_parents(parent);
    ::mkdir(parent.c_str(), 0777);
}

std::string megabytes(uint64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB"; }

std::string refusal(const std::string& why, const Limits& limit) {
    if (why == "file") return "其中有文件超过 " + megabytes(limit.single_file_bytes) + ",无法保存原样";
    if (why == "total") return "超过撤销上限 " + megabytes(limit.total_bytes) + ",无法保存原样";
    return "没能保存原样(" + why + ")";
}

}  // namespace

ShellChange::ShellChange(ShellChange&& other) noexcept
    : entry_(std::move(other.entry_)), kept_(std::move(other.kept_)), lists_(std::move(other.lists_)) {
    other.entry_ = nullptr;
    other.kept_.clear();
}

ShellChange& ShellChange::operator=(ShellChange&& other) noexcept {
    std::swap(entry_, other.entry_);
    std::swap(kept_, other.kept_);
    std::swap(lists_, other.lists_);
    return *this;
}

ShellChange::~ShellChange() { drop_kept(); }

void ShellChange::drop_kept() {
    for (const auto& path : kept_) remove_tree(path);
    kept_.clear();
}

json ShellChange::skipped() const {
    json out = json::array();
    if (!active()) return out;
    for (const auto& target : entry_["targets"])
        if (!target.value("undoable", false)) out.push_back({{"path", target["path"]}, {"reason", target["reason"]}});
    return out;
}

ShellChange before_shell(const std::string& command, const std::vector<ShellTarget>& targets, bool copy_all) {
    ShellChange change;
    auto call = current_call();
    if (!call || targets.empty()) return change;
    const std::string& session = call->session_id;
    Limits limit = limits();
    json rows = json::array();
    uint64_t used = 0;
    for (const auto& target : targets) {
        json row = {{"path", target.path}, {"state", "applied"}, {"undoable", true}};
        Walk w;
        w.link_ok = !copy_all && !target.in_place;
        w.file_max = limit.single_file_bytes;
        w.total_max = limit.total_bytes - std::min(used, limit.total_bytes);
        std::string blob = new_blob_name("before");
        std::string mirror = blob_path(session, blob);
        if (!walk(w, target.path, mirror)) {
            row["undoable"] = false;
            row["reason"] = refusal(w.error, limit);
        } else {
            used += w.bytes;
            json before = {{"exists", !w.rows.empty()}, {"size", w.bytes}};
            if (!w.rows.empty()) {
                before["blob"] = blob;
                put_list(session, before, w.rows);
                change.kept_.push_back(mirror);
                if (before.contains("list")) change.kept_.push_back(blob_path(session, before["list"]));
            }
            row["before"] = before;
            change.lists_[rows.size()] = std::move(w.rows);
        }
        rows.push_back(std::move(row));
    }
    change.entry_ = {{"kind", "shell"},        {"path", targets.front().path}, {"command", text::shorten(command, 300)},
                     {"turn", call->turn},     {"call", call->call_id},        {"undoable", true},
                     {"state", "applied"},     {"targets", rows}};
    return change;
}

void ShellChange::commit() {
    auto call = current_call();
    if (!active() || !call) return;
    const std::string& session = call->session_id;
    json kept_rows = json::array();
    std::vector<std::string> reasons;
    uint64_t kept_bytes = 0;
    std::string spare;
    for (size_t k = 0; k < entry_["targets"].size(); ++k) {
        json& target = entry_["targets"][k];
        if (!target.value("undoable", false)) {
            reasons.push_back(target["path"].get<std::string>() + ":" + target["reason"].get<std::string>());
            kept_rows.push_back(target);
            continue;
        }
        json& before = target["before"];
        json after_rows = list_of(target["path"]);
        const json& before_rows = lists_[k];
        // A target the command left as it was is no change.
        if (after_rows == before_rows) continue;
        json after = {{"exists", after_rows.is_array() && !after_rows.empty()}, {"size", bytes_of(after_rows)}};
        if (after["exists"]) put_list(session, after, after_rows);
        target["after"] = after;
        kept_bytes += before.value("size", uint64_t{0});
        if (spare.empty()) spare = before.value("blob", "");
        kept_rows.push_back(target);
    }
    if (kept_rows.empty()) return;  // the destructor drops what was kept
    // What was not kept stays listed as such; the kept copies of unchanged
    // targets go.
    std::vector<std::string> still_kept;
    for (const auto& target : kept_rows) {
        if (!target.contains("before")) continue;
        const json& before = target["before"];
        if (before.value("blob", "") != "") still_kept.push_back(blob_path(session, before["blob"]));
        if (before.value("list", "") != "") still_kept.push_back(blob_path(session, before["list"]));
    }
    bool any_undoable = std::any_of(kept_rows.begin(), kept_rows.end(), [](const json& t) { return t.value("undoable", false); });
    entry_["targets"] = kept_rows;
    entry_["path"] = kept_rows.front()["path"];
    entry_["undoable"] = any_undoable;
    if (!reasons.empty()) {
        std::string text = any_undoable ? "部分目标不能撤销:" : "不能撤销:";
        for (size_t i = 0; i < reasons.size(); ++i) {
            if (i) text += ";";
            text += reasons[i];
        }
        entry_["reason"] = text;
    }
    entry_["time"] = clock_util::now_ms();

    std::lock_guard lock(journal_lock());
    json& index = load_index(session);
    int64_t next = index.value("next", int64_t{1});
    entry_["id"] = std::string("c").append(std::to_string(next));
    index["next"] = next + 1;
    index["changes"].push_back(entry_);
    if (!save_index(session, index)) return;
    std::erase_if(kept_, [&](const std::string& path) {
        return std::find(still_kept.begin(), still_kept.end(), path) != still_kept.end();
    });
    drop_kept();
    add_kept_bytes(static_cast<int64_t>(kept_bytes), spare);
    set_recorded({{"id", entry_["id"]}, {"turn", entry_["turn"]}, {"undoable", any_undoable}});
}

ShellCost shell_cost(const std::vector<ShellTarget>& targets) {
    ShellCost cost;
    Limits limit = limits();
    for (const auto& target : targets) {
        Walk w;
        w.file_max = limit.single_file_bytes;
        w.total_max = limit.total_bytes - std::min(cost.bytes, limit.total_bytes);
        if (!walk(w, target.path, ""))
            cost.refused.push_back({target.path, refusal(w.error, limit)});
        else
            cost.bytes += w.bytes;
    }
    return cost;
}

namespace detail {

namespace {

std::string shell_conflict(bool expected, bool present) {
    if (expected && !present) return "命令执行后这里又被删除或移走了,没有恢复。确认时可强制撤销。";
    if (!expected && present) return "这个位置后来又有了文件或文件夹,没有动它。确认不要它时可强制撤销。";
    return "命令执行后这里又被修改过,没有动它。确认不要这些修改时可强制撤销(修改后的内容会留在撤销记录里,可再重做找回)。";
}

// Moves one target from the side on disk to the other. Returns why not, or "".
std::string toggle_target(const std::string& session, json& target, bool undo, bool force, int64_t& kept_delta) {
    json& current_side = target[undo ? "after" : "before"];
    json& other_side = target[undo ? "before" : "after"];
    std::string path = target["path"];
    if (other_side.value("exists", false) && other_side.value("blob", "").empty())
        return "要恢复的内容已不在撤销记录里。";
    json now = list_of(path);
    if (!now.is_array()) return "读不到这里现在的内容,没有动它。";
    json expected = load_list(session, current_side);
    if (!expected.is_array()) return "撤销记录里的清单读不到了,没有动它。";
    if (now != expected && !force) return shell_conflict(!expected.empty(), !now.empty());

    // What is there now goes into the journal whole, so the step can be reversed.
    json kept = {{"exists", !now.empty()}, {"size", bytes_of(now)}};
    std::string kept_mirror;
    if (!now.empty()) {
        std::string blob = new_blob_name(undo ? "after" : "before");
        kept_mirror = blob_path(session, blob);
        files::ensure_dir(parent_of(kept_mirror), 0700);
        if (auto moved = move_whole(path, kept_mirror); !moved) return "没能保存现在的内容(" + moved.error() + "),没有动它。";
        kept["blob"] = blob;
        put_list(session, kept, now);
    }
    if (other_side.value("exists", false)) {
        std::string mirror = blob_path(session, other_side["blob"]);
        make_parents(path);
        if (auto put = move_whole(mirror, path); !put) {
            if (!kept_mirror.empty()) (void)move_whole(kept_mirror, path);
            drop_list(session, kept);
            return "恢复失败: " + put.error();
        }
        json rows = load_list(session, other_side);
        if (rows.is_array()) restore_modes(path, rows);
        kept_delta -= other_side.value("size", int64_t{0});
        // Listed again as it now is: a copy across file systems has new identities.
        drop_list(session, other_side);
        other_side = {{"exists", true}, {"size", other_side.value("size", uint64_t{0})}};
        put_list(session, other_side, list_of(path));
    }
    kept_delta += kept.value("size", int64_t{0});
    drop_list(session, current_side);
    current_side = kept;
    target["state"] = undo ? "undone" : "applied";
    return "";
}

}  // namespace

ShellStep toggle_shell(const std::string& session, json& entry, bool undo, bool force) {
    ShellStep step;
    json& targets = entry["targets"];
    const char* wanted = undo ? "undone" : "applied";
    for (size_t k = 0; k < targets.size(); ++k) {
        json& target = targets[undo ? targets.size() - 1 - k : k];
        if (target.value("state", "applied") == wanted) continue;
        if (!target.value("undoable", false)) {
            // Named on the way back, so the user knows what stays as the command left it.
            if (undo) step.conflicts.push_back({{"path", target["path"]}, {"reason", target.value("reason", "这一项不能撤销。")}});
            continue;
        }
        std::string why = toggle_target(session, target, undo, force, step.kept_delta);
        if (why.empty()) {
            step.any_done = true;
        } else {
            step.all_done = false;
            step.conflicts.push_back({{"path", target["path"]}, {"reason", why}});
        }
    }
    return step;
}

}  // namespace detail

}  // namespace journal
