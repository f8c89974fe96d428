// send_message, stop_task and resolve_confirm through the command table, the
// way the window and the bridge call them.
#include <gtest/gtest.h>

#include <future>
#include <system_error>
#include <thread>

#include "app/commands.h"
#include "scripted.h"
#include "store/session_store.h"
#include "tests/testkit/testkit.h"

namespace {

class Commands : public ::testing::Test {
protected:
    testkit::TempHome home;
    Kelvo kelvo;
    std::shared_ptr<scripted::Client> client = std::make_shared<scripted::Client>();
    std::mutex mutex;
    std::vector<json> events;
    std::unique_ptr<Backend> backend;

    void SetUp() override {
        kelvo.model_client = client;
        kelvo.emit = [this](const json& e) {
            std::lock_guard lock(mutex);
            events.push_back(e);
        };
        backend = std::make_unique<Backend>(kelvo);
    }
    void TearDown() override { kelvo.tasks.wait_idle(); }

    void activate() { ASSERT_TRUE(save_config(scripted::config_for("deepseek", "deepseek-chat"))); }

    Result<json> call(const std::string& name, const json& args) {
        std::promise<Result<json>> reply;
        auto answer = reply.get_future();
        backend->invoke(name, args, [&](Result<json> r) { reply.set_value(std::move(r)); });
        return answer.get();
    }
    Result<json> send(const std::string& text, json mode = nullptr) {
        return call("send_message", {{"sessionId", "s1"}, {"text", text}, {"mode", mode}, {"images", nullptr}});
    }
    std::vector<std::string> types() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e["type"]);
        return out;
    }
};

TEST_F(Commands, SendWithoutConfigurationFailsAndLeavesBusyFree) {
    auto r = send("你好");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "还没激活:先粘贴 API Key");
    EXPECT_FALSE(kelvo.busy.load());
}

TEST_F(Commands, SendUnderAnIdThatCannotBeSavedIsRefusedBeforeAnyTurn) {
    activate();
    for (const char* id : {"p1", "", "s1/../x", "S1", "s12a"}) {
        auto r = call("send_message", {{"sessionId", id}, {"text", "你好"}, {"mode", nullptr}, {"images", nullptr}});
        ASSERT_FALSE(r) << id;
        EXPECT_NE(r.error().find("对话 id 不合法"), std::string::npos) << id;
        EXPECT_FALSE(kelvo.busy.load()) << id;
    }
    kelvo.tasks.wait_idle();
    EXPECT_TRUE(types().empty());
}

TEST_F(Commands, SendRepliesAtOnceAndTheTurnEndsIdle) {
    activate();
    std::promise<void> release;
    auto gate = release.get_future().share();
    client->then([gate](const std::vector<Msg>&, const std::atomic<bool>&, const EventSink*) -> Result<StreamReply> {
        gate.wait();
        return StreamReply{"你好", {}, ""};
    });
    auto r = send("你好");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_null());
    EXPECT_TRUE(kelvo.busy.load()) << "the reply comes while the turn still runs";

    auto second = send("再来");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "上一个任务还在进行,先等它完成或点停止");

    release.set_value();
    kelvo.tasks.wait_idle();
    EXPECT_EQ(types(), (std::vector<std::string>{"done", "idle", "title"}));
    EXPECT_FALSE(kelvo.busy.load());
    EXPECT_EQ(load_session("s1")->msgs.size(), 2u) << "the refused message did not disturb the turn";
}

TEST_F(Commands, ModeTextsMapToAccessModes) {
    activate();
    struct Case {
        json mode;
        const char* sentence;
    };
    for (auto c : {Case{"readonly", "当前=计划模式"}, Case{"full", "当前权限=自动"}, Case{"plan ", "当前权限=询问"},
                   Case{nullptr, "当前权限=询问"}, Case{"accept_edits", "当前权限=接受编辑"}, Case{"bypass", "当前权限=绕过"}}) {
        client->then_text("好");
        ASSERT_TRUE(send("看看", c.mode));
        kelvo.tasks.wait_idle();
        auto prompt = client->requests().back().messages.at(0).content;
        EXPECT_NE(prompt.find(c.sentence), std::string::npos) << c.mode.dump();
    }
}

TEST_F(Commands, PicturesReachTheTurn) {
    ASSERT_TRUE(save_config(scripted::config_for("anthropic", "claude-sonnet-4")));
    client->then_text("一只猫");
    ASSERT_TRUE(call("send_message", {{"sessionId", "s1"}, {"text", "看图"}, {"images", {"data:image/png;base64,AAAA"}}}));
    kelvo.tasks.wait_idle();
    EXPECT_EQ(client->requests().at(0).messages.at(1).images, (std::vector<std::string>{"data:image/png;base64,AAAA"}));
}

TEST_F(Commands, StopWithNoTurnDoesNotStopTheNextOne) {
    activate();
    ASSERT_TRUE(call("stop_task", json::object()));
    client->then_text("照常");
    ASSERT_TRUE(send("你好"));
    kelvo.tasks.wait_idle();
    std::lock_guard lock(mutex);
    auto done = std::find_if(events.begin(), events.end(), [](const json& e) { return e["type"] == "done"; });
    ASSERT_NE(done, events.end());
    EXPECT_EQ(*done, (json{{"type", "done"}, {"text", "照常"}, {"status", "completed"}, {"plan_ready", false}}));
}

TEST_F(Commands, StopTaskEndsARunningTurn) {
    activate();
    std::promise<void> started;
    client->then([&](const std::vector<Msg>&, const std::atomic<bool>& stop, const EventSink*) -> Result<StreamReply> {
        started.set_value();
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return StreamReply{"半截", {ToolCallOut{"c1", "list_dir", "{}"}}, ""};
    });
    ASSERT_TRUE(send("列目录"));
    started.get_future().wait();
    ASSERT_TRUE(call("stop_task", json::object()));
    kelvo.tasks.wait_idle();
    std::lock_guard lock(mutex);
    EXPECT_EQ(events.back(), (json{{"type", "idle"}, {"status", "stopped"}}));
}

TEST_F(Commands, ResolveConfirmAnswersTheFirstTimeOnly) {
    kelvo.confirmations.set_wait(std::chrono::minutes(5));
    bool approved = kelvo.confirmations.ask("c9", [&] {
        EXPECT_TRUE(call("resolve_confirm", {{"id", "nobody"}, {"approve", true}}));
        EXPECT_TRUE(call("resolve_confirm", {{"id", "c9"}, {"approve", false}}));
        EXPECT_TRUE(call("resolve_confirm", {{"id", "c9"}, {"approve", true}}));
    });
    EXPECT_FALSE(approved);
    EXPECT_EQ(kelvo.confirmations.open_count(), 0u);
}

// Waits up to a minute for every task to end; false when something still counts as running.
bool settles(TaskGroup& tasks) {
    auto done = std::make_shared<std::promise<void>>();
    std::thread([&tasks, done] {
        tasks.wait_idle();
        done->set_value();
    }).detach();
    return done->get_future().wait_for(std::chrono::minutes(1)) == std::future_status::ready;
}

std::system_error no_thread() {
    return std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
}

TEST_F(Commands, AnAsyncCommandWhoseThreadCannotStartIsAnsweredWithTheFailure) {
    kelvo.tasks.set_launcher([](std::function<void()>) { throw no_thread(); });
    auto r = call("list_models", json::object());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("无法启动命令,请稍后重试: ")) << r.error();
    EXPECT_TRUE(settles(kelvo.tasks)) << "a task that never started still counts as running";
}

TEST_F(Commands, ATurnWhoseThreadCannotStartFailsTheSendAndFreesTheSlot) {
    activate();
    kelvo.tasks.set_launcher([](std::function<void()>) { throw no_thread(); });
    auto r = send("你好");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("无法启动任务: ")) << r.error();
    EXPECT_FALSE(kelvo.busy.load());
    EXPECT_TRUE(settles(kelvo.tasks));
}

}  // namespace
