// The change journal: before a file tool changes anything, the state it replaces
// is recorded under the home's `undo/<session>/` (folders 0700, files 0600), so
// every change Kelvo makes to files can be undone per call or per turn, and the
// undo redone. Prior file contents are kept by hard link where the file system
// allows (the replaced inode costs no copy), else copied. The journal is bounded
// in total size: the oldest kept contents go first, and their changes become
// not undoable. A file changed again by someone else since Kelvo wrote it is a
// conflict and is left alone unless the user forces the undo.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "text/json.h"
#include "text/result.h"

namespace journal {

// Which session, turn and tool call the file changes on this thread belong to.
// The turn opens one scope around each tool call; without a scope the file
// tools change files without journaling (tests, tools run outside a turn).
class CallScope {
public:
    CallScope(std::string session_id, unsigned turn, std::string call_id);
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

    // The change the call recorded, if any: {"id", "turn", "undoable"}.
    std::optional<json> recorded() const;
};

// The number the session's next turn files its changes under: one past the last
// turn the journal holds. Message counts would not do: compaction drops messages.
unsigned next_turn(const std::string& session_id);

// One change being made: created before the change with the prior state, then
// committed once the change succeeded. Dropped without commit (the change
// failed) it leaves nothing behind. Inert when no scope is open.
class PendingChange {
public:
    PendingChange() = default;
    PendingChange(PendingChange&&) noexcept;
    PendingChange& operator=(PendingChange&&) noexcept;
    ~PendingChange();

    bool active() const { return entry_.is_object(); }
    // Whether the change will be undoable; false when the prior content was too
    // large to keep.
    bool undoable() const;
    // Records the change. `written` is the content the tool wrote, for a write or edit.
    void commit(std::optional<std::string_view> written = std::nullopt);
    // For a trash: where the item now is inside the trash, and the trash's name
    // as the desktop shows it (the undo texts use it).
    void set_trash_location(const std::string& trash_path, const std::string& trash_name);

private:
    friend PendingChange begin_change(std::string kind, const std::string& path, const std::string& to);
    friend PendingChange before_write(const std::string& kind, const std::string& path);
    friend PendingChange before_move(const std::string& from, const std::string& to);
    friend PendingChange before_make_dir(const std::string& path);
    json entry_;
    std::string blob_;  // the prior content's copy or link, removed when not committed
};

// The five changing file tools call these before they change anything. Paths are
// absolute and already resolved the way the tool will use them.
PendingChange before_write(const std::string& kind, const std::string& path);  // "write" or "edit"
PendingChange before_move(const std::string& from, const std::string& to);
PendingChange before_trash(const std::string& path);
PendingChange before_make_dir(const std::string& path);

// The folders of `path` (itself included when `with_self`) that do not exist,
// outermost first: what a change will create, and remove again if it fails.
std::vector<std::string> missing_folders(const std::string& path, bool with_self);

struct Limits {
    uint64_t total_bytes = 1ull << 30;       // all kept contents of all sessions
    uint64_t single_file_bytes = 256ull << 20;  // one kept content
};
// Read from `undo/settings.json` ({"max_bytes", "max_file_bytes"}) when present;
// tests and benchmarks may set them.
Limits limits();
void set_limits(std::optional<Limits> limits);

// The `changes_list` reply: {"sessionId", "turns": [{"turn", "changes": [...]}]},
// turns in order, each change {"id","kind","path","to"?,"time","undoable",
// "state": "applied"|"undone","reason"?}.
Result<json> list_changes(const std::string& session_id);

struct UndoRequest {
    std::string session_id;
    std::optional<unsigned> turn;
    std::optional<std::string> id;
    bool force = false;
};
// Undoes one change or a whole turn (newest first); a turn with nothing left to
// undo is redone instead (oldest first), and so is a single change already undone.
// Reply: {"action": "undo"|"redo", "restored": [...], "conflicts": [{..., "reason"}]}.
Result<json> undo_changes(const UndoRequest& request);

// Drops the session's journal with the conversation: without it the changes
// could no longer be listed or undone, and its kept contents would only take room.
// Items the session put in the trash stay there.
void forget_session(const std::string& session_id);

}  // namespace journal

namespace journal {

// What a shell command will change, read from it before it runs: the path as the
// command names it (absolute), and whether the command writes the file's own
// inode (a redirection, `cp` over it), so that its content has to be copied
// rather than linked.
struct ShellTarget {
    std::string path;
    bool in_place = false;
};

// A shell command's change: before it runs, each target's current state (a
// file, a link or a whole folder, or its absence) is kept in the journal; once
// it ran, `commit` records the state each target was left in, as one change
// with one row per target. Inert without a scope.
class ShellChange {
public:
    ShellChange() = default;
    ShellChange(ShellChange&&) noexcept;
    ShellChange& operator=(ShellChange&&) noexcept;
    ~ShellChange();

    bool active() const { return entry_.is_object(); }
    // The targets that could not be kept, {"path", "reason"}.
    json skipped() const;
    void commit();

private:
    friend ShellChange before_shell(const std::string& command, const std::vector<ShellTarget>& targets, bool copy_all);
    void drop_kept();
    json entry_;
    std::vector<std::string> kept_;  // the kept copies, removed when not committed
    std::map<size_t, json> lists_;   // what each kept target held, by position
};

// Keeps the targets' state. `copy_all`: the command also does things that were
// not read from it, which might write through any name, so nothing is linked.
ShellChange before_shell(const std::string& command, const std::vector<ShellTarget>& targets, bool copy_all);

// What keeping the targets would take, for the card before the command runs:
// the bytes, and the targets that are over a bound (each with why).
struct ShellCost {
    uint64_t bytes = 0;
    std::vector<std::pair<std::string, std::string>> refused;
};
ShellCost shell_cost(const std::vector<ShellTarget>& targets);

}  // namespace journal
