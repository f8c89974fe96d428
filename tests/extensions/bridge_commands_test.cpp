// The extension commands through the real `kelvo bridge`: their rows, the worker
// commands, and servers ending with the program or at its next start.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "tests/extensions/ext_helpers.h"

extern char** environ;

using namespace ext_test;
using testkit::TempHome;

namespace {

json reply_of(const std::vector<json>& lines, int id) {
    // The line whose id matches is returned. With no match the result is null, so the expectations
    // compare against null instead of crashing.
    for (const auto& line : lines)
        if (line.is_object() && line.value("id", json()) == id) return line;
    return nullptr;
}

// Each request is one JSON line holding an id, a command name and its arguments.
std::string command(int id, const std::string& name, const json& args) {
    return json{{"id", id}, {"cmd", name}, {"args", args}}.dump();
}

}  // namespace

TEST(ExtensionBridge, CommandsAnswerAndServersEndWithTheProgram) {
    TempHome home;
    std::string script = fake_server_script();
    auto lines = testkit::run_bridge({
        command(1, "mcp_save", {{"name", "Fake"}, {"command", "node " + script}, {"args", "--banner"}, {"trust", "trusted"}}),
        command(2, "mcp_test", {{"name", "Fake"}}),
        command(3, "mcp_test", {{"name", "nobody"}}),
        command(4, "mcp_list", json::object()),
        command(5, "mcp_remove", {{"name", "nobody"}}),
        command(6, "skills_list", json::object()),
        command(7, "skill_set_enabled", {{"id", "deck"}, {"on", false}}),
        command(8, "skills_search", {{"query", "ppt"}}),
        command(9, "skill_remove", {{"id", "../etc"}}),
        command(10, "skill_install_git", {{"url", "https://example.com/a/b"}}),
        command(11, "mcp_save", {{"name", "x"}}),
    });
    // "node <script>" is split into words: the first word becomes the command and the rest goes in
    // front of the given args.
    EXPECT_EQ(reply_of(lines, 1)["result"]["servers"][0]["args"], (json{script, "--banner"}));
    EXPECT_EQ(reply_of(lines, 2)["result"],
              (json{{"ok", true}, {"name", "Fake"}, {"tool_count", 6},
                    {"tools", {"echo", "fail", "mixed", "search.web", "search_web"}}}));
    EXPECT_EQ(reply_of(lines, 3)["result"]["ok"], false);
    EXPECT_EQ(reply_of(lines, 4)["result"]["servers"].size(), 1u);
    EXPECT_EQ(reply_of(lines, 5)["error"], "没有这个 MCP server");
    EXPECT_EQ(reply_of(lines, 6)["result"].size(), 9u);
    EXPECT_TRUE(reply_of(lines, 7)["result"].is_null());
    EXPECT_EQ(reply_of(lines, 8)["result"][0]["enabled"], false);
    EXPECT_EQ(reply_of(lines, 9)["error"], "非法技能 id");
    EXPECT_EQ(reply_of(lines, 10)["error"], "只支持以 https://github.com/ 开头的公开仓库地址");
    // A save without a command is rejected by the argument table with a top-level ok of false,
    // before the command itself runs.
    EXPECT_EQ(reply_of(lines, 11)["ok"], false) << "arguments are checked by the table";

    auto events = testkit::lines_of(home.file("mcp.log.jsonl"));
    ASSERT_FALSE(events.empty());
    // The first logged event holds the pid of the server that mcp_test started. It must be gone
    // after the program exits, and the pid file must be gone as well.
    int pid = json::parse(events[0])["entry"]["pid"];
    EXPECT_TRUE(testkit::wait_until_gone(pid, std::chrono::seconds(2))) << "no server outlives the program";
    EXPECT_FALSE(std::filesystem::exists(home.file("mcp.pids")));
}

TEST(ExtensionBridge, InstallsSkillsOnAWorker) {
    TempHome home;
    std::string repos = testkit::make_temp_dir("kelvo-repos");
    testkit::write_text(home.file("hosts.json"), json{{"skills", "file://" + repos + "/"}}.dump());
    std::filesystem::create_directories(repos + "/pack/report");
    testkit::write_text(repos + "/pack/report/SKILL.md", "---\nname: 报告\n---\n写报告。\n");
    ASSERT_EQ(std::system(("cd '" + repos + "/pack' && git init -q && git add -A && "
                           "git -c user.name=t -c user.email=t@t commit -q -m init").c_str()),
              0);
    auto lines = testkit::run_bridge({command(1, "skill_install_git", {{"url", "file://" + repos + "/pack"}})});
    EXPECT_EQ(reply_of(lines, 1)["result"], "已安装 1 个技能:报告");
    // The skill is installed under the repository name and then its own folder.
    EXPECT_TRUE(std::filesystem::exists(home.file("skills/pack/report/SKILL.md")));
    testkit::remove_tree(repos);
}

TEST(ExtensionBridge, AServerLeftByAKilledRunEndsAtTheNextStart) {
    TempHome home;
    write_servers(home, {fake_entry("Sticky", {"--ignore-eof"})});
    int in[2], out[2];
    // With O_CLOEXEC the child keeps only the ends that are duplicated onto its stdin and stdout.
    // The parent closes the ends it does not use.
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string binary = KELVO_BINARY, mode = "bridge";
    char* argv[] = {binary.data(), mode.data(), nullptr};
    pid_t bridge = -1;
    ASSERT_EQ(::posix_spawn(&bridge, binary.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    std::string request = command(1, "mcp_test", {{"name", "Sticky"}}) + "\n";
    ASSERT_EQ(::write(in[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string reply;
    char buffer[4096];
    pollfd wait_for{out[0], POLLIN, 0};
    // Reading stops at the first complete line, at end of file, or after 20 seconds with no data.
    while (reply.find('\n') == std::string::npos && ::poll(&wait_for, 1, 20000) > 0) {
        ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        reply.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_NE(reply.find("\"ok\":true"), std::string::npos) << reply;
    ::kill(bridge, SIGKILL);
    ::waitpid(bridge, nullptr, 0);
    ::close(in[1]);
    ::close(out[0]);

    auto pids = recorded_pids(home);
    ASSERT_EQ(pids.size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The server was started with --ignore-eof, so it keeps running after its pipes close.
    ASSERT_TRUE(testkit::process_alive(pids[0])) << "the server survived the killed run";

    // A fresh run with no commands must end the recorded server and remove the pid file.
    testkit::run_bridge({});
    EXPECT_TRUE(testkit::wait_until_gone(pids[0], std::chrono::seconds(3)));
    EXPECT_FALSE(std::filesystem::exists(home.file("mcp.pids")));
}
