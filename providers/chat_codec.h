// The OpenAI-compatible chat-completions protocol, spoken by every provider but
// Claude: the streaming request body, and what each streamed chunk adds to a reply.
#pragma once
#include <vector>

#include "base/records.h"
#include "base/config.h"
#include "providers/reply_state.h"
#include "base/tool_types.h"

json build_chat_body(const AppConfig& config, const std::vector<Msg>& messages, const std::vector<ToolDef>& tools,
                     const std::vector<json>& extra_tools);

// Never fails: missing members and members of another type are ignored.
void interpret_chat_chunk(const json& chunk, ReplyState& state, const EventSink* emitter);
