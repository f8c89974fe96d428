/*
 * Builds the streaming body for OpenAI-style chat completions and folds each decoded stream chunk
 * back into a ReplyState. build_chat_body walks the records in order, converting each one with
 * wire_message, and holds back the tool results that carried pictures until their run of tool
 * records ends, then inserts one user message with those pictures. interpret_chat_chunk reads only
 * the first choice: text and reasoning are appended and emitted, and tool-call fragments are
 * merged into state.calls by their index. ask_for_usage is a separate step on a built body, adding
 * the usage request only for presets that take it.
 */
#include "providers/chat_codec.h"

#include "providers/catalogue.h"

namespace {

json wire_message(const Msg& msg, bool echo_reasoning) {
    // A tool record sends only its text; its pictures go into the user message that
    // build_chat_body adds after the run.
    if (msg.role == "tool") return {{"role", "tool"}, {"tool_call_id", msg.tool_call_id}, {"content", msg.content}};
    // A user record without images keeps plain string content and falls through to the last
    // return.
    if (msg.role == "user" && !msg.images.empty()) {
        json parts = json::array();
        if (!msg.content.empty()) parts.push_back({{"type", "text"}, {"text", msg.content}});
        for (const auto& image : msg.images)
            parts.push_back({{"type", "image_url"}, {"image_url", {{"url", image}}}});
        return {{"role", "user"}, {"content", std::move(parts)}};
    }
    if (msg.role == "assistant" && !msg.tool_calls.empty()) {
        json calls = json::array();
        for (const auto& call : msg.tool_calls)
            calls.push_back({{"id", call.id},
                             {"type", "function"},
                             {"function", {{"name", call.name}, {"arguments", call.args_json}}}});
        json out = {{"role", "assistant"}, {"content", msg.content}, {"tool_calls", std::move(calls)}};
        // Reasoning is echoed only when the preset allows it, and only on assistant turns that
        // carry tool calls.
        if (echo_reasoning && !msg.reasoning.empty()) out["reasoning_content"] = msg.reasoning;
        return out;
    }
    return {{"role", msg.role}, {"content", msg.content}};
}

// Providers give the count of cached prompt tokens under different names.
int64_t cached_tokens(const json& usage) {
    // The first name found wins: a top-level hit count, then prompt_tokens_details.cached_tokens,
    // then a top-level cached_tokens, else 0.
    if (auto hit = count_member(usage, "prompt_cache_hit_tokens")) return *hit;
    if (auto details = usage.find("prompt_tokens_details"); details != usage.end())
        if (auto cached = count_member(*details, "cached_tokens")) return *cached;
    return count_member(usage, "cached_tokens").value_or(0);
}

// A usage object counts the whole request so far; a later one replaces it.
void read_usage(const json& chunk, ReplyState& state) {
    auto usage = chunk.find("usage");
    if (usage == chunk.end() || !usage->is_object()) return;
    auto input = count_member(*usage, "prompt_tokens");
    auto output = count_member(*usage, "completion_tokens");
    if (!input && !output) return;
    // A missing count becomes 0 rather than keeping the earlier value: a chunk with only
    // prompt_tokens 50 gives input 50 and output 0.
    state.usage = TokenUsage{input.value_or(0), output.value_or(0), cached_tokens(*usage)};
}

// Chat completions take pictures only from the user: the pictures of a run of
// tool results follow it as one user message, each group named by its call.
json result_pictures(std::vector<const Msg*>& results) {
    json parts = json::array();
    for (const Msg* result : results) {
        parts.push_back({{"type", "text"},
                         {"text", "工具调用 " + result->tool_call_id + " 的结果里的图片(" +
                                      std::to_string(result->images.size()) + " 张):"}});
        for (const auto& image : result->images)
            parts.push_back({{"type", "image_url"}, {"image_url", {{"url", image}}}});
    }
    // Clearing the list lets build_chat_body start collecting the next run of tool results.
    results.clear();
    return {{"role", "user"}, {"content", std::move(parts)}};
}

// Arguments often come in one fragment, and those of a large write are as
// large as the file: the first is taken over, not copied.
void append_moving(std::string& into, std::string& fragment) {
    // Moving empties the fragment inside the chunk, which interpret_chat_chunk can afford because
    // it takes the chunk by rvalue; a later fragment is appended as a copy.
    if (into.empty()) into = std::move(fragment);
    else into += fragment;
}

}  // namespace

json build_chat_body(const AppConfig& config, const std::vector<Msg>& messages, const std::vector<ToolDef>& tools,
                     const std::vector<ToolDef>& extra_tools) {
    const ProviderPreset* preset = find_preset(config.provider_id);
    // An id with no preset gets no echo; the custom row keeps the default and echoes.
    bool echo_reasoning = preset && preset->echoes_reasoning;
    json wire = json::array();
    std::vector<const Msg*> with_pictures;
    for (const auto& msg : messages) {
        // A non-tool record ends the run, so the pictures go in just before it: tool, tool, user
        // becomes tool, tool, pictures, user.
        if (msg.role != "tool" && !with_pictures.empty()) wire.push_back(result_pictures(with_pictures));
        wire.push_back(wire_message(msg, echo_reasoning));
        if (msg.role == "tool" && !msg.images.empty()) with_pictures.push_back(&msg);
    }
    // A run of tool results that ends the conversation still gets its pictures message.
    if (!with_pictures.empty()) wire.push_back(result_pictures(with_pictures));
    json body = {{"model", config.model}, {"messages", std::move(wire)}, {"stream", true}};

    json all_tools = json::array();
    for (const auto* list : {&tools, &extra_tools})
        for (const auto& tool : *list)
            all_tools.push_back({{"type", "function"},
                                 {"function",
                                  {{"name", tool.name}, {"description", tool.description}, {"parameters", tool.parameters}}}});
    if (!all_tools.empty()) {
        body["tools"] = std::move(all_tools);
        // tool_choice is set only alongside a non-empty tools list.
        body["tool_choice"] = "auto";
    }
    return body;
}

void interpret_chat_chunk(json&& chunk, ReplyState& state, const EventSink* emitter) {
    if (!chunk.is_object()) return;
    read_usage(chunk, state);
    auto choices = chunk.find("choices");
    if (choices == chunk.end() || !choices->is_array() || choices->empty()) return;
    // Only the first choice is read; any other choices in the chunk are ignored.
    json& choice = choices->front();
    if (!choice.is_object()) return;

    auto delta = choice.find("delta");
    if (delta != choice.end() && delta->is_object()) {
        // Empty content pieces are skipped so that no empty delta is emitted; reasoning is not
        // filtered this way.
        if (const std::string* content = string_member(*delta, "content"); content && !content->empty()) {
            state.text += *content;
            emit_text(emitter, event::delta, *content);
        }
        if (const std::string* reasoning = string_member(*delta, "reasoning_content")) {
            state.reasoning += *reasoning;
            emit_text(emitter, event::think, *reasoning);
        }
        auto calls = delta->find("tool_calls");
        if (calls != delta->end() && calls->is_array()) {
            for (auto& fragment : *calls) {
                if (!fragment.is_object()) continue;
                // Fragments of one call share an index, and operator[] creates the call on its
                // first fragment.
                PartialToolCall& call = state.calls[index_of(fragment)];
                // Some providers repeat the id as "" in later fragments; that must
                // not wipe the id the first fragment carried.
                if (const std::string* id = string_member(fragment, "id"); id && !id->empty()) call.id = *id;
                auto function = fragment.find("function");
                if (function == fragment.end()) continue;
                // The name is appended like the arguments, so a name sent in pieces is joined.
                if (const std::string* name = string_member(*function, "name")) call.name += *name;
                if (auto* args = string_member(*function, "arguments")) append_moving(call.arguments, *args);
            }
        }
    }
    // Each chunk whose choice carries a string finish_reason replaces the earlier reason.
    if (const std::string* reason = string_member(choice, "finish_reason")) state.finish_reason = *reason;
}

void ask_for_usage(const AppConfig& config, json& body) {
    const ProviderPreset* preset = find_preset(config.provider_id);
    // A preset with takes_stream_options off, or an id with no preset, leaves the body without
    // stream_options; the custom row keeps the default and gets it.
    if (preset && preset->takes_stream_options) body["stream_options"] = {{"include_usage", true}};
}
