// The boundary around shell commands and the walls around the key: the home is
// out of a contained command's sight, ordinary work goes on as before, the
// fallback says so once, and no tool result carries the key.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/config.h"
#include "tests/tools/tool_env.h"
#include "tools/access.h"
#include "tools/builtin_tools.h"
#include "tools/dispatch.h"
#include "tools/redact.h"
#include "tools/shell_boundary.h"

namespace {

using namespace std::chrono_literals;

const std::string KEY = "sk-test-9f8e7d6c5b4a39281706f5e4d3c2b1a0";

std::string shell(const std::string& command) {
    auto out = tool_run_shell({{"command", command}});
    EXPECT_TRUE(out) << command;
    return out ? *out : out.error();
}

// Waits, without a fixed sleep, until `path` holds a complete line.
std::string wait_for_line(const std::string& path) {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
        std::string text = testkit::read_text(path);
        if (!text.empty() && text.back() == '\n') return text;
        std::this_thread::sleep_for(20ms);
    }
    return "";
}

class Boundary : public tooltest::ToolHome {
protected:
    void SetUp() override {
        AppConfig config{"openai", KEY, "gpt-test", "https://127.0.0.1:9", "OpenAI"};
        ASSERT_TRUE(save_config(config));
    }
    void TearDown() override {
        boundary::set_program("bwrap");
        tooltest::ToolHome::TearDown();
    }
};

TEST_F(Boundary, ContainedCommandsCannotSeeOrChangeTheHome) {
    if (!boundary::available()) GTEST_SKIP() << "bubblewrap cannot run here; the fallback test covers this machine";
    std::string read = shell("cat ~/.kelvo/config.json");
    EXPECT_NE(read.find("No such file"), std::string::npos) << read;
    EXPECT_EQ(read.find(KEY), std::string::npos);
    EXPECT_NE(read.find("[exit=1]"), std::string::npos) << read;

    // Every spelling of a change lands in the command's own empty folder.
    shell("echo planted > ~/.kelvo/planted; rm -rf \"$KELVO_HOME\"/* ~/.kelvo/.[!.]*; cd ~ && echo '{}'>.kelvo/config.json");
    EXPECT_FALSE(std::filesystem::exists(app + "/planted"));
    EXPECT_NE(testkit::read_text(app + "/config.json").find(KEY), std::string::npos);
}

TEST_F(Boundary, OrdinaryWorkGoesOnAsBefore) {
    if (!boundary::available()) GTEST_SKIP() << "bubblewrap cannot run here; the fallback test covers this machine";
    std::filesystem::create_directories(in_home("proj"));
    EXPECT_NE(shell("ls ~").find("proj"), std::string::npos);
    shell("echo kept > ~/note.txt");
    EXPECT_EQ(testkit::read_text(in_home("note.txt")), "kept\n");
    std::string git = shell("cd ~/proj && git init -q . && touch a && git status --short");
    EXPECT_NE(git.find("?? a"), std::string::npos) << git;
    EXPECT_NE(git.find("[exit=0]"), std::string::npos) << git;

    // A server started in the background outlives the call, as `npm run dev &` must.
    std::string pidfile = in_home("server.pid");
    shell("sleep 60 >/dev/null 2>&1 & echo $! > " + pidfile);
    std::string line = wait_for_line(pidfile);
    ASSERT_FALSE(line.empty());
    pid_t pid = static_cast<pid_t>(std::stol(line));
    EXPECT_TRUE(testkit::process_alive(pid));
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(testkit::wait_until_gone(pid, 20s));
}

TEST_F(Boundary, WithoutBubblewrapTheTextGuardHoldsAndTheUserIsToldOnce) {
    boundary::set_program("/nonexistent/bwrap");
    ASSERT_FALSE(boundary::available());
    EXPECT_NE(shell("echo still-runs").find("still-runs"), std::string::npos);
    shell("true");
    EXPECT_EQ(boundary::take_notice(), std::optional<std::string>(boundary::FALLBACK_NOTICE));
    EXPECT_EQ(boundary::take_notice(), std::nullopt);
    int records = 0;
    for (const auto& line : testkit::lines_of(app + "/trace.jsonl"))
        if (json::parse(line)["kind"] == "shell_boundary") ++records;
    EXPECT_EQ(records, 1);

    // The roads to the home a text can show: links, globs, cd, variables, and a
    // recursive command over a folder that holds the home.
    ::symlink(app.c_str(), in_home("lnk").c_str());
    std::filesystem::create_directories(in_home("proj"));
    struct Case {
        std::string command;
        bool refused;
    };
    for (const auto& c : std::vector<Case>{
             {"cat ~/.kelvo/config.json", true},
             {"cat ~/lnk/config.json", true},
             {"cat ~/.kelvo/mcp_tokens/remote.json", true},
             {"cat ~/lnk/mcp_tokens/registered-clients.json", true},
             {"rm -f ~/.kel*/memory.md", true},
             {"cd ~ && echo '{}'>.kelvo/config.json", true},
             {"rm -rf \"$KELVO_HOME\"", true},
             {"x=$KELVO_HOME; cat $x/config.json", true},
             {"cat $HOME/.kelvo/config.json", true},
             {"sh -c 'cat ~/.kelvo/config.json'", true},
             {"grep -r sk- ~", true},
             {"find ~ -name memory.md -delete", true},
             {"cd ~ && grep -r sk- .", true},
             {"tee ~/lnk/memory.md", true},
             {"ls ~", false},
             {"grep -r TODO ~/proj", false},
             {"cat ~/.kelvo-notes/a.md", false},
             {"git status", false},
         }) {
        bool refused = check_access(AccessMode::Bypass, "run_shell", {{"command", c.command}}) ==
                       AccessDecision::deny(HOME_GUARD_REFUSAL);
        EXPECT_EQ(refused, c.refused) << c.command;
    }
}

// Whatever a tool brings back passes the redaction: a hard link outside the home
// is readable to a command, yet the key does not come back.
TEST_F(Boundary, NoToolResultCarriesTheKey) {
    ASSERT_EQ(::link((app + "/config.json").c_str(), in_home("hl").c_str()), 0);
    testkit::write_text(app + "/mcp.json", R"({"servers":[
        {"name":"gh","command":"true","env":{"GH_TOKEN":"ghp_0123456789abcdef"}},
        {"name":"remote","url":"https://127.0.0.1:9/mcp","headers":{"Authorization":"Bearer hdr_0123456789abcdef",
         "X-Api-Key":"xkey_0123456789abcdef"},"oauth":{"client_id":"kelvo","client_secret":"ocs_0123456789abcdef"}}]})");
    std::filesystem::create_directories(app + "/mcp_tokens");
    testkit::write_text(app + "/mcp_tokens/remote.json",
                        R"({"access_token":"at_0123456789abcdef","refresh_token":"rt_0123456789abcdef"})");
    testkit::write_text(app + "/mcp_tokens/registered-clients.json",
                        R"({"https://as.example":{"client_id":"c1","client_secret":"rcs_0123456789abcdef"}})");
    const std::vector<std::string> held = {KEY,
                                           "ghp_0123456789abcdef",
                                           "hdr_0123456789abcdef",
                                           "xkey_0123456789abcdef",
                                           "ocs_0123456789abcdef",
                                           "at_0123456789abcdef",
                                           "rt_0123456789abcdef",
                                           "rcs_0123456789abcdef"};
    std::string all;
    for (const auto& secret : held) all += secret + " ";
    for (const auto& [tool, args] : std::vector<std::pair<std::string, json>>{
             {"run_shell", {{"command", "cat ~/hl"}}},
             {"run_shell", {{"command", "echo " + all}}},
             {"run_shell", {{"command", "echo " + all + " >&2; exit 3"}}},
             {"read_file", {{"path", "~/hl"}}},
             {"search_text", {{"query", "sk-test"}}},
         }) {
        ToolOutcome outcome = execute_tool(tool, args);
        for (const auto& secret : held)
            EXPECT_EQ(outcome.text.find(secret), std::string::npos) << tool << " " << args << ": " << outcome.text;
    }
}

TEST(Redaction, KeysAndKeyShapes) {
    struct Case {
        std::string text;
        std::string expected;
    };
    std::vector<std::string> secrets = {"my-secret-key-123", "short", "my-secret-key-123-longer"};
    for (const auto& c : std::vector<Case>{
             {"key my-secret-key-123 here", "key *** here"},
             {"my-secret-key-123-longer", "***"},
             {"short words stay", "short words stay"},
             {"OPENAI_API_KEY=sk-abcdefghijklmnopqrstuvwx", "OPENAI_API_KEY=***"},
             {"\"api_key\": \"sk-ant-api03-abcdefghijklmnop_qrst\"", "\"api_key\": \"***\""},
             {"Authorization: Bearer sk-abcdefghijklmnopqrstuvwx", "Authorization: Bearer ***"},
             {"the flag is sk-abcdefghijklmnopqrstuvwx in prose", "the flag is sk-abcdefghijklmnopqrstuvwx in prose"},
             {"key=sk-short", "key=sk-short"},
             {"task-sk-abcdefghijklmnopqrstuvwx=1", "task-sk-abcdefghijklmnopqrstuvwx=1"},
             {"", ""},
         })
        EXPECT_EQ(redact_secrets(c.text, secrets), c.expected) << c.text;
}

}  // namespace
