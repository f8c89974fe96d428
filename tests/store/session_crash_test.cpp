// A turn killed with SIGKILL through the real `kelvo bridge`, at each point where
// it waits on the model: the conversation loads afterwards with every message
// whose save had completed, and the list shows it.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "base/config.h"
#include "store/session_store.h"
#include "tests/fakes/fake_model_server.h"
#include "tests/testkit/testkit.h"

namespace {

// Waits, without a fixed pause, until the fake provider has seen `n` requests.
bool wait_for_requests(const FakeModelServer& srv, size_t n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (srv.requests().size() < n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(SessionCrash, AKilledTurnLeavesAConversationThatLoads) {
    for (size_t killed_at : {1u, 2u, 3u}) {
        testkit::TempHome app;
        forget_session_memory();
        FakeModelServer srv;
        testkit::write_text(app.file("hosts.json"), json{{"providers", {{"deepseek", srv.base_url()}}}}.dump());
        ASSERT_TRUE(save_config(AppConfig{"deepseek", "sk-test", "deepseek-chat", "", "DeepSeek"}));
        // A conversation saved before, so the turn extends a file through its journal.
        Session earlier{"s7", "之前的", "2026-01-01 10:00", {Msg::make("user", "早"), Msg::make("assistant", "好")}, {}};
        ASSERT_TRUE(save_session(earlier));

        std::vector<FakeReply> script;
        for (size_t i = 1; i < killed_at; ++i)
            script.push_back(FakeReply::chat_tool_call("call_" + std::to_string(i), "list_dir",
                                                       json{{"path", app.path()}}.dump()));
        FakeReply hanging = FakeReply::chat_text("永远说不完");
        hanging.chunks.front().hold = true;
        script.push_back(hanging);
        srv.script(std::move(script));

        {
            testkit::LiveProgram bridge(KELVO_BINARY, {"bridge"}, {});
            bridge.send(json{{"id", 1}, {"cmd", "send_message"},
                             {"args", {{"sessionId", "s7"}, {"text", "列目录"}, {"mode", "auto"}}}}
                            .dump());
            ASSERT_TRUE(wait_for_requests(srv, killed_at)) << killed_at;
            ASSERT_EQ(::kill(bridge.pid(), SIGKILL), 0);
            ASSERT_TRUE(testkit::wait_until_gone(bridge.pid()));
        }

        forget_session_memory();
        auto loaded = load_session("s7");
        ASSERT_TRUE(loaded) << "killed at request " << killed_at;
        // The earlier messages, the new question, and one call with its result per finished step.
        size_t expected = 2 + 1 + 2 * (killed_at - 1);
        ASSERT_EQ(loaded->msgs.size(), expected) << killed_at;
        EXPECT_EQ(loaded->msgs[2].content, "列目录");
        for (size_t i = 3; i < expected; i += 2) {
            ASSERT_EQ(loaded->msgs[i].tool_calls.size(), 1u);
            EXPECT_EQ(loaded->msgs[i + 1].tool_call_id, loaded->msgs[i].tool_calls[0].id);
        }
        auto rows = list_sessions();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].count, expected);
        EXPECT_EQ(search_sessions("列目录").rows.size(), 1u);
    }
}

}  // namespace
