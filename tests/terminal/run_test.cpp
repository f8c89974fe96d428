// `kelvo run` through the real program against the fake provider: the JSON
// lines and their closing result, going on with a conversation, the plain
// answer, cards refused at once without a terminal, the exit statuses, a turn
// that repeats itself and a run stopped by a signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <sstream>

#include "base/config.h"
#include "store/session_store.h"
#include "tests/fakes/fake_model_server.h"
#include "tests/terminal/run_child.h"
#include "tests/testkit/testkit.h"

namespace {

class KelvoRun : public ::testing::Test {
protected:
    testkit::TempHome home;
    // Kelvo's own folder is out of the tools' reach: the user's home lies beside it.
    std::string user_home = testkit::make_temp_dir("kelvo-user-home");
    // HOME is set for the test process and restored when the fixture ends, so the child sees the
    // separate user home.
    testkit::ScopedEnv home_env{"HOME", user_home};
    FakeModelServer srv;

    void TearDown() override { testkit::remove_tree(user_home); }

    void SetUp() override {
        // Points the "openai" provider at the fake server and selects it in the saved config.
        testkit::write_text(home.file("hosts.json"), json{{"providers", {{"openai", srv.base_url()}}}}.dump());
        ASSERT_TRUE(save_config(AppConfig{"openai", "sk-x", "gpt-4o", "", "OpenAI"}));
    }

    // Every line of a --json run, each of which must parse.
    static std::vector<json> lines_of(const std::string& out) {
        std::vector<json> lines;
        std::istringstream stream(out);
        for (std::string line; std::getline(stream, line);) {
            // Parsing without exceptions: a line that isn't JSON fails the expectation but is
            // still kept, as a discarded value.
            json value = json::parse(line, nullptr, false);
            EXPECT_TRUE(value.is_object()) << "not a JSON object: " << line;
            lines.push_back(value);
        }
        return lines;
    }
    static std::vector<json> of_type(const std::vector<json>& lines, const std::string& type) {
        std::vector<json> found;
        for (const auto& line : lines)
            if (line.value("type", "") == type) found.push_back(line);
        return found;
    }
    // The text of the last user message of a chat request.
    static std::string last_user_text(const ReceivedRequest& request) {
        std::string text;
        json body = request.body_json();
        for (const auto& m : body["messages"])
            if (m["role"] == "user" && m["content"].is_string()) text = m["content"];
        return text;
    }
};

TEST_F(KelvoRun, JsonLinesEndWithTheResultAndASecondRunGoesOnWithTheConversation) {
    // Replies in order: the first answer, the title, the second run's answer, and the piped run's
    // answer.
    srv.script({FakeReply::chat_text("你好,我是 Kelvo。"), FakeReply::chat_text("打招呼"),
                FakeReply::chat_text("我们刚才打过招呼。"), FakeReply::chat_text("来自标准输入的回答")});
    auto first = run_child({"run", "--json", "打个招呼"}, "");
    ASSERT_EQ(first.status, 0) << first.err << first.out;
    auto lines = lines_of(first.out);
    ASSERT_FALSE(lines.empty());
    const json& result = lines.back();
    EXPECT_EQ(result["type"], "result");
    EXPECT_EQ(result["status"], "completed");
    EXPECT_EQ(result["text"], "你好,我是 Kelvo。");
    ASSERT_TRUE(result["session"].is_string());
    std::string session = result["session"];
    EXPECT_TRUE(is_valid_session_id(session)) << session;
    EXPECT_TRUE(result.contains("usage"));
    // The page's events come before it, in their order.
    EXPECT_FALSE(of_type(lines, "delta").empty());
    // Exactly one done and one idle event before the result.
    ASSERT_EQ(of_type(lines, "done").size(), 1u);
    EXPECT_EQ(of_type(lines, "idle").size(), 1u);
    // The title is part of the task: it was stored before the program ended.
    EXPECT_EQ(load_session(session).value_or(Session{}).title, "打招呼");

    // Plain output: the answer, nothing else, on standard output.
    auto second = run_child({"run", "--session", session, "--model", "gpt-4.1", "还记得吗?"}, "");
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, "我们刚才打过招呼。\n");
    auto requests = srv.requests();
    // Three requests: the first run's answer and title, then one request from the second run,
    // which asks for no new title.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[2].body.find("打个招呼"), std::string::npos) << "the first turn is in the second's request";
    EXPECT_EQ(last_user_text(requests[2]), "还记得吗?") << requests[2].body;
    // Four messages stored after two turns.
    EXPECT_EQ(load_session(session).value_or(Session{}).msgs.size(), 4u);
    // --model is for this run only.
    EXPECT_EQ(requests[2].body_json()["model"], "gpt-4.1");
    EXPECT_EQ(requests[0].body_json()["model"], "gpt-4o");
    EXPECT_EQ(load_config().value_or(AppConfig{}).model, "gpt-4o");

    // The task may come on standard input.
    auto piped = run_child({"run", "--json"}, "来自管道的任务\n");
    EXPECT_EQ(piped.status, 0) << piped.err;
    // The fourth request is the piped run's; its trailing newline is gone from the task.
    ASSERT_GE(srv.requests().size(), 4u);
    EXPECT_EQ(last_user_text(srv.requests()[3]), "来自管道的任务");
}

TEST_F(KelvoRun, WithoutATerminalACardIsRefusedAtOnceAndTheModelIsTold) {
    std::filesystem::create_directories(user_home + "/keep");
    testkit::write_text(user_home + "/keep/note.txt", "留着");
    srv.script({FakeReply::chat_tool_call("call_1", "run_shell", R"({"command":"rm -rf ~/keep"})"),
                FakeReply::chat_text("没能删除,需要你确认。")});
    // The card would wait five minutes for an answer; the run ends long before.
    auto run = run_child({"run", "--json", "删掉 ~/keep"}, "", {}, 60);
    // Exit 3 means the task was not completed. The file still exists, so the refused command never
    // ran.
    EXPECT_EQ(run.status, 3) << run.err << run.out;
    EXPECT_TRUE(std::filesystem::exists(user_home + "/keep/note.txt"));
    auto lines = lines_of(run.out);
    ASSERT_EQ(of_type(lines, "confirm").size(), 1u) << run.out;
    auto ends = of_type(lines, "tool_end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]["denied"], true);
    EXPECT_NE(run.err.find("无人值守,无法确认"), std::string::npos) << run.err;
    auto requests = srv.requests();
    ASSERT_GE(requests.size(), 2u);
    std::string told;
    json body = requests[1].body_json();
    // The last tool message sent back to the model must carry both the reason and the not-executed
    // marker.
    for (const auto& m : body["messages"])
        if (m["role"] == "tool") told = m["content"];
    EXPECT_NE(told.find("无人值守,无法确认"), std::string::npos) << requests[1].body;
    EXPECT_NE(told.find("【操作未执行】"), std::string::npos) << told;
}

TEST_F(KelvoRun, ARefusedKeyExitsOneWithTheChineseErrorOnStandardError) {
    std::string refusal = R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error"}})";
    // The refusal is scripted twice, and scripted again before the --json pass.
    srv.script({FakeReply::plain(401, refusal), FakeReply::plain(401, refusal)});
    for (bool as_json : {false, true}) {
        std::vector<std::string> args{"run", "你好"};
        // --json goes right after "run".
        if (as_json) args.insert(args.begin() + 1, "--json");
        if (as_json) srv.script({FakeReply::plain(401, refusal), FakeReply::plain(401, refusal)});
        auto run = run_child(args, "");
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find("模型调用失败"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("API Key 被拒绝了"), std::string::npos) << run.err;
        if (as_json) {
            EXPECT_EQ(lines_of(run.out).back()["status"], "failed");
        } else {
            // In plain mode the error goes to standard error only, never into the answer.
            EXPECT_EQ(run.out.find("模型调用失败"), std::string::npos) << "errors stay off the answer";
        }
    }
}

TEST_F(KelvoRun, AModelThatRepeatsTheSameCallIsStopped) {
    std::vector<FakeReply> replies;
    // Six identical list_dir calls are scripted, but the run stops itself first: three requests,
    // two tool runs that succeeded, and a failed result with exit status 1.
    for (int i = 1; i <= 6; ++i)
        replies.push_back(FakeReply::chat_tool_call("call_" + std::to_string(i), "list_dir", R"({"path":"."})"));
    srv.script(std::move(replies));
    auto run = run_child({"run", "--json", "看看这个目录"}, "");
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.status, 1) << run.err;
    auto lines = lines_of(run.out);
    size_t ran = 0;
    for (const auto& end : of_type(lines, "tool_end")) ran += end.value("ok", false) ? 1 : 0;
    EXPECT_LE(of_type(lines, "tool_start").size(), 3u);
    EXPECT_EQ(ran, 2u);
    EXPECT_EQ(srv.requests().size(), 3u);
    EXPECT_EQ(lines.back()["status"], "failed");
    EXPECT_NE(lines.back()["text"].get<std::string>().find("原地打转"), std::string::npos) << lines.back().dump();
}

TEST_F(KelvoRun, ASignalStopsTheTurnSavesTheConversationAndExitsThree) {
    for (int signal : {SIGTERM, SIGINT}) {
        FakeReply slow = FakeReply::chat_text("先说一半,再说另一半。");
        // Holding chunk 2 leaves the reply unfinished, so the signal lands mid-turn.
        slow.chunks.at(2).hold = true;
        srv.script({slow});
        size_t sent_before = srv.chunks_sent();
        // The signal is sent once at least two more chunks have gone out than before this pass.
        auto run = run_child({"run", "--json", "慢慢讲"}, "", [&](pid_t pid) {
            EXPECT_TRUE(wait_for([&] { return srv.chunks_sent() >= sent_before + 2; }));
            ::kill(pid, signal);
        });
        // The held chunk is released after the child has ended, so the server is not left holding
        // it for the next pass.
        srv.release();
        EXPECT_EQ(run.status, 3) << signal << run.err;
        auto lines = lines_of(run.out);
        ASSERT_FALSE(lines.empty()) << signal;
        EXPECT_EQ(lines.back()["status"], "stopped") << signal;
        auto saved = load_session(lines.back().value("session", ""));
        ASSERT_TRUE(saved.has_value()) << signal;
        ASSERT_FALSE(saved->msgs.empty());
        // The stopped turn was still saved, with the user's task as its first message.
        EXPECT_EQ(saved->msgs[0].content, "慢慢讲");
    }
}

TEST_F(KelvoRun, BadUsageExitsTwoAndHelpNamesTheExitCodes) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    // Each case must exit 2 with its fragment on standard error. "../x" is reported as an unknown
    // conversation like "s404".
    for (const auto& c : {Case{{"run"}, "缺少任务"}, Case{{"run", "--mode", "bold", "x"}, "不认识的模式"},
                          Case{{"run", "--frobnicate", "x"}, "不认识的选项"}, Case{{"run", "--mode"}, "缺少值"},
                          Case{{"run", "--session", "s404", "x"}, "找不到对话"},
                          Case{{"run", "--session", "../x", "x"}, "找不到对话"}}) {
        auto run = run_child(c.args, "");
        EXPECT_EQ(run.status, 2) << c.args.back() << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
    // None of these runs reached the model.
    EXPECT_TRUE(srv.requests().empty());
    auto help = run_child({"run", "--help"}, "");
    EXPECT_EQ(help.status, 0);
    // The help text names each exit status.
    for (const char* line : {"0  任务完成", "1  模型或工具出错", "2  用法不对", "3  没有完成"})
        EXPECT_NE(help.out.find(line), std::string::npos) << line;
    EXPECT_NE(run_child({"--help"}, "").out.find("kelvo run"), std::string::npos);
}

}  // namespace
