// What a streamed reply has gathered so far, shared by both wire protocols: the
// answer text, the reasoning, the tool calls by the model's index, the finish
// reason and the token usage the provider reported.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/events.h"
#include "providers/model_client.h"
#include "text/json.h"

struct PartialToolCall {
    std::string id;
    std::string name;
    std::string arguments;
};

struct ReplyState {
    std::string text;
    std::map<int64_t, PartialToolCall> calls;
    std::string finish_reason;
    std::string reasoning;
    std::optional<TokenUsage> usage;
};

// Parses one "data:" payload; a discarded value when it is not JSON. Invalid
// UTF-8 is replaced by U+FFFD rather than losing the whole payload.
json parse_payload(std::string_view payload);

// A non-negative JSON integer member, else nullopt (providers send null for
// counts they do not know).
std::optional<int64_t> count_member(const json& object, const char* key);

// A JSON integer within the signed 64-bit range, else 0.
int64_t index_of(const json& object);
// The member `key` when it is a string, else nullptr.
const std::string* string_member(const json& object, const char* key);
std::string* string_member(json& object, const char* key);

// Sends `make_event(text)` (event::delta or event::think) unless the text is empty.
void emit_text(const EventSink* emitter, json (*make_event)(const std::string&), const std::string& text);

// Calls in index order, nameless ones dropped, missing ids and arguments filled
// in, and the finish reason defaulted from whether any call remains.
StreamReply finish_reply(ReplyState&& state);
