// The records a conversation is kept in: messages, the tool calls a model asked
// for, and plan steps. Their JSON form is fixed (all keys, in field order) and
// is shared by session files, the session_load reply and the "plan" event.
// A message's "reasoning" is the one key written only when it is not empty, so
// files written before it existed, and readers that do not know it, stay valid.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "text/json.h"
#include "text/result.h"

struct ToolCallOut {
    std::string id;
    std::string name;
    std::string args_json;  // the arguments as JSON text, "{}" when none

    bool operator==(const ToolCallOut&) const = default;
};

struct Msg {
    std::string role;
    std::string content;
    std::vector<ToolCallOut> tool_calls;
    std::string tool_call_id;
    std::vector<std::string> images;
    // What a thinking model reasoned before asking for the tool calls of this
    // message. Providers that think refuse later requests in which it is missing,
    // so it is kept with the message; empty for every other message.
    std::string reasoning;

    static Msg make(std::string role, std::string content);
    static Msg tool(std::string tool_call_id, std::string content);
    bool operator==(const Msg&) const = default;
};

// Tokens one request or several cost, as the provider counted them. `input`
// counts the whole prompt, `cached` the part of it served from the provider's
// cache, `output` the answer with any reasoning.
struct TokenUsage {
    int64_t input = 0;
    int64_t output = 0;
    int64_t cached = 0;

    TokenUsage& operator+=(const TokenUsage& other);
    int64_t total() const { return input + output; }
    bool operator==(const TokenUsage&) const = default;
};

ojson to_json(const TokenUsage& usage);
// Reads {"input", "output", "cached"}; a count that is missing, negative or of
// another type reads as 0, since a wrong count must not lose the session.
TokenUsage token_usage_from_json(const ojson& value);

struct PlanStep {
    std::string text;
    std::string status;

    bool operator==(const PlanStep&) const = default;
};

// Messages with a meaning of their own (role "user").
inline constexpr const char* GATE_PREFIX = "[系统校验]";
inline constexpr const char* SUMMARY_PREFIX = "[此前对话摘要]";

ojson to_json(const ToolCallOut& call);
ojson to_json(const Msg& msg);
ojson to_json(const PlanStep& step);
ojson to_json(const std::vector<Msg>& msgs);
ojson to_json(const std::vector<PlanStep>& steps);

// Readers of the parsed form; duplicate keys are caught by jsonx::parse_strict.
Result<ToolCallOut> tool_call_from_json(const ojson& value);
Result<Msg> msg_from_json(const ojson& value);
Result<PlanStep> plan_step_from_json(const ojson& value);
Result<std::vector<Msg>> msgs_from_json(const ojson& value);
Result<std::vector<PlanStep>> plan_from_json(const ojson& value);

// Reads one record from JSON text.
Result<Msg> parse_msg(std::string_view text);

// A user message the user typed (not one of the prefixed system-made ones).
bool is_typed_user_message(const Msg& msg);
