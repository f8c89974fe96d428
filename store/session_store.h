// Saved conversations: one compact JSON file per session in the home's
// `sessions` folder. Loading repairs tool calls that a previous run left without
// a result; saving replaces the whole file atomically, so two overlapping saves
// never mix. Listing and search read through a cache keyed by each file's
// identity, size and modification time, with the same results as a fresh read.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "base/records.h"
#include "text/json.h"

inline constexpr const char* INTERRUPTED_RESULT = "(上次会话中断,该操作未完成。)";

struct Session {
    std::string id;
    std::string title;
    std::string created;
    std::vector<Msg> msgs;
    std::vector<PlanStep> plan;
    // Tokens every turn of the conversation has cost so far, where the provider
    // reported them; written only when known, so older files read unchanged.
    std::optional<TokenUsage> usage;
};

struct SessionSummary {
    std::string id;
    std::string title;
    std::string created;
    size_t count = 0;
    std::optional<std::string> snippet;  // search results only
};

std::string sessions_dir();
// "s" followed by ASCII digits only; nothing else may name a session file.
bool is_valid_session_id(std::string_view id);
std::string new_session_id();

// A session whose last save failed comes from memory, newer than its file, until
// a save succeeds.
std::optional<Session> load_session(const std::string& id);
// Fails with the cause in words ("磁盘已满", "磁盘是只读的", "没有写入权限", else the
// system's text) when the file could not be written; the old file is then intact.
Status save_session(const Session& session);
std::vector<SessionSummary> list_sessions();
std::vector<SessionSummary> search_sessions(const std::string& query);
// Moves the session's file to a holding folder, from which restore_session brings it
// back; held files are removed a week after their deletion.
void delete_session(const std::string& id);
// False when nothing is held under the id, or a session of that id exists again.
bool restore_session(const std::string& id);

// When the session file exists but cannot be read or parsed, moves it aside to
// "<id>.json.bad" so a fresh session under that id never silently replaces it.
void set_aside_broken_session(const std::string& id);

ojson to_json(const Session& session);
Result<Session> parse_session(std::string_view text);
json to_json(const SessionSummary& summary);
json to_json(const std::vector<SessionSummary>& rows);

// The session_load reply: the session, or {"id": id, "msgs": []}.
json session_load_reply(const std::string& id);
