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

}  // namespace journal::detail
