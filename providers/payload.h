// One "data:" payload of either wire protocol, applied to the reply being gathered.
#pragma once
#include <string_view>

#include "base/events.h"
#include "providers/reply_state.h"

// "[DONE]" and payloads that are not JSON are skipped: some relays send more
// lines after "[DONE]", and keep-alive noise must not end a stream.
void interpret_payload(std::string_view payload, bool anthropic, ReplyState& state, const EventSink* emitter);
