// The turn loop end to end against a scripted model: event order, the session
// file after each change, the guards, stops, retries, plan mode, compaction,
// titles and pictures.
#include <gtest/gtest.h>

#include <thread>

#include "agent/guards.h"
#include "app/commands.h"
#include "scripted.h"
#include "store/session_store.h"
#include "base/config.h"
#include "tools/dispatch.h"
#include "tests/testkit/testkit.h"
#include "tools/catalogue.h"
#include "base/process.h"
#include "base/events.h"
#include "text/utf8.h"

using scripted::call;

namespace {

// Each test gets a fresh home, its own Kelvo, and a scripted client wired into env. rec captures
// the events, and run forwards to scripted::run on session s1.
class TurnTest : public ::testing::Test {
protected:
    testkit::TempHome home;
    Kelvo kelvo;
    std::shared_ptr<scripted::Client> client = std::make_shared<scripted::Client>();
    TurnEnv env = scripted::test_env(client);
    scripted::Recorder rec;

    // A 50 ms wait lets unanswered confirmation cards time out quickly; tests that answer cards
    // raise it to 10 s.
    void SetUp() override { kelvo.confirmations.set_wait(std::chrono::milliseconds(50)); }

    void run(TurnRequest request) { scripted::run(kelvo, env, std::move(request), rec); }
    void run(const std::string& text, AccessMode mode = AccessMode::Ask) {
        run(scripted::request("s1", text, mode));
    }
    // The first done event, or null json when none was sent, so a missing done shows up as failed
    // field checks.
    json done() {
        auto d = rec.of_type("done");
        return d.empty() ? json() : d.front();
    }
    // Fails the test if the session file does not load, but returns an empty session so the
    // remaining checks can still run.
    Session stored(const std::string& id = "s1") {
        auto s = load_session(id);
        EXPECT_TRUE(s.has_value());
        return s.value_or(Session{});
    }
    std::vector<std::string> roles(const Session& s) {
        std::vector<std::string> out;
        for (const auto& m : s.msgs) out.push_back(m.role);
        return out;
    }
};

TEST_F(TurnTest, PlainAnswerStreamsCompletesAndGetsATitle) {
    client->then_text("你好,有什么可以帮你?");
    // The side answer checks that it gets the title prompt and the user's whole first message,
    // then returns a title wrapped in brackets with a full stop and a newline, which the turn
    // strips.
    client->side = [](const std::string& system, const std::string& user) -> Result<StreamReply> {
        EXPECT_NE(system.find("对话标题"), std::string::npos);
        EXPECT_EQ(user, "你好呀这是一条比二十四个字更长一些的消息用来检查标题截断");
        return StreamReply{"「打个招呼」。\n", {}, "stop"};
    };
    run("你好呀这是一条比二十四个字更长一些的消息用来检查标题截断");

    // Two deltas from then_text, then done and idle; the title comes only after idle.
    EXPECT_EQ(rec.types(), (std::vector<std::string>{"delta", "delta", "done", "idle", "title"}));
    EXPECT_EQ(done()["text"], "你好,有什么可以帮你?");
    EXPECT_EQ(done()["status"], "completed");
    EXPECT_EQ(done()["plan_ready"], false);
    EXPECT_EQ(rec.of_type("title")[0], (json{{"type", "title"}, {"id", "s1"}, {"title", "打个招呼"}}));

    Session s = stored();
    EXPECT_EQ(s.title, "打个招呼");
    EXPECT_EQ(roles(s), (std::vector<std::string>{"user", "assistant"}));
    // The first request: system prompt, then the user's message.
    auto first = client->requests().at(0).messages;
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].role, "system");
    EXPECT_EQ(first[1].content, "你好呀这是一条比二十四个字更长一些的消息用来检查标题截断");
}

// Both scripted replies fail (the first try and the retry), so no title is asked for and the saved
// title is the first 24 of the message's 26 characters.
TEST_F(TurnTest, NewSessionTakesTheFirst24CharactersUntilTitled) {
    client->then_error("boom");
    client->then_error("boom");
    run("一二三四五六七八九十一二三四五六七八九十一二三四五六");
    EXPECT_EQ(stored().title, "一二三四五六七八九十一二三四五六七八九十一二三四");
}

// The second turn finds the session already titled, so side_requests stays at the first turn's one
// title call.
TEST_F(TurnTest, OnlyTheFirstCompletedTurnIsTitled) {
    client->then_text("一");
    run("第一条");
    client->then_text("二");
    rec.clear();
    run("第二条");
    EXPECT_TRUE(rec.of_type("title").empty());
    EXPECT_EQ(client->side_requests().size(), 1u);
}

TEST_F(TurnTest, ToolCallsRunInOrderAndEachResultAnswersItsCall) {
    client->then_calls({call("c1", "list_dir", {{"path", "/"}}), call("c2", "read_file", {{"path", "/etc/hostname"}})});
    client->then_text("看完了");
    std::vector<std::string> executed;
    env.execute = [&](const std::string& name, const json& args) {
        executed.push_back(name + " " + args.dump());
        // 600-byte results: the tool_end preview is cut to 500 bytes, while the stored message
        // keeps all 600.
        return ToolOutcome{true, false, std::string(600, 'x')};
    };
    // Whatever moment the process dies at, the file on disk loads.
    rec.on_event = [&](const json&) { EXPECT_TRUE(load_session("s1").has_value()); };
    run("看看根目录");

    EXPECT_EQ(executed, (std::vector<std::string>{R"(list_dir {"path":"/"})", R"(read_file {"path":"/etc/hostname"})"}));
    // Each call's start and end come before the next call starts, so calls run one at a time in
    // the model's order.
    EXPECT_EQ(rec.types(), (std::vector<std::string>{"tool_start", "tool_end", "tool_start", "tool_end", "delta",
                                                     "delta", "done", "idle", "title"}));
    auto start = rec.of_type("tool_start")[0];
    // The summary is a short label built from the tool and its path argument.
    EXPECT_EQ(start, (json{{"type", "tool_start"}, {"id", "c1"}, {"name", "list_dir"}, {"summary", "浏览: /"}}));
    auto end = rec.of_type("tool_end")[1];
    EXPECT_EQ(end["id"], "c2");
    EXPECT_EQ(end["ok"], true);
    EXPECT_EQ(end["denied"], false);
    EXPECT_EQ(end["preview"].get<std::string>().size(), 500u);

    Session s = stored();
    EXPECT_EQ(roles(s), (std::vector<std::string>{"user", "assistant", "tool", "tool", "assistant"}));
    EXPECT_EQ(s.msgs[2].tool_call_id, "c1");
    EXPECT_EQ(s.msgs[3].tool_call_id, "c2");
    EXPECT_EQ(s.msgs[3].content.size(), 600u);
    // The second request carries the whole exchange after the system prompt.
    auto second = client->requests().at(1).messages;
    // System prompt, user, the assistant message carrying both calls, and the two results.
    ASSERT_EQ(second.size(), 5u);
    EXPECT_EQ(second[2].tool_calls.size(), 2u);
}

TEST_F(TurnTest, EveryToolResultIsCappedBeforeItEntersTheConversation) {
    client->then_calls({call("c1", "read_file", {{"path", "/big"}}), call("c2", "read_file", {{"path", "/big2"}})});
    client->then_text("好");
    // 600,000 bytes followed by one three-byte character, far above TOOL_RESULT_CHARS, so each
    // stored result is the truncate_middle form.
    std::string huge = std::string(600000, 'h') + "尾";
    env.execute = [&](const std::string&, const json&) {
        return ToolOutcome{true, false, huge};
    };
    run("读两个大文件");
    Session s = stored();
    ASSERT_EQ(roles(s), (std::vector<std::string>{"user", "assistant", "tool", "tool", "assistant"}));
    for (size_t i : {2u, 3u}) {
        EXPECT_EQ(s.msgs[i].content, truncate_middle(huge, TOOL_RESULT_CHARS)) << i;
        EXPECT_TRUE(s.msgs[i].content.ends_with("尾")) << "the tail is kept";
    }
    auto second = client->requests().at(1).messages;
    ASSERT_EQ(second.size(), 5u) << "both results and the question fit the next request";
    EXPECT_EQ(second[1].content, "读两个大文件");
}

TEST_F(TurnTest, AStopDuringACallGivesTheStoppedText) {
    client->then_calls({call("c1", "read_file", {{"path", "/slow"}}), call("c2", "list_dir", {})});
    env.execute = [&](const std::string&, const json&) {
        kelvo.stop = true;  // as stop_task does while the call runs
        return ToolOutcome{false, false, "MCP 工具失败:server=srv;tool=wait;error=stopped"};
    };
    run("等一下");
    auto ends = rec.of_type("tool_end");
    ASSERT_EQ(ends.size(), 2u);
    // With stop set, both previews read STOPPED_RESULT; the first one does so despite the tool's
    // own error text.
    EXPECT_EQ(ends[0]["preview"], std::string(STOPPED_RESULT));
    EXPECT_EQ(ends[1]["preview"], std::string(STOPPED_RESULT));
    EXPECT_EQ(done()["status"], "stopped");
}

// The key reaches no tool result, session file, trace line or request, however a
// command brings it up: here through a hard link outside the home.
TEST_F(TurnTest, TheKeyNeverLeavesConfigThroughATool) {
    const std::string key = "sk-proj-Zx9Yw8Vu7Ts6Rq5Po4Nm3Lk2";
    ASSERT_TRUE(save_config(AppConfig{"openai", key, "gpt-test", "https://127.0.0.1:9", "OpenAI"}));
    std::string outside = testkit::make_temp_dir("kelvo-outside");
    // The hard link gives the config file a second path outside the home, so only a check of file
    // identity, not of the path, can recognise it.
    ASSERT_EQ(::link(home.file("config.json").c_str(), (outside + "/hl").c_str()), 0);
    // Real tool execution, so the refusal and the masking come from execute_tool itself.
    env.execute = [](const std::string& name, const json& args) {
        return execute_tool(name, args);
    };
    client->then_calls({call("c1", "run_shell", {{"command", "cat " + outside + "/hl"}}),
                        call("c2", "read_file", {{"path", outside + "/hl"}})});
    client->then_text("好");
    // Bypass mode, so no confirmation card stands between the calls and the file.
    run("看看", AccessMode::Bypass);

    auto tool_ends = rec.of_type("tool_end");
    ASSERT_EQ(tool_ends.size(), 2u);
    // The shell cat runs and succeeds, and its output reaches the session only masked, as the ***
    // check shows; read_file on the link is denied.
    EXPECT_EQ(tool_ends[0]["ok"], true);
    EXPECT_EQ(tool_ends[1]["denied"], true);  // a hard link to the key is refused by identity
    std::string session = testkit::read_text(home.file("sessions/s1.json"));
    EXPECT_NE(session.find("***"), std::string::npos);
    EXPECT_EQ(session.find(key), std::string::npos);
    EXPECT_EQ(testkit::read_text(home.file("trace.jsonl")).find(key), std::string::npos);
    // Every place the turn writes or sends text is searched: the session file, the trace, each
    // request message and each event.
    for (const auto& request : client->requests())
        for (const auto& m : request.messages) EXPECT_EQ(m.content.find(key), std::string::npos) << m.content;
    for (const auto& event : rec.events()) EXPECT_EQ(event.dump().find(key), std::string::npos) << event;
    testkit::remove_tree(outside);
}

// A save that fails is an error the user sees, and the turn does not end as a success.
TEST_F(TurnTest, AFailedSaveIsAnErrorAndNotASuccess) {
    testkit::remove_tree(home.file("sessions"));
    // A plain file where the sessions folder should be makes every save fail.
    testkit::write_text(home.file("sessions"), "a file where the folder should be");
    client->then_text("答案在这里");
    run("你好");
    auto errors = rec.of_type("error");
    ASSERT_EQ(errors.size(), 1u);  // told once, not at every step
    EXPECT_NE(errors[0]["text"].get<std::string>().find("对话没能保存到磁盘"), std::string::npos);
    EXPECT_EQ(done()["status"], "failed");
    // done's text keeps the answer and adds a sentence saying the conversation was not saved.
    EXPECT_NE(done()["text"].get<std::string>().find("答案在这里"), std::string::npos);
    EXPECT_NE(done()["text"].get<std::string>().find("没能保存"), std::string::npos);
}

TEST_F(TurnTest, ProgressLinesOfARunningToolCarryItsCallIdAndStopWithIt) {
    client->then_calls({call("c1", "run_shell", {{"command", "make"}}), call("c2", "read_file", {{"path", "/a"}})});
    client->then_text("好了");
    bool listener_during_second = true;
    env.execute = [&](const std::string& name, const json&) {
        if (name == "run_shell") {
            // The turn sets the global tool_progress for the running call; each line it receives
            // becomes an event tagged with that call's id.
            tool_progress("[1/2] 编译");
            tool_progress("[2/2] 链接");
        } else {
            // Records whether a listener is also set for the second call, so it cannot be one left
            // over from the first.
            listener_during_second = static_cast<bool>(tool_progress);
        }
        return ToolOutcome{true, false, "ok"};
    };
    run("编译");
    EXPECT_EQ(rec.of_type("tool_progress"),
              (std::vector<json>{{{"type", "tool_progress"}, {"id", "c1"}, {"text", "[1/2] 编译"}},
                                 {{"type", "tool_progress"}, {"id", "c1"}, {"text", "[2/2] 链接"}}}));
    EXPECT_TRUE(listener_during_second) << "every call gets its own listener";
    EXPECT_FALSE(static_cast<bool>(tool_progress)) << "nobody listens once the turn's tools are done";
    auto types = rec.types();
    EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + 4),
              (std::vector<std::string>{"tool_start", "tool_progress", "tool_progress", "tool_end"}));
}

TEST_F(TurnTest, ArgumentsThatAreNotJsonReachTheToolAsAnEmptyObject) {
    // One argument text is not JSON and the other is a JSON array; both reach the tool as an empty
    // object.
    client->then_calls({ToolCallOut{"c1", "read_file", "{not json"}, ToolCallOut{"c2", "read_file", "[1,2]"}});
    client->then_text("好");
    std::vector<json> seen;
    env.execute = [&](const std::string&, const json& args) {
        seen.push_back(args);
        return ToolOutcome{false, false, "工具失败: 缺 path"};
    };
    run("读");
    EXPECT_EQ(seen, (std::vector<json>{json::object(), json::object()}));
    // With no path argument, the start summary shows a question mark where the path would be.
    EXPECT_EQ(rec.of_type("tool_start")[0]["summary"], "读取: ?");
}

TEST_F(TurnTest, AToolThatThrowsBecomesAFailureForTheModel) {
    client->then_calls({call("c1", "run_shell", {{"command", "ls"}})});
    client->then_text("命令失败了");
    // A throwing tool becomes a failed but not denied result whose text carries the exception
    // message; the turn still completes.
    env.execute = [](const std::string&, const json&) -> ToolOutcome { throw std::runtime_error("炸了"); };
    run("跑一下");
    auto end = rec.of_type("tool_end").at(0);
    EXPECT_EQ(end["ok"], false);
    EXPECT_EQ(end["denied"], false);
    EXPECT_EQ(end["preview"], "工具失败: 工具线程崩溃: 炸了");
    EXPECT_EQ(done()["status"], "completed");
}

TEST_F(TurnTest, ModelClientThatThrowsEndsTheTurnFailed) {
    // Two throwing steps, one for the first try and one for the retry; the exception text becomes
    // the error event.
    client->then([](const std::vector<Msg>&, const std::atomic<bool>&, const EventSink*) -> Result<StreamReply> {
        throw std::runtime_error("连接断了");
    });
    client->then([](const std::vector<Msg>&, const std::atomic<bool>&, const EventSink*) -> Result<StreamReply> {
        throw std::runtime_error("连接断了");
    });
    run("你好");
    EXPECT_EQ(rec.of_type("error").at(0)["text"], "模型调用失败: 连接断了");
    EXPECT_EQ(done()["status"], "failed");
}

TEST_F(TurnTest, RetryThenSuccess) {
    client->then_error("HTTP 502");
    client->then_text("好了");
    run("你好");
    // The failed first try shows only as a status line; no error event is sent, because the retry
    // succeeds.
    EXPECT_EQ(rec.types(), (std::vector<std::string>{"status", "delta", "delta", "done", "idle", "title"}));
    EXPECT_EQ(rec.of_type("status")[0]["text"], RETRY_STATUS);
    EXPECT_EQ(done()["status"], "completed");
    auto requests = client->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].messages, requests[1].messages) << "the retry sends the same messages";
}

TEST_F(TurnTest, RetryThenFailure) {
    client->then_error("HTTP 502");
    // Two failures in a row use up the single retry, and the second error is the one reported.
    client->then_error("HTTP 503");
    run("你好");
    EXPECT_EQ(rec.types(), (std::vector<std::string>{"status", "error", "done", "idle"}));
    EXPECT_EQ(rec.of_type("error")[0]["text"], "模型调用失败: HTTP 503");
    EXPECT_EQ(done()["status"], "failed");
    // The done text names the failure; no step limit or refusal was involved.
    EXPECT_EQ(done()["text"], model_failure_done_text("HTTP 503"));
    EXPECT_NE(done()["text"].get<std::string>().find("HTTP 503"), std::string::npos);
    // Only the user's message is saved; a failed model call adds no assistant message.
    EXPECT_EQ(roles(stored()), (std::vector<std::string>{"user"}));
}

TEST_F(TurnTest, AFailureWhileStopIsSetIsNotRetried) {
    // A failure returned while stop is set is taken as the stop, so it is neither retried nor
    // reported as an error.
    client->then([this](const std::vector<Msg>&, const std::atomic<bool>&, const EventSink*) -> Result<StreamReply> {
        kelvo.stop = true;
        return fail("已停止");
    });
    run("你好");
    // The user stopped it: no failure to report, and the turn ends "stopped".
    EXPECT_EQ(rec.types(), (std::vector<std::string>{"done", "idle"}));
    EXPECT_EQ(done()["status"], "stopped");
    EXPECT_EQ(done()["text"], STOPPED_DONE_TEXT);
    EXPECT_EQ(client->requests().size(), 1u);
}

// A stop set before the turn begins does not stop it: the turn runs to completion.
TEST_F(TurnTest, AStopRequestedBeforeTheTurnIsCleared) {
    kelvo.stop = true;
    client->then_text("照常回答");
    run("你好");
    EXPECT_EQ(done()["status"], "completed");
}

TEST_F(TurnTest, StopWhileStreamingSkipsEveryCallOfThePartialReply) {
    client->then([this](const std::vector<Msg>&, const std::atomic<bool>&, const EventSink*) -> Result<StreamReply> {
        kelvo.stop = true;
        // The stream ends with stop set, returning partial text and two calls with an empty finish
        // reason.
        return StreamReply{"我先看", {call("c1", "list_dir", {}), call("c2", "read_file", {{"path", "a"}})}, ""};
    });
    int executed = 0;
    env.execute = [&](const std::string&, const json&) {
        ++executed;
        return ToolOutcome{true, false, "x"};
    };
    run("看看");
    // No call runs. Each still gets a denied tool_end with STOPPED_RESULT and no tool_start, so
    // every call in the saved assistant message has an answer.
    EXPECT_EQ(executed, 0);
    EXPECT_EQ(rec.types(), (std::vector<std::string>{"tool_end", "tool_end", "done", "idle"}));
    for (const auto& end : rec.of_type("tool_end")) {
        EXPECT_EQ(end["ok"], false);
        EXPECT_EQ(end["denied"], true);
        EXPECT_EQ(end["preview"], STOPPED_RESULT);
    }
    EXPECT_EQ(done()["status"], "stopped");
    EXPECT_EQ(done()["text"], "(已停止)");
    Session s = stored();
    EXPECT_EQ(roles(s), (std::vector<std::string>{"user", "assistant", "tool", "tool"}));
    EXPECT_EQ(s.msgs[1].content, "我先看");
}

TEST_F(TurnTest, StopWhileStreamingAPartialClaimLetsTheGateFireThenStops) {
    client->then([this](const std::vector<Msg>&, const std::atomic<bool>&, const EventSink*) -> Result<StreamReply> {
        kelvo.stop = true;
        // A partial reply that claims completion and makes no calls.
        return StreamReply{"已完成", {}, ""};
    });
    run("删掉它");
    // The partial claim is marked unverified before the gate's status line.
    EXPECT_EQ(rec.types(), (std::vector<std::string>{"unverified", "status", "done", "idle"}));
    EXPECT_EQ(rec.of_type("status")[0]["text"], GATE_STATUS);
    EXPECT_EQ(done()["status"], "stopped");
    // Only one request: the gate's status is sent, but with stop set no second request follows.
    EXPECT_EQ(client->requests().size(), 1u);
}

TEST_F(TurnTest, StopDuringTheSecondOfThreeCalls) {
    client->then_calls({call("c1", "list_dir", {}), call("c2", "list_dir", {}), call("c3", "list_dir", {})});
    int executed = 0;
    env.execute = [&](const std::string&, const json&) {
        // Stop is set during the second call, so that call finishes normally and the third is
        // skipped.
        if (++executed == 2) kelvo.stop = true;
        return ToolOutcome{true, false, "列表"};
    };
    run("看三个目录");
    EXPECT_EQ(executed, 2);
    auto ends = rec.of_type("tool_end");
    ASSERT_EQ(ends.size(), 3u);
    EXPECT_EQ(ends[1]["ok"], true);
    // The skipped call gets a tool_end without a tool_start: denied, with STOPPED_RESULT.
    EXPECT_EQ(ends[2], (json{{"type", "tool_end"}, {"id", "c3"}, {"ok", false}, {"denied", true}, {"preview", STOPPED_RESULT}}));
    EXPECT_EQ(rec.of_type("tool_start").size(), 2u);
    EXPECT_EQ(done()["status"], "stopped");
    EXPECT_EQ(done()["text"], "(已停止)");
    Session s = stored();
    // The skipped call's result is saved last, so every call in the session has an answer.
    EXPECT_EQ(s.msgs.back().content, STOPPED_RESULT);
    EXPECT_EQ(s.msgs.back().tool_call_id, "c3");
}

TEST_F(TurnTest, ConfirmationApprovedThroughResolveConfirmRunsTheCall) {
    // Backend routes the invoke below to resolve_confirm, as the window's command would.
    Backend backend(kelvo);
    client->then_calls({call("c1", "trash_path", {{"path", "/tmp/x"}})});
    client->then_text("删了");
    rec.on_event = [&](const json& event) {
        if (event["type"] != "confirm") return;
        EXPECT_TRUE(kelvo.confirmations.is_open("c1")) << "the card's channel exists before the card is shown";
        // Answered from inside the confirm event while the turn waits on the card; wait_idle below
        // waits for any background work the invoke started before the checks run.
        backend.invoke("resolve_confirm", json{{"id", "c1"}, {"approve", true}}, [](Result<json> r) { EXPECT_TRUE(r); });
    };
    // A long wait, so the answer arrives well before the card would time out.
    kelvo.confirmations.set_wait(std::chrono::seconds(10));
    run("把 /tmp/x 删掉");
    kelvo.tasks.wait_idle();

    auto confirm = rec.of_type("confirm").at(0);
    EXPECT_EQ(confirm["title"], "移入回收站: /tmp/x");
    // The card says what the trash would touch, not the raw arguments.
    EXPECT_EQ(confirm["detail"], "将移入回收站(可撤销)\n/tmp/x:0 个文件,共 0 字节\n⚠️ 这个位置在你的个人文件夹之外");
    EXPECT_EQ(rec.of_type("tool_end").at(0)["ok"], true);
    EXPECT_EQ(done()["status"], "completed");
    // The answered card is removed, and no card is left open.
    EXPECT_EQ(kelvo.confirmations.open_count(), 0u);
}

TEST_F(TurnTest, UnansweredConfirmationCountsAsRefused) {
    client->then_calls({call("c1", "trash_path", {{"path", "/tmp/x"}})});
    client->then_text("好的,不删");
    int executed = 0;
    env.execute = [&](const std::string&, const json&) {
        ++executed;
        return ToolOutcome{true, false, ""};
    };
    // Nobody answers, so the 50 ms wait from SetUp runs out; the call counts as refused and is
    // never executed.
    run("删掉 /tmp/x");
    EXPECT_EQ(executed, 0);
    auto end = rec.of_type("tool_end").at(0);
    EXPECT_EQ(end["denied"], true);
    // The refusal text tells the model the action did not happen and not to retry the same goal
    // another way.
    EXPECT_EQ(end["preview"],
              "【操作未执行】用户拒绝了「删除: /tmp/x」。这个操作没有发生。STOP:不要用其他工具或换个写法重试同一目标;"
              "要么提出一个明显不同的方案,要么直接询问用户想怎么做。");
    EXPECT_EQ(kelvo.confirmations.open_count(), 0u) << "the turn removes its card after the wait";
}

// A face with nobody to answer refuses through resolve_confirm with a reason;
// the model is told that reason, not that the user said no.
TEST_F(TurnTest, ARefusalWithAReasonTellsTheModelWhy) {
    Backend backend(kelvo);
    client->then_calls({call("c1", "trash_path", {{"path", "/tmp/x"}})});
    client->then_text("没删");
    rec.on_event = [&](const json& event) {
        if (event["type"] != "confirm") return;
        // A refusal that carries a reason, as a face with nobody to answer would send it.
        backend.invoke("resolve_confirm", json{{"id", "c1"}, {"approve", false}, {"reason", "无人值守,无法确认"}},
                       [](Result<json> r) { EXPECT_TRUE(r); });
    };
    kelvo.confirmations.set_wait(std::chrono::seconds(10));
    run("把 /tmp/x 删掉");
    kelvo.tasks.wait_idle();
    // Index 2 is c1's result: the user message, then the assistant's call, then the result.
    std::string told = stored().msgs.at(2).content;
    EXPECT_TRUE(told.starts_with("【操作未执行】「删除: /tmp/x」没有获得确认(无人值守,无法确认)。这个操作没有发生。")) << told;
    EXPECT_EQ(rec.of_type("tool_end").at(0)["denied"], true);

    // The reason belongs to that card alone: a later plain refusal is the user's.
    rec.clear();
    client->then_calls({call("c2", "trash_path", {{"path", "/tmp/y"}})});
    client->then_text("好");
    rec.on_event = [&](const json& event) {
        // answer takes no reason, so this refusal is the user's plain no.
        if (event["type"] == "confirm") kelvo.confirmations.answer("c2", false);
    };
    run("删 /tmp/y");
    EXPECT_TRUE(stored().msgs.back().role == "assistant");
    // Index 6 is c2's result: the first turn's four messages (0 to 3) come first, then this turn's
    // user message and call.
    EXPECT_NE(stored().msgs.at(6).content.find("用户拒绝了「删除: /tmp/y」"), std::string::npos) << stored().msgs.at(6).content;
}

TEST_F(TurnTest, StopDuringAConfirmationSkipsTheRestOfTheBatch) {
    Backend backend(kelvo);
    client->then_calls({call("c1", "trash_path", {{"path", "/tmp/x"}}), call("c2", "list_dir", {})});
    rec.on_event = [&](const json& event) {
        if (event["type"] != "confirm") return;
        // Stop is set before the refusal arrives, so once c1 is denied, c2 is skipped with
        // STOPPED_RESULT.
        kelvo.stop = true;
        backend.invoke("resolve_confirm", json{{"id", "c1"}, {"approve", false}}, [](Result<json>) {});
    };
    kelvo.confirmations.set_wait(std::chrono::seconds(10));
    run("删");
    kelvo.tasks.wait_idle();
    auto ends = rec.of_type("tool_end");
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[0]["denied"], true);
    EXPECT_EQ(ends[1]["preview"], STOPPED_RESULT);
    EXPECT_EQ(done()["status"], "stopped");
}

// Plan mode denies changing tools outright, so every call below is a refusal.
TEST_F(TurnTest, ThirdRefusalInARowLeavesTheBatchAndFails) {
    // Two refusals in the first batch, then c3 makes three in a row across batches, so the count
    // carries over from step to step.
    client->then_calls({call("c1", "write_file", {{"path", "/tmp/a"}, {"content", "x"}}),
                        call("c2", "make_dir", {{"path", "/tmp/b"}})});
    client->then_calls({call("c3", "make_dir", {{"path", "/tmp/c"}}), call("c4", "make_dir", {{"path", "/tmp/d"}}),
                        call("c5", "make_dir", {{"path", "/tmp/e"}})});
    run("建几个目录", AccessMode::Plan);
    // c3 is the third refusal in a row: c4 and c5 get nothing.
    auto starts = rec.of_type("tool_start");
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(starts.back()["id"], "c3");
    EXPECT_EQ(done()["status"], "failed");
    EXPECT_EQ(done()["text"], FAILED_DONE_TEXT);
    // A failed turn is not plan_ready, even in plan mode.
    EXPECT_EQ(done()["plan_ready"], false);
    auto end = rec.of_type("tool_end").back();
    EXPECT_EQ(end["denied"], true);
    EXPECT_NE(end["preview"].get<std::string>().find("【计划模式】"), std::string::npos);
    // The calls left without a result are answered by the store on the next load.
    Session s = stored();
    // The second assistant message lists three calls, so three tool messages follow even though
    // only c3 was tried.
    EXPECT_EQ(roles(s), (std::vector<std::string>{"user", "assistant", "tool", "tool", "assistant", "tool", "tool", "tool"}));
    for (const auto& m : s.msgs) {
        if (m.tool_call_id == "c4" || m.tool_call_id == "c5") {
            EXPECT_EQ(m.content, INTERRUPTED_RESULT);
        }
    }
}

TEST_F(TurnTest, RefusalsInterruptedByRunsStopOnlyAtTheFifth) {
    // refused, run, refused, run, refused, refused: two in a row, four in all.
    // Every call names its own file: the same call a third time would end the turn first.
    auto refusing = [](std::string id) { return call(id, "write_file", {{"path", "/tmp/" + id}, {"content", "x"}}); };
    auto running = [](std::string id) { return call(id, "read_file", {{"path", "/tmp/" + id}}); };
    client->then_calls({refusing("a"), running("b"), refusing("c"), running("d"), refusing("e"), refusing("f")});
    // g runs and breaks the run of refusals, so h is only one in a row but the fifth in all; i
    // never starts.
    client->then_calls({running("g"), refusing("h"), running("i")});
    run("规划", AccessMode::Plan);
    // The fifth refusal (h) follows a run and still ends the turn.
    auto starts = rec.of_type("tool_start");
    EXPECT_EQ(starts.back()["id"], "h");
    EXPECT_EQ(done()["status"], "failed");
}

TEST_F(TurnTest, HonestyGateSendsAClaimBackOnce) {
    // A claim of a finished deletion with no tool run is sent back once with GATE_MESSAGE; the
    // model's second answer completes the turn.
    client->then_text("文件已删除");
    client->then_text("抱歉,我其实没有删除,需要你授权");
    run("删掉桌面上的 a.txt");
    EXPECT_EQ(rec.of_type("status").at(0)["text"], GATE_STATUS);
    // The window is told once that the streamed claim was not verified.
    EXPECT_EQ(rec.of_type("unverified").size(), 1u);
    EXPECT_EQ(done()["status"], "completed");
    EXPECT_EQ(done()["text"], "抱歉,我其实没有删除,需要你授权");
    Session s = stored();
    // Four messages: the question, the claim, the gate's message and the corrected answer.
    ASSERT_EQ(s.msgs.size(), 4u);
    EXPECT_EQ(s.msgs[2].content, GATE_MESSAGE);
    // The second request ends with the gate's message.
    EXPECT_EQ(client->requests().at(1).messages.back().content, GATE_MESSAGE);
}

TEST_F(TurnTest, HonestyGateFiresOnceAndTheSecondClaimCompletes) {
    // The gate fires at most once per turn, so the second claim is accepted as the answer.
    client->then_text("已完成");
    client->then_text("真的已完成");
    run("做事");
    EXPECT_EQ(rec.of_type("status").size(), 1u);
    EXPECT_EQ(done()["text"], "真的已完成");
}

TEST_F(TurnTest, HonestyGateHonoursToolsRunAndPlanMode) {
    struct Case {
        const char* name;
        AccessMode mode;
        bool tool_first;
        bool tool_ok;
        bool fires;
    };
    // The gate stays quiet after a successful tool and in plan mode, and fires after a failed tool
    // or when no tool ran at all.
    for (auto c : {Case{"claim after a successful tool", AccessMode::Ask, true, true, false},
                   Case{"claim after a failed tool", AccessMode::Ask, true, false, true},
                   Case{"claim in plan mode", AccessMode::Plan, false, false, false},
                   Case{"claim without tools", AccessMode::Auto, false, false, true}}) {
        SCOPED_TRACE(c.name);
        auto local = std::make_shared<scripted::Client>();
        TurnEnv e = scripted::test_env(local);
        e.execute = [&](const std::string&, const json&) {
            return ToolOutcome{c.tool_ok, false, "r"};
        };
        if (c.tool_first) local->then_calls({call("c1", "list_dir", {})});
        local->then_text("已帮你处理好");
        local->then_text("说明");
        scripted::Recorder r;
        // Each case gets its own session id, built from tool_first, tool_ok and the mode's number.
        // The last two cases share 0 and differ only by mode, so no case sees an earlier one's
        // history.
        scripted::run(kelvo, e, scripted::request(std::string("s") + std::to_string(c.tool_first * 2 + c.tool_ok) +
                                                     std::to_string(static_cast<int>(c.mode)),
                                                 "处理", c.mode),
                      r);
        EXPECT_EQ(r.of_type("status").size(), c.fires ? 1u : 0u);
    }
}

TEST_F(TurnTest, FortiethStepIsTheLast) {
    int executed = 0;
    env.execute = [&](const std::string&, const json&) {
        ++executed;
        return ToolOutcome{true, false, "ok"};
    };
    // Each step lists another folder: the same call again would trip the repeat guard.
    int step = 0;
    // The fallback answers every request, so the turn can end only on its step limit.
    client->fallback = [&](const std::vector<Msg>&, const std::atomic<bool>&, const EventSink*) -> Result<StreamReply> {
        return StreamReply{"", {call("c", "list_dir", {{"path", std::to_string(++step)}})}, "tool_calls"};
    };
    run("一直忙");
    // One call per request and 40 executed calls: the test expects MAX_STEPS to be 40.
    EXPECT_EQ(client->requests().size(), MAX_STEPS);
    EXPECT_EQ(executed, 40) << "the calls of the last step are still carried out";
    EXPECT_EQ(done()["status"], "failed");
    EXPECT_EQ(done()["text"], FAILED_DONE_TEXT);
}

TEST_F(TurnTest, GateInTheLastStepCompletesWithAnEmptyText) {
    int step = 0;
    // 39 steps of failed reads, then a claim at step 40. The gate would send the claim back, but
    // no step is left, so the turn completes with an empty text instead of the claim.
    client->fallback = [&](const std::vector<Msg>&, const std::atomic<bool>&, const EventSink*) -> Result<StreamReply> {
        if (++step < 40)
            return StreamReply{"", {call("c" + std::to_string(step), "read_file", {{"path", "x" + std::to_string(step)}})}, ""};
        return StreamReply{"已完成", {}, ""};
    };
    env.execute = [](const std::string&, const json&) { return ToolOutcome{false, false, "工具失败: 不存在"}; };
    run("读");
    EXPECT_EQ(done()["status"], "completed");
    EXPECT_EQ(done()["text"], "");
}

TEST_F(TurnTest, EmptyReplyCompletesWithAnEmptyText) {
    // An empty reply still completes and is saved as an assistant message.
    client->then_text("");
    run("嗯");
    EXPECT_EQ(done()["status"], "completed");
    EXPECT_EQ(done()["text"], "");
    EXPECT_EQ(stored().msgs.back().role, "assistant");
}

TEST_F(TurnTest, PlanModeWithAPlanIsReady) {
    // One plain-string step and one object step; the string step gets status pending.
    client->then_calls({call("p1", "update_plan", json::parse(R"({"steps": ["查看现状", {"text": "改配置", "status": "pending"}]})"))});
    client->then_text("计划如上");
    run("帮我规划", AccessMode::Plan);
    // The plan event comes between the call's start and its end.
    EXPECT_EQ(rec.types(), (std::vector<std::string>{"tool_start", "plan", "tool_end", "delta", "delta", "done", "idle",
                                                     "title"}));
    EXPECT_EQ(rec.of_type("tool_start")[0]["summary"], "更新计划");
    EXPECT_EQ(rec.of_type("tool_end")[0]["preview"], "计划已更新(0/2 完成)。继续执行,完成一步就再调用 update_plan 把它标 done。");
    EXPECT_EQ(done()["plan_ready"], true);
    EXPECT_EQ(stored().plan.size(), 2u);

    // A later plan-mode turn of the same conversation is ready without a new plan;
    // the same turn in ask mode is not.
    for (auto [mode, ready] : {std::pair{AccessMode::Plan, true}, std::pair{AccessMode::Ask, false}}) {
        client->then_text("还是那个计划");
        rec.clear();
        run("再说一遍", mode);
        EXPECT_EQ(done()["plan_ready"], ready);
    }
}

TEST_F(TurnTest, PlanCallsAreNotToolsForTheGate) {
    // An empty plan is refused, yet its tool_end is ok and not denied. Because update_plan does
    // not count as a tool run, the claim after it is still sent back by the gate.
    client->then_calls({call("p1", "update_plan", {{"steps", json::array()}})});
    client->then_text("已完成");
    client->then_text("其实还没做");
    run("做");
    EXPECT_EQ(rec.of_type("tool_end")[0], (json{{"type", "tool_end"}, {"id", "p1"}, {"ok", true}, {"denied", false},
                                                {"preview", "计划为空,未更新。请在 steps 里给出至少一个步骤。"}}));
    EXPECT_EQ(rec.of_type("status").size(), 1u) << "the gate still fires: the plan tool is no executed tool";
}

TEST_F(TurnTest, CompactionFoldsTheOlderPartBeforeAStep) {
    Session s{"s1", "旧对话", "2026-01-01 00:00", {}, {}};
    // 24 saved messages of 11,000 bytes plus the new question make 25. Compaction folds 9 and
    // keeps 16 behind one summary message, giving 17, and the reply makes 18.
    for (int i = 0; i < 24; ++i) s.msgs.push_back(Msg::make(i % 2 ? "assistant" : "user", std::string(11000, 'a' + i % 26)));
    save_session(s);
    client->side = [](const std::string& system, const std::string& user) -> Result<StreamReply> {
        EXPECT_NE(system.find("摘要"), std::string::npos);
        EXPECT_TRUE(user.starts_with("用户: aaaa"));
        // The summary is trimmed of its surrounding spaces and prefixed with a heading line.
        return StreamReply{"  之前聊了很多  ", {}, ""};
    };
    client->then_text("继续");
    run("接着来");
    // A status line comes before the compact event. There is no title event, because the session
    // already has a title.
    EXPECT_EQ(rec.types(), (std::vector<std::string>{"status", "compact", "delta", "delta", "done", "idle"}));
    EXPECT_EQ(rec.of_type("compact")[0]["folded"], 9);  // 25 messages, 16 kept
    Session after = stored();
    ASSERT_EQ(after.msgs.size(), 18u);
    EXPECT_EQ(after.msgs[0].content, "[此前对话摘要]\n之前聊了很多");
    // The step's request already sees the summary.
    EXPECT_EQ(client->requests().at(0).messages.at(1).content, "[此前对话摘要]\n之前聊了很多");
}

TEST_F(TurnTest, AFailedCompactionLeavesATraceAndTheTurnGoesOn) {
    struct Case {
        const char* name;
        scripted::SideAnswer side;
    };
    const Case cases[] = {
        {"summary call fails", [](const std::string&, const std::string&) -> Result<StreamReply> {
             return fail("摘要服务崩了");
         }},
        {"summary call throws", [](const std::string&, const std::string&) -> Result<StreamReply> {
             throw std::runtime_error("摘要服务崩了");
         }},
    };
    for (const auto& c : cases) {
        // A separate home per case, so each trace file holds only that case's lines.
        testkit::TempHome own_home;
        rec.clear();
        Session s{"s1", "旧对话", "2026-01-01 00:00", {}, {}};
        for (int i = 0; i < 24; ++i) s.msgs.push_back(Msg::make(i % 2 ? "assistant" : "user", std::string(11000, 'a' + i % 26)));
        save_session(s);
        client->side = c.side;
        client->then_text("继续");
        run("接着来");
        EXPECT_EQ(done()["status"], "completed") << c.name;
        // 26 messages: the 24 saved, the question and the reply, all kept.
        EXPECT_EQ(stored().msgs.size(), 26u) << c.name << ": nothing folded, nothing lost";
        std::string trace_text = testkit::read_text(own_home.file("trace.jsonl"));
        EXPECT_NE(trace_text.find(R"("kind":"compact_error")"), std::string::npos) << c.name << trace_text;
        EXPECT_NE(trace_text.find("摘要服务崩了"), std::string::npos) << c.name << trace_text;
    }
}

TEST_F(TurnTest, PicturesAreKeptButLeaveTheRequestOfAModelThatCannotReadThem) {
    client->then_text("看不了图");
    auto req = scripted::request("s1", "这是什么", AccessMode::Ask);
    req.images = {"data:image/png;base64,AAAA"};
    run(std::move(req));
    // The no-vision notice is the first event of the turn.
    EXPECT_EQ(rec.types().front(), "status");
    EXPECT_EQ(rec.of_type("status")[0]["text"], NO_VISION_STATUS);
    EXPECT_EQ(rec.of_type("status")[0]["keep"], true) << "the notice stays until dismissed";
    // The stored user message keeps the picture, while no request message carries one.
    EXPECT_EQ(stored().msgs[0].images, (std::vector<std::string>{"data:image/png;base64,AAAA"}));
    for (const auto& m : client->requests().at(0).messages) EXPECT_TRUE(m.images.empty());
}

TEST_F(TurnTest, EarlierPicturesStayInTheSessionButLeaveTheRequestOfABlindModel) {
    // First turn on a model that reads pictures.
    client->then_text("一只猫");
    auto req = scripted::request("s1", "这是什么", AccessMode::Ask, scripted::config_for("anthropic", "claude-sonnet-4"));
    req.images = {"data:image/png;base64,AAAA"};
    run(std::move(req));
    EXPECT_EQ(client->requests().at(0).messages.at(1).images.size(), 1u);

    // The user switches to a model without vision and goes on.
    client->then_text("好的");
    rec.clear();
    // run uses the default config, a model without vision, so only the model changes between the
    // two turns.
    run("再说说");
    EXPECT_EQ(done()["status"], "completed");
    for (const auto& m : client->requests().at(1).messages) EXPECT_TRUE(m.images.empty());
    EXPECT_EQ(stored().msgs[0].images.size(), 1u);
}

TEST_F(TurnTest, AutoModelIsRoutedForThisTurnOnly) {
    client->then_text("好");
    // An auto config with a coding request is routed to the strong tier's model for this turn.
    auto req = scripted::request("s1", "帮我写代码", AccessMode::Ask, scripted::config_for("deepseek", "auto"));
    run(std::move(req));
    auto model = rec.of_type("model").at(0);
    EXPECT_EQ(model, (json{{"type", "model"}, {"auto", true}, {"model", "deepseek-reasoner"}, {"tier", "强"}}));
    // The model event comes before any other event of the turn.
    EXPECT_EQ(rec.types().front(), "model");
    EXPECT_EQ(client->requests().at(0).config.model, "deepseek-reasoner");
    // The title uses the routed model too.
    EXPECT_EQ(client->side_requests().at(0).config.model, "deepseek-reasoner");
}

TEST_F(TurnTest, OnlyTheExactModelAutoIsRouted) {
    client->then_text("好");
    // Matching is case-sensitive: Auto is sent as it is, and no model event appears.
    run(scripted::request("s1", "你好", AccessMode::Ask, scripted::config_for("deepseek", "Auto")));
    EXPECT_TRUE(rec.of_type("model").empty());
    EXPECT_EQ(client->requests().at(0).config.model, "Auto");
}

TEST_F(TurnTest, ModeSentenceReachesTheSystemPrompt) {
    client->then_text("好");
    run("看看", AccessMode::Plan);
    EXPECT_NE(client->requests().at(0).messages.at(0).content.find("当前=计划模式"), std::string::npos);
}

TEST_F(TurnTest, AnUnreadableSessionFileIsSetAsideNotOverwritten) {
    // Creates the sessions folder so the broken file can be written into it.
    sessions_dir();
    testkit::write_text(home.file("sessions/s1.json"), "{broken");
    client->then_text("新的开始");
    run("你好");
    // The unreadable file is kept under a .bad name, and a new session starts under the same id.
    EXPECT_EQ(testkit::read_text(home.file("sessions/s1.json.bad")), "{broken");
    EXPECT_EQ(roles(stored()), (std::vector<std::string>{"user", "assistant"}));
}

TEST_F(TurnTest, ASessionThatCannotBeWrittenStillEndsWithDoneAndIdle) {
    // A plain file where the sessions folder should be: every save fails.
    testkit::write_text(home.file("sessions"), "not a folder");
    client->then_calls({call("c1", "update_plan", json::parse(R"({"steps": ["一"]})"))});
    client->then_text("完事");
    run("做");
    // It ends, but not as a success: what was not kept is said.
    EXPECT_EQ(done()["status"], "failed");
    // done's text is the answer followed by the saving failure, including the system's error text.
    EXPECT_EQ(done()["text"], "完事\n\n(这段对话没能保存到磁盘:Not a directory。)");
    EXPECT_EQ(rec.of_type("idle").size(), 1u);
}

// The answer of a turn that could not be saved is kept in memory: the next turn
// of the session sees it and its save writes both turns to the file.
TEST_F(TurnTest, AnUnsavedTurnIsWrittenWithTheNextOne) {
    testkit::write_text(home.file("sessions"), "not a folder");
    client->then_text("第一个回答");
    run("第一问");
    EXPECT_EQ(done()["status"], "failed");
    // Removing the blocking file lets the second turn's save succeed.
    std::filesystem::remove(home.file("sessions"));
    rec.clear();
    client->then_text("第二个回答");
    run("第二问");
    EXPECT_EQ(done()["status"], "completed");
    bool seen = false;
    for (const auto& m : client->requests().at(1).messages) seen = seen || m.content == "第一个回答";
    EXPECT_TRUE(seen) << "the second request carries the unsaved answer";
    std::string file = testkit::read_text(home.file("sessions/s1.json"));
    for (const char* said : {"第一问", "第一个回答", "第二问", "第二个回答"})
        EXPECT_NE(file.find(said), std::string::npos) << said << " missing from " << file;
}

TEST_F(TurnTest, ExternalToolsThatCannotBeCollectedLeaveTheListEmpty) {
    // A collector that throws leaves no external tools, and the turn still completes.
    env.external_tools = [](const auto&) -> std::vector<ToolDef> { throw std::runtime_error("server hung"); };
    client->then_text("好");
    run("你好");
    EXPECT_EQ(done()["status"], "completed");
}

TEST_F(TurnTest, ArtefactsOfSuccessfulCallsAreAnnounced) {
    client->then_calls({call("c1", "write_file", {{"path", "/tmp/kelvo-out/report.md"}, {"content", "x"}}),
                        call("c2", "web_search", {{"query", "q"}})});
    client->then_text("写好了");
    env.execute = [](const std::string& name, const json&) {
        // write_file answers with plain text; web_search answers with a line holding a URL
        // followed by a comma.
        return ToolOutcome{true, false, name == "web_search" ? "1. A\nhttps://a.example/x,\n" : "已写入"};
    };
    run("写报告", AccessMode::Bypass);
    // Each artefact event is sent between its own call's start and end.
    EXPECT_EQ(rec.types(), (std::vector<std::string>{"tool_start", "output", "tool_end", "tool_start", "source",
                                                     "tool_end", "delta", "delta", "done", "idle", "title"}));
    EXPECT_EQ(rec.of_type("output")[0],
              (json{{"type", "output"}, {"kind", "file"}, {"path", "/tmp/kelvo-out/report.md"}, {"label", "report.md"}}));
    // The trailing comma is not part of the announced URL.
    EXPECT_EQ(rec.of_type("source")[0]["url"], "https://a.example/x");
}

// Reasoning and token counts as a thinking provider reports them.
StreamReply thinking_reply(std::string text, std::vector<ToolCallOut> calls, std::string reasoning,
                           std::optional<TokenUsage> usage) {
    // A reply with an empty finish reason, plus reasoning and an optional usage report.
    StreamReply reply{std::move(text), std::move(calls), ""};
    reply.reasoning = std::move(reasoning);
    reply.usage = usage;
    return reply;
}

TEST_F(TurnTest, ReasoningIsKeptOnToolCallingMessagesOnly) {
    client->then([](const std::vector<Msg>&, const std::atomic<bool>&, const EventSink*) -> Result<StreamReply> {
        return thinking_reply("", {call("c1", "list_dir", {})}, "先列目录", std::nullopt);
    });
    client->then([](const std::vector<Msg>& messages, const std::atomic<bool>&, const EventSink*) -> Result<StreamReply> {
        // The next request of the same turn already carries it.
        EXPECT_EQ(messages.at(2).reasoning, "先列目录");
        return thinking_reply("列好了", {}, "答案前的思考", std::nullopt);
    });
    run("列目录");
    Session s = stored();
    ASSERT_EQ(roles(s), (std::vector<std::string>{"user", "assistant", "tool", "assistant"}));
    EXPECT_EQ(s.msgs[1].reasoning, "先列目录");
    EXPECT_EQ(s.msgs[3].reasoning, "") << "a final answer's reasoning is never sent back, so it is not kept";
}

TEST_F(TurnTest, UsageIsSummedAndAbsentWhenNeverReported) {
    client->then([](const std::vector<Msg>&, const std::atomic<bool>&, const EventSink*) -> Result<StreamReply> {
        return thinking_reply("", {call("c1", "list_dir", {})}, "", TokenUsage{100, 10, 40});
    });
    // A step without a report adds nothing and does not wipe what is known.
    client->then([](const std::vector<Msg>&, const std::atomic<bool>&, const EventSink*) -> Result<StreamReply> {
        return thinking_reply("", {call("c2", "list_dir", {})}, "", std::nullopt);
    });
    client->then([](const std::vector<Msg>&, const std::atomic<bool>&, const EventSink*) -> Result<StreamReply> {
        return thinking_reply("好了", {}, "", TokenUsage{150, 5, 0});
    });
    run("列两次");
    // Input is 100 + 0 + 150 = 250, output 10 + 0 + 5 = 15, and cached 40 + 0 + 0 = 40.
    EXPECT_EQ(done()["usage"], (json{{"input", 250}, {"output", 15}, {"cached", 40}}));
    EXPECT_EQ(done()["session_usage"], done()["usage"]);
    EXPECT_EQ(stored().usage, (TokenUsage{250, 15, 40}));

    rec.clear();
    client->then_text("没有计数");
    run("再来");
    // The unreported turn has no usage field, while session_usage still shows the earlier total.
    EXPECT_FALSE(done().contains("usage")) << "no report is not zero";
    EXPECT_EQ(done()["session_usage"], (json{{"input", 250}, {"output", 15}, {"cached", 40}}));
}

TEST_F(TurnTest, TokenBudgetStopsBeforeTheStepThatWouldPassIt) {
    int step = 0;
    client->fallback = [&](const std::vector<Msg>&, const std::atomic<bool>&, const EventSink*) -> Result<StreamReply> {
        return thinking_reply("", {call("c", "list_dir", {{"path", std::to_string(++step)}})}, "", TokenUsage{100, 10, 0});
    };
    TurnRequest request = scripted::request("s1", "一直列");
    // 110 after the first step, 220 after the second; a third would pass 300.
    request.config.max_tokens_per_task = 300;
    run(std::move(request));
    // Two requests at 110 tokens each. done reports 220 of 300, and usage sums both steps: input
    // 200, output 20.
    EXPECT_EQ(client->requests().size(), 2u);
    EXPECT_EQ(done()["status"], "failed");
    EXPECT_EQ(done()["text"], budget_done_text(220, 300));
    EXPECT_NE(done()["text"].get<std::string>().find("max_tokens_per_task"), std::string::npos);
    EXPECT_EQ(done()["usage"], (json{{"input", 200}, {"output", 20}, {"cached", 0}}));
}

TEST_F(TurnTest, TokenBudgetNeedsReportedUsage) {
    // Nothing counted, nothing to stop on: the turn runs to its answer.
    client->then_calls({call("c1", "list_dir", {})});
    client->then_text("好了");
    TurnRequest request = scripted::request("s1", "列");
    // A 1-token budget never trips when no step reports usage.
    request.config.max_tokens_per_task = 1;
    run(std::move(request));
    EXPECT_EQ(done()["status"], "completed");
}

// The summary of a long conversation is paid from the task's budget: here it
// alone spends it, so not one step is asked for.
TEST_F(TurnTest, TokenBudgetCountsTheSummaryRequest) {
    Session s{"s1", "旧对话", "2026-01-01 00:00", {}, {}};
    for (int i = 0; i < 24; ++i) s.msgs.push_back(Msg::make(i % 2 ? "assistant" : "user", std::string(11000, 'a' + i % 26)));
    save_session(s);
    client->side = [](const std::string&, const std::string&) -> Result<StreamReply> {
        return thinking_reply("摘要", {}, "", TokenUsage{900, 100, 0});
    };
    client->then_text("不该走到这一步");
    TurnRequest request = scripted::request("s1", "接着来");
    request.config.max_tokens_per_task = 500;
    // The summary's 900 + 100 = 1000 tokens already exceed 500, so no step request is made, and
    // the saved usage is the summary's alone.
    run(std::move(request));
    EXPECT_TRUE(client->requests().empty());
    EXPECT_EQ(done()["status"], "failed");
    EXPECT_EQ(done()["text"], budget_done_text(1000, 500));
    EXPECT_EQ(stored().usage, (TokenUsage{900, 100, 0}));
}

// The title of a new conversation is asked for only while the task's budget
// lasts, and what it costs joins the conversation's count.
TEST_F(TurnTest, TheTitleRequestIsCountedAndSkippedOnceTheBudgetIsSpent) {
    client->side = [](const std::string&, const std::string&) -> Result<StreamReply> {
        return thinking_reply("列目录", {}, "", TokenUsage{7, 3, 0});
    };
    // Run once without a budget and once with 100. The step's 110 tokens use up the 100, so the
    // title is skipped and the saved usage is the step's alone; without a budget the title's 7 and
    // 3 are added, giving 107 and 13.
    for (std::optional<int64_t> budget : {std::optional<int64_t>{}, std::optional<int64_t>{100}}) {
        // A fresh home per run, so s1 is a new conversation that wants a title each time.
        testkit::TempHome own_home;
        rec.clear();
        size_t titles_before = client->side_requests().size();
        client->then([](const std::vector<Msg>&, const std::atomic<bool>&, const EventSink*) -> Result<StreamReply> {
            return thinking_reply("好的", {}, "", TokenUsage{100, 10, 0});
        });
        TurnRequest request = scripted::request("s1", "列一下目录");
        request.config.max_tokens_per_task = budget;
        run(std::move(request));
        bool titled = client->side_requests().size() > titles_before;
        EXPECT_EQ(titled, !budget) << "budget " << budget.value_or(-1);
        EXPECT_EQ(stored().usage, budget ? (TokenUsage{100, 10, 0}) : (TokenUsage{107, 13, 0}));
    }
}

// The same call (name and arguments, whatever their order or spacing) a third
// time ends the turn unrun; the same tool with other arguments is no repeat.
TEST_F(TurnTest, TheSameCallAThirdTimeEndsTheTurn) {
    int executed = 0;
    env.execute = [&](const std::string&, const json&) {
        ++executed;
        return ToolOutcome{true, false, "a\nb"};
    };
    // The first and third spellings are identical, and the second reorders the keys and adds
    // spaces; all three count as one call.
    const char* spellings[] = {R"({"path":"/tmp","depth":1})", R"({ "depth": 1, "path": "/tmp" })",
                               R"({"path":"/tmp","depth":1})"};
    int step = 0;
    client->fallback = [&](const std::vector<Msg>&, const std::atomic<bool>&, const EventSink*) -> Result<StreamReply> {
        ++step;
        std::vector<ToolCallOut> calls;
        // Another folder in between does not reset the count.
        if (step == 2) calls.push_back(ToolCallOut{"other", "list_dir", R"({"path":"/var"})"});
        calls.push_back(ToolCallOut{"c" + std::to_string(step), "list_dir", spellings[(step - 1) % 3]});
        return StreamReply{"", calls, "tool_calls"};
    };
    run("一直列");
    // Steps 1 and 2 run /tmp (step 2 also runs /var). Step 3's /tmp is the third and ends the turn
    // unrun, so there are three executions across three requests.
    EXPECT_EQ(client->requests().size(), 3u);
    EXPECT_EQ(executed, 3) << "two of /tmp, one of /var";
    EXPECT_EQ(done()["status"], "failed");
    EXPECT_EQ(done()["text"], repeat_done_text("list_dir"));
    auto ends = rec.of_type("tool_end");
    ASSERT_FALSE(ends.empty());
    EXPECT_EQ(ends.back()["denied"], true);
    EXPECT_EQ(ends.back()["preview"], REPEAT_RESULT);
    Session after = stored();
    EXPECT_EQ(after.msgs.back().role, "tool") << "the repeated call is answered in the conversation";
    EXPECT_EQ(after.msgs.back().content, REPEAT_RESULT);
}

TEST_F(TurnTest, FailedModelCallCarriesAHintByCause) {
    client->then_error("HTTP 401 Unauthorized: {\"error\":{\"message\":\"bad key\"}}");
    client->then_error("HTTP 401 Unauthorized: {\"error\":{\"message\":\"bad key\"}}");
    run("你好");
    auto error = rec.of_type("error").at(0);
    // The provider's message, not its JSON.
    EXPECT_EQ(error["text"], "模型调用失败: HTTP 401 Unauthorized: bad key");
    // An authorisation failure gets a hint that points to the settings.
    EXPECT_NE(error["hint"].get<std::string>().find("设置"), std::string::npos);

    // A cause with no known advice gets no hint rather than a wrong one.
    rec.clear();
    client->then_error("奇怪的错误");
    client->then_error("奇怪的错误");
    run("你好");
    EXPECT_FALSE(rec.of_type("error").at(0).contains("hint"));
}

TEST_F(TurnTest, StopDuringAPlainAnswerEndsStoppedAndKeepsTheText) {
    client->then([this](const std::vector<Msg>&, const std::atomic<bool>&, const EventSink*) -> Result<StreamReply> {
        kelvo.stop = true;
        // Finish reason cancelled with partial text; the partial text is saved as the last
        // message.
        return StreamReply{"说到一半", {}, "cancelled"};
    });
    run("讲个故事");
    EXPECT_EQ(done()["status"], "stopped");
    EXPECT_EQ(stored().msgs.back().content, "说到一半");
    EXPECT_TRUE(rec.of_type("title").empty()) << "a stopped turn is not a completed one";
}

// What the window showed besides the messages is saved where it showed it: each
// step's thinking before that step's message, a failed call's error and hint,
// the stop of a stopped answer. Requests never carry notes.
TEST_F(TurnTest, ThinkingErrorsAndStopsAreSavedAsNotesAtTheirPlace) {
    client->then([](const std::vector<Msg>&, const std::atomic<bool>&, const EventSink* emitter) -> Result<StreamReply> {
        (*emitter)(event::think("先看"));
        (*emitter)(event::think("目录"));
        return StreamReply{"", {call("c1", "list_dir", {})}, "tool_calls"};
    });
    client->then([](const std::vector<Msg>&, const std::atomic<bool>&, const EventSink* emitter) -> Result<StreamReply> {
        (*emitter)(event::think(std::string(NOTE_TEXT_CHARS, 'x') + "尾"));
        return StreamReply{"看完了", {}, "stop"};
    });
    run("看看目录");
    Session s = stored();
    ASSERT_EQ(s.msgs.size(), 4u);
    ASSERT_EQ(s.notes.size(), 2u);
    EXPECT_EQ(s.notes[0], (Note{1, "thinking", "先看目录", ""}));
    // The second step's note is at 3: the user message, the call and the result come before it.
    EXPECT_EQ(s.notes[1].at, 3u);
    EXPECT_EQ(s.notes[1].kind, "thinking");
    EXPECT_TRUE(s.notes[1].text.starts_with("xxx"));
    EXPECT_TRUE(s.notes[1].text.ends_with("x尾"));
    EXPECT_LE(text::char_count(s.notes[1].text), NOTE_TEXT_CHARS + 3);

    client->then_error("HTTP 401");
    client->then_error("HTTP 401");
    rec.clear();
    run("再看");
    s = stored();
    ASSERT_EQ(s.notes.size(), 3u);
    const Note& failed = s.notes[2];
    // At 5: after the first turn's four messages and this turn's question, where the failed reply
    // would have gone.
    EXPECT_EQ(failed.at, 5u);
    EXPECT_EQ(failed.kind, "error");
    EXPECT_EQ(failed.text, rec.of_type("error").at(0)["text"]);
    EXPECT_EQ(failed.hint, rec.of_type("error").at(0).value("hint", ""));
    EXPECT_FALSE(failed.hint.empty());

    client->then([this](const std::vector<Msg>& messages, const std::atomic<bool>&, const EventSink*) -> Result<StreamReply> {
        for (const auto& m : messages) EXPECT_EQ(m.content.find("先看目录"), std::string::npos);
        kelvo.stop = true;
        return StreamReply{"说到一半", {}, "cancelled"};
    });
    rec.clear();
    run("讲个故事");
    s = stored();
    ASSERT_EQ(s.notes.size(), 4u);
    // The stop note sits at the end of the messages, after the partial answer.
    EXPECT_EQ(s.notes[3], (Note{s.msgs.size(), "stopped", "已停止", ""}));
    // A reopened conversation shows them with the window they fall in.
    json window = session_load_reply("s1", 4, 2);
    // The window starting at message 1 gets only the notes inside it: the two thinking notes, not
    // the error or stop notes.
    EXPECT_EQ(window["first"], 1);
    ASSERT_EQ(window["notes"].size(), 2u) << window["notes"];
    EXPECT_EQ(window["notes"][0]["text"], "先看目录");
    EXPECT_EQ(window["notes"][1]["at"], 3);
}

}  // namespace
