// The turn with the real HTTP model client against a fake provider on
// 127.0.0.1: in process (to watch streaming as it happens) and through the
// real `kelvo bridge`.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "agent/turn.h"
#include "app/config.h"
#include "providers/http_client.h"
#include "scripted.h"
#include "store/session_store.h"
#include "tests/fakes/fake_model_server.h"
#include "tests/testkit/testkit.h"

namespace {

void point_at(const testkit::TempHome& home, const FakeModelServer& srv) {
    testkit::write_text(home.file("hosts.json"), json{{"providers", {{"deepseek", srv.base_url()}}}}.dump());
}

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
    for (size_t i = 1; i < reply.chunks.size(); ++i) reply.chunks[i].hold = true;
    srv.script({reply, FakeReply::chat_text("标题")});

    Kelvo kelvo;
    TurnEnv env = scripted::test_env(nullptr);
    StreamTimings timings;
    timings.idle = std::chrono::milliseconds(3000);
    env.client = make_http_model_client(timings);
    scripted::Recorder rec;
    rec.on_event = [&](const json& e) {
        if (e["type"] == "delta" && e["text"] == "前半")
            for (size_t i = 1; i < reply.chunks.size(); ++i) srv.release();
    };
    scripted::run(kelvo, env, scripted::request("s1", "你好"), rec);

    auto done = rec.of_type("done").at(0);
    EXPECT_EQ(done["status"], "completed");
    EXPECT_EQ(done["text"], "前半后半");
    EXPECT_EQ(rec.of_type("title").at(0)["title"], "标题");
}

TEST(LiveTurn, BridgeRunsAToolTurnAgainstTheFakeProvider) {
    testkit::TempHome home;
    FakeModelServer srv;
    point_at(home, srv);
    // Outside the application home, which the tools may not write to.
    std::string out_dir = testkit::make_temp_dir("kelvo-agent-out");
    std::shared_ptr<void> cleanup(nullptr, [&](void*) { testkit::remove_tree(out_dir); });
    std::string target = out_dir + "/note.txt";
    srv.route("/models", FakeReply::json_body(200, {{"data", {{{"id", "deepseek-chat"}}, {{"id", "deepseek-reasoner"}}}}}));
    srv.script({FakeReply::chat_tool_call("call_1", "write_file", json{{"path", target}, {"content", "你好"}}.dump()),
                FakeReply::chat_text("写好了"), FakeReply::chat_text("「写便签」")});
    ASSERT_TRUE(save_config(AppConfig{"deepseek", "sk-bridge-secret", "auto", "", "DeepSeek"}));

    auto lines = testkit::run_bridge(
        {json{{"id", 1}, {"cmd", "send_message"},
              {"args", {{"sessionId", "s42"}, {"text", "写个便签"}, {"mode", "accept_edits"}, {"images", nullptr}}}}
             .dump()});

    std::vector<std::string> types;  // a run of deltas counts once
    std::string streamed;
    json reply;
    for (const auto& line : lines) {
        if (line.contains("id")) reply = line;
        if (!line.contains("event")) continue;
        const json& event = line["event"];
        if (event["type"] == "delta") streamed += event["text"].get<std::string>();
        if (event["type"] != "delta" || types.empty() || types.back() != "delta") types.push_back(event["type"]);
    }
    EXPECT_EQ(reply, (json{{"id", 1}, {"ok", true}, {"result", nullptr}}));
    EXPECT_EQ(types, (std::vector<std::string>{"model", "tool_start", "output", "tool_end", "delta", "done", "idle",
                                               "title"}))
        << testkit::read_text(home.file("trace.jsonl"));
    EXPECT_EQ(streamed, "写好了");
    EXPECT_EQ(testkit::read_text(target), "你好");

    auto session = load_session("s42");
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->title, "写便签");
    ASSERT_EQ(session->msgs.size(), 4u);
    EXPECT_EQ(session->msgs[1].tool_calls.at(0).name, "write_file");
    EXPECT_EQ(session->msgs[2].tool_call_id, "call_1");
    EXPECT_EQ(session->msgs[3].content, "写好了");

    // Routed once, then three chat requests: two steps and the title.
    auto requests = srv.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].path, "/models");
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(requests[i].body_json()["model"], "deepseek-chat") << i;
    EXPECT_EQ(requests[2].body_json()["messages"].back()["role"], "tool");
    EXPECT_FALSE(requests[3].body_json().contains("tools")) << "the title request offers no tools";
    // The trace tells the turn's story, and the key stays out of it.
    std::vector<std::string> kinds;
    std::string trace_text = testkit::read_text(home.file("trace.jsonl"));
    std::istringstream trace_lines(trace_text);
    for (std::string line; std::getline(trace_lines, line);) kinds.push_back(json::parse(line)["kind"]);
    EXPECT_EQ(kinds, (std::vector<std::string>{"auto_route", "user", "tool_start", "tool_end", "done"}));
    EXPECT_EQ(trace_text.find("sk-bridge-secret"), std::string::npos);
}

TEST(LiveTurn, BridgeKeepsTheQuestionAndAShortenedMegabyteResultInTheNextRequest) {
    testkit::TempHome home;
    FakeModelServer srv;
    point_at(home, srv);
    std::string script = std::string(KELVO_SOURCE_DIR) + "/tests/fakes/fake_mcp_server/fake_mcp_server.js";
    testkit::write_text(home.file("mcp.json"),
                        json{{"servers", {{{"name", "Big"}, {"command", "node"}, {"args", {script}}, {"trust", "trusted"}}}}}
                            .dump());
    srv.script({FakeReply::chat_tool_call("call_1", "mcp__big__big", json{{"bytes", 1000000}}.dump()),
                FakeReply::chat_text("读完了"), FakeReply::chat_text("大文件")});
    ASSERT_TRUE(save_config(AppConfig{"deepseek", "sk-x", "deepseek-chat", "", "DeepSeek"}));

    // A turn does not wait for a server it has no listing of; an earlier run's
    // test of the server leaves the listing in the home for this one.
    auto tested = testkit::run_bridge({json{{"id", 1}, {"cmd", "mcp_test"}, {"args", {{"name", "Big"}}}}.dump()});
    ASSERT_TRUE(std::filesystem::exists(home.file("mcp_tools.json"))) << tested.size();
    auto lines = testkit::run_bridge(
        {json{{"id", 1}, {"cmd", "send_message"},
              {"args", {{"sessionId", "s1"}, {"text", "读那个大文件"}, {"mode", "ask"}, {"images", nullptr}}}}
             .dump()});
    auto requests = srv.requests();
    ASSERT_GE(requests.size(), 2u) << testkit::read_text(home.file("trace.jsonl"));
    bool offered = false;
    json first = requests[0].body_json();
    for (const auto& tool : first["tools"])
        if (tool["function"]["name"] == "mcp__big__echo") offered = true;
    EXPECT_TRUE(offered) << "the server's tools are offered";

    json messages = requests[1].body_json()["messages"];
    ASSERT_EQ(messages.size(), 4u) << "system, the question, the call and its result";
    EXPECT_EQ(messages[1]["content"], "读那个大文件");
    std::string result = messages[3]["content"];
    EXPECT_EQ(messages[3]["role"], "tool");
    EXPECT_TRUE(result.starts_with("MCP 结果(status=ok;server=Big;tool=big):\nBBBB"));
    EXPECT_NE(result.find("…[输出过长,中间已截断]…"), std::string::npos);
    EXPECT_LE(result.size(), TOOL_RESULT_CHARS + 100);
    EXPECT_TRUE(result.ends_with(std::string(1000, 'B')));
}

}  // namespace
