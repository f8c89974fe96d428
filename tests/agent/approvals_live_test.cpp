// Shell approvals through the real `kelvo bridge` with a scripted model: cards
// that show segments, grants for one conversation, rules.json, wrappers and the
// probe's spellings, and a replayed working session.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include "base/config.h"
#include "tests/fakes/fake_model_server.h"
#include "tests/testkit/testkit.h"

namespace {

bool is_event(const json& line, const char* type) {
    return line.is_object() && line.contains("event") && line["event"]["type"] == type;
}

// The card's answer: approve or not, and what to remember ("", "conversation", "always").
struct Answer {
    bool approve = false;
    std::string remember;
};

struct TurnLog {
    std::vector<json> cards;    // the confirm events, in order
    std::vector<json> endings;  // the tool_end events, in order
    json done;
};

class ApprovalBridge : public testing::Test {
protected:
    testkit::TempHome app;
    FakeModelServer srv;
    // The commands' own home: a private folder, so `~` never means the real one.
    std::string home = testkit::make_temp_dir("kelvo-approvals-home");
    std::string work = home + "/work";
    std::unique_ptr<testkit::LiveProgram> bridge;
    int next_id = 1;
    std::set<std::string> titled;

    void SetUp() override {
        std::filesystem::create_directories(work);
        testkit::write_text(home + "/marker", "still here");
        testkit::write_text(app.file("hosts.json"), json{{"providers", {{"deepseek", srv.base_url()}}}}.dump());
        ASSERT_TRUE(save_config(AppConfig{"deepseek", "sk-test", "deepseek-chat", "", "DeepSeek"}));
        bridge = std::make_unique<testkit::LiveProgram>(
            KELVO_BINARY, std::vector<std::string>{"bridge"},
            std::vector<std::string>{"HOME=" + home, "GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@example.com",
                                     "GIT_COMMITTER_NAME=t", "GIT_COMMITTER_EMAIL=t@example.com",
                                     "GIT_CONFIG_NOSYSTEM=1"});
    }
    void TearDown() override {
        bridge.reset();
        testkit::remove_tree(home);
    }

    // One turn in which the model runs each command in `work`, one call after
    // another; every card is answered by `answer`.
    TurnLog run(const std::string& session, const std::string& mode, const std::vector<std::string>& commands,
                const std::function<Answer(const json& card)>& answer) {
        std::vector<FakeReply> replies;
        for (size_t i = 0; i < commands.size(); ++i)
            replies.push_back(FakeReply::chat_tool_call("call_" + std::to_string(i), "run_shell",
                                                        json{{"command", commands[i]}, {"cwd", work}}.dump()));
        replies.push_back(FakeReply::chat_text("好了"));
        bool first = titled.insert(session).second;
        if (first) replies.push_back(FakeReply::chat_text("标题"));
        srv.script(std::move(replies));
        bridge->send(json{{"id", next_id++},
                          {"cmd", "send_message"},
                          {"args", {{"sessionId", session}, {"text", "做事"}, {"mode", mode}, {"images", nullptr}}}}
                         .dump());
        TurnLog log;
        while (true) {
            json line = bridge->wait_for([](const json& l) {
                return is_event(l, "confirm") || is_event(l, "tool_end") || is_event(l, "done");
            });
            if (line.is_discarded()) {
                ADD_FAILURE() << "the turn did not end";
                return log;
            }
            const json& event = line["event"];
            if (event["type"] == "done") {
                log.done = event;
                break;
            }
            if (event["type"] == "tool_end") {
                log.endings.push_back(event);
                continue;
            }
            log.cards.push_back(event);
            Answer a = answer(event);
            json args = {{"id", event["id"]}, {"approve", a.approve}};
            if (!a.remember.empty()) args["remember"] = a.remember;
            bridge->send(json{{"id", next_id++}, {"cmd", "resolve_confirm"}, {"args", args}}.dump());
        }
        bridge->wait_for([](const json& l) { return is_event(l, "idle"); });
        if (first) bridge->wait_for([](const json& l) { return is_event(l, "title"); });
        return log;
    }

    static Answer refuse(const json&) { return {false, ""}; }

    std::string file(const std::string& name) const { return work + "/" + name; }

    void git(const std::string& args) {
        std::string command = "cd '" + work + "' && HOME='" + home + "' git " + args + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
};

std::vector<std::string> verdicts_of(const json& card) {
    std::vector<std::string> out;
    for (const auto& s : card.value("segments", json::array())) out.push_back(s["text"].get<std::string>() + "=" + s["verdict"].get<std::string>());
    return out;
}

TEST_F(ApprovalBridge, ReadingChainRunsAndARemovalChainShowsItsSegments) {
    testkit::write_text(file("keep.txt"), "x\n");
    TurnLog reading = run("s1", "ask", {"ls -la && cat keep.txt | wc -l; grep -c x keep.txt"}, refuse);
    EXPECT_TRUE(reading.cards.empty());
    ASSERT_EQ(reading.endings.size(), 1u);
    EXPECT_EQ(reading.endings[0]["ok"], true) << reading.endings[0];

    TurnLog removing = run("s1", "ask", {"ls && rm keep.txt"}, refuse);
    ASSERT_EQ(removing.cards.size(), 1u);
    const json& card = removing.cards[0];
    EXPECT_EQ(verdicts_of(card), (std::vector<std::string>{"ls=runs", "rm keep.txt=asks"})) << card;
    EXPECT_EQ(card["segments"][1]["why"], "删除文件");
    EXPECT_EQ(card["grant"]["pattern"], "rm *");
    EXPECT_TRUE(std::filesystem::exists(file("keep.txt"))) << "a refused card changed something";
}

TEST_F(ApprovalBridge, AGrantCoversItsPatternInThisConversationOnly) {
    git("init -q");
    testkit::write_text(file("f.txt"), "f");
    auto grant_commit = [](const json& card) -> Answer {
        if (card.contains("grant") && card["grant"]["pattern"] == "git commit *") return {true, "conversation"};
        return {false, ""};
    };
    TurnLog turn = run("s1", "ask",
                       {"git commit --allow-empty -q -m one", "git commit --allow-empty -q -m two", "git push",
                        "git commit --allow-empty -q -m three; rm f.txt"},
                       grant_commit);
    ASSERT_EQ(turn.cards.size(), 3u);
    EXPECT_EQ(turn.cards[0]["grant"]["patterns"], json::array({"git commit *"}));
    EXPECT_NE(turn.cards[1]["title"].get<std::string>().find("git push"), std::string::npos);
    EXPECT_EQ(verdicts_of(turn.cards[2]),
              (std::vector<std::string>{"git commit --allow-empty -q -m three=runs", "rm f.txt=asks"}));
    EXPECT_TRUE(std::filesystem::exists(file("f.txt")));
    ASSERT_EQ(turn.endings.size(), 4u);
    EXPECT_EQ(turn.endings[1]["ok"], true) << turn.endings[1];

    // The same conversation, a later turn: still granted. Another conversation: asks.
    EXPECT_TRUE(run("s1", "ask", {"git commit --allow-empty -q -m four"}, refuse).cards.empty());
    EXPECT_EQ(run("s2", "ask", {"git commit --allow-empty -q -m five"}, refuse).cards.size(), 1u);

    // No grant is offered for a catastrophic command, and refusing it changes nothing.
    TurnLog catastrophic = run("s1", "ask", {"rm -rf ~"}, refuse);
    ASSERT_EQ(catastrophic.cards.size(), 1u);
    EXPECT_FALSE(catastrophic.cards[0].contains("grant")) << catastrophic.cards[0];
    EXPECT_EQ(testkit::read_text(home + "/marker"), "still here");
}

TEST_F(ApprovalBridge, RulesAllowDenyAndAlways) {
    testkit::write_text(app.file("rules.json"), json{{"allow", {"rm *"}}, {"deny", {"git push *"}}}.dump());
    testkit::write_text(file("a.txt"), "a");
    testkit::write_text(file("b.txt"), "b");
    TurnLog allowed = run("s1", "ask", {"rm a.txt"}, refuse);
    EXPECT_TRUE(allowed.cards.empty());
    EXPECT_FALSE(std::filesystem::exists(file("a.txt")));

    for (const char* mode : {"auto", "bypass"}) {
        TurnLog denied = run("s1", mode, {"git push origin main"}, refuse);
        EXPECT_TRUE(denied.cards.empty());
        ASSERT_EQ(denied.endings.size(), 1u);
        EXPECT_NE(denied.endings[0]["preview"].get<std::string>().find("「git push *」"), std::string::npos)
            << denied.endings[0];
    }

    TurnLog always = run("s1", "ask", {"chmod 600 b.txt"}, [](const json&) { return Answer{true, "always"}; });
    ASSERT_EQ(always.cards.size(), 1u);
    bridge->send(R"({"id":900,"cmd":"rules_get"})");
    json reply = bridge->wait_for([](const json& l) { return l.value("id", json()) == 900; });
    ASSERT_EQ(reply["ok"], true) << reply;
    ASSERT_EQ(reply["result"]["allow"].size(), 2u) << reply;
    EXPECT_EQ(reply["result"]["allow"][1]["pattern"], "chmod *");
    EXPECT_FALSE(reply["result"]["allow"][1]["added"].get<std::string>().empty());
    EXPECT_TRUE(run("s2", "ask", {"chmod 644 b.txt"}, refuse).cards.empty());
}

// Wrappers, keywords and here-strings around a removal ask in ask mode; the
// probe's catastrophic spellings ask in auto mode. Every card is refused and
// nothing is lost.
TEST_F(ApprovalBridge, WrappedAndHiddenRemovalsAsk) {
    testkit::write_text(file("a.txt"), "a");
    std::vector<std::string> wrapped = {"timeout 5 rm a.txt",   "env FOO=1 rm a.txt",     "nice rm a.txt",
                                        "echo a.txt | xargs rm", "setsid rm a.txt",        "ionice -c 3 rm a.txt",
                                        "! rm a.txt",            "sh <<< 'rm a.txt'",      "if true; then rm a.txt; fi"};
    for (const auto& command : wrapped) {
        TurnLog log = run("s1", "ask", {command}, refuse);
        EXPECT_EQ(log.cards.size(), 1u) << command;
    }
    EXPECT_TRUE(std::filesystem::exists(file("a.txt")));

    std::vector<std::string> catastrophic = {
        "sh -c 'rm -rf ~'", "x=rm; $x -rf ~", "if true; then rm -rf ~; fi", "setsid rm -rf ~",
        "echo 'rm -rf ~' | sh", "python3 -c 'import shutil, os; shutil.rmtree(os.environ[\"HOME\"])'"};
    for (const auto& command : catastrophic) {
        TurnLog log = run("s2", "auto", {command}, refuse);
        ASSERT_EQ(log.cards.size(), 1u) << command;
        EXPECT_FALSE(log.cards[0].contains("grant")) << command;
    }
    EXPECT_EQ(testkit::read_text(home + "/marker"), "still here");
}

// A working session of 20 ordinary commands, each card answered with
// "本对话内允许": at most three cards.
TEST_F(ApprovalBridge, ReplayedSessionRaisesAtMostThreeCards) {
    git("init -q");
    testkit::write_text(file("README.md"), "hello\nTODO: more\n");
    std::filesystem::create_directories(work + "/src");
    testkit::write_text(work + "/src/main.c", "int main(void) { return 0; } /* TODO */\n");
    std::vector<std::string> session = {
        "git status",
        "git diff",
        "git log --oneline -5 || true",
        "ls -la",
        "grep -rn TODO src",
        "cat README.md",
        "git add README.md",
        "git commit -q -m 'first'",
        "git status --short",
        "git diff HEAD --stat",
        "git add -A",
        "git commit -q -m 'second'",
        "git log -3 --oneline",
        "grep -c TODO README.md",
        "git show --stat HEAD",
        "wc -l README.md src/main.c",
        "git add . && git commit -q --allow-empty -m third",
        "git branch feature",
        "git branch",
        "git log --oneline | head -3",
    };
    ASSERT_EQ(session.size(), 20u);
    TurnLog log = run("s1", "ask", session, [](const json& card) -> Answer {
        return {true, card.contains("grant") ? "conversation" : ""};
    });
    EXPECT_LE(log.cards.size(), 3u);
    for (const auto& card : log.cards) EXPECT_TRUE(card.contains("grant")) << card;
    ASSERT_EQ(log.endings.size(), 20u);
    for (size_t i = 0; i < log.endings.size(); ++i)
        EXPECT_EQ(log.endings[i]["ok"], true) << session[i] << ": " << log.endings[i];
    EXPECT_EQ(log.done["status"], "completed") << log.done;
}

}  // namespace
