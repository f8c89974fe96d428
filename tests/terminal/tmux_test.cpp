// The terminal faces on a real terminal, in a private tmux server: a card is a
// y/N question that `y` answers, and `kelvo chat` answers a typed message and
// stops its turn on Ctrl+C. Each step waits for what the screen shows.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "base/config.h"
#include "tests/fakes/fake_model_server.h"
#include "tests/terminal/run_child.h"
#include "tests/testkit/testkit.h"

namespace {

// One tmux server of the test's own, with one window running `script`.
class Tmux {
public:
    Tmux(const std::string& dir, const std::string& script) : dir_(dir), socket_(dir + "/tmux.sock") {
        testkit::write_text(dir_ + "/run.sh", script);
        ok_ = tmux("-u new-session -d -x 150 -y 45 -s t 'sh " + dir_ + "/run.sh'") == 0;
    }
    ~Tmux() { tmux("kill-server"); }

    bool started() const { return ok_; }
    std::string screen() {
        std::string text;
        FILE* pipe = ::popen(("tmux -S " + socket_ + " capture-pane -p -J -t t -S -200 2>/dev/null").c_str(), "r");
        if (!pipe) return text;
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
        ::pclose(pipe);
        return text;
    }
    bool shows(const std::string& text, int limit_secs = 60) {
        return wait_for([&] { return screen().find(text) != std::string::npos; }, limit_secs);
    }
    // Typed as they are, then Enter.
    void type_line(const std::string& line) {
        tmux("send-keys -t t -l '" + line + "'");
        tmux("send-keys -t t Enter");
    }
    void keys(const std::string& keys) { tmux("send-keys -t t " + keys); }

private:
    int tmux(const std::string& args) {
        return std::system(("tmux -S " + socket_ + " " + args + " >/dev/null 2>&1").c_str());
    }
    std::string dir_, socket_;
    bool ok_ = false;
};

class TerminalTmux : public ::testing::Test {
protected:
    testkit::TempHome home;
    // Kelvo's own folder is out of the tools' reach: the user's home lies beside it.
    std::string user_home = testkit::make_temp_dir("kelvo-user-home");
    FakeModelServer srv;

    void TearDown() override { testkit::remove_tree(user_home); }

    void SetUp() override {
        testkit::write_text(home.file("hosts.json"), json{{"providers", {{"openai", srv.base_url()}}}}.dump());
        ASSERT_TRUE(save_config(AppConfig{"openai", "sk-x", "gpt-4o", "", "OpenAI"}));
    }

    // The program under the test's homes and a UTF-8 locale; its exit status
    // lands in the file "rc" and the window stays for the last screen. Ctrl+C
    // reaches the shell too, which must not end the script.
    std::string script(const std::string& kelvo_args) {
        return "trap true INT\nexport KELVO_HOME='" + home.path() + "' HOME='" + user_home + "' LC_ALL=C.UTF-8\n" + "'" +
               KELVO_BINARY + "' " + kelvo_args + "\necho $? > '" + home.file("rc") + "'\nsleep 120\n";
    }
    bool exited() { return wait_for([&] { return std::filesystem::exists(home.file("rc")); }); }
    std::string rc() { return testkit::read_text(home.file("rc")); }
};

TEST_F(TerminalTmux, ACardIsAQuestionAndYRunsTheCommand) {
    std::filesystem::create_directories(user_home + "/keep");
    srv.script({FakeReply::chat_tool_call("call_1", "run_shell", R"({"command":"rm -rf ~/keep"})"),
                FakeReply::chat_text("DELETED-IT"), FakeReply::chat_text("title")});
    Tmux tmux(home.path(), script("run 'delete ~/keep'"));
    ASSERT_TRUE(tmux.started());
    // A removal may be granted for the conversation, so its question also offers "a".
    ASSERT_TRUE(tmux.shows("[y/N")) << tmux.screen();
    EXPECT_NE(tmux.screen().find("rm -rf ~/keep"), std::string::npos) << "the card shows the command";
    EXPECT_TRUE(std::filesystem::exists(user_home + "/keep")) << "nothing runs before the answer";
    tmux.type_line("y");
    ASSERT_TRUE(exited()) << tmux.screen();
    EXPECT_EQ(rc(), "0\n") << tmux.screen();
    EXPECT_FALSE(std::filesystem::exists(user_home + "/keep"));
    EXPECT_TRUE(tmux.shows("DELETED-IT", 5)) << tmux.screen();
}

TEST_F(TerminalTmux, ChatAnswersATypedMessageAndCtrlCStopsATurn) {
    // Three characters a chunk: "SLOW-START" is out after chunk 4 (chunk 0 opens the reply).
    FakeReply slow = FakeReply::chat_text("SLOW-START and the rest");
    slow.chunks.at(5).hold = true;
    srv.script({FakeReply::chat_text("ANSWER-42"), FakeReply::chat_text("title"), slow});
    Tmux tmux(home.path(), script("chat"));
    ASSERT_TRUE(tmux.started());
    ASSERT_TRUE(tmux.shows("/exit")) << tmux.screen();
    tmux.type_line("hello kelvo");
    ASSERT_TRUE(tmux.shows("ANSWER-42")) << tmux.screen();
    ASSERT_GE(srv.requests().size(), 1u);
    EXPECT_NE(srv.requests()[0].body.find("hello kelvo"), std::string::npos);

    // The next turn hangs mid-answer until Ctrl+C stops it; the prompt comes back.
    ASSERT_TRUE(wait_for([&] { return srv.requests().size() >= 2; })) << "the title was asked for";
    tmux.type_line("tell me slowly");
    ASSERT_TRUE(tmux.shows("SLOW-START")) << tmux.screen();
    tmux.keys("C-c");
    ASSERT_TRUE(tmux.shows("(已停止)")) << tmux.screen();
    srv.release();
    tmux.type_line("/exit");
    ASSERT_TRUE(exited()) << tmux.screen();
    EXPECT_EQ(rc(), "0\n");
}

}  // namespace
