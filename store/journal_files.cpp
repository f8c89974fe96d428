/*
 * Keeps each session's undo journal under the home's "undo" folder: a journal.json index plus kept
 * file contents in a blobs subfolder. load_index parses an index once and caches it by path,
 * reading it again only when the file's inode, device, size or nanosecond mtime differ from what
 * this process last read or wrote; save_index writes it whole and atomically and refreshes that
 * identity. keep_content saves a file as a blob, and add_kept_bytes follows one byte total over
 * all sessions, counted lazily by a full scan. When that total passes the limit, the oldest kept
 * contents are evicted.
 */
#include "store/journal_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/home.h"
#include "store/change_journal.h"
#include "text/clock.h"
#include "text/files.h"

namespace journal::detail {

namespace {

std::string undo_root() { return home_path("undo"); }

// Every entry except ".", ".." and settings.json is treated as a session, whether or not it is a
// folder; an unopenable root gives no sessions.
std::vector<std::string> session_folders() {
    std::vector<std::string> names;
    DIR* dir = ::opendir(undo_root().c_str());
    if (!dir) return names;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != ".." && name != "settings.json") names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

uint64_t blob_size(const std::string& path) { return tree_bytes(path); }

// The full recount: sums the blob size of every kept side of every change in every session.
uint64_t count_kept_bytes() {
    uint64_t total = 0;
    for (const auto& session : session_folders()) {
        json& index = load_index(session);
        for (auto& change : index["changes"])
            for (json* side : kept_sides(change)) total += blob_size(blob_path(session, (*side)["blob"]));
    }
    return total;
}

// Counted per home: a process (a test) may switch homes.
std::optional<uint64_t>& kept_total() {
    static std::string counted_root;
    static std::optional<uint64_t> total;
    // A different home drops the total to unknown, so the next add_kept_bytes recounts that home
    // from scratch.
    if (counted_root != undo_root()) {
        counted_root = undo_root();
        total.reset();
    }
    return total;
}

// Removes the oldest kept contents until the total fits; their changes can no
// longer be undone and say why.
void evict_oldest(uint64_t limit, const std::string& spare) {
    // One entry per change that still has a kept side, leaving out any change holding `spare`; a
    // change without "time" counts as 0 and so goes first.
    struct Kept {
        int64_t time;
        std::string session, id;
    };
    std::vector<Kept> kept;
    for (const auto& session : session_folders()) {
        json& index = load_index(session);
        for (auto& change : index["changes"]) {
            auto sides = kept_sides(change);
            bool spared = std::any_of(sides.begin(), sides.end(), [&](json* side) { return (*side)["blob"] == spare; });
            if (!sides.empty() && !spared) kept.push_back({change.value("time", int64_t{0}), session, change.value("id", "")});
        }
    }
    std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.time < b.time; });
    for (const auto& victim : kept) {
        // Checked before each victim, so eviction stops as soon as the total fits: with limit 100,
        // total 130 and victims of 20 and 15 bytes, the first leaves 110 and the second 95, and
        // the rest are kept.
        if (*kept_total() <= limit) return;
        json& index = load_index(victim.session);
        for (auto& change : index["changes"]) {
            if (change.value("id", "") != victim.id) continue;
            auto sides = kept_sides(change);
            if (sides.empty()) continue;
            // Sizes are measured before removal, since a removed path would count as 0.
            uint64_t size = 0;
            for (json* side : sides) {
                std::string path = blob_path(victim.session, (*side)["blob"]);
                size += blob_size(path);
                remove_tree(path);
                side->erase("blob");
            }
            // The change stays listed, marked not undoable with a reason; the total is then
            // lowered with a clamp so it cannot wrap below zero.
            change["undoable"] = false;
            change["reason"] = "撤销空间已满,这项较早的改动已不能撤销";
            *kept_total() -= std::min(*kept_total(), size);
        }
        (void)save_index(victim.session, index);
    }
}

}  // namespace

// Holders are each element of "targets" when present, else the change itself; each holder gives at
// most one side, the first of "before" then "after" with a non-empty blob.
std::vector<json*> kept_sides(json& change) {
    std::vector<json*> sides;
    auto add = [&](json& holder) {
        for (const char* side : {"before", "after"}) {
            if (!holder.contains(side)) continue;
            json& s = holder[side];
            if (s.value("blob", "") != "") {
                sides.push_back(&s);
                return;
            }
        }
    };
    if (change.contains("targets"))
        for (auto& target : change["targets"]) add(target);
    else
        add(change);
    return sides;
}

// lstat means a symlink at `path` counts 0, and symlinks inside folders are skipped; errors are
// ignored, so unreadable parts simply add nothing.
uint64_t tree_bytes(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    if (S_ISREG(st.st_mode)) return static_cast<uint64_t>(st.st_size);
    if (!S_ISDIR(st.st_mode)) return 0;
    uint64_t total = 0;
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(path, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        if (!it->is_symlink(ignored) && it->is_regular_file(ignored)) total += it->file_size(ignored);
    }
    return total;
}

// lstat means a symlink is unlinked rather than followed. Failures of unlink, chmod or rmdir are
// ignored.
void remove_tree(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        ::unlink(path.c_str());
        return;
    }
    // A folder without write or search permission would keep its entries.
    if ((st.st_mode & 0700) != 0700) ::chmod(path.c_str(), (st.st_mode & 07777) | 0700);
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
    }
    // Names are gathered and the folder closed before any removal, so the folder is not changed
    // while it is being read.
    for (const auto& name : names) remove_tree(path + "/" + name);
    ::rmdir(path.c_str());
}

std::mutex& journal_lock() {
    static std::mutex mutex;
    return mutex;
}

std::string os_error() { return std::strerror(errno); }

std::string session_dir(const std::string& session_id) { return undo_root() + "/" + session_id; }

std::string blob_path(const std::string& session_id, const std::string& blob) {
    return session_dir(session_id) + "/blobs/" + blob;
}

// Milliseconds, process id and a per-process atomic counter: two names in the same millisecond in
// one process differ by the counter, and names from different processes differ by pid.
std::string new_blob_name(const std::string& suffix) {
    static std::atomic<unsigned> counter{0};
    return std::to_string(clock_util::now_ms()) + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter++) + "." + suffix;
}

namespace {

struct CachedIndex {
    json index;
    // The stat of journal.json as last read or written; an all-zero value matches no existing
    // file's inode and size.
    struct stat identity {};
};

std::map<std::string, CachedIndex>& index_cache() {
    static std::map<std::string, CachedIndex> cache;
    return cache;
}

std::string index_file(const std::string& session_id) { return session_dir(session_id) + "/journal.json"; }

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// A change whose fields are missing or of another type cannot be listed or
// undone; it is left out rather than read as garbage.
bool well_formed(const json& change) {
    if (!change.is_object()) return false;
    for (const char* key : {"id", "kind", "path", "state"}) {
        auto it = change.find(key);
        if (it == change.end() || !it->is_string()) return false;
    }
    auto undoable = change.find("undoable");
    // "time" only has to exist, of any type; "turn" and "call" may be absent but must have the
    // right type when present.
    if (undoable == change.end() || !undoable->is_boolean() || !change.contains("time")) return false;
    auto turn = change.find("turn");
    if (turn != change.end() && !turn->is_number_unsigned()) return false;
    auto call = change.find("call");
    return call == change.end() || call->is_string();
}

// Text that fails to parse (exceptions are off, giving a discarded value), a non-object or a
// non-array "changes" gives a fresh empty index; otherwise malformed changes are dropped and every
// other field is kept.
json read_index(const std::string& path) {
    if (auto text = files::read_all(path)) {
        json index = json::parse(*text, nullptr, false);
        if (index.is_object() && index.contains("changes") && index["changes"].is_array()) {
            json& changes = index["changes"];
            changes.erase(std::remove_if(changes.begin(), changes.end(), [](const json& c) { return !well_formed(c); }),
                          changes.end());
            return index;
        }
    }
    return {{"next", 1}, {"changes", json::array()}};
}

}  // namespace

json& load_index(const std::string& session_id) {
    std::string path = index_file(session_id);
    // operator[] makes a null entry for a path never seen, which fails is_object and forces the
    // read. While the file is missing it is read again on every call.
    CachedIndex& cached = index_cache()[path];
    struct stat now {};
    bool exists = ::stat(path.c_str(), &now) == 0;
    if (!exists || !cached.index.is_object() || !same_file(now, cached.identity)) {
        cached.index = read_index(path);
        cached.identity = exists ? now : (struct stat){};
    }
    return cached.index;
}

Status save_index(const std::string& session_id, json& index) {
    files::ensure_dir(session_dir(session_id), 0700);
    std::string path = index_file(session_id);
    // Invalid UTF-8 in strings is replaced instead of throwing. After a successful save of some
    // other json object, the cached identity is left unchanged; since writing changes the file's
    // stat, the next load reads it again.
    Status saved = files::write_atomic(path, index.dump(-1, ' ', false, json::error_handler_t::replace), 0600);
    CachedIndex& cached = index_cache()[path];
    if (saved && &cached.index == &index) {
        ::stat(path.c_str(), &cached.identity);
    } else if (!saved) {
        // The file is what counts: the next load reads it again.
        cached.index = nullptr;
    }
    return saved;
}

uint32_t content_crc(std::string_view data) {
    // Standard zlib CRC-32 of the bytes, starting from 0.
    return static_cast<uint32_t>(
        ::crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<z_size_t>(data.size())));
}

Status keep_content(const std::string& path, const std::string& blob, uint64_t max_bytes) {
    // Creates the blob's parent folder, taken as everything before its last '/'.
    files::ensure_dir(blob.substr(0, blob.rfind('/')), 0700);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail(os_error());
    if (!S_ISREG(st.st_mode)) return fail("不是普通文件");
    // A file with one name is about to be replaced by rename, so its inode is
    // ours alone afterwards: keeping it costs no copy. A file with more names
    // would keep changing through them, so it is copied.
    if (st.st_nlink == 1 && ::link(path.c_str(), blob.c_str()) == 0) return {};
    if (static_cast<uint64_t>(st.st_size) > max_bytes) return fail("太大");
    auto content = files::read_all(path);
    if (!content) return fail(content.error());
    return files::write_atomic(blob, *content, 0600);
}

void add_kept_bytes(int64_t delta, const std::string& spare) {
    if (!kept_total()) {
        kept_total() = count_kept_bytes();
        // The fresh count already holds what was just kept.
        delta = 0;
    }
    // Negative deltas are clamped, so the total never drops below zero.
    if (delta < 0)
        *kept_total() -= std::min<uint64_t>(*kept_total(), static_cast<uint64_t>(-delta));
    else
        *kept_total() += static_cast<uint64_t>(delta);
    if (*kept_total() > limits().total_bytes) evict_oldest(limits().total_bytes, spare);
}

void forget_session(const std::string& session_id) {
    // Sizes are summed before the folder is removed; dropping the cache entry means a later load
    // reads from disk.
    uint64_t kept = 0;
    for (auto& change : load_index(session_id)["changes"])
        for (json* side : kept_sides(change)) kept += blob_size(blob_path(session_id, (*side)["blob"]));
    remove_tree(session_dir(session_id));
    index_cache().erase(index_file(session_id));
    // When the total is still unknown, the recount happens here, after removal, so it already
    // excludes this session.
    add_kept_bytes(-static_cast<int64_t>(kept));
}

}  // namespace journal::detail
