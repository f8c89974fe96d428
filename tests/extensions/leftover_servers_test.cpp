// Ending servers that an earlier run left behind, and never anything else.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "extensions/leftover_servers.h"
#include "extensions/registry.h"
#include "tests/extensions/ext_helpers.h"

extern char** environ;

using namespace ext_test;
using testkit::TempHome;

namespace {

// A child of the test itself, started by hand (not by Kelvo's client).
class Child {
public:
    explicit Child(std::vector<std::string> argv) {
        std::vector<char*> ptrs;
        for (auto& arg : argv) ptrs.push_back(arg.data());
        ptrs.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (::posix_spawnp(&pid_, ptrs[0], &actions, nullptr, ptrs.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    int pid() const { return pid_; }
    // Reaps the child when it has ended; true when it is still running.
    bool running() {
        int status = 0;
        return ::waitpid(pid_, &status, WNOHANG) == 0;
    }
    bool ends_within(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (running()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    pid_t pid_ = -1;
};

void set_mtime(const std::string& path, time_t when) {
    timeval times[2] = {{when, 0}, {when, 0}};
    ::utimes(path.c_str(), times);
}

}  // namespace

class LeftoverServers : public ::testing::Test {
protected:
    void SetUp() override {
        write_servers(home, {fake_entry("fake", {"--ignore-eof"})});
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    void write_pids(const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& line : lines) text += line + "\n";
        testkit::write_text(home.file("mcp.pids"), text);
    }
    TempHome home;
};

TEST_F(LeftoverServers, EndsAConfiguredServerButNeverAnUnrelatedProcess) {
    Child stranger({"sleep", "30"});
    Child server({"node", fake_server_script(), "--ignore-eof"});
    ASSERT_GT(stranger.pid(), 0);
    ASSERT_GT(server.pid(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // node has replaced its image
    // -1 and 0 would name every process of the user or our own group.
    write_pids({std::to_string(stranger.pid()), "", "abc", "-1", "0", " " + std::to_string(server.pid()) + "\r"});

    kill_leftover_servers();

    EXPECT_TRUE(server.ends_within(std::chrono::seconds(3)));
    EXPECT_TRUE(stranger.running()) << "a process Kelvo did not start must survive";
    EXPECT_FALSE(std::filesystem::exists(home.file("mcp.pids")));
}

TEST_F(LeftoverServers, AProcessStartedAfterThePidFileWasWrittenIsNotOurs) {
    write_pids({"1"});
    set_mtime(home.file("mcp.pids"), ::time(nullptr) - 120);
    Child server({"node", fake_server_script(), "--ignore-eof"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    write_pids({std::to_string(server.pid())});
    set_mtime(home.file("mcp.pids"), ::time(nullptr) - 120);  // the number is older than the process

    kill_leftover_servers();

    EXPECT_TRUE(server.running());
    EXPECT_FALSE(std::filesystem::exists(home.file("mcp.pids")));
}

TEST_F(LeftoverServers, APidFileFromBeforeTheBootSignalsNothing) {
    Child server({"node", fake_server_script(), "--ignore-eof"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    write_pids({std::to_string(server.pid())});
    set_mtime(home.file("mcp.pids"), 1000);
    EXPECT_FALSE(is_own_server_process(server.pid(), 1000, load_servers()));
    kill_leftover_servers();
    EXPECT_TRUE(server.running());
}

TEST_F(LeftoverServers, CommandLinesMatchTheConfiguredServers) {
    Child server({"node", fake_server_script(), "--ignore-eof"});
    Child other_args({"node", fake_server_script(), "--ignore-eof", "--banner"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    time_t now = ::time(nullptr);
    auto servers = load_servers();
    EXPECT_TRUE(is_own_server_process(server.pid(), now, servers));
    EXPECT_FALSE(is_own_server_process(other_args.pid(), now, servers));
    EXPECT_FALSE(is_own_server_process(server.pid(), now, {}));
    EXPECT_FALSE(is_own_server_process(-1, now, servers));
}

TEST_F(LeftoverServers, AServerLeftByACrashedRunEndsAtTheNextStart) {
    // The server outlives its client (it ignores the end of its input), as after
    // a crash. A forked copy of the test plays the crashed run.
    write_servers(home, {fake_entry("renamed", {"--ignore-eof"})});
    pid_t run = ::fork();
    if (run == 0) {
        auto tools = list_server_tools(load_servers().at(0));
        ::_exit(tools ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(run, &status, 0), run);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    auto pids = recorded_pids(home);
    ASSERT_EQ(pids.size(), 1u);
    ASSERT_TRUE(testkit::process_alive(pids[0]));
    // The file no longer names its command: the mark in its environment still does.
    write_servers(home, {});

    kill_leftover_servers();

    EXPECT_TRUE(testkit::wait_until_gone(pids[0], std::chrono::seconds(3)));
    EXPECT_FALSE(std::filesystem::exists(home.file("mcp.pids")));
}
