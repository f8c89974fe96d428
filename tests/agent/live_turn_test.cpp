// The turn with the real HTTP model client against a fake provider on
// 127.0.0.1: in process (to watch streaming as it happens) and through the
// real `kelvo bridge`.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "agent/turn.h"
#include "base/config.h"
#include "providers/http.h"
#include "providers/http_client.h"
#include "scripted.h"
#include "store/session_store.h"
#include "tests/fakes/fake_model_server.h"
#include "tests/fakes/fake_sign_in.h"
#include "tests/testkit/serve.h"
#include "tests/testkit/testkit.h"
#include "tools/platform.h"

namespace {

// Maps the deepseek provider to the fake server's base URL in the temp home's hosts.json. Every
// request meant for that provider then reaches the fake. It must be written before a turn or
// bridge starts.
void point_at(const testkit::TempHome& home, const FakeModelServer& srv) {
    testkit::write_text(home.file("hosts.json"), json{{"providers", {{"deepseek", srv.base_url()}}}}.dump());
}

// Builds one chat.completion.chunk with a single choice at index 0. Pass nullptr as finish for
// chunks mid-stream and "stop" for the closing chunk, whose delta is empty.
json chunk(const json& delta, const json& finish) {
    return {{"id", "x"}, {"object", "chat.completion.chunk"},
            {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
}

TEST(LiveTurn, DeltasReachTheFaceWhileTheModelStillStreams) {
    testkit::TempHome home;
    FakeModelServer srv;
    point_at(home, srv);
    // The second half of the answer is held back until the test sees the first
    // half as an event: a turn that buffered the stream would stall here.
    FakeReply reply = FakeReply::events({chunk({{"role", "assistant"}, {"content", "前半"}}, nullptr),
                                         chunk({{"content", "后半"}}, nullptr), chunk(json::object(), "stop")});
    // Starts at index 1, so the chunk carrying "前半" goes out at once while the other two (index 1
    // and 2) wait for a release each.
    for (size_t i = 1; i < reply.chunks.size(); ++i) reply.chunks[i].hold = true;
    // Replies are used in order: the held stream answers the turn's one step, and the plain text
    // answers the title request that follows.
    srv.script({reply, FakeReply::chat_text("标题")});

    Kelvo kelvo;
    TurnEnv env = scripted::test_env(nullptr);
    StreamTimings timings;
    timings.idle = std::chrono::milliseconds(3000);
    env.client = make_http_model_client(timings);
    scripted::Recorder rec;
    // The recorder sees events as the turn emits them. On the "前半" delta it calls release once per
    // held chunk, here twice.
    rec.on_event = [&](const json& e) {
        if (e["type"] == "delta" && e["text"] == "前半")
            for (size_t i = 1; i < reply.chunks.size(); ++i) srv.release();
    };
    scripted::run(kelvo, env, scripted::request("s1", "你好"), rec);

    // at(0) throws when no done event was recorded, so a missing event fails the test instead of
    // reading past the end.
    auto done = rec.of_type("done").at(0);
    EXPECT_EQ(done["status"], "completed");
    // The done text joins both halves, which only arrive after the releases triggered by the first
    // delta.
    EXPECT_EQ(done["text"], "前半后半");
    EXPECT_EQ(rec.of_type("title").at(0)["title"], "标题");
}

TEST(LiveTurn, BridgeRunsAToolTurnAgainstTheFakeProvider) {
    testkit::TempHome home;
    FakeModelServer srv;
    point_at(home, srv);
    // Outside the application home, which the tools may not write to.
    std::string out_dir = testkit::make_temp_dir("kelvo-agent-out");
    // A shared_ptr holding null with a custom deleter acts as a scope guard. The deleter still
    // runs when the test leaves scope, even through a failed ASSERT, and removes out_dir.
    std::shared_ptr<void> cleanup(nullptr, [&](void*) { testkit::remove_tree(out_dir); });
    std::string target = out_dir + "/note.txt";
    // The config below names the model "auto". The first request is therefore this listing, and
    // the chat requests that follow use deepseek-chat from it.
    srv.route("/models", FakeReply::json_body(200, {{"data", {{{"id", "deepseek-chat"}}, {{"id", "deepseek-reasoner"}}}}}));
    srv.script({FakeReply::chat_tool_call("call_1", "write_file", json{{"path", target}, {"content", "你好"}}.dump()),
                FakeReply::chat_text("写好了"), FakeReply::chat_text("「写便签」")});
    ASSERT_TRUE(save_config(AppConfig{"deepseek", "sk-bridge-secret", "auto", "", "DeepSeek"}));

    // One send_message line goes to a real bridge process; the output lines come back parsed as
    // JSON.
    auto lines = testkit::run_bridge(
        {json{{"id", 1}, {"cmd", "send_message"},
              {"args", {{"sessionId", "s42"}, {"text", "写个便签"}, {"mode", "accept_edits"}, {"images", nullptr}}}}
             .dump()});

    // Consecutive deltas collapse to one entry: delta, delta, done becomes delta, done.
    std::vector<std::string> types;  // a run of deltas counts once
    std::string streamed;
    json reply;
    for (const auto& line : lines) {
        // The command's reply is the line carrying "id"; event lines are told apart by "event".
        if (line.contains("id")) reply = line;
        if (!line.contains("event")) continue;
        const json& event = line["event"];
        if (event["type"] == "delta") streamed += event["text"].get<std::string>();
        if (event["type"] != "delta" || types.empty() || types.back() != "delta") types.push_back(event["type"]);
    }
    EXPECT_EQ(reply, (json{{"id", 1}, {"ok", true}, {"result", nullptr}}));
    // Expected order: the model choice, the tool's start, output and end, the streamed answer,
    // done, idle, then the title. The trace is printed on failure to show what happened instead.
    EXPECT_EQ(types, (std::vector<std::string>{"model", "tool_start", "output", "tool_end", "delta", "done", "idle",
                                               "title"}))
        << testkit::read_text(home.file("trace.jsonl"));
    EXPECT_EQ(streamed, "写好了");
    EXPECT_EQ(testkit::read_text(target), "你好");

    auto session = load_session("s42");
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->title, "写便签");
    // Index 1 holds the assistant's write_file call, 2 the tool result answering call_1, and 3 the
    // final text.
    ASSERT_EQ(session->msgs.size(), 4u);
    EXPECT_EQ(session->msgs[1].tool_calls.at(0).name, "write_file");
    EXPECT_EQ(session->msgs[2].tool_call_id, "call_1");
    EXPECT_EQ(session->msgs[3].content, "写好了");

    // Routed once, then three chat requests: two steps and the title.
    auto requests = srv.requests();
    // One /models request plus the three chat requests in script order.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].path, "/models");
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(requests[i].body_json()["model"], "deepseek-chat") << i;
    // The second chat request must end with the tool's result, so the model sees what the call
    // returned.
    EXPECT_EQ(requests[2].body_json()["messages"].back()["role"], "tool");
    EXPECT_FALSE(requests[3].body_json().contains("tools")) << "the title request offers no tools";
    // The trace tells the turn's story, and the key stays out of it.
    std::vector<std::string> kinds;
    std::string trace_text = testkit::read_text(home.file("trace.jsonl"));
    std::istringstream trace_lines(trace_text);
    // Each trace line is one JSON object; json::parse throws on a malformed line, which fails the
    // test.
    for (std::string line; std::getline(trace_lines, line);) kinds.push_back(json::parse(line)["kind"]);
    EXPECT_EQ(kinds, (std::vector<std::string>{"auto_route", "user", "tool_start", "tool_end", "done"}));
    // The key saved with save_config must appear nowhere in the trace text.
    EXPECT_EQ(trace_text.find("sk-bridge-secret"), std::string::npos);
}

TEST(LiveTurn, BridgeKeepsTheQuestionAndAShortenedMegabyteResultInTheNextRequest) {
    testkit::TempHome home;
    FakeModelServer srv;
    point_at(home, srv);
    // The fake tool server is a script under the source tree, started with node; "trusted" is its
    // trust setting in mcp.json.
    std::string script = std::string(KELVO_SOURCE_DIR) + "/tests/fakes/fake_mcp_server/fake_mcp_server.js";
    testkit::write_text(home.file("mcp.json"),
                        json{{"servers", {{{"name", "Big"}, {"command", "node"}, {"args", {script}}, {"trust", "trusted"}}}}}
                            .dump());
    // The model calls the server's "big" tool asking for 1,000,000 bytes. Tool names take the form
    // mcp__<server in lower case>__<tool>, so "Big" becomes mcp__big__.
    srv.script({FakeReply::chat_tool_call("call_1", "mcp__big__big", json{{"bytes", 1000000}}.dump()),
                FakeReply::chat_text("读完了"), FakeReply::chat_text("大文件")});
    ASSERT_TRUE(save_config(AppConfig{"deepseek", "sk-x", "deepseek-chat", "", "DeepSeek"}));

    // A turn does not wait for a server it has no listing of; an earlier run's
    // test of the server leaves the listing in the home for this one.
    auto tested = testkit::run_bridge({json{{"id", 1}, {"cmd", "mcp_test"}, {"args", {{"name", "Big"}}}}.dump()});
    // The listing file must exist before the turn runs; the count of output lines is printed if it
    // doesn't.
    ASSERT_TRUE(std::filesystem::exists(home.file("mcp_tools.json"))) << tested.size();
    auto lines = testkit::run_bridge(
        {json{{"id", 1}, {"cmd", "send_message"},
              {"args", {{"sessionId", "s1"}, {"text", "读那个大文件"}, {"mode", "ask"}, {"images", nullptr}}}}
             .dump()});
    auto requests = srv.requests();
    ASSERT_GE(requests.size(), 2u) << testkit::read_text(home.file("trace.jsonl"));
    bool offered = false;
    json first = requests[0].body_json();
    // The first chat request must already offer the server's echo tool, taken from the listing the
    // test run left behind.
    for (const auto& tool : first["tools"])
        if (tool["function"]["name"] == "mcp__big__echo") offered = true;
    EXPECT_TRUE(offered) << "the server's tools are offered";

    json messages = requests[1].body_json()["messages"];
    // The second request carries four messages, so the question is kept and the result is not
    // split into several messages.
    ASSERT_EQ(messages.size(), 4u) << "system, the question, the call and its result";
    EXPECT_EQ(messages[1]["content"], "读那个大文件");
    std::string result = messages[3]["content"];
    EXPECT_EQ(messages[3]["role"], "tool");
    // The result starts with a header naming status, server and tool, then the body of 'B's.
    EXPECT_TRUE(result.starts_with("MCP 结果(status=ok;server=Big;tool=big):\nBBBB"));
    EXPECT_NE(result.find("…[输出过长,中间已截断]…"), std::string::npos);
    // size() counts bytes, so the cut result must stay within TOOL_RESULT_CHARS plus 100 bytes of
    // slack for the header and marker.
    EXPECT_LE(result.size(), TOOL_RESULT_CHARS + 100);
    // The last 1000 bytes are still 'B's: the cut keeps the head and the tail and puts the marker
    // in between.
    EXPECT_TRUE(result.ends_with(std::string(1000, 'B')));
}

}  // namespace

namespace {

// Builds one send_message command line in accept_edits mode with no images. The id ties the
// bridge's reply to the command.
json send_line(int id, const std::string& session, const std::string& text) {
    return {{"id", id},
            {"cmd", "send_message"},
            {"args", {{"sessionId", session}, {"text", text}, {"mode", "accept_edits"}, {"images", nullptr}}}};
}

// Checks the shape before indexing, so non-object lines and lines without "event" are simply
// false.
bool is_event(const json& line, const char* type) {
    return line.is_object() && line.contains("event") && line["event"]["type"] == type;
}

// total_tokens is the sum of the two counts, e.g. chat_usage(100, 10, 0) gives 110.
json chat_usage(int64_t prompt, int64_t completion, int64_t cache_hit) {
    // DeepSeek's own names: the cache hit count beside the OpenAI-style counts.
    return {{"prompt_tokens", prompt},
            {"completion_tokens", completion},
            {"total_tokens", prompt + completion},
            {"prompt_cache_hit_tokens", cache_hit}};
}

// Every tool-calling assistant message of every request with tools, and the
// reasoning it carried back.
std::vector<std::string> reasoning_sent(const ReceivedRequest& request) {
    // A tool-calling message without reasoning shows as "(none)", so a dropped reasoning shows up
    // in the comparison instead of vanishing.
    std::vector<std::string> out;
    json body = request.body_json();
    for (const auto& m : body["messages"])
        if (m.contains("tool_calls")) out.push_back(m.value("reasoning_content", std::string("(none)")));
    return out;
}

}  // namespace

// DeepSeek's thinking models refuse any request whose earlier tool-calling
// assistant message comes without its reasoning. Two tool-using turns in one
// bridge, then a third in a new bridge that only has the session file.
TEST(LiveTurn, ThinkingProviderGetsItsReasoningBackAcrossTurnsAndARestart) {
    testkit::TempHome home;
    FakeModelServer srv;
    // The fake then refuses, with HTTP 400, any request whose tool-calling message lacks
    // reasoning_content; the end of the test checks this.
    srv.enforce_reasoning_rule();
    point_at(home, srv);
    std::string out_dir = testkit::make_temp_dir("kelvo-agent-out");
    std::shared_ptr<void> cleanup(nullptr, [&](void*) { testkit::remove_tree(out_dir); });
    json list_args = {{"path", out_dir}};
    // Script order: turn one's tool call and answer, its title, then turn two's tool call and
    // answer. Only the first turn asks for a title.
    srv.script({FakeReply::chat_thinking_tool_call("先看目录。", "call_1", "list_dir", list_args.dump(), chat_usage(100, 10, 0)),
                FakeReply::chat_thinking_text("空的。", "目录是空的", chat_usage(130, 5, 100)),
                FakeReply::chat_text("「看目录」"),
                FakeReply::chat_thinking_tool_call("再看一次。", "call_2", "list_dir", list_args.dump(), chat_usage(150, 12, 128)),
                FakeReply::chat_thinking_text("还是空。", "仍然是空的", chat_usage(180, 6, 150))});
    ASSERT_TRUE(save_config(AppConfig{"deepseek", "sk-think", "deepseek-v4-pro", "", "DeepSeek"}));

    // Waits for done and then idle, so the next send starts on an idle bridge. A discarded result,
    // from a wait that found no line, is returned as is so the ASSERTs below can catch it.
    auto done_of = [](testkit::LiveProgram& bridge) {
        json done = bridge.wait_for([](const json& l) { return is_event(l, "done"); });
        bridge.wait_for([](const json& l) { return is_event(l, "idle"); });
        return done.is_discarded() ? done : done["event"];
    };
    json first, second;
    {
        testkit::LiveProgram bridge(KELVO_BINARY, {"bridge"}, {});
        bridge.send(send_line(1, "s7", "看看目录").dump());
        first = done_of(bridge);
        // Waiting for the title keeps the title request from taking a reply meant for the second
        // turn.
        bridge.wait_for([](const json& l) { return is_event(l, "title"); });
        bridge.send(send_line(2, "s7", "再看一次").dump());
        second = done_of(bridge);
    }
    ASSERT_FALSE(first.is_discarded());
    ASSERT_FALSE(second.is_discarded());
    EXPECT_EQ(first["status"], "completed") << first;
    EXPECT_EQ(first["text"], "目录是空的");
    EXPECT_EQ(second["status"], "completed") << second;
    // The done event carries the turn's own totals; the session's grow.
    EXPECT_EQ(first["usage"], (json{{"input", 230}, {"output", 15}, {"cached", 100}}));
    // Turn two: 150+180=330, 12+6=18, 128+150=278. The session: 230+330=560, 15+18=33,
    // 100+278=378.
    EXPECT_EQ(second["usage"], (json{{"input", 330}, {"output", 18}, {"cached", 278}}));
    EXPECT_EQ(second["session_usage"], (json{{"input", 560}, {"output", 33}, {"cached", 378}}));

    // Restarted: the reasoning comes back from the session file.
    srv.script({FakeReply::chat_thinking_text("记得。", "前两次都是空的", chat_usage(200, 7, 180))});
    auto lines = testkit::run_bridge({send_line(3, "s7", "总结一下").dump()});
    json third;
    for (const auto& line : lines)
        if (is_event(line, "done")) third = line["event"];
    EXPECT_EQ(third["status"], "completed") << third;
    EXPECT_EQ(third["text"], "前两次都是空的");
    // After the restart the session total grows from the file: 560+200=760, 33+7=40, 378+180=558.
    EXPECT_EQ(third["session_usage"], (json{{"input", 760}, {"output", 40}, {"cached", 558}}));

    auto requests = srv.requests();
    std::vector<std::vector<std::string>> sent;
    for (const auto& r : requests)
        if (r.body_json().contains("tools")) sent.push_back(reasoning_sent(r));
    // Only requests with tools are listed, so the title request is skipped. The first step has no
    // earlier call. Each later step repeats every earlier call's reasoning, including turn three
    // in the new bridge.
    EXPECT_EQ(sent, (std::vector<std::vector<std::string>>{
                        {}, {"先看目录。"}, {"先看目录。"}, {"先看目录。", "再看一次。"}, {"先看目录。", "再看一次。"}}));
    for (const auto& r : requests) {
        json body = r.body_json();
        if (!body.contains("tools")) continue;
        // Every step's request asks for usage in the stream, which is where the per-step counts
        // come from.
        EXPECT_EQ(body["stream_options"], (json{{"include_usage", true}}));
        // Only tool-calling messages carry reasoning back.
        for (const auto& m : body["messages"])
            if (!m.contains("tool_calls")) {
                EXPECT_FALSE(m.contains("reasoning_content")) << m;
            }
    }
    // The stored record keeps the reasoning on the calling message only.
    auto session = load_session("s7");
    ASSERT_TRUE(session.has_value());
    std::vector<std::string> stored;
    for (const auto& m : session->msgs)
        if (!m.reasoning.empty()) stored.push_back(m.reasoning);
    EXPECT_EQ(stored, (std::vector<std::string>{"先看目录。", "再看一次。"}));
    ASSERT_TRUE(session->usage.has_value());
    EXPECT_EQ(*session->usage, (TokenUsage{760, 40, 558}));
    // Each step's usage is in the trace.
    size_t usage_records = 0;
    for (const auto& line : testkit::lines_of(home.file("trace.jsonl")))
        if (json::parse(line)["kind"] == "usage") ++usage_records;
    // One usage record per step: two in each of the first two turns and one in the third. The
    // title request carries none.
    EXPECT_EQ(usage_records, 5u);

    // The fake does hold to the rule: the last request without its reasoning is refused.
    json stripped = requests.back().body_json();
    // erase on a JSON object removes the key where present and does nothing otherwise, so every
    // message loses its reasoning.
    for (auto& m : stripped["messages"]) m.erase("reasoning_content");
    // Posting straight to the fake bypasses the client, to prove the refusal comes from the fake
    // and not from the turn.
    auto refused = http_fetch({"POST", srv.base_url() + "/chat/completions", {"Content-Type: application/json"},
                               stripped.dump()});
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(refused->status, 400);
    EXPECT_NE(refused->body.find("reasoning_content"), std::string::npos);
}

// Each cause of a failed model call gives its own advice, through the real
// program; the provider's message stays in the error text, the key masked.
TEST(LiveTurn, FailedModelCallsSayWhyAndWhatToDo) {
    struct Case {
        const char* name;
        FakeReply reply;
        const char* hint_part;
    } cases[] = {
        {"key refused", FakeReply::json_body(401, {{"error", {{"message", "Authentication Fails, key sk-live-9 invalid"}}}}),
         "「设置」里检查 Key"},
        {"forbidden", FakeReply::plain(403, "forbidden"), "「设置」里检查 Key"},
        {"balance", FakeReply::json_body(402, {{"error", {{"message", "Insufficient Balance"}}}}), "充值"},
        {"quota as 429", FakeReply::json_body(429, {{"error", {{"message", "You exceeded your current quota"}}}}), "充值"},
        {"rate limit", FakeReply::json_body(429, {{"error", {{"message", "Rate limit reached"}}}}), "等一两分钟"},
        {"provider down", FakeReply::plain(503, "upstream busy"), "过几分钟"},
        {"model not found",
         FakeReply::json_body(404, {{"error", {{"message", "Model Not Exist"}, {"code", "model_not_found"}}}}),
         "换一个模型"},
    };
    for (auto& c : cases) {
        testkit::TempHome home;
        FakeModelServer srv;
        point_at(home, srv);
        // The turn retries once and the client retries overloads: enough replies for all.
        srv.script(std::vector<FakeReply>(6, c.reply));
        ASSERT_TRUE(save_config(AppConfig{"deepseek", "sk-live-9", "deepseek-v4-pro", "", "DeepSeek"}));
        // One send through a real bridge with no extra environment; the 120 is passed as
        // run_bridge's third argument.
        auto lines = testkit::run_bridge({send_line(1, "s1", "你好").dump()}, {}, 120);
        json error, done;
        for (const auto& line : lines) {
            if (is_event(line, "error")) error = line["event"];
            if (is_event(line, "done")) done = line["event"];
        }
        ASSERT_TRUE(error.is_object()) << c.name;
        // value() yields "" when "hint" is missing, so a missing hint fails here rather than
        // throwing.
        EXPECT_NE(error.value("hint", "").find(c.hint_part), std::string::npos) << c.name << ": " << error;
        EXPECT_TRUE(error["text"].get<std::string>().starts_with("模型调用失败: HTTP ")) << c.name;
        // The provider's message quotes the key; the whole error event must not contain it.
        EXPECT_EQ(error.dump().find("sk-live-9"), std::string::npos) << c.name;
        EXPECT_EQ(done["status"], "failed") << c.name;
        std::string text = done["text"];
        EXPECT_NE(text.find("调用模型失败"), std::string::npos) << c.name << ": " << text;
        // A failed call must not be reported as the step limit being reached.
        EXPECT_EQ(text.find("步数已到上限"), std::string::npos) << c.name;
    }
}

// A failure body reaches the user as the provider's message, once, cut at a
// word end: a proxy's HTML page by its title, a JSON error by its message; the
// raw body is in the trace only.
TEST(LiveTurn, FailureBodiesShowTheProvidersMessageOnce) {
    // Too long to show whole: the expected line below cuts it after "Visit", at a word end, with
    // "…" and without the link.
    std::string long_message = "Rate limit reached for requests in organization org-abc on tokens per min. "
                               "Limit 30000, used 29950, requested 800. Please try again in 1.6s. Visit "
                               "https://platform.example.com/account/rate-limits to learn more about limits.";
    std::string html = "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad "
                       "Gateway</h1></center>\r\n<hr><center>nginx/1.22.1</center>\r\n</body>\r\n</html>\r\n";
    FakeReply html_reply = FakeReply::plain(502, html);
    html_reply.content_type = "text/html";
    struct Case {
        const char* name;
        FakeReply reply;
        std::string red_line;
        const char* hint_part;
        const char* raw_part;  // found in the trace, never in what the user sees
    } cases[] = {
        {"proxy page", html_reply, "模型调用失败: HTTP 502 Bad Gateway", "过几分钟", "nginx/1.22.1"},
        {"key refused",
         FakeReply::json_body(401, {{"error", {{"message", "Authentication Fails, your api key: sk-live-9 is invalid"},
                                               {"type", "authentication_error"}}}}),
         "模型调用失败: HTTP 401 Unauthorized: Authentication Fails, your api key: *** is invalid", "检查 Key",
         "authentication_error"},
        {"rate limit", FakeReply::json_body(429, {{"error", {{"message", long_message}, {"code", "rate_limit_exceeded"}}}}),
         "模型调用失败: HTTP 429 Too Many Requests: Rate limit reached for requests in organization org-abc on tokens "
         "per min. Limit 30000, used 29950, requested 800. Please try again in 1.6s. Visit…",
         "等一两分钟", "rate_limit_exceeded"},
    };
    for (auto& c : cases) {
        testkit::TempHome home;
        FakeModelServer srv;
        point_at(home, srv);
        srv.script(std::vector<FakeReply>(6, c.reply));
        ASSERT_TRUE(save_config(AppConfig{"deepseek", "sk-live-9", "deepseek-v4-pro", "", "DeepSeek"}));
        auto lines = testkit::run_bridge({send_line(1, "s1", "你好").dump()}, {}, 120);
        json error, done;
        for (const auto& line : lines) {
            if (is_event(line, "error")) error = line["event"];
            if (is_event(line, "done")) done = line["event"];
        }
        ASSERT_TRUE(error.is_object()) << c.name;
        // The red line is exact. The HTML page shows only its title, the 401 message has the key
        // replaced by ***, and the 429 message is cut.
        EXPECT_EQ(error["text"], c.red_line) << c.name;
        EXPECT_NE(error.value("hint", "").find(c.hint_part), std::string::npos) << c.name << ": " << error;
        // The done text names the failure without repeating the message.
        std::string done_text = done.value("text", "");
        // Takes the HTTP status part of the red line. "HTTP 429 Too Many Requests: Rate…" is cut
        // at the first ": " to "HTTP 429 Too Many Requests". The proxy line has no ": ", so find
        // gives npos and the whole "HTTP 502 Bad Gateway" stays.
        std::string status = c.red_line.substr(std::string("模型调用失败: ").size());
        status = status.substr(0, status.find(": "));
        EXPECT_NE(done_text.find("调用模型失败(" + status + ")"), std::string::npos) << c.name << ": " << done_text;
        // The raw part, such as the error type or the nginx footer, must appear in no output line,
        // yet must appear in the trace below.
        for (const auto& line : lines) EXPECT_EQ(line.dump().find(c.raw_part), std::string::npos) << c.name << line;
        std::string trace = testkit::read_text(home.file("trace.jsonl"));
        EXPECT_NE(trace.find(c.raw_part), std::string::npos) << c.name;
        EXPECT_EQ(trace.find("sk-live-9"), std::string::npos) << c.name;
    }
}

// On Linux the model is offered the tools that work there and hears of them in
// the desktop's words: no AppleScript, no Spotlight or Safari, the 回收站.
TEST(LiveTurn, TheRequestOffersThePlatformsToolsInItsWords) {
    // The checks below look for Linux wording only.
    if (platform::is_macos()) GTEST_SKIP() << "the words checked are Linux's";
    testkit::TempHome home;
    FakeModelServer srv;
    point_at(home, srv);
    srv.script({FakeReply::chat_text("好的"), FakeReply::chat_text("「问候」")});
    ASSERT_TRUE(save_config(AppConfig{"deepseek", "sk-x", "deepseek-chat", "", "DeepSeek"}));
    testkit::run_bridge({send_line(1, "s1", "你好").dump()});

    auto requests = srv.requests();
    ASSERT_FALSE(requests.empty());
    json body = requests[0].body_json();
    std::vector<std::string> names;
    // Collects the system prompt and every tool description into one text, so each word check
    // covers all that the model is told.
    std::string told = body["messages"][0]["content"].get<std::string>();
    ASSERT_EQ(body["messages"][0]["role"], "system");
    for (const auto& tool : body["tools"]) {
        names.push_back(tool["function"]["name"]);
        told += "\n" + tool["function"]["description"].get<std::string>();
    }
    EXPECT_EQ(std::count(names.begin(), names.end(), "run_applescript"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "trash_path"), 1);
    // This exact count is the full list of tools offered here.
    EXPECT_EQ(names.size(), 19u);
    for (const char* mac_word : {"AppleScript", "Spotlight", "Safari", "废纸篓", "Mac"})
        EXPECT_EQ(told.find(mac_word), std::string::npos) << mac_word;
    EXPECT_NE(told.find("移入回收站"), std::string::npos);
    EXPECT_NE(told.find("Linux"), std::string::npos);
}

TEST(LiveTurn, UnreachableProviderNamesItsHost) {
    testkit::TempHome home;
    std::string dead_url;
    {
        // The fake lives only inside this block. Once it is gone, its URL points at a port where
        // nothing listens.
        FakeModelServer gone;
        dead_url = gone.base_url();
    }
    testkit::write_text(home.file("hosts.json"), json{{"providers", {{"deepseek", dead_url}}}}.dump());
    ASSERT_TRUE(save_config(AppConfig{"deepseek", "sk-x", "deepseek-v4-pro", "", "DeepSeek"}));
    auto lines = testkit::run_bridge({send_line(1, "s1", "你好").dump()});
    json error;
    for (const auto& line : lines)
        if (is_event(line, "error")) error = line["event"];
    ASSERT_TRUE(error.is_object());
    // Nothing listens on this machine's port: the hint says so and blames no network or proxy.
    std::string host = dead_url.substr(std::string("http://").size());
    std::string hint = error.value("hint", "");
    EXPECT_NE(hint.find("本机 " + host + " 上没有服务在监听"), std::string::npos) << error;
    EXPECT_EQ(hint.find("代理"), std::string::npos) << error;
    EXPECT_EQ(hint.find("网络"), std::string::npos) << error;
}

// A stop while the model streams ends the turn "stopped", keeps what arrived,
// and reports no failure.
TEST(LiveTurn, StopWhileStreamingEndsStopped) {
    testkit::TempHome home;
    FakeModelServer srv;
    point_at(home, srv);
    FakeReply reply = FakeReply::events({chunk({{"role", "assistant"}, {"content", "写到一半"}}, nullptr),
                                         chunk({{"content", "不会到"}}, nullptr), chunk(json::object(), "stop")});
    // Only the second chunk is held, and the closing chunk queues behind it. The stream stalls
    // right after "写到一半".
    reply.chunks[1].hold = true;
    srv.script({reply});
    ASSERT_TRUE(save_config(AppConfig{"deepseek", "sk-x", "deepseek-v4-pro", "", "DeepSeek"}));
    json done;
    {
        testkit::LiveProgram bridge(KELVO_BINARY, {"bridge"}, {});
        bridge.send(send_line(1, "s1", "写点东西").dump());
        bridge.wait_for([](const json& l) { return is_event(l, "delta"); });
        // The stop is sent only after the first delta is seen, so it lands while the stream is
        // open.
        bridge.send(json{{"id", 2}, {"cmd", "stop_task"}, {"args", json::object()}}.dump());
        done = bridge.wait_for([](const json& l) { return is_event(l, "done"); });
        for (const auto& line : bridge.lines()) EXPECT_FALSE(is_event(line, "error")) << line;
        // The held chunk is released only after done, so the turn ended while the stream was still
        // blocked.
        srv.release();
    }
    ASSERT_FALSE(done.is_discarded());
    EXPECT_EQ(done["event"]["status"], "stopped");
    auto session = load_session("s1");
    ASSERT_TRUE(session.has_value());
    // The partial text that arrived before the stop is kept as the last message.
    EXPECT_EQ(session->msgs.back().content, "写到一半");
}

// A remote tool server whose sign-in has lapsed (token expired, refresh
// revoked) asks on a confirmation card in the turn that names it; once the
// user agrees, the browser sign-in runs and the call goes through. No token
// reaches the page or any file of the home but the server's own token file.
TEST(LiveTurn, ARemoteServerAsksToSignInOnACardAndNoTokenLeaks) {
    testkit::TempHome home;
    FakeModelServer srv;
    point_at(home, srv);
    fake_sign_in::FakeSignIn fake;
    // Keeps the fake sign-in server running for the rest of the test.
    testkit::Serving serving(fake.server);
    testkit::write_text(home.file("mcp.json"),
                        json{{"servers", {{{"name", "Docs"}, {"url", fake.url()}, {"trust", "trusted"}}}}}.dump());
    ASSERT_TRUE(save_config(AppConfig{"deepseek", "sk-test", "deepseek-chat", "", "DeepSeek"}));
    // Each bridge gets KELVO_OPENER set to the fake's curl opener command; the sign-in's opener
    // step runs through it.
    std::vector<std::string> env = {"KELVO_OPENER=" + fake_sign_in::curl_opener()};

    // The user tests the server in the skills dialog: that signs in without a card.
    auto tested = testkit::run_bridge({R"({"id":1,"cmd":"mcp_test","args":{"name":"Docs"}})"}, env);
    std::vector<json> all_lines = tested;
    bool tested_ok = false;
    for (const auto& line : tested)
        if (line.value("id", json()) == 1) tested_ok = line["ok"] == true && line["result"]["ok"] == true;
    ASSERT_TRUE(tested_ok) << json(tested).dump();
    {
        // Under the fake's lock: every issued token becomes invalid and refresh is refused. The
        // next call to the server must sign in again.
        std::lock_guard lock(fake.mutex);
        fake.valid_tokens.clear();
        fake.refuse_refresh = true;
    }

    // The model asks for the server's lookup tool and then answers. No title reply is scripted.
    srv.script({FakeReply::chat_tool_call("call_1", "mcp__docs__lookup", "{}"), FakeReply::chat_text("找到了")});
    json card, done;
    {
        testkit::LiveProgram bridge(KELVO_BINARY, {"bridge"}, env);
        bridge.send(send_line(2, "s1", "查一下文档").dump());
        card = bridge.wait_for([](const json& l) { return is_event(l, "confirm"); });
        ASSERT_FALSE(card.is_discarded());
        // Approves the card by echoing its id in resolve_confirm; that lets the sign-in run inside
        // the turn.
        bridge.send(json{{"id", 3}, {"cmd", "resolve_confirm"}, {"args", {{"id", card["event"]["id"]}, {"approve", true}}}}.dump());
        done = bridge.wait_for([](const json& l) { return is_event(l, "done"); });
        bridge.wait_for([](const json& l) { return is_event(l, "idle"); });
        // Lines from both bridge runs are pooled so the leak check covers every line either
        // produced.
        all_lines.insert(all_lines.end(), bridge.lines().begin(), bridge.lines().end());
    }
    std::string title = card["event"]["title"];
    EXPECT_NE(title.find("「Docs」"), std::string::npos) << title;
    EXPECT_NE(title.find("登录"), std::string::npos) << title;
    ASSERT_FALSE(done.is_discarded());
    EXPECT_EQ(done["event"]["status"], "completed") << done;
    {
        std::lock_guard lock(fake.mutex);
        // Two authorizations, as the trailing comment says; a third would mean an extra sign-in.
        EXPECT_EQ(fake.authorizations.size(), 2u);  // the test's sign-in and the card's
    }
    bool tool_ok = false;
    for (const auto& line : all_lines)
        if (is_event(line, "tool_end") && line["event"].dump().find("found it") != std::string::npos) tool_ok = true;
    EXPECT_TRUE(tool_ok);

    std::vector<std::string> secrets = {"access-secret-1", "access-secret-2", "access-secret-3", "refresh-secret-1", "the-code"};
    for (const auto& line : all_lines)
        for (const auto& secret : secrets) EXPECT_EQ(line.dump().find(secret), std::string::npos) << line;
    std::string token_file = home.file("mcp_tokens/docs.json");
    // The server's own token file holds access-secret-2.
    EXPECT_NE(testkit::read_text(token_file).find("access-secret-2"), std::string::npos);
    // Every other file under the home is scanned for each secret; the token file itself is
    // excluded and no other file may match.
    EXPECT_EQ(fake_sign_in::files_with_secrets(home.path(), token_file, secrets), std::vector<std::string>{});
}
