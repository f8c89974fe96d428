// Saved conversations: one compact JSON file per session in the home's
// `sessions` folder, plus, while a turn runs, an append-only step log beside it
// (`<id>.journal`) that the end of the turn folds back into the file. Loading
// replays the step log and repairs tool calls that a previous run left without a
// result. A whole save replaces the file atomically, so two overlapping saves
// never mix. Listing and search read through a small index in the same folder
// (`index.tsv`), checked against each file's identity, size and modification
// time, so a fresh process lists thousands of conversations for about the cost
// of one directory scan, with the same results as reading every file.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "base/records.h"
#include "text/json.h"

inline constexpr const char* INTERRUPTED_RESULT = "(上次会话中断,该操作未完成。)";

// What the live window showed besides the messages, so a reopened conversation
// shows it too: the model's thinking of a step, a failed model call, a stop.
// Providers never see notes.
struct Note {
    size_t at = 0;  // the number of messages before it in the whole conversation
    std::string kind;  // "thinking", "error" or "stopped"
    std::string text;
    std::string hint;
    bool operator==(const Note&) const = default;
};

inline constexpr size_t NOTE_TEXT_CHARS = 20000;
// A long thinking keeps its head and its tail.
std::string cap_note_text(const std::string& text);

struct Session {
    std::string id;
    std::string title;
    std::string created;
    std::vector<Msg> msgs;
    std::vector<PlanStep> plan;
    // Tokens every turn of the conversation has cost so far, where the provider
    // reported them; written only when known, so older files read unchanged.
    std::optional<TokenUsage> usage;
    std::vector<Note> notes;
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
enum class SaveKind {
    Whole,  // rewrites `<id>.json` and drops the step log
    Step,   // appends what changed since the last save to the step log when it can
};
// Fails with the cause in words ("磁盘已满", "磁盘是只读的", "没有写入权限", else the
// system's text) when the file could not be written; what was saved before is then
// intact. A step save falls back to a whole save when the saved messages were
// changed rather than extended, or when the files changed behind this process.
Status save_session(const Session& session, SaveKind kind = SaveKind::Whole);
// The conversations newest first: `limit` of them (fifty when not given) from
// number `offset`; `total`, when given, receives how many there are in all.
std::vector<SessionSummary> list_sessions(size_t offset = 0, std::optional<size_t> limit = std::nullopt,
                                          size_t* total = nullptr);

struct SearchPage {
    std::vector<SessionSummary> rows;
    size_t more = 0;  // matches after these rows
};
inline constexpr size_t SEARCH_LIMIT = 200;
// Title matches first, then matches in the text of user and assistant messages,
// each newest first; `offset` matches are skipped and at most `limit` returned.
// A blank query lists the newest conversations.
SearchPage search_sessions(const std::string& query, size_t limit = SEARCH_LIMIT, size_t offset = 0);
// Moves the session's file to a holding folder, from which restore_session brings it
// back; held files are removed a week after their deletion.
void delete_session(const std::string& id);
// False when nothing is held under the id, or a session of that id exists again.
bool restore_session(const std::string& id);

// Forgets what this process remembers of the folder (the index it read, what it
// last wrote of each conversation), so the next call sees the folder as a fresh
// process does. For tests and benchmarks.
void forget_session_memory();
// Waits until the reading of older files that a list left to the background is
// done and the index written. For tests and benchmarks.
void wait_session_index();

// When the session file exists but cannot be read or parsed, moves it aside to
// "<id>.json.bad" so a fresh session under that id never silently replaces it.
void set_aside_broken_session(const std::string& id);

ojson to_json(const Session& session);
Result<Session> parse_session(std::string_view text);
json to_json(const SessionSummary& summary);
json to_json(const std::vector<SessionSummary>& rows);

inline constexpr size_t LOAD_LIMIT = 200;
// The session_load reply: a window of at most `limit` messages, the newest ones,
// or those just before index `before`; widened back so it never starts with a
// tool result. {"id", "title", "created", "msgs", "first", "total", "plan",
// "usage"?, "notes"} with the notes that fall inside the window; a missing
// session gives {"id", "msgs": [], "first": 0, "total": 0, "notes": []}.
json session_load_reply(const std::string& id, std::optional<size_t> before = std::nullopt,
                        size_t limit = LOAD_LIMIT);
json search_reply(const SearchPage& page);
