// Recording: the call scope, the prior state of each change and the listing.
#include "store/change_journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/home.h"
#include "store/journal_files.h"
#include "store/session_store.h"
#include "text/clock.h"
#include "text/files.h"

namespace journal {

using namespace detail;

namespace {

// The open scope's data for one thread; `recorded` starts empty and is filled by a successful
// commit, then read back through CallScope::recorded.
struct ScopeState {
    std::string session_id;
    unsigned turn = 0;
    std::string call_id;
    std::optional<json> recorded;
};

// Because this is thread_local, each thread sees only the scope that its own CallScope opened.
thread_local ScopeState* current_scope = nullptr;

// A function-local static, so it exists before first use; while it holds a value, limits() does
// not read the settings file.
std::optional<Limits>& limits_override() {
    static std::optional<Limits> value;
    return value;
}

// Rounds up to whole mebibytes: 1 byte and 1048576 bytes both give "1 MB", and 1048577 bytes gives
// "2 MB".
std::string megabytes(uint64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB"; }

// Uses stat, so links are followed, and a path that cannot be stat'ed counts as absent; the mode
// keeps only the permission, setuid, setgid and sticky bits.
json file_state(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {{"exists", false}};
    return {{"exists", true}, {"mode", st.st_mode & 07777}, {"size", st.st_size}};
}

}  // namespace

namespace detail {

// Returns nullopt when no scope is open or when its session id fails the check, so journaling is
// off in both cases.
std::optional<CallInfo> current_call() {
    if (!current_scope || !is_valid_session_id(current_scope->session_id)) return std::nullopt;
    return CallInfo{current_scope->session_id, current_scope->turn, current_scope->call_id};
}

void set_recorded(json recorded) {
    if (current_scope) current_scope->recorded = std::move(recorded);
}

}  // namespace detail

// Publishes a heap-allocated state to this thread; the destructor frees it and clears the pointer,
// so code that runs after the scope sees no call.
CallScope::CallScope(std::string session_id, unsigned turn, std::string call_id) {
    current_scope = new ScopeState{std::move(session_id), turn, std::move(call_id), std::nullopt};
}

CallScope::~CallScope() {
    delete current_scope;
    current_scope = nullptr;
}

std::optional<json> CallScope::recorded() const { return current_scope ? current_scope->recorded : std::nullopt; }

// Returns an inactive change with a null entry when journaling is off; otherwise it returns a
// fresh entry marked applied and undoable, which the before_* functions then extend.
PendingChange begin_change(std::string kind, const std::string& path, const std::string& to) {
    PendingChange change;
    if (!current_scope || !is_valid_session_id(current_scope->session_id)) return change;
    change.entry_ = {{"kind", std::move(kind)}, {"path", path},        {"turn", current_scope->turn},
                     {"call", current_scope->call_id}, {"undoable", true}, {"state", "applied"}};
    if (!to.empty()) change.entry_["to"] = to;
    return change;
}

// The moved-from change is left inactive and without a blob, so its destructor deletes nothing
// that the new owner holds.
PendingChange::PendingChange(PendingChange&& other) noexcept
    : entry_(std::move(other.entry_)), blob_(std::move(other.blob_)) {
    other.entry_ = nullptr;
    other.blob_.clear();
}

// Swapping hands this object's old entry and blob to `other`, whose destructor then removes that
// blob if it was never committed.
PendingChange& PendingChange::operator=(PendingChange&& other) noexcept {
    std::swap(entry_, other.entry_);
    std::swap(blob_, other.blob_);
    return *this;
}

PendingChange::~PendingChange() {
    // An uncommitted change deletes its kept prior content; commit clears blob_ so that a recorded
    // blob survives.
    if (!blob_.empty()) ::unlink(blob_.c_str());
}

// An inactive change counts as undoable, so callers need not check active() first.
bool PendingChange::undoable() const { return !active() || entry_.value("undoable", true); }

void PendingChange::set_trash_location(const std::string& trash_path, const std::string& trash_name) {
    if (!active()) return;
    entry_["to"] = trash_path;
    entry_["trash_name"] = trash_name;
    // The freedesktop trash keeps the original place in info/<name>.trashinfo;
    // a redo puts the same record back so the file manager can still restore it.
    size_t slash = trash_path.rfind('/');
    std::string files_dir = trash_path.substr(0, slash);
    if (!files_dir.ends_with("/files")) return;
    // For T/files/a.txt, files_dir is T/files; dropping its last five characters leaves T/, so the
    // record path is T/info/a.txt.trashinfo.
    std::string info = files_dir.substr(0, files_dir.size() - 5) + "info/" + trash_path.substr(slash + 1) + ".trashinfo";
    // When the record cannot be read, the entry keeps only the trash location and name.
    if (auto text = files::read_all(info)) {
        entry_["info_path"] = info;
        entry_["info"] = *text;
    }
}

void PendingChange::commit(std::optional<std::string_view> written) {
    if (!active()) return;
    const std::string session = current_scope ? current_scope->session_id : "";
    if (session.empty()) return;
    entry_["time"] = clock_util::now_ms();
    if (written) {
        // Records the file's state after the write together with a checksum of the written
        // content, so a later check can tell whether the file changed after this write.
        json after = file_state(entry_["path"]);
        after["crc"] = content_crc(*written);
        entry_["after"] = after;
    }
    // Loading the index, taking the next id and saving all happen under the journal lock, so two
    // commits never receive the same id.
    std::lock_guard lock(journal_lock());
    json& index = load_index(session);
    // Ids count up per session from "c1", driven by the "next" counter stored in the index.
    int64_t next = index.value("next", int64_t{1});
    entry_["id"] = "c" + std::to_string(next);
    index["next"] = next + 1;
    index["changes"].push_back(entry_);
    // When the save fails, the scope's recorded value also stays unset.
    if (!save_index(session, index)) return;  // the blob goes with the destructor
    std::string kept_blob;
    if (!blob_.empty()) {
        kept_blob = entry_["before"]["blob"];
        // Once the tool replaced the file, the kept inode has no other name.
        struct stat st {};
        // With more than one link the mode is left alone, because a chmod would also change the
        // live file that shares the inode.
        if (::stat(blob_.c_str(), &st) == 0 && st.st_nlink == 1) ::chmod(blob_.c_str(), 0600);
        add_kept_bytes(entry_["before"].value("size", int64_t{0}), kept_blob);
        // Clearing blob_ hands the kept content over to the journal, so the destructor no longer
        // deletes it.
        blob_.clear();
    }
    current_scope->recorded = json{{"id", entry_["id"]}, {"turn", entry_["turn"]}, {"undoable", entry_["undoable"]}};
}

PendingChange before_write(const std::string& kind, const std::string& path) {
    PendingChange change = begin_change(kind, path, "");
    if (!change.active()) return change;
    json& entry = change.entry_;
    // Records the parent folders that the write would have to create.
    entry["dirs"] = missing_folders(path, false);
    json before = file_state(path);
    struct stat st {};
    // Only a regular file, checked with lstat, has its content kept; because file_state follows
    // links, a symlink to a file falls into the not-regular branch below.
    if (before["exists"] && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        uint64_t size = before["size"];
        Limits limit = limits();
        std::string blob = new_blob_name("before");
        std::string blob_file = blob_path(current_scope->session_id, blob);
        // A file over the single-file bound is refused before any copy is made; the bound also
        // goes to keep_content, and the "太大" marker from this branch selects the size reason
        // below.
        Status kept = size > limit.single_file_bytes ? fail("太大") : keep_content(path, blob_file, limit.single_file_bytes);
        if (kept) {
            before["blob"] = blob;
            change.blob_ = blob_file;
        } else {
            // The change still goes ahead, but it is recorded as not undoable, with a reason that
            // list_changes reports.
            entry["undoable"] = false;
            entry["reason"] = kept.error() == "太大" ? "文件超过 " + megabytes(limit.single_file_bytes) + ",这次改动不能撤销"
                                                    : "没能保存原内容(" + kept.error() + "),这次改动不能撤销";
        }
    } else if (before["exists"]) {
        entry["undoable"] = false;
        entry["reason"] = "原来不是普通文件,这次改动不能撤销";
    }
    entry["before"] = before;
    return change;
}

PendingChange before_move(const std::string& from, const std::string& to) {
    PendingChange change = begin_change("move", from, to);
    // A move keeps no content; only the folders missing above the destination are recorded.
    if (change.active()) change.entry_["dirs"] = missing_folders(to, false);
    return change;
}

// Nothing is kept here; set_trash_location adds where the item went once it is in the trash.
PendingChange before_trash(const std::string& path) { return begin_change("trash", path, ""); }

PendingChange before_make_dir(const std::string& path) {
    // Includes the folder itself, so an existing folder yields an empty list.
    auto missing = missing_folders(path, true);
    // A folder that already exists is no change.
    if (missing.empty()) return {};
    PendingChange change = begin_change("make_dir", path, "");
    if (change.active()) change.entry_["dirs"] = missing;
    return change;
}

unsigned next_turn(const std::string& session_id) {
    if (!is_valid_session_id(session_id)) return 1;
    std::lock_guard lock(journal_lock());
    json& index = load_index(session_id);
    const json& changes = index["changes"];
    // For example, a last change filed under turn 4 gives 5; an empty journal, a last entry
    // without a turn, or an invalid id gives 1.
    return changes.empty() ? 1 : changes.back().value("turn", 0u) + 1;
}

std::vector<std::string> missing_folders(const std::string& path, bool with_self) {
    std::vector<std::string> missing;
    std::string current = path;
    if (!with_self) current = current.substr(0, current.rfind('/'));
    // Walks upward until a component exists (checked with lstat, so a dangling link counts as
    // existing) or the root is reached: for /x/y/z with only /x present and with_self set, the
    // result is /x/y, then /x/y/z.
    while (current.size() > 1) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) == 0) break;
        missing.push_back(current);
        size_t slash = current.rfind('/');
        // A missing top-level folder such as /x is pushed before this stop, and "/" itself is
        // never tested.
        if (slash == std::string::npos || slash == 0) break;
        current.resize(slash);
    }
    std::reverse(missing.begin(), missing.end());
    return missing;
}

// Rereads the settings file on every call unless an override is set; a missing, unparsable or
// non-object file, or a member that is not an unsigned integer, leaves the defaults in place.
Limits limits() {
    if (limits_override()) return *limits_override();
    Limits result;
    auto text = files::read_all(home_path("undo") + "/settings.json");
    if (!text) return result;
    json settings = json::parse(*text, nullptr, false);
    if (!settings.is_object()) return result;
    if (auto it = settings.find("max_bytes"); it != settings.end() && it->is_number_unsigned())
        result.total_bytes = it->get<uint64_t>();
    if (auto it = settings.find("max_file_bytes"); it != settings.end() && it->is_number_unsigned())
        result.single_file_bytes = it->get<uint64_t>();
    return result;
}

void set_limits(std::optional<Limits> value) { limits_override() = value; }

Result<json> list_changes(const std::string& session_id) {
    if (!is_valid_session_id(session_id)) return fail("会话 id 不合法");
    std::lock_guard lock(journal_lock());
    json& index = load_index(session_id);
    json turns = json::array();
    for (const auto& change : index["changes"]) {
        json row = {{"id", change["id"]},          {"kind", change["kind"]},         {"path", change["path"]},
                    {"time", change["time"]},      {"undoable", change["undoable"]}, {"state", change["state"]},
                    {"call", change.value("call", "")}};
        if (change.contains("to")) row["to"] = change["to"];
        if (change.contains("reason")) row["reason"] = change["reason"];
        unsigned turn = change.value("turn", 0u);
        // Only consecutive changes with the same turn share a group; a turn number that appears
        // again after another turn starts a new group.
        if (turns.empty() || turns.back()["turn"] != turn) turns.push_back({{"turn", turn}, {"changes", json::array()}});
        turns.back()["changes"].push_back(std::move(row));
    }
    return json{{"sessionId", session_id}, {"turns", turns}};
}

void forget_session(const std::string& session_id) {
    if (!is_valid_session_id(session_id)) return;
    // Holding the journal lock keeps a concurrent commit from writing the index while it is being
    // dropped.
    std::lock_guard lock(journal_lock());
    detail::forget_session(session_id);
}

}  // namespace journal
