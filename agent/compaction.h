// Two side calls to the turn's model, made without tools, without streaming to
// the page and with a stop flag of their own: compaction folds the older part
// of a long conversation into one summary message, and a new conversation gets
// a short generated title after its first completed turn.
#pragma once
#include <atomic>
#include <cstddef>
#include <string>

#include "base/config.h"
#include "base/events.h"
#include "providers/model_client.h"
#include "store/session_store.h"

inline constexpr size_t COMPACT_THRESHOLD = 240000;
inline constexpr size_t COMPACT_MSG_OVERHEAD = 80;
inline constexpr size_t COMPACT_MIN_MESSAGES = 21;
inline constexpr size_t COMPACT_KEEP = 16;
inline constexpr size_t COMPACT_MIN_FOLDED = 4;
inline constexpr size_t COMPACT_EXCERPT_CHARS = 600;
inline constexpr size_t TITLE_MAX_CHARS = 20;

inline constexpr const char* COMPACT_STATUS = "对话变长,正在压缩上下文…";

// The session's size as compaction counts it: content bytes plus 80 per message.
size_t compaction_size(const Session& session);

// Where the kept tail starts, or 0 when the session should not be compacted.
size_t compaction_cut(const Session& session);

// Folds the messages before the cut into "[此前对话摘要]\n…" when the session has
// grown too large, saves it and emits "compact". Never fails the turn: a failed or
// empty summary leaves the session as it was. The summary request's tokens are
// added to `spent` when given and reported.
void maybe_compact(ModelClient& client, Session& session, const AppConfig& config, const EventSink& sink,
                   std::optional<TokenUsage>* spent = nullptr);

// The title as shown: the answer trimmed, without 「」 quotes, line feeds and 。,
// cut to 20 characters.
std::string clean_title(const std::string& answer);

// Asks for a title of the first user message and stores it in the saved session,
// unless a newer turn has claimed `busy` meanwhile; emits "title" when stored.
// The request's tokens join the stored conversation's usage.
void generate_title(ModelClient& client, const std::string& session_id, const std::string& first_user_text,
                    const AppConfig& config, const std::atomic<bool>& busy, const EventSink& sink);
