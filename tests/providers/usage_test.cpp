// Reasoning and token usage read from both wire protocols, and sent back on the
// wire only where a thinking provider needs it.
#include <gtest/gtest.h>

#include "providers/catalogue.h"
#include "providers/chat_codec.h"
#include "providers/failure_hint.h"
#include "providers/payload.h"
#include "providers/sse_reader.h"
#include "tests/testkit/testkit.h"

namespace {

StreamReply replay(const std::string& name, bool anthropic) {
    std::string stream = testkit::read_text(std::string(KELVO_SOURCE_DIR) + "/tests/fixtures/" + name);
    // Each slice is a string_view into `stream`, so the fixture text has to outlive the loop that
    // feeds it.
    EXPECT_FALSE(stream.empty()) << name;
    ReplyState state;
    // The callback captures state by reference, so state is declared before the reader and read
    // only after the last slice.
    SseReader reader([&](std::string_view payload) { interpret_payload(payload, anthropic, state, nullptr); });
    // Small chunks, so usage objects are split across reads as on a slow line.
    for (size_t at = 0; at < stream.size(); at += 7) reader.feed(std::string_view(stream).substr(at, 7));
    // Called only after every slice has been fed, so the reply reflects the whole stream; state is
    // not used again after the move.
    return finish_reply(std::move(state));
}

// Skips SSE framing: each literal is parsed as one chat-protocol chunk and handed straight to
// interpret_chat_chunk, so a case can state exactly the usage shape it tests. All chunks of a case
// share one ReplyState, as events of one stream would.
StreamReply feed_chat(const std::vector<const char*>& chunks) {
    ReplyState state;
    for (const char* chunk : chunks) interpret_chat_chunk(json::parse(chunk), state, nullptr);
    return finish_reply(std::move(state));
}

}  // namespace

// Each recorded stream, replayed in 7-byte slices, must end with exactly the listed usage. The
// TokenUsage fields are prompt, completion and cached tokens in that order, as the chat cases
// below show: 50 prompt, 5 completion and 32 cache hits give {50, 5, 32}.
TEST(Usage, RecordedStreamsOfBothProtocols) {
    struct Case {
        const char* file;
        bool anthropic;
        std::optional<TokenUsage> usage;
        // Bytes of reasoning text expected; 0 leaves the reasoning unchecked rather than requiring
        // it to be empty.
        size_t reasoning_bytes;
    } cases[] = {
        // DeepSeek's own cache count (1) wins over its OpenAI-style copy (0).
        {"deepseek_reasoner_stream.neurouter.sse", false, TokenUsage{6, 169, 1}, 262},
        {"deepseek_chat_tool_stream.neurouter.sse", false, TokenUsage{161, 25, 128}, 0},
        // "usage": null on every chunk but the last must not count as a report.
        {"qwen_dashscope_tool_call.vercel-ai.sse", false, TokenUsage{295, 22, 0}, 0},
        {"anthropic_docs_tool_use_with_ping.sse", true, TokenUsage{472, 89, 0}, 0},
        // The relay's message_start says 0 and 0; message_delta has the real counts.
        {"anthropic_messages_stream_thinking_tool_call_response.txt", true, TokenUsage{743, 360, 0}, 0},
    };
    for (const auto& c : cases) {
        StreamReply reply = replay(c.file, c.anthropic);
        EXPECT_EQ(reply.usage, c.usage) << c.file;
        if (c.reasoning_bytes) {
            // size() counts bytes, so multibyte reasoning text is measured in bytes, not
            // characters.
            EXPECT_EQ(reply.reasoning.size(), c.reasoning_bytes) << c.file;
        }
    }
    // The thinking fixture's row has 0, which skips the size check, so this line alone requires
    // that its reasoning is picked up at all.
    EXPECT_FALSE(replay("anthropic_messages_stream_thinking_tool_call_response.txt", true).reasoning.empty());
}

// nullopt means the chunks must yield no usage report: no usage member, a null, an empty object,
// or only unusable counts. The cached count can come from a provider's own cache-hit field, from
// prompt_tokens_details.cached_tokens, or from a top-level cached_tokens.
TEST(Usage, ChatUsageShapes) {
    struct Case {
        const char* name;
        std::vector<const char*> chunks;
        std::optional<TokenUsage> usage;
    } cases[] = {
        {"no usage at all", {R"({"choices":[{"delta":{"content":"hi"},"finish_reason":"stop"}]})"}, std::nullopt},
        {"null and empty usage", {R"({"choices":[],"usage":null})", R"({"choices":[],"usage":{}})"}, std::nullopt},
        {"deepseek cache hit",
         {R"({"choices":[],"usage":{"prompt_tokens":50,"completion_tokens":5,"prompt_cache_hit_tokens":32,"prompt_cache_miss_tokens":18}})"},
         TokenUsage{50, 5, 32}},
        {"openai details",
         {R"({"choices":[],"usage":{"prompt_tokens":50,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":16}}})"},
         TokenUsage{50, 5, 16}},
        {"moonshot top-level cached", {R"({"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":1,"cached_tokens":8}})"},
         TokenUsage{9, 1, 8}},
        // Some providers repeat a running total on every chunk: the last one counts.
        {"running totals",
         {R"({"choices":[{"delta":{"content":"a"}}],"usage":{"prompt_tokens":9,"completion_tokens":1}})",
          R"({"choices":[{"delta":{"content":"b"}}],"usage":{"prompt_tokens":9,"completion_tokens":2}})"},
         TokenUsage{9, 2, 0}},
        {"negative and text counts ignored", {R"({"choices":[],"usage":{"prompt_tokens":-3,"completion_tokens":"4"}})"},
         std::nullopt},
    };
    // feed_chat starts each case with a fresh ReplyState, so no usage carries over from one case
    // to the next.
    for (const auto& c : cases) EXPECT_EQ(feed_chat(c.chunks).usage, c.usage) << c.name;
}

// The conversation is user, tool-calling assistant, tool reply, final answer. Index 1 is the call
// and index 3 the answer, and only the call's reasoning may go back as reasoning_content.
TEST(ChatBody, ReasoningGoesBackOnToolCallingMessagesOnly) {
    Msg calling = Msg::make("assistant", "");
    calling.tool_calls = {{"c1", "list_dir", "{}"}};
    calling.reasoning = "先看目录";
    Msg answer = Msg::make("assistant", "好了");
    answer.reasoning = "never sent";
    // Msg::tool ties this reply to the call by its id c1.
    std::vector<Msg> msgs = {Msg::make("user", "hi"), calling, Msg::tool("c1", "空"), answer};

    for (const char* provider : {"deepseek", "qwen", "ark", "moonshot", "zhipu", "custom"}) {
        // The config gives the provider id, a key and a model, with its remaining fields empty;
        // the last two arguments are left empty as well.
        json body = build_chat_body({provider, "k", "m", "", ""}, msgs, {}, {});
        EXPECT_EQ(body["messages"][1]["reasoning_content"], "先看目录") << provider;
        EXPECT_FALSE(body["messages"][3].contains("reasoning_content")) << provider;
    }
    // OpenAI refuses unknown message members and never streamed any reasoning.
    json openai = build_chat_body({"openai", "k", "m", "", ""}, msgs, {}, {});
    EXPECT_FALSE(openai["messages"][1].contains("reasoning_content"));

    // Without reasoning the body is exactly what it was before reasoning was kept.
    calling.reasoning.clear();
    answer.reasoning.clear();
    json plain = build_chat_body({"deepseek", "k", "m", "", ""}, {Msg::make("user", "hi"), calling}, {}, {});
    // The whole serialized message is compared, so any added member, even an empty
    // reasoning_content, fails it. Keys appear in sorted order in the expected text.
    EXPECT_EQ(jsonx::dump(plain["messages"][1]),
              R"({"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"list_dir"},"id":"c1","type":"function"}]})");
}

// Every catalogue row on the chat wire must get stream_options with include_usage true from
// ask_for_usage, except the zhipu row, which must get no stream_options at all.
TEST(ChatBody, UsageIsAskedForWhereTheProviderTakesTheOption) {
    for (const auto& row : provider_catalogue()) {
        // Rows on the Anthropic wire are not checked here.
        if (row.anthropic_wire) continue;
        json body = build_chat_body({row.id, "k", "m", "", ""}, {Msg::make("user", "hi")}, {}, {});
        ask_for_usage({row.id, "k", "m", "", ""}, body);
        // 智谱 reports usage unasked and does not document the option.
        if (row.id == "zhipu") {
            EXPECT_FALSE(body.contains("stream_options"));
        } else {
            EXPECT_EQ(body["stream_options"], (json{{"include_usage", true}})) << row.id;
        }
    }
}

// Each error text, in the shapes "HTTP <code> <reason>: <body>" or a prefixed connection or stream
// failure, must get a hint containing the listed fragment, or no hint when the fragment is empty.
// One status can lead to different advice depending on its body. A 429 with quota or balance text
// gets the top-up advice, and one with rate-limit text the advice to wait. A 404 with a model
// error suggests another model, and an HTML 404 page suggests checking the address.
TEST(FailureHint, EachCauseItsAdvice) {
    testkit::TempHome home;  // no hosts.json: the catalogue's own addresses
    // The connection hint must name relay.example.com:8443 although the error text names only the
    // host, so the port comes from this config's base address.
    AppConfig config{"deepseek", "k", "deepseek-v4-pro", "https://relay.example.com:8443/v1", "DeepSeek"};
    struct Case {
        std::string error;
        std::string hint_part;  // "" for no hint
    } cases[] = {
        {"HTTP 401 Unauthorized: {\"error\":{\"message\":\"bad key\"}}", "「设置」里检查 Key"},
        {"HTTP 403 Forbidden: denied", "「设置」里检查 Key"},
        {"HTTP 402 Payment Required: Insufficient Balance", "充值"},
        {"HTTP 429 Too Many Requests: You exceeded your current quota", "充值"},
        {"HTTP 429 Too Many Requests: 账户余额不足", "充值"},
        {"HTTP 429 Too Many Requests: Rate limit reached for requests", "等一两分钟"},
        {"HTTP 500 Internal Server Error: oops", "过几分钟"},
        {"HTTP 503 Service Unavailable: busy", "过几分钟"},
        {"HTTP 404 Not Found: {\"error\":{\"message\":\"Model Not Exist\"}}", "换一个模型"},
        {"HTTP 404 Not Found: <html>nothing here</html>", "检查服务地址"},
        {"连接失败: Could not resolve host: relay.example.com", "连不上 relay.example.com:8443"},
        {"连接失败: SSL certificate problem", "代理"},
        {"流中断: Connection reset", "网络"},
        {"HTTP 400 Bad Request: bad", ""},
        {"已停止", ""},
    };
    for (const auto& c : cases) {
        // The plain 400 and the stop message both expect an empty string: not every failure gets
        // advice.
        std::string hint = failure_hint(c.error, config);
        if (c.hint_part.empty()) {
            EXPECT_EQ(hint, "") << c.error;
        } else {
            EXPECT_NE(hint.find(c.hint_part), std::string::npos) << c.error << " → " << hint;
        }
    }
    // With an empty base address the host comes from the provider's catalogue entry.
    EXPECT_EQ(provider_host({"qwen", "k", "m", "", ""}), "dashscope.aliyuncs.com");
}

// This machine's own port never gets the network's advice: a refused connection there
// means no program listens at it, a connection that times out means it hangs.
TEST(FailureHint, ALocalAddressIsNeverBlamedOnTheNetwork) {
    testkit::TempHome home;
    struct Case {
        std::string base;
        std::string error;
        std::string hint_part;
    } cases[] = {
        {"http://127.0.0.1:11434/v1", "连接失败: Failed to connect to 127.0.0.1 port 11434 after 0 ms: Couldn't connect to server",
         "本机 127.0.0.1:11434 上没有服务在监听"},
        {"http://localhost:8080/v1", "连接失败: Failed to connect to localhost port 8080 after 0 ms: Connection refused",
         "本机 localhost:8080 上没有服务在监听"},
        {"http://[::1]:9000/v1", "连接失败: Couldn't connect to server", "本机 [::1]:9000 上没有服务在监听"},
        {"http://127.0.0.1:11434/v1", "连接失败: Operation timed out after 10001 milliseconds with 0 bytes received",
         "本机 127.0.0.1:11434 上的服务没有应答"},
        {"http://10.0.0.5:8000/v1", "连接失败: Failed to connect to 10.0.0.5 port 8000 after 3 ms: Couldn't connect to server",
         "连不上 10.0.0.5:8000:对方拒绝了连接"},
    };
    for (const auto& c : cases) {
        // A custom provider with no key, so only the base address differs between cases.
        AppConfig config{"custom", "", "llama3", c.base, "自定义"};
        std::string hint = failure_hint(c.error, config);
        // find returning 0 requires the fragment at the very start of the hint, not just somewhere
        // in it.
        EXPECT_EQ(hint.find(c.hint_part), 0u) << c.error << " → " << hint;
        if (is_loopback_host(provider_host(config))) {
            EXPECT_EQ(hint.find("代理"), std::string::npos) << hint;
        }
    }
    // Loopback is any 127.x.x.x address with or without a port, localhost in any letter case, a
    // name under .localhost, and ::1 bare or bracketed.
    for (const char* local : {"127.0.0.1", "127.1.2.3:80", "localhost", "LOCALHOST:11434", "a.localhost", "[::1]:8080", "::1"})
        EXPECT_TRUE(is_loopback_host(local)) << local;
    for (const char* remote : {"127.0.0.1.example.com", "128.0.0.1", "localhost.example.com", "10.0.0.1:80", "[::2]", ""})
        EXPECT_FALSE(is_loopback_host(remote)) << remote;
    // host_of drops scheme, credentials, path and query but keeps the port.
    EXPECT_EQ(host_of("http://user:pw@127.0.0.1:11434/v1?x=1"), "127.0.0.1:11434");
}

// What the user reads of a failure body: the provider's message in each shape a
// provider or a proxy in front of it answers with, cut at a word end.
TEST(FailureHint, TheSummaryCarriesTheProvidersMessage) {
    // The forty words "word0 " to "word39 " make 270 bytes, past the 160 cut. The last space at or
    // before index 160 is at 157, right after word23. The summary therefore keeps word0 through
    // word23 and appends the ellipsis character.
    std::string words;
    for (int i = 0; i < 40; ++i) words += "word" + std::to_string(i) + " ";
    // 200 three-byte UTF-8 characters with no space make 600 bytes. The cut falls after 160
    // characters, which is 480 bytes, so no character is split.
    std::string han;
    for (int i = 0; i < 200; ++i) han += "错";
    // The message is taken from error.message, from a top-level message with its whitespace
    // collapsed and trimmed, from detail, or from a string error left with its entities undecoded.
    // A JSON body without text, an HTML page without a title, and a body that only repeats the
    // reason phrase leave just the status line. An HTML title is used whatever its tag case, with
    // &amp; decoded. Non-HTTP errors and a bare status pass through unchanged.
    struct Case {
        std::string error;
        std::string shown;
    } cases[] = {
        {R"(HTTP 401 Unauthorized: {"error":{"message":"bad key","type":"auth"}})", "HTTP 401 Unauthorized: bad key"},
        {R"(HTTP 400 Bad Request: {"message":"  too\n many   tokens "})", "HTTP 400 Bad Request: too many tokens"},
        {R"(HTTP 422 Unprocessable Entity: {"detail":"model is required"})",
         "HTTP 422 Unprocessable Entity: model is required"},
        {R"(HTTP 500 Internal Server Error: {"error":"upstream &lt;timeout&gt;"})",
         "HTTP 500 Internal Server Error: upstream &lt;timeout&gt;"},
        {R"(HTTP 429 Too Many Requests: {"error":{"code":429}})", "HTTP 429 Too Many Requests"},
        {"HTTP 502 Bad Gateway: <html><head><title>502 Bad Gateway</title></head><body>nginx</body></html>",
         "HTTP 502 Bad Gateway"},
        {"HTTP 504 Gateway Timeout: <!DOCTYPE html><html><head><TITLE>Proxy &amp; cache: upstream timed out</TITLE>",
         "HTTP 504 Gateway Timeout: Proxy & cache: upstream timed out"},
        {"HTTP 404 Not Found: <html><body><h1>nothing</h1></body></html>", "HTTP 404 Not Found"},
        {"HTTP 403 Forbidden: forbidden", "HTTP 403 Forbidden"},
        {"HTTP 503 Service Unavailable: upstream busy", "HTTP 503 Service Unavailable: upstream busy"},
        {"HTTP 400 Bad Request: " + words,
         "HTTP 400 Bad Request: " + words.substr(0, words.rfind(' ', 160)) + "…"},
        {"HTTP 400 Bad Request: " + han, "HTTP 400 Bad Request: " + han.substr(0, 160 * 3) + "…"},
        {"连接失败: Could not connect: refused", "连接失败: Could not connect: refused"},
        {"HTTP 418", "HTTP 418"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_summary(c.error), c.shown) << c.error;
}
