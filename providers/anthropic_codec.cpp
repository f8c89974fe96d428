/*
 * Translates the stored conversation into a streaming messages-API request body and folds each
 * streamed event back into a ReplyState. build_anthropic_body gathers the system records into one
 * system string, converts every other record with wire_message and merges neighbours of the same
 * role, since tool results travel as user messages. interpret_anthropic_event is called once per
 * decoded event, in stream order: content_block_start opens a tool call under the event's index,
 * later input_json_delta events append argument text under that same index, and message_start and
 * message_delta update the token counts. Text and thinking deltas are both accumulated and emitted
 * as they arrive.
 */
#include "providers/anthropic_codec.h"

namespace {

json text_block(const std::string& text) { return {{"type", "text"}, {"text", text}}; }

// A data address "data:<type>[;params],<data>" as a base64 image source.
std::optional<json> image_block(const std::string& image) {
    if (!image.starts_with("data:")) return std::nullopt;
    // The five bytes of "data:" are skipped; for "data:image/png;base64,AAAA" rest is
    // "image/png;base64,AAAA", the media type is "image/png" once cut at ';', and the data is
    // "AAAA".
    std::string_view rest = std::string_view(image).substr(5);
    size_t comma = rest.find(',');
    // Without a comma there is no data part, and the image is dropped.
    if (comma == std::string_view::npos) return std::nullopt;
    std::string_view media_type = rest.substr(0, comma);
    media_type = media_type.substr(0, media_type.find(';'));
    return json{{"type", "image"},
                {"source", {{"type", "base64"}, {"media_type", media_type}, {"data", rest.substr(comma + 1)}}}};
}

// One wire message per record, before neighbours of the same role are merged.
std::optional<json> wire_message(const Msg& msg) {
    json blocks = json::array();
    std::string role = msg.role;
    if (msg.role == "user") {
        // Empty text is left out, so a user record with only pictures still yields blocks, and one
        // with neither yields none.
        if (!msg.content.empty()) blocks.push_back(text_block(msg.content));
        for (const auto& image : msg.images)
            if (auto block = image_block(image)) blocks.push_back(std::move(*block));
    } else if (msg.role == "tool") {
        // Tool results go out under the user role, which is what lets build_anthropic_body merge
        // them with the user turn that follows.
        role = "user";
        // A result with pictures carries them inside itself, after its text.
        json content = msg.content;
        // Without images the content stays a plain string; with them it becomes a text block
        // followed by each image block that parsed.
        if (!msg.images.empty()) {
            content = json::array({text_block(msg.content)});
            for (const auto& image : msg.images)
                if (auto block = image_block(image)) content.push_back(std::move(*block));
        }
        blocks.push_back({{"type", "tool_result"}, {"tool_use_id", msg.tool_call_id}, {"content", std::move(content)}});
    } else if (msg.role == "assistant") {
        if (!msg.content.empty()) blocks.push_back(text_block(msg.content));
        // Each call's argument text is turned into the input object by object_or_empty.
        for (const auto& call : msg.tool_calls)
            blocks.push_back(
                {{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", jsonx::object_or_empty(call.args_json)}});
    } else {
        // Any other role, system included, produces nothing here; build_anthropic_body gathers
        // system records before calling this.
        return std::nullopt;
    }
    // An assistant record with no text and no calls, or a user record whose only images failed to
    // parse, is skipped entirely.
    if (blocks.empty()) return std::nullopt;
    return json{{"role", role}, {"content", std::move(blocks)}};
}

// Claude refuses a tool whose input schema is not an object: such a tool takes no arguments.
json anthropic_tool(const ToolDef& tool) {
    // A non-object schema, null included, is replaced by an object schema with no properties.
    json schema = tool.parameters.is_object() ? tool.parameters : json{{"type", "object"}, {"properties", json::object()}};
    return {{"name", tool.name}, {"description", tool.description}, {"input_schema", std::move(schema)}};
}

// Claude counts the prompt in three parts: tokens read from its cache, tokens
// written to it and the rest. A message_delta repeats the counts it knows as
// running totals, so each count present replaces the earlier one.
void read_usage(const json& usage, ReplyState& state) {
    if (!usage.is_object()) return;
    auto input = count_member(usage, "input_tokens");
    auto output = count_member(usage, "output_tokens");
    if (!input && !output) return;
    // Counts start from what earlier events gave, so a delta carrying only output_tokens keeps the
    // input count from message_start.
    TokenUsage total = state.usage.value_or(TokenUsage{});
    if (output) total.output = *output;
    if (input) {
        // The input count is the whole prompt: input_tokens 10, cache_read 1000 and cache_creation
        // 200 give input 1210 and cached 1000; without a cache-read count the earlier cached value
        // is kept.
        total.cached = count_member(usage, "cache_read_input_tokens").value_or(total.cached);
        total.input = *input + total.cached + count_member(usage, "cache_creation_input_tokens").value_or(0);
    }
    state.usage = total;
}

}  // namespace

json build_anthropic_body(const AppConfig& config, const std::vector<Msg>& messages,
                          const std::vector<ToolDef>& tools, const std::vector<ToolDef>& extra_tools) {
    std::string system;
    json wire = json::array();
    for (const auto& msg : messages) {
        if (msg.role == "system") {
            // Several system records are joined by line feeds into the one top-level system field.
            if (!system.empty()) system += '\n';
            system += msg.content;
            continue;
        }
        auto converted = wire_message(msg);
        if (!converted) continue;
        // Consecutive tool results, and a tool result followed by the user's
        // turn, travel as one user message.
        if (!wire.empty() && wire.back()["role"] == (*converted)["role"]) {
            // Blocks are moved into the earlier message's content array, and the converted message
            // is then dropped.
            for (auto& block : (*converted)["content"]) wire.back()["content"].push_back(std::move(block));
            continue;
        }
        wire.push_back(std::move(*converted));
    }

    // max_tokens is fixed at 8192 for every request, and the request always streams.
    json body = {{"model", config.model}, {"max_tokens", 8192}, {"messages", std::move(wire)}, {"stream", true}};
    if (!system.empty()) body["system"] = system;
    json all_tools = json::array();
    for (const auto* list : {&tools, &extra_tools})
        for (const auto& tool : *list) all_tools.push_back(anthropic_tool(tool));
    if (!all_tools.empty()) body["tools"] = std::move(all_tools);
    return body;
}

void interpret_anthropic_event(const json& event, ReplyState& state, const EventSink* emitter) {
    const std::string* type = string_member(event, "type");
    if (!type) return;
    if (*type == "content_block_start") {
        auto block = event.find("content_block");
        if (block == event.end() || !block->is_object()) return;
        const std::string* block_type = string_member(*block, "type");
        if (!block_type || *block_type != "tool_use") return;
        PartialToolCall call;
        if (const std::string* id = string_member(*block, "id")) call.id = *id;
        if (const std::string* name = string_member(*block, "name")) call.name = *name;
        // The call is stored under the event's block index, which input_json_delta events name to
        // find it; a call already stored under that index is overwritten.
        state.calls[index_of(event)] = std::move(call);
    } else if (*type == "content_block_delta") {
        auto delta = event.find("delta");
        if (delta == event.end() || !delta->is_object()) return;
        const std::string* delta_type = string_member(*delta, "type");
        if (!delta_type) return;
        if (*delta_type == "text_delta") {
            if (const std::string* text = string_member(*delta, "text")) {
                state.text += *text;
                emit_text(emitter, event::delta, *text);
            }
        } else if (*delta_type == "thinking_delta") {
            if (const std::string* thinking = string_member(*delta, "thinking")) {
                state.reasoning += *thinking;
                emit_text(emitter, event::think, *thinking);
            }
        } else if (*delta_type == "input_json_delta") {
            // Argument fragments for an index where no tool_use block was started are dropped.
            auto call = state.calls.find(index_of(event));
            const std::string* part = string_member(*delta, "partial_json");
            if (call != state.calls.end() && part) call->second.arguments += *part;
        }
    } else if (*type == "message_start") {
        if (auto message = event.find("message"); message != event.end() && message->is_object())
            if (auto usage = message->find("usage"); usage != message->end()) read_usage(*usage, state);
    } else if (*type == "message_delta") {
        if (auto usage = event.find("usage"); usage != event.end()) read_usage(*usage, state);
        auto delta = event.find("delta");
        if (delta == event.end()) return;
        if (const std::string* reason = string_member(*delta, "stop_reason"))
            state.finish_reason = *reason == "tool_use" ? "tool_calls" : *reason;
    } else if (*type == "error") {
        const std::string* message = nullptr;
        if (auto error = event.find("error"); error != event.end()) message = string_member(*error, "message");
        // The error is not thrown but appended to the answer text, with a fixed fallback when the
        // event carries no message.
        state.text += "\n[模型流错误: " + (message ? *message : std::string("未知流错误")) + "]";
    }
}
