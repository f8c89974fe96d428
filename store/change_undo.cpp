// Undoing and redoing recorded changes. Both directions are one operation: the
// state on disk is checked against the side the journal expects there, kept as
// that side (so the step can be reversed again), and the other side is put back.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>

#include "base/folder_handles.h"
#include "store/change_journal.h"
#include "store/journal_files.h"
#include "store/session_store.h"
#include "text/files.h"

namespace journal {

using namespace detail;

namespace {

struct Step {
    bool done = false;
    std::string reason;
    int64_t kept_delta = 0;
};

Step refused(std::string reason) { return {false, std::move(reason), 0}; }

// Every step below acts in folders opened by handle (base/folder_handles.h):
// a folder on a change's path swapped for a link into the home since the
// change was made is refused, not followed.

void make_folders(const json& dirs) {
    for (const auto& dir : dirs) {
        auto place = handles::open_place(dir.get<std::string>());
        if (place) ::mkdirat(place->dir.get(), place->name.c_str(), 0777);
    }
}

// Folders the change created go again once they are empty; a folder someone
// has put something into since stays.
void remove_empty_folders(const json& dirs) {
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
        auto place = handles::open_place(it->get<std::string>());
        if (place) ::unlinkat(place->dir.get(), place->name.c_str(), AT_REMOVEDIR);
    }
}

// The regular file `name` in the open folder, the name itself not followed.
Result<std::string> read_at(int dir, const std::string& name) {
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(os_error());
    auto content = files::read_all("/proc/self/fd/" + std::to_string(fd));
    ::close(fd);
    return content;
}

// Puts the content kept as `blob` at `name` in the open folder with `mode`: by
// rename where both share a file system, else by a copy written beside it and
// renamed over it.
Status install(const std::string& blob, const handles::Place& place, mode_t mode) {
    int dir = place.dir.get();
    if (::renameat(AT_FDCWD, blob.c_str(), dir, place.name.c_str()) == 0) {
        ::fchmodat(dir, place.name.c_str(), mode, 0);
        return {};
    }
    if (errno != EXDEV) return fail(os_error());
    auto content = files::read_all(blob);
    if (!content) return fail(content.error());
    static std::atomic<unsigned> counter{0};
    std::string tmp = ".kelvo-undo-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return fail(os_error());
    ::fchmod(fd, mode);
    Status written = files::write_all(fd, *content);
    ::close(fd);
    if (written && ::renameat(dir, tmp.c_str(), dir, place.name.c_str()) != 0) written = fail(os_error());
    if (!written) {
        ::unlinkat(dir, tmp.c_str(), 0);
        return written;
    }
    ::unlink(blob.c_str());
    return {};
}

std::string conflict_text(bool expected, bool present) {
    if (expected && !present) return "文件在 Kelvo 改动后被删除或移走了,没有恢复。";
    if (!expected && present) return "这个位置后来又有了文件,没有动它。确认不要它时可强制撤销。";
    return "文件在 Kelvo 改动后又被修改过,没有动它。确认不要这些修改时可强制撤销(修改后的内容会留在撤销记录里,可再重做找回)。";
}

// A write or edit: the file's content and mode go from one side to the other.
Step toggle_content(const std::string& session, json& entry, bool undo, bool force) {
    json& current_side = entry[undo ? "after" : "before"];
    json& other_side = entry[undo ? "before" : "after"];
    std::string path = entry["path"];
    if (other_side.value("exists", false) && other_side.value("blob", "").empty())
        return refused("要恢复的内容已不在撤销记录里。");

    auto opened = handles::open_place(path);
    // A redo into folders the undo took away makes them again first.
    bool made_folders = false;
    if (!opened && !undo && other_side.value("exists", false) && !entry["dirs"].empty()) {
        make_folders(entry["dirs"]);
        made_folders = true;
        opened = handles::open_place(path);
    }
    if (!opened) {
        if (made_folders) remove_empty_folders(entry["dirs"]);
        return refused("没有动它: " + opened.error());
    }
    const handles::Place& place = *opened;
    struct stat st {};
    bool present = ::fstatat(place.dir.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (present && !S_ISREG(st.st_mode)) return refused("这个位置现在是文件夹或链接,没有动它。");
    bool expected = current_side.value("exists", false);
    std::optional<std::string> content;
    if (present) {
        auto read = read_at(place.dir.get(), place.name);
        if (!read) return refused("读不到当前内容: " + read.error());
        content = std::move(*read);
    }
    bool same = expected == present;
    if (same && present)
        same = content->size() == current_side.value("size", uint64_t{0}) &&
               content_crc(*content) == current_side.value("crc", uint32_t{0});
    if (!same && !force) return refused(conflict_text(expected, present));

    Step step{true, "", 0};
    json kept = {{"exists", present}};
    std::string kept_file;
    if (present) {
        std::string blob = new_blob_name(undo ? "after" : "before");
        kept_file = blob_path(session, blob);
        if (auto saved = keep_content(path, kept_file, limits().single_file_bytes); !saved)
            return refused("没能保存当前内容(" + saved.error() + "),没有动它。");
        kept = {{"exists", true}, {"mode", st.st_mode & 07777}, {"size", content->size()},
                {"crc", content_crc(*content)}, {"blob", blob}};
        step.kept_delta += static_cast<int64_t>(content->size());
    }

    if (other_side.value("exists", false)) {
        std::string blob_file = blob_path(session, other_side["blob"]);
        if (!other_side.contains("crc")) {
            auto restored = files::read_all(blob_file);
            if (!restored) {
                if (!kept_file.empty()) ::unlink(kept_file.c_str());
                return refused("读不到要恢复的内容: " + restored.error());
            }
            other_side["crc"] = content_crc(*restored);
        }
        if (auto put = install(blob_file, place, other_side.value("mode", 0644u)); !put) {
            if (!kept_file.empty()) ::unlink(kept_file.c_str());
            return refused("恢复失败: " + put.error());
        }
        other_side.erase("blob");
        step.kept_delta -= other_side.value("size", int64_t{0});
    } else if (present && ::unlinkat(place.dir.get(), place.name.c_str(), 0) != 0) {
        std::string why = os_error();
        if (!kept_file.empty()) ::unlink(kept_file.c_str());
        return refused("删除失败: " + why);
    }
    // The kept inode has no other name now; it is the journal's alone.
    if (!kept_file.empty()) ::chmod(kept_file.c_str(), 0600);
    if (undo) remove_empty_folders(entry["dirs"]);
    current_side = kept;
    return step;
}

bool entry_at(const handles::Place& place) {
    struct stat st {};
    return ::fstatat(place.dir.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Status rename_no_replace(const handles::Place& from, const handles::Place& to) {
    int a = from.dir.get(), b = to.dir.get();
    if (::renameat2(a, from.name.c_str(), b, to.name.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return fail(os_error());
    if (entry_at(to)) return fail("目标已存在");
    if (::renameat(a, from.name.c_str(), b, to.name.c_str()) != 0) return fail(os_error());
    return {};
}

// A move or a trash: the item goes back to where it was, or forward again.
Step toggle_place(json& entry, bool undo) {
    std::string original = entry["path"], moved = entry["to"];
    const std::string& from = undo ? moved : original;
    const std::string& to = undo ? original : moved;
    bool trash = entry["kind"] == "trash";
    // Entries recorded before the name was kept: a freedesktop trash keeps an
    // info file, and its desktops call it the 回收站.
    std::string info_path = entry.value("info_path", "");
    std::string bin = entry.value("trash_name", info_path.empty() ? "废纸篓" : "回收站");
    auto source = handles::open_place(from);
    if (!source && files::entry_exists(from)) return refused("没有移动: " + source.error());
    if (!source || !entry_at(*source))
        return refused(trash && undo ? bin + "里已经没有它了,无法放回。" : from + " 已不在,没有移动。");
    if (!undo) make_folders(entry["dirs"]);
    auto target = handles::open_place(to);
    if (!target) {
        if (!undo) remove_empty_folders(entry["dirs"]);
        return refused("没有移动: " + target.error());
    }
    if (entry_at(*target)) return refused(to + " 已被占用,没有覆盖。先把那里的东西挪开再试。");
    if (trash && !undo && !info_path.empty()) {
        if (files::entry_exists(info_path)) return refused(bin + "里已有同名记录,没有移入。");
        (void)files::write_atomic(info_path, entry.value("info", ""), 0600);
    }
    if (auto moved_ok = rename_no_replace(*source, *target); !moved_ok) {
        if (trash && !undo && !info_path.empty()) ::unlink(info_path.c_str());
        return refused("移动失败: " + moved_ok.error());
    }
    if (trash && undo && !info_path.empty()) ::unlink(info_path.c_str());
    if (undo) remove_empty_folders(entry["dirs"]);
    return {true, "", 0};
}

Step toggle_folders(json& entry, bool undo) {
    const json& dirs = entry["dirs"];
    if (!undo) {
        make_folders(dirs);
        return {true, "", 0};
    }
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
        std::string dir = *it;
        auto place = handles::open_place(dir);
        if (!place) {
            if (!files::entry_exists(dir)) continue;
            return refused("没有删除 " + dir + ": " + place.error());
        }
        if (::unlinkat(place->dir.get(), place->name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            return refused(errno == ENOTEMPTY || errno == EEXIST ? dir + " 里已有别的内容,没有删除。"
                                                                 : "删除 " + dir + " 失败: " + os_error());
    }
    return {true, "", 0};
}

Step toggle(const std::string& session, json& entry, bool undo, bool force) {
    if (!entry.value("undoable", false)) return refused(entry.value("reason", "这项改动不能撤销。"));
    std::string kind = entry["kind"];
    if (kind == "write" || kind == "edit") return toggle_content(session, entry, undo, force);
    if (kind == "move" || kind == "trash") return toggle_place(entry, undo);
    if (kind == "make_dir") return toggle_folders(entry, undo);
    return refused("不认识的改动类型: " + kind);
}

json row_of(const json& entry) {
    json row = {{"id", entry["id"]}, {"kind", entry["kind"]}, {"path", entry["path"]}};
    if (entry.contains("to")) row["to"] = entry["to"];
    return row;
}

// The positions in the index the request names, in the order they are to be
// reversed, and whether that is an undo.
Result<std::pair<std::vector<size_t>, bool>> select(const json& changes, const UndoRequest& request) {
    std::vector<size_t> chosen;
    if (request.id) {
        for (size_t i = 0; i < changes.size(); ++i)
            if (changes[i]["id"] == *request.id) return std::pair{std::vector<size_t>{i}, changes[i]["state"] == "applied"};
        return fail("找不到这项改动(id " + *request.id + "),刷新改动列表后再试。");
    }
    bool any_applied = false;
    for (size_t i = 0; i < changes.size(); ++i) {
        if (changes[i].value("turn", 0u) != *request.turn) continue;
        chosen.push_back(i);
        any_applied = any_applied || changes[i]["state"] == "applied";
    }
    if (chosen.empty()) return fail("这一轮没有记录到文件改动。");
    std::vector<size_t> order;
    if (any_applied) {
        for (auto it = chosen.rbegin(); it != chosen.rend(); ++it)
            if (changes[*it]["state"] == "applied") order.push_back(*it);
    } else {
        order = chosen;
    }
    return std::pair{order, any_applied};
}

// The first change after the one at `at` that touched the same path and is still
// applied, if any: a later write, edit, move or command of Kelvo's own.
std::optional<json> later_change_by_kelvo(const json& changes, size_t at) {
    const std::string path = changes[at].value("path", "");
    auto touches = [&](const json& c) {
        if (c.value("path", "") == path || c.value("to", "") == path) return true;
        if (auto targets = c.find("targets"); targets != c.end() && targets->is_array())
            for (const auto& t : *targets)
                if (t.is_object() && t.value("path", "") == path) return true;
        return false;
    };
    for (size_t j = at + 1; j < changes.size(); ++j)
        if (changes[j].value("state", "") == "applied" && touches(changes[j])) return changes[j];
    return std::nullopt;
}

std::string later_change_text(const json& entry, const json& later) {
    unsigned turn = entry.value("turn", 0u), later_turn = later.value("turn", 0u);
    if (later_turn == turn)
        return "Kelvo 在这一轮稍后又改过这个文件,没有动它。请先撤销后面那次改动,或用「撤销本轮改动」把这一轮一起撤销。";
    return "Kelvo 在第 " + std::to_string(later_turn) + " 轮又改过这个文件,没有动它。请先撤销那一轮对它的改动。";
}

}  // namespace

Result<json> undo_changes(const UndoRequest& request) {
    if (!is_valid_session_id(request.session_id)) return fail("会话 id 不合法");
    if (!request.id && !request.turn) return fail("要撤销哪一项?给出改动的 id 或轮次 turn。");
    std::lock_guard lock(journal_lock());
    json& index = load_index(request.session_id);
    auto [order, undo] = TRY(select(index["changes"], request));

    json restored = json::array(), conflicts = json::array();
    for (size_t i : order) {
        // A failed save elsewhere drops the kept index; the file is then the truth.
        if (!index.is_object()) return fail("撤销记录写不进去,请稍后再试。");
        json& entry = index["changes"][i];
        if (entry.contains("targets")) {
            ShellStep shell = entry.value("undoable", false) ? toggle_shell(request.session_id, entry, undo, request.force)
                                                              : ShellStep{false, false, 0, json::array()};
            if (!entry.value("undoable", false))
                shell.conflicts.push_back({{"path", entry["path"]}, {"reason", entry.value("reason", "这项改动不能撤销。")}});
            for (const auto& c : shell.conflicts) {
                json row = row_of(entry);
                row["path"] = c["path"];
                row["reason"] = c["reason"];
                conflicts.push_back(std::move(row));
            }
            if (shell.all_done) entry["state"] = undo ? "undone" : "applied";
            if (shell.any_done) restored.push_back(row_of(entry));
            if (shell.any_done || shell.all_done) {
                if (auto saved = save_index(request.session_id, index); !saved)
                    return fail("撤销记录写不进去: " + saved.error());
                add_kept_bytes(shell.kept_delta);
            }
            continue;
        }
        Step step = toggle(request.session_id, entry, undo, request.force);
        if (!step.done) {
            json row = row_of(entry);
            row["reason"] = step.reason;
            // The file differs from what this change left because Kelvo itself changed it
            // later: say so, and how to undo both, rather than suggest someone else did.
            if (undo && !request.force)
                if (auto later = later_change_by_kelvo(index["changes"], i)) row["reason"] = later_change_text(entry, *later);
            conflicts.push_back(std::move(row));
            continue;
        }
        entry["state"] = undo ? "undone" : "applied";
        restored.push_back(row_of(entry));
        // Saved after every step, so the index always tells what is on disk.
        if (auto saved = save_index(request.session_id, index); !saved)
            return fail("撤销记录写不进去: " + saved.error());
        // Making room may drop older kept contents from this very index, in place.
        add_kept_bytes(step.kept_delta);
    }
    // The paths the steps left empty (a file the turn made, taken away again), so lists
    // of what the turn produced can drop them.
    json gone = json::array();
    for (const auto& row : restored)
        for (const char* key : {"path", "to"})
            if (auto p = row.find(key); p != row.end() && p->is_string() && !files::entry_exists(p->get<std::string>()) &&
                                        std::find(gone.begin(), gone.end(), *p) == gone.end())
                gone.push_back(*p);
    return json{{"action", undo ? "undo" : "redo"}, {"restored", restored}, {"conflicts", conflicts}, {"gone", gone}};
}

}  // namespace journal
