/*
 * Skips the "[DONE]" marker and any payload that does not parse as JSON, then hands the parsed
 * value to the Anthropic event decoder or the chat-chunk decoder.
 */
#include "providers/payload.h"

#include "providers/anthropic_codec.h"
#include "providers/chat_codec.h"

void interpret_payload(std::string_view payload, bool anthropic, ReplyState& state, const EventSink* emitter) {
    if (payload == "[DONE]") return;
    json value = parse_payload(payload);
    if (value.is_discarded()) return;
    if (anthropic)
        interpret_anthropic_event(value, state, emitter);
    else
        interpret_chat_chunk(std::move(value), state, emitter);
}
