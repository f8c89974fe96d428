// The real client against a fake provider on 127.0.0.1, with waits shrunk.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "providers/chat_codec.h"
#include "providers/http.h"
#include "providers/http_client.h"
#include "tests/fakes/fake_model_server.h"
#include "tests/testkit/testkit.h"

using namespace std::chrono_literals;

namespace {

// The idle limit stays long here so a busy machine never trips it by accident.
const StreamTimings FAST{.retry_base = 5ms, .idle = 10s, .connect = 2000ms, .request = 20000ms};
const std::string KEY = "sk-live-0123456789abcdef";

AppConfig deepseek(const FakeModelServer& srv) { return {"deepseek", KEY, "deepseek-chat", srv.base_url(), "DeepSeek"}; }

std::string chat_line(const std::string& content) {
    return "data: " + jsonx::dump(json{{"choices", json::array({{{"index", 0}, {"delta", {{"content", content}}}}})}}) +
           "\n\n";
}

struct Call {
    Result<StreamReply> result;
    std::vector<json> events;
};

Call run(const AppConfig& config, const std::vector<Msg>& msgs, StreamTimings timings = FAST,
         const std::atomic<bool>* stop_flag = nullptr, std::function<void(const json&)> on_event = {}) {
    Call call;
    EventSink sink([&](const json& e) {
        call.events.push_back(e);
        if (on_event) on_event(e);
    });
    std::atomic<bool> never{false};
    HttpModelClient client(timings);
    call.result = client.stream_chat(config, msgs, {}, {}, stop_flag ? *stop_flag : never, &sink);
    return call;
}

}  // namespace

TEST(StreamChat, ChatCompletionsRequestAndReply) {
    testkit::TempHome home;
    FakeModelServer srv;
    srv.script({FakeReply::chat_text("你好,世界")});
    // The catalogue row's host comes from hosts.json when config.json has no base URL.
    testkit::write_text(home.file("hosts.json"),
                        jsonx::dump(json{{"providers", {{"deepseek", srv.base_url() + "/api"}}}}));
    AppConfig config = deepseek(srv);
    config.base_url = "";
    std::vector<Msg> msgs = {Msg::make("system", "s"), Msg::make("user", "hi")};
    Call call = run(config, msgs);

    ASSERT_TRUE(call.result) << call.result.error();
    EXPECT_EQ(call.result->text, "你好,世界");
    EXPECT_EQ(call.result->finish_reason, "stop");
    std::string streamed;
    for (const auto& e : call.events) {
        EXPECT_EQ(e["type"], "delta");
        streamed += e["text"].get<std::string>();
    }
    EXPECT_EQ(streamed, "你好,世界");

    auto requests = srv.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/chat/completions");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer " + KEY);
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].header("x-api-key"), "");
    // The codec's body, plus the request for a closing usage report.
    json expected = build_chat_body(config, msgs, {}, {});
    expected["stream_options"] = {{"include_usage", true}};
    EXPECT_EQ(requests[0].body_json(), expected);
    EXPECT_EQ(requests[0].body.find(KEY), std::string::npos);
}

TEST(StreamChat, ConfiguredBaseUrlWinsOverHostsFile) {
    testkit::TempHome home;
    FakeModelServer catalogue_host, configured;
    testkit::write_text(home.file("hosts.json"),
                        jsonx::dump(json{{"providers", {{"deepseek", catalogue_host.base_url()}}}}));
    configured.script({FakeReply::chat_text("ok")});
    Call call = run(deepseek(configured), {Msg::make("user", "hi")});
    ASSERT_TRUE(call.result) << call.result.error();
    EXPECT_EQ(configured.requests().size(), 1u);
    EXPECT_TRUE(catalogue_host.requests().empty());
}

TEST(StreamChat, AnthropicRequestAndToolCall) {
    testkit::TempHome home;
    FakeModelServer srv;
    srv.script({FakeReply::anthropic_tool_call("toolu_1", "read_file", "{\"path\":\"~/a.txt\"}")});
    testkit::write_text(home.file("hosts.json"),
                        jsonx::dump(json{{"providers", {{"anthropic", srv.base_url() + "/v1"}}}}));
    AppConfig config{"anthropic", KEY, "claude-sonnet-4-6", "", "Claude"};
    Call call = run(config, {Msg::make("system", "s"), Msg::make("user", "读文件")});

    ASSERT_TRUE(call.result) << call.result.error();
    EXPECT_EQ(call.result->text, "");
    EXPECT_EQ(call.result->finish_reason, "tool_calls");
    EXPECT_EQ(call.result->tool_calls, (std::vector<ToolCallOut>{{"toolu_1", "read_file", "{\"path\":\"~/a.txt\"}"}}));
    auto requests = srv.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v1/messages");
    EXPECT_EQ(requests[0].header("x-api-key"), KEY);
    EXPECT_EQ(requests[0].header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(requests[0].header("authorization"), "");
    json body = requests[0].body_json();
    EXPECT_EQ(body["system"], "s");
    EXPECT_EQ(body["max_tokens"], 8192);
    EXPECT_EQ(body["stream"], true);
}

TEST(StreamChat, FailuresGiveTheirTexts) {
    std::string long_body;
    for (int i = 0; i < 4500; ++i) long_body += "错";
    struct Case {
        const char* name;
        std::vector<FakeReply> script;
        std::string error;  // exact text, or a prefix when it ends in "*"
        size_t requests;
    } cases[] = {
        {"401 once", {FakeReply::json_body(401, {{"error", {{"message", "bad key"}}}})},
         R"(HTTP 401 Unauthorized: {"error":{"message":"bad key"}})", 1},
        {"400 not retried", {FakeReply::plain(400, "bad")}, "HTTP 400 Bad Request: bad", 1},
        {"503 three times", {FakeReply::plain(503, "busy"), FakeReply::plain(503, "busy"), FakeReply::plain(503, "busy")},
         "HTTP 503 Service Unavailable: busy", 3},
        {"429 three times, last error wins",
         {FakeReply::plain(429, "a"), FakeReply::plain(429, "b"), FakeReply::plain(429, "slow down")},
         "HTTP 429 Too Many Requests: slow down", 3},
        {"error body cut at 4000 characters", {FakeReply::plain(403, long_body)},
         "HTTP 403 Forbidden: " + long_body.substr(0, 4000 * 3), 1},
        {"a key echoed by the provider is masked", {FakeReply::plain(401, "Incorrect API key provided: " + KEY)},
         "HTTP 401 Unauthorized: Incorrect API key provided: ***", 1},
        {"body breaks mid-stream", {[] {
             FakeReply r = FakeReply::sse({chat_line("a"), "data: {\"choi"});
             r.cut = true;
             return r;
         }()},
         "流中断: *", 1},
    };
    for (auto& c : cases) {
        FakeModelServer srv;
        srv.script(c.script);
        Call call = run(deepseek(srv), {Msg::make("user", "hi")});
        ASSERT_FALSE(call.result) << c.name;
        if (c.error.ends_with("*"))
            EXPECT_TRUE(call.result.error().starts_with(c.error.substr(0, c.error.size() - 1)))
                << c.name << ": " << call.result.error();
        else
            EXPECT_EQ(call.result.error(), c.error) << c.name;
        EXPECT_EQ(srv.requests().size(), c.requests) << c.name;
        EXPECT_EQ(call.result.error().find(KEY), std::string::npos) << c.name;
    }
}

TEST(StreamChat, SecretsAreMaskedInErrorTexts) {
    struct Case {
        const char* text;
        const char* secret;
        const char* masked;
    } cases[] = {
        {"key sk-1 and sk-1 again", "sk-1", "key *** and *** again"},
        {"nothing to hide", "", "nothing to hide"},
        {"a*b", "*", "a***b"},
        {"***", "**", "****"},
        {"sk-1sk-1", "sk-1", "******"},
    };
    for (const auto& c : cases) EXPECT_EQ(without_secret(c.text, c.secret), c.masked) << c.text;
}

TEST(StreamChat, RetriesAfterOverloadThenStreams) {
    FakeModelServer srv;
    srv.script({FakeReply::plain(503), FakeReply::plain(500), FakeReply::chat_text("终于")});
    auto started = std::chrono::steady_clock::now();
    StreamTimings timings = FAST;
    timings.retry_base = 40ms;
    Call call = run(deepseek(srv), {Msg::make("user", "hi")}, timings);
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(call.result) << call.result.error();
    EXPECT_EQ(call.result->text, "终于");
    EXPECT_EQ(srv.requests().size(), 3u);
    // Each retry is announced with its attempt number, so the window can say which one is waiting.
    std::vector<json> retries;
    for (const auto& e : call.events)
        if (e.value("type", "") == "retry") retries.push_back(e);
    EXPECT_EQ(retries, (std::vector<json>{{{"type", "retry"}, {"attempt", 2}, {"max", 3}},
                                          {{"type", "retry"}, {"attempt", 3}, {"max", 3}}}));
    // Two pauses: 2 × base before the second attempt, 4 × base before the third.
    EXPECT_GE(waited, 240ms);
}

TEST(StreamChat, ConnectionRefusedAfterEveryAttempt) {
    std::string dead_url;
    {
        FakeModelServer gone;
        dead_url = gone.base_url();
    }
    AppConfig config{"openai", KEY, "gpt-4o", dead_url, "OpenAI"};
    Call call = run(config, {Msg::make("user", "hi")});
    ASSERT_FALSE(call.result);
    EXPECT_TRUE(call.result.error().starts_with("连接失败: ")) << call.result.error();
    EXPECT_GT(call.result.error().size(), std::string("连接失败: ").size());
}

TEST(StreamChat, UnknownProviderAndStopBeforeAttempt) {
    FakeModelServer srv;
    AppConfig unknown = deepseek(srv);
    unknown.provider_id = "gemini";
    Call a = run(unknown, {Msg::make("user", "hi")});
    ASSERT_FALSE(a.result);
    EXPECT_EQ(a.result.error(), "未知 provider");

    std::atomic<bool> stop{true};
    Call b = run(deepseek(srv), {Msg::make("user", "hi")}, FAST, &stop);
    ASSERT_FALSE(b.result);
    EXPECT_EQ(b.result.error(), "已停止");
    EXPECT_TRUE(srv.requests().empty());
}

TEST(StreamChat, StopDuringBackOffSendsNoFurtherRequest) {
    FakeModelServer srv;
    srv.script({FakeReply::plain(503), FakeReply::chat_text("never")});
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        while (srv.requests().empty()) std::this_thread::sleep_for(2ms);
        stop = true;
    });
    StreamTimings timings = FAST;
    timings.retry_base = 10s;  // the stop must cut the pause short
    Call call = run(deepseek(srv), {Msg::make("user", "hi")}, timings, &stop);
    stopper.join();
    ASSERT_FALSE(call.result);
    EXPECT_EQ(call.result.error(), "已停止");
    EXPECT_EQ(srv.requests().size(), 1u);
}

TEST(StreamChat, StopWhileAnErrorBodyStallsEndsTheCall) {
    FakeModelServer srv;
    FakeReply stalled{503, "text/plain", {{"busy, and then nothing"}, {"...", 0ms, true}}};
    srv.script({stalled});
    std::atomic<bool> stop{false};
    StreamTimings timings = FAST;
    timings.request = 120s;
    auto call = std::async(std::launch::async, [&] { return run(deepseek(srv), {Msg::make("user", "hi")}, timings, &stop); });
    while (srv.chunks_sent() == 0) std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(300ms);  // the client is reading the body by now
    stop = true;
    bool ended = call.wait_for(20s) == std::future_status::ready;
    srv.release();  // lets a call that did not listen to the stop finish
    ASSERT_TRUE(ended) << "the stop waited for the stalled error body";
    Call result = call.get();
    ASSERT_FALSE(result.result);
    EXPECT_EQ(result.result.error(), "已停止");
}

TEST(StreamChat, StopWhileStreamingReturnsWhatArrived) {
    FakeModelServer srv;
    std::string call_line =
        "data: " +
        jsonx::dump(json{{"choices",
                          json::array({{{"delta",
                                         {{"tool_calls", json::array({{{"index", 0},
                                                                       {"id", "c1"},
                                                                       {"function", {{"name", "list_dir"}}}}})}}}}})}}) +
        "\n\n";
    FakeReply reply = FakeReply::sse({call_line, chat_line("半句")});
    reply.chunks.push_back({chat_line("never"), 0ms, true});
    srv.script({reply});
    std::atomic<bool> stop{false};
    StreamTimings timings = FAST;
    timings.idle = 20s;  // the stop, not the idle limit, must end the wait
    Call call = run(deepseek(srv), {Msg::make("user", "hi")}, timings, &stop, [&](const json&) { stop = true; });
    ASSERT_TRUE(call.result) << call.result.error();
    EXPECT_EQ(call.result->text, "半句");
    EXPECT_EQ(call.result->finish_reason, "cancelled");
    EXPECT_EQ(call.result->tool_calls, (std::vector<ToolCallOut>{{"c1", "list_dir", "{}"}}));
}

// Each delta must reach the page when its line is complete, not at the end of
// the stream: the last chunk is held back until the first delta has been seen.
TEST(StreamChat, DeltasGoOutAsTheirLinesComplete) {
    FakeModelServer srv;
    std::string first = chat_line("你好");
    size_t cut = first.find("好") + 1;  // inside the character
    FakeReply reply;
    reply.chunks = {{first.substr(0, cut)}, {first.substr(cut), 30ms}, {chat_line("!") + "data: [DONE]\n\n", 0ms, true}};
    srv.script({reply});
    std::vector<size_t> sent_at_event;
    Call call = run(deepseek(srv), {Msg::make("user", "hi")}, FAST, nullptr, [&](const json&) {
        sent_at_event.push_back(srv.chunks_sent());
        srv.release();
    });
    ASSERT_TRUE(call.result) << call.result.error();
    EXPECT_EQ(call.result->text, "你好!");
    ASSERT_EQ(call.events.size(), 2u);
    EXPECT_EQ(call.events[0]["text"], "你好");
    EXPECT_EQ(sent_at_event, (std::vector<size_t>{2, 3}));
}

TEST(StreamChat, RealProviderHabitsOverTheWire) {
    FakeModelServer srv;
    // CRLF, no space after "data:", comments, event names, "[DONE]" followed by more.
    srv.script({FakeReply::sse({": keep-alive\r\n", "event: message\r\ndata:" + chat_line("a").substr(6),
                                "data: [DONE]\r\n\r\n", "data: not json\r\n", chat_line("b")})});
    Call call = run(deepseek(srv), {Msg::make("user", "hi")});
    ASSERT_TRUE(call.result) << call.result.error();
    EXPECT_EQ(call.result->text, "ab");
    EXPECT_EQ(call.result->finish_reason, "stop");
}

TEST(StreamChat, RequestTimeLimitCoversTheStreamedBody) {
    FakeModelServer srv;
    srv.script({FakeReply::sse({chat_line("a"), chat_line("b")}, 3000ms)});
    StreamTimings timings = FAST;
    timings.idle = 20s;
    timings.request = 300ms;
    Call call = run(deepseek(srv), {Msg::make("user", "hi")}, timings);
    ASSERT_FALSE(call.result);
    EXPECT_TRUE(call.result.error().starts_with("流中断: ")) << call.result.error();
    EXPECT_EQ(srv.requests().size(), 1u);
}

TEST(StreamChat, IdleLimit) {
    FakeModelServer srv;
    srv.script({FakeReply::sse({chat_line("a"), chat_line("b")}, 5000ms)});
    StreamTimings timings = FAST;
    timings.idle = 300ms;
    Call call = run(deepseek(srv), {Msg::make("user", "hi")}, timings);
    ASSERT_FALSE(call.result);
    EXPECT_EQ(call.result.error(), "流空闲超时(90s 无数据)");
    // The delta before the silence still reached the page.
    ASSERT_EQ(call.events.size(), 1u);
    EXPECT_EQ(call.events[0]["text"], "a");
}
