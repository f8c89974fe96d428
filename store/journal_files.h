// The journal's storage, shared by recording (change_journal.cpp) and undoing
// (change_undo.cpp): one index per session, written whole and atomically, and
// the kept contents ("blobs") beside it. Every function here expects the
// journal lock to be held by its caller.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "text/json.h"
#include "text/result.h"

namespace journal::detail {

std::mutex& journal_lock();

// The call the changes on this thread belong to, when a scope is open.
struct CallInfo {
    std::string session_id;
    unsigned turn = 0;
    std::string call_id;
};
std::optional<CallInfo> current_call();
// What the scope's call recorded: {"id", "turn", "undoable"}.
void set_recorded(json recorded);

std::string session_dir(const std::string& session_id);
std::string blob_path(const std::string& session_id, const std::string& blob);
// A name no other blob has, also across processes.
std::string new_blob_name(const std::string& suffix);

// The session's index, {"next": 1, "changes": []} for a session without
// journal. It is read once and kept while the file stays as this process last
// wrote or read it, so a change does not parse the whole index again; callers
// change it in place and save it. The reference lives as long as the process.
json& load_index(const std::string& session_id);
Status save_index(const std::string& session_id, json& index);

uint32_t content_crc(std::string_view data);
std::string os_error();

// Keeps `path`'s current content as `blob` in the session's folder: a hard link
// when it shares the file system and has no other name, else a copy. Fails for
// content over `max_bytes` that would need a copy.
Status keep_content(const std::string& path, const std::string& blob, uint64_t max_bytes);


// The kept bytes of every session together, counted once per process and then
// followed. After growth beyond the total limit, the oldest kept contents are
// removed and their changes marked not undoable; `spare` names the blob just
// kept, which is never chosen.
void add_kept_bytes(int64_t delta, const std::string& spare = "");

// Removes the session's folder (index and kept contents) and takes its kept
// bytes off the total.
void forget_session(const std::string& session_id);

// The sides of a change whose content is kept: "before" while applied, "after"
// while undone; for a shell command one per target.
std::vector<json*> kept_sides(json& change);
// The bytes of regular files at `path`, a file or a whole folder.
uint64_t tree_bytes(const std::string& path);
// Removes `path` and everything under it, also folders without write permission.
void remove_tree(const std::string& path);

// Undoes or redoes a shell command's change target by target (newest first for
// an undo). Targets already on the asked side are passed over; a target in
// conflict is left alone and named with why.
struct ShellStep {
    bool any_done = false;
    bool all_done = true;
    int64_t kept_delta = 0;
    json conflicts = json::array();  // {"path", "reason"}
};
ShellStep toggle_shell(const std::string& session, json& entry, bool undo, bool force);

}  // namespace journal::detail
