// Recorded streams of real providers, read through the same line reader and
// codecs as a live stream, cut into chunks of several sizes.
#include <gtest/gtest.h>

#include "providers/payload.h"
#include "providers/sse_reader.h"
#include "tests/testkit/testkit.h"

namespace {

struct Replayed {
    StreamReply reply;
    std::string deltas;
    std::string thinking;
};

Replayed replay(const std::string& name, bool anthropic, size_t chunk_size) {
    std::string stream = testkit::read_text(std::string(KELVO_FIXTURES) + "/" + name);
    EXPECT_FALSE(stream.empty()) << name;
    Replayed out;
    EventSink sink([&](const json& e) {
        (e["type"] == "delta" ? out.deltas : out.thinking) += e["text"].get<std::string>();
    });
    ReplyState state;
    SseReader reader([&](std::string_view payload) { interpret_payload(payload, anthropic, state, &sink); });
    for (size_t at = 0; at < stream.size(); at += chunk_size) reader.feed(std::string_view(stream).substr(at, chunk_size));
    out.reply = finish_reply(std::move(state));
    return out;
}

struct Expect {
    const char* file;
    bool anthropic;
    std::string text;
    size_t thinking_chars;  // bytes of reasoning text emitted
    std::vector<ToolCallOut> calls;
    std::string finish;
};

}  // namespace

TEST(RecordedStreams, ReadLikeTheProviderMeantThem) {
    const Expect cases[] = {
        {"openai_parallel_tool_calls.discourse.sse", false, "", 0,
         {{"call_3Gyr3HylFJwfrtKrL6NaIit1", "search", R"({"search_query": "Discourse AI bot"})"},
          {"call_H7YkbgYurHpyJqzwUN4bghwN", "search", R"({"query": "Discourse AI bot2"})"}},
         "tool_calls"},
        {"deepseek_reasoner_stream.neurouter.sse", false, "Hello! 😊 It's wonderful to meet you!", 262, {}, "stop"},
        {"deepseek_chat_tool_stream.neurouter.sse", false, "I'll check the current weather in Tokyo for you.", 0,
         {{"call_00_Sq0n5HVeFHkS1mBrIGbwBQcK", "get_weather", R"({"location": "Tokyo"})"}}, "tool_calls"},
        // Later fragments repeat the id as "": the first id stays.
        {"qwen_dashscope_tool_call.vercel-ai.sse", false, "", 0,
         {{"call_eee11723464a4b9eb8cee71d", "weather", R"({"location": "San Francisco"})"}}, "tool_calls"},
        {"anthropic_docs_error_event.sse", true, "\n[模型流错误: Overloaded]", 0, {}, "stop"},
        {"anthropic_docs_thinking.sse", true, "27 * 453 = 12,231", 170, {}, "end_turn"},
        {"anthropic_docs_tool_use_with_ping.sse", true, "Okay, let's check the weather for San Francisco, CA:", 0,
         {{"toolu_01T1x1fJ34qAmk2tNTrN7Up6", "get_weather", R"({"location": "San Francisco, CA", "unit": "fahrenheit"})"}},
         "tool_calls"},
        {"anthropic_messages_stream_thinking_tool_call_response.txt", true,
         "Anthropic is the clear winner here — it has both the **lowest wait time** (120 ms vs. 400 ms and 1800 ms) and "
         "the **lowest error rate** (0.01 vs. 0.04 and 0.12). No trade-off needed; I'll route straight to Anthropic.",
         330,
         {{"toolu_01GqmkpGoJRfAT2zBdva1bgV", "get_route_decision",
           R"({"request_id": "req_fixture_stream_001", "provider": "anthropic", "observed_wait_ms": 120, "reason": "Anthropic has the lowest wait time (120 ms) and the lowest error rate (0.01), outperforming both OpenAI and Gemini on every relevant metric."})"}},
         "tool_calls"},
    };
    for (const auto& c : cases) {
        for (size_t chunk : {size_t(1), size_t(5), size_t(64), size_t(1) << 20}) {
            Replayed r = replay(c.file, c.anthropic, chunk);
            EXPECT_EQ(r.reply.text, c.text) << c.file << " chunk " << chunk;
            EXPECT_EQ(r.thinking.size(), c.thinking_chars) << c.file;
            EXPECT_EQ(r.reply.tool_calls, c.calls) << c.file;
            EXPECT_EQ(r.reply.finish_reason, c.finish) << c.file;
            // Error texts are part of the answer but never sent as a delta.
            EXPECT_EQ(r.deltas, c.text.starts_with("\n[模型流错误") ? "" : c.text) << c.file;
        }
    }
}

TEST(RecordedStreams, RelayTextAnswerWithRedactedThinking) {
    Replayed r = replay("anthropic_messages_stream_thinking_text_response.txt", true, 7);
    EXPECT_TRUE(r.reply.text.starts_with("## Reasoning\n\nWith one retry on failure"));
    EXPECT_TRUE(r.reply.text.ends_with("when accounting for one retry on failure."));
    EXPECT_EQ(r.deltas, r.reply.text);
    EXPECT_TRUE(r.thinking.starts_with("Let me calculate the expected latency"));
    EXPECT_TRUE(r.reply.tool_calls.empty());
    EXPECT_EQ(r.reply.finish_reason, "end_turn");
}
