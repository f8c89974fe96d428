// The OpenAI-compatible chat-completions protocol, spoken by every provider but
// Claude: the streaming request body, and what each streamed chunk adds to a reply.
#pragma once
#include <vector>

#include "base/records.h"
#include "base/config.h"
#include "providers/reply_state.h"
#include "base/tool_types.h"

// An assistant message with tool calls carries its reasoning as
// "reasoning_content" for providers that think that way (a thinking model refuses
// the next request without it); no other message ever does.
json build_chat_body(const AppConfig& config, const std::vector<Msg>& messages, const std::vector<ToolDef>& tools,
                     const std::vector<ToolDef>& extra_tools);
// Asks the provider to end the stream with the request's token usage, where the
// provider takes that option.
void ask_for_usage(const AppConfig& config, json& body);

// Never fails: missing members and members of another type are ignored. The
// reasoning is gathered as well as emitted, and the last usage object read.
// The chunk's strings may be moved out of it.
void interpret_chat_chunk(json&& chunk, ReplyState& state, const EventSink* emitter);
