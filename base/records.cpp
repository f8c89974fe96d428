/*
 * Converts conversation records (messages, tool calls, plan steps and token counts) to and from
 * their JSON form. The writers emit every key; a message's "reasoning" is the only key left out,
 * and only when it is empty. The readers check that each value is an object and require its string
 * fields. They accept missing optional keys, and stop at the first invalid element, returning its
 * error. parse_msg parses the text strictly first and then hands the value to msg_from_json.
 */
#include "base/records.h"

Msg Msg::make(std::string role, std::string content) {
    Msg m;
    m.role = std::move(role);
    m.content = std::move(content);
    return m;
}

Msg Msg::tool(std::string tool_call_id, std::string content) {
    Msg m;
    m.role = "tool";
    m.content = std::move(content);
    m.tool_call_id = std::move(tool_call_id);
    return m;
}

ojson to_json(const ToolCallOut& call) {
    ojson o;
    o["id"] = call.id;
    o["name"] = call.name;
    o["args_json"] = call.args_json;
    return o;
}

ojson to_json(const Msg& msg) {
    ojson o;
    o["role"] = msg.role;
    o["content"] = msg.content;
    // Set before the loop so that a message with no calls still writes the key, as an empty array.
    o["tool_calls"] = ojson::array();
    for (const auto& call : msg.tool_calls) o["tool_calls"].push_back(to_json(call));
    o["tool_call_id"] = msg.tool_call_id;
    o["images"] = msg.images;
    if (!msg.reasoning.empty()) o["reasoning"] = msg.reasoning;
    return o;
}

ojson to_json(const PlanStep& step) {
    ojson o;
    o["text"] = step.text;
    o["status"] = step.status;
    return o;
}

ojson to_json(const std::vector<Msg>& msgs) {
    ojson a = ojson::array();
    for (const auto& m : msgs) a.push_back(to_json(m));
    return a;
}

ojson to_json(const std::vector<PlanStep>& steps) {
    ojson a = ojson::array();
    for (const auto& s : steps) a.push_back(to_json(s));
    return a;
}

namespace {

Result<void> require_object(const ojson& value) {
    if (!value.is_object()) return fail("invalid type: expected an object");
    return {};
}

Result<std::vector<std::string>> string_list(const ojson& obj, const char* key) {
    std::vector<std::string> out;
    auto it = obj.find(key);
    // A missing key gives an empty list. A present key must hold an array of strings only, and one
    // non-string element fails the whole field.
    if (it == obj.end()) return out;
    if (!it->is_array()) return fail(std::string("invalid type: field `") + key + "`, expected a sequence");
    for (const auto& item : *it) {
        if (!item.is_string()) return fail(std::string("invalid type: field `") + key + "`, expected a string");
        out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace

Result<ToolCallOut> tool_call_from_json(const ojson& value) {
    TRY(require_object(value));
    ToolCallOut call;
    call.id = TRY(jsonx::required_string(value, "id"));
    call.name = TRY(jsonx::required_string(value, "name"));
    call.args_json = TRY(jsonx::required_string(value, "args_json"));
    return call;
}

Result<Msg> msg_from_json(const ojson& value) {
    TRY(require_object(value));
    Msg m;
    m.role = TRY(jsonx::required_string(value, "role"));
    m.content = TRY(jsonx::required_string(value, "content"));
    // A missing key leaves the calls empty. A non-array fails, and the first invalid call fails
    // the whole message.
    if (auto it = value.find("tool_calls"); it != value.end()) {
        if (!it->is_array()) return fail("invalid type: field `tool_calls`, expected a sequence");
        for (const auto& item : *it) m.tool_calls.push_back(TRY(tool_call_from_json(item)));
    }
    m.tool_call_id = TRY(jsonx::optional_string(value, "tool_call_id"));
    m.images = TRY(string_list(value, "images"));
    m.reasoning = TRY(jsonx::optional_string(value, "reasoning"));
    return m;
}

Result<PlanStep> plan_step_from_json(const ojson& value) {
    TRY(require_object(value));
    PlanStep step;
    step.text = TRY(jsonx::required_string(value, "text"));
    step.status = TRY(jsonx::required_string(value, "status"));
    return step;
}

Result<std::vector<Msg>> msgs_from_json(const ojson& value) {
    if (!value.is_array()) return fail("invalid type: expected a sequence");
    std::vector<Msg> out;
    out.reserve(value.size());
    // TRY returns the first element's error at once, so a bad message anywhere discards the whole
    // list rather than returning part of it.
    for (const auto& item : value) out.push_back(TRY(msg_from_json(item)));
    return out;
}

Result<std::vector<PlanStep>> plan_from_json(const ojson& value) {
    if (!value.is_array()) return fail("invalid type: expected a sequence");
    std::vector<PlanStep> out;
    // As with messages, one invalid step fails the whole plan, and nothing partial is returned.
    for (const auto& item : value) out.push_back(TRY(plan_step_from_json(item)));
    return out;
}

Result<Msg> parse_msg(std::string_view text) {
    ojson value = TRY(jsonx::parse_strict(text));
    return msg_from_json(value);
}

bool is_typed_user_message(const Msg& msg) {
    // Only the first byte is checked, so any user message starting with '[' counts as system-made,
    // as both prefixes do. For example, "[系统校验]…" gives false and "hello" gives true. An empty
    // user message counts as typed.
    return msg.role == "user" && (msg.content.empty() || msg.content[0] != '[');
}

TokenUsage& TokenUsage::operator+=(const TokenUsage& other) {
    input += other.input;
    output += other.output;
    cached += other.cached;
    return *this;
}

ojson to_json(const TokenUsage& usage) {
    ojson o;
    o["input"] = usage.input;
    o["output"] = usage.output;
    o["cached"] = usage.cached;
    return o;
}

TokenUsage token_usage_from_json(const ojson& value) {
    // Each count falls back to 0 when the value is not an object, or when the key is missing, not
    // an integer or negative. For example, {"input": -5, "output": 3.5, "cached": 2} reads as {0,
    // 0, 2}.
    auto count = [&](const char* key) -> int64_t {
        if (!value.is_object()) return 0;
        auto it = value.find(key);
        if (it == value.end() || !it->is_number_integer() || it->get<int64_t>() < 0) return 0;
        return it->get<int64_t>();
    };
    // The braces fill the fields in declaration order, which is input, output, cached.
    return {count("input"), count("output"), count("cached")};
}
