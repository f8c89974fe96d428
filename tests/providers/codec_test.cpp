#include <gtest/gtest.h>

#include "providers/anthropic_codec.h"
#include "providers/chat_codec.h"

namespace {

AppConfig config_for(const char* provider, const char* model) { return {provider, "sk-secret", model, "", ""}; }

Msg user_with_images(std::string text, std::vector<std::string> images) {
    Msg m = Msg::make("user", std::move(text));
    m.images = std::move(images);
    return m;
}

Msg assistant_calling(std::string text, std::vector<ToolCallOut> calls) {
    Msg m = Msg::make("assistant", std::move(text));
    m.tool_calls = std::move(calls);
    return m;
}

const ToolDef READ_FILE{"read_file", "读取文件", {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}};
const ToolDef EXTRA{"mcp__fs__list", "list", {{"type", "object"}}};
const json EXTRA_CHAT = {{"type", "function"},
                         {"function", {{"name", "mcp__fs__list"}, {"description", "list"}, {"parameters", {{"type", "object"}}}}}};
const std::string PNG = "data:image/png;base64,iVBORw0KGgo=";

struct Recorder {
    std::vector<json> events;
    EventSink sink{[this](const json& e) { events.push_back(e); }};
};

}  // namespace

TEST(ChatBody, ConvertsEveryMessageKind) {
    std::vector<Msg> msgs = {
        Msg::make("system", "你是助手"),
        Msg::make("user", "hi"),
        user_with_images("", {PNG}),
        user_with_images("看图", {PNG, "data:image/jpeg;base64,/9j/"}),
        assistant_calling("", {{"call_1", "read_file", "{\"path\":\"a\"}"}}),
        Msg::tool("call_1", "内容"),
        Msg::make("assistant", "完成"),
    };
    json body = build_chat_body(config_for("deepseek", "deepseek-chat"), msgs, {}, {});
    json expected = json::parse(R"({
      "model": "deepseek-chat", "stream": true,
      "messages": [
        {"role": "system", "content": "你是助手"},
        {"role": "user", "content": "hi"},
        {"role": "user", "content": [{"type": "image_url", "image_url": {"url": "data:image/png;base64,iVBORw0KGgo="}}]},
        {"role": "user", "content": [{"type": "text", "text": "看图"},
                                     {"type": "image_url", "image_url": {"url": "data:image/png;base64,iVBORw0KGgo="}},
                                     {"type": "image_url", "image_url": {"url": "data:image/jpeg;base64,/9j/"}}]},
        {"role": "assistant", "content": "", "tool_calls": [
            {"id": "call_1", "type": "function", "function": {"name": "read_file", "arguments": "{\"path\":\"a\"}"}}]},
        {"role": "tool", "tool_call_id": "call_1", "content": "内容"},
        {"role": "assistant", "content": "完成"}
      ]})");
    EXPECT_EQ(body, expected);
}

TEST(ChatBody, ToolsOnlyWhenThereAreAnyBuiltinsFirst) {
    std::vector<Msg> msgs = {Msg::make("user", "hi")};
    json none = build_chat_body(config_for("qwen", "qwen-plus"), msgs, {}, {});
    EXPECT_FALSE(none.contains("tools"));
    EXPECT_FALSE(none.contains("tool_choice"));

    json both = build_chat_body(config_for("qwen", "qwen-plus"), msgs, {READ_FILE}, {EXTRA});
    EXPECT_EQ(both["tool_choice"], "auto");
    ASSERT_EQ(both["tools"].size(), 2u);
    EXPECT_EQ(both["tools"][0],
              (json{{"type", "function"},
                    {"function", {{"name", "read_file"}, {"description", "读取文件"}, {"parameters", READ_FILE.parameters}}}}));
    EXPECT_EQ(both["tools"][1], EXTRA_CHAT);

    json extra_only = build_chat_body(config_for("qwen", "qwen-plus"), msgs, {}, {EXTRA});
    EXPECT_EQ(extra_only["tools"], json::array({EXTRA_CHAT}));
    // No token limit, temperature or stream options.
    for (const auto& [key, value] : both.items())
        EXPECT_TRUE(key == "model" || key == "messages" || key == "stream" || key == "tools" || key == "tool_choice")
            << key;
}

TEST(AnthropicBody, SystemJoinedToolTurnsMergedImagesAsBase64) {
    std::vector<Msg> msgs = {
        Msg::make("system", "first"),
        Msg::make("user", "天气?"),
        Msg::make("system", "second"),
        assistant_calling("", {{"t1", "get_weather", "{\"city\":\"北京\"}"}, {"t2", "get_time", "not json"}}),
        Msg::tool("t1", "晴"),
        Msg::tool("t2", "12:00"),
        user_with_images("再看图", {"data:image/jpeg;base64,/9j/4AAQ", "/tmp/a.png", "https://x/y.png", "data:nocomma"}),
    };
    json body = build_anthropic_body(config_for("anthropic", "claude-sonnet-4-6"), msgs, {}, {});
    json expected = json::parse(R"({
      "model": "claude-sonnet-4-6", "max_tokens": 8192, "stream": true, "system": "first\nsecond",
      "messages": [
        {"role": "user", "content": [{"type": "text", "text": "天气?"}]},
        {"role": "assistant", "content": [
            {"type": "tool_use", "id": "t1", "name": "get_weather", "input": {"city": "北京"}},
            {"type": "tool_use", "id": "t2", "name": "get_time", "input": {}}]},
        {"role": "user", "content": [
            {"type": "tool_result", "tool_use_id": "t1", "content": "晴"},
            {"type": "tool_result", "tool_use_id": "t2", "content": "12:00"},
            {"type": "text", "text": "再看图"},
            {"type": "image", "source": {"type": "base64", "media_type": "image/jpeg", "data": "/9j/4AAQ"}}]}
      ]})");
    EXPECT_EQ(body, expected);
}

TEST(AnthropicBody, ToolInputIsAlwaysAnObject) {
    // Claude refuses a tool_use whose input is not an object, and the call stays
    // in the session: every later turn would fail with it.
    for (const char* args : {"[1,2]", "null", "3", "\"text\"", "", "{\"a\":1}"}) {
        json body = build_anthropic_body(config_for("anthropic", "m"),
                                         {Msg::make("user", "hi"), assistant_calling("", {{"t1", "f", args}}),
                                          Msg::tool("t1", "ok")},
                                         {}, {});
        const json& input = body["messages"][1]["content"][0]["input"];
        json expected = std::string(args) == "{\"a\":1}" ? json{{"a", 1}} : json::object();
        EXPECT_EQ(input, expected) << args;
    }
}

TEST(AnthropicBody, NoSystemKeyAndToolConversion) {
    ToolDef no_params{"mcp__x__y", "d", nullptr};
    ToolDef no_desc{"mcp__x__z", "", "oops"};
    json body = build_anthropic_body(config_for("anthropic", "m"), {Msg::make("user", "hi")}, {READ_FILE},
                                     {no_params, no_desc});
    EXPECT_FALSE(body.contains("system"));
    EXPECT_FALSE(body.contains("tool_choice"));
    json empty_schema = {{"type", "object"}, {"properties", json::object()}};
    EXPECT_EQ(body["tools"], json::array({
                                 {{"name", "read_file"}, {"description", "读取文件"}, {"input_schema", READ_FILE.parameters}},
                                 {{"name", "mcp__x__y"}, {"description", "d"}, {"input_schema", empty_schema}},
                                 {{"name", "mcp__x__z"}, {"description", ""}, {"input_schema", empty_schema}},
                             }));
    EXPECT_FALSE(build_anthropic_body(config_for("anthropic", "m"), {Msg::make("user", "hi")}, {}, {}).contains("tools"));
}

// The provider answers 400 to any empty text block, which would make the whole
// conversation unusable; such blocks, and messages left with none, stay out.
TEST(AnthropicBody, NoEmptyTextBlocks) {
    std::vector<Msg> msgs = {
        Msg::make("user", "first"),
        Msg::make("assistant", ""),
        user_with_images("", {PNG}),
        assistant_calling("", {{"t1", "run_shell", ""}}),
        Msg::tool("t1", "ok"),
        Msg::make("user", ""),
    };
    json body = build_anthropic_body(config_for("anthropic", "m"), msgs, {}, {});
    json expected = json::parse(R"([
        {"role": "user", "content": [
            {"type": "text", "text": "first"},
            {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "iVBORw0KGgo="}}]},
        {"role": "assistant", "content": [{"type": "tool_use", "id": "t1", "name": "run_shell", "input": {}}]},
        {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "t1", "content": "ok"}]}
    ])");
    EXPECT_EQ(body["messages"], expected);
}

TEST(ChatChunks, TextReasoningAndFinish) {
    ReplyState state;
    Recorder rec;
    auto feed = [&](const char* chunk) { interpret_chat_chunk(json::parse(chunk), state, &rec.sink); };
    feed(R"({"choices":[{"delta":{"role":"assistant","content":null,"reasoning_content":"想"}}]})");
    feed(R"({"choices":[{"delta":{"content":"你","reasoning_content":""}}]})");
    feed(R"({"choices":[{"delta":{"content":""},"finish_reason":null}]})");
    feed(R"({"choices":[{"delta":{"content":"好"},"finish_reason":"length"}]})");
    feed(R"({"choices":[],"usage":{"total_tokens":3}})");
    feed(R"({"choices":"odd"})");
    feed(R"([1,2])");
    EXPECT_EQ(rec.events, json::parse(R"([{"type":"think","text":"想"},{"type":"delta","text":"你"},
                                          {"type":"delta","text":"好"}])"));
    StreamReply reply = finish_reply(std::move(state));
    EXPECT_EQ(reply.text, "你好");
    EXPECT_EQ(reply.finish_reason, "length");
    EXPECT_TRUE(reply.tool_calls.empty());
}

TEST(ChatChunks, ToolCallAssembly) {
    ReplyState state;
    auto feed = [&](const char* chunk) { interpret_chat_chunk(json::parse(chunk), state, nullptr); };
    // Index 1 arrives first; an id repeated as "" later must not erase the first one.
    feed(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_b","function":{"name":"write_","arguments":""}}]}}]})");
    feed(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"","function":{"name":"file","arguments":"{\"p\":"}}]}}]})");
    feed(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"list_dir"}}]}}]})");
    feed(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"1}"}}]}}]})");
    // Nameless calls are dropped and take no number; a call without an index is index 0.
    feed(R"({"choices":[{"delta":{"tool_calls":[{"index":5,"function":{"arguments":"{}"}}]}}]})");
    feed(R"({"choices":[{"delta":{"tool_calls":[{"index":7,"function":{"name":"make_dir","arguments":"{\"path\":\"x\"}"}}]}}]})");
    feed(R"({"choices":[{"delta":{"tool_calls":[{"index":"9","function":{"arguments":"!"}}]}}]})");
    StreamReply reply = finish_reply(std::move(state));
    EXPECT_EQ(reply.finish_reason, "tool_calls");
    ASSERT_EQ(reply.tool_calls.size(), 3u);
    EXPECT_EQ(reply.tool_calls[0], (ToolCallOut{"call_0", "list_dir", "!"}));
    EXPECT_EQ(reply.tool_calls[1], (ToolCallOut{"call_b", "write_file", "{\"p\":1}"}));
    EXPECT_EQ(reply.tool_calls[2], (ToolCallOut{"call_2", "make_dir", "{\"path\":\"x\"}"}));
}

TEST(ChatChunks, IndexesOutOfRangeAndNegative) {
    ReplyState state;
    interpret_chat_chunk(json::parse(R"({"choices":[{"delta":{"tool_calls":[
        {"index":18446744073709551615,"id":"big","function":{"name":"a"}},
        {"index":-3,"id":"neg","function":{"name":"b"}}]}}]})"),
                         state, nullptr);
    StreamReply reply = finish_reply(std::move(state));
    ASSERT_EQ(reply.tool_calls.size(), 2u);
    EXPECT_EQ(reply.tool_calls[0].id, "neg");
    EXPECT_EQ(reply.tool_calls[1], (ToolCallOut{"big", "a", "{}"}));
    EXPECT_EQ(finish_reply(ReplyState{}).finish_reason, "stop");
}

TEST(AnthropicEvents, TextThinkingToolUseAndStopReason) {
    ReplyState state;
    Recorder rec;
    auto feed = [&](const char* event) { interpret_anthropic_event(json::parse(event), state, &rec.sink); };
    feed(R"({"type":"message_start","message":{"id":"m"}})");
    feed(R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})");
    feed(R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"嗯"}})");
    feed(R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"abc"}})");
    feed(R"({"type":"ping"})");
    feed(R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"好的"}})");
    // No block was started at index 9: its arguments have nowhere to go.
    feed(R"({"type":"content_block_delta","index":9,"delta":{"type":"input_json_delta","partial_json":"{\"x\":1}"}})");
    feed(R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"tu_b","name":"b"}})");
    feed(R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"tu_a","name":"a"}})");
    feed(R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"q\":"}})");
    feed(R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"\"v\"}"}})");
    feed(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})");
    feed(R"({"no":"type"})");
    EXPECT_EQ(rec.events, json::parse(R"([{"type":"think","text":"嗯"},{"type":"delta","text":"好的"}])"));
    StreamReply reply = finish_reply(std::move(state));
    EXPECT_EQ(reply.text, "好的");
    EXPECT_EQ(reply.finish_reason, "tool_calls");
    ASSERT_EQ(reply.tool_calls.size(), 2u);
    EXPECT_EQ(reply.tool_calls[0], (ToolCallOut{"tu_a", "a", "{\"q\":\"v\"}"}));
    EXPECT_EQ(reply.tool_calls[1], (ToolCallOut{"tu_b", "b", "{}"}));
}

TEST(AnthropicEvents, ErrorEventsJoinTheTextWithoutAnEvent) {
    ReplyState state;
    Recorder rec;
    interpret_anthropic_event(json::parse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"半"}})"),
                              state, &rec.sink);
    interpret_anthropic_event(json::parse(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"),
                              state, &rec.sink);
    interpret_anthropic_event(json::parse(R"({"type":"error"})"), state, &rec.sink);
    interpret_anthropic_event(json::parse(R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"}})"), state,
                              &rec.sink);
    EXPECT_EQ(rec.events.size(), 1u);
    StreamReply reply = finish_reply(std::move(state));
    EXPECT_EQ(reply.text, "半\n[模型流错误: Overloaded]\n[模型流错误: 未知流错误]");
    EXPECT_EQ(reply.finish_reason, "max_tokens");
}

TEST(Payload, InvalidUtf8BecomesReplacementCharacter) {
    json value = parse_payload("{\"t\":\"a\xff\"}");
    ASSERT_TRUE(value.is_object());
    EXPECT_EQ(value["t"], "a\xEF\xBF\xBD");
    EXPECT_TRUE(parse_payload("{oops").is_discarded());
}
