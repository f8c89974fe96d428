/*
 * Helpers shared by both wire decoders: payload parsing with a UTF-8 repair retry, lenient readers
 * for index, string and count members, text event emission, and the conversion of a gathered
 * ReplyState into the final StreamReply once the stream has ended.
 */
#include "providers/reply_state.h"

#include <utility>

#include "text/utf8.h"

json parse_payload(std::string_view payload) {
    json value = jsonx::parse_lenient(payload);
    // The sanitized retry runs only when the first parse failed and the bytes are not valid UTF-8,
    // so valid but malformed JSON is parsed just once and stays discarded.
    if (!value.is_discarded() || text::is_valid(payload)) return value;
    return jsonx::parse_lenient(text::sanitize(payload));
}

int64_t index_of(const json& object) {
    auto it = object.find("index");
    if (it == object.end()) return 0;
    if (it->is_number_unsigned()) {
        auto value = it->get<uint64_t>();
        // An unsigned index above INT64_MAX, such as 2^63, becomes 0 instead of wrapping negative,
        // so it merges into the call at index 0.
        return value <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(value) : 0;
    }
    if (it->is_number_integer()) return it->get<int64_t>();
    return 0;
}

const std::string* string_member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

std::string* string_member(json& object, const char* key) {
    // This reuses the const lookup, and the cast is sound because the object passed in is itself
    // non-const.
    return const_cast<std::string*>(string_member(std::as_const(object), key));
}

std::optional<int64_t> count_member(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
        return static_cast<int64_t>(it->get<uint64_t>());
    // A negative integer is treated as unknown, the same as null or a missing member.
    if (it->is_number_integer() && it->get<int64_t>() >= 0) return it->get<int64_t>();
    return std::nullopt;
}

void emit_text(const EventSink* emitter, json (*make_event)(const std::string&), const std::string& text) {
    if (!emitter || text.empty()) return;
    (*emitter)(make_event(text));
}

StreamReply finish_reply(ReplyState&& state) {
    StreamReply reply;
    reply.text = std::move(state.text);
    for (auto& [index, call] : state.calls) {
        if (call.name.empty()) continue;
        ToolCallOut out;
        // A missing id is numbered by the count of calls already kept: if the call at index 0 is
        // nameless and dropped, the next call without an id gets "call_0".
        out.id = call.id.empty() ? "call_" + std::to_string(reply.tool_calls.size()) : std::move(call.id);
        out.name = std::move(call.name);
        out.args_json = call.arguments.empty() ? "{}" : std::move(call.arguments);
        reply.tool_calls.push_back(std::move(out));
    }
    reply.finish_reason = std::move(state.finish_reason);
    reply.reasoning = std::move(state.reasoning);
    reply.usage = state.usage;
    // A finish reason the provider sent is kept as given, and only an empty one is inferred: for
    // example, two kept calls and no reason give "tool_calls".
    if (reply.finish_reason.empty()) reply.finish_reason = reply.tool_calls.empty() ? "stop" : "tool_calls";
    return reply;
}
