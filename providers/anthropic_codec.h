// The Anthropic messages protocol, spoken by Claude: the streaming request body,
// and what each streamed event adds to a reply.
#pragma once
#include <vector>

#include "base/records.h"
#include "base/config.h"
#include "providers/reply_state.h"
#include "base/tool_types.h"

// Never fails: arguments that are not JSON become an empty input object, and an
// image that is not a data address is left out. The provider refuses empty text
// blocks, so none is sent, nor a message left without any block.
json build_anthropic_body(const AppConfig& config, const std::vector<Msg>& messages,
                          const std::vector<ToolDef>& tools, const std::vector<ToolDef>& extra_tools);

// Never fails; an "error" event adds its message to the answer text.
void interpret_anthropic_event(const json& event, ReplyState& state, const EventSink* emitter);
