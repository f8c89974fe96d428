// The stdio transport against servers that stop reading their input.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "extensions/server_process.h"
#include "tests/testkit/testkit.h"
#include "tools/shell_boundary.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A line far larger than a pipe holds, to a server that never reads.
const std::string kBigLine(1 << 20, 'x');

std::unique_ptr<ServerProcess> deaf_server() {
    auto started = ServerProcess::start({"sleep", {"30"}, {}});
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
    return started ? std::move(*started) : nullptr;
}

TEST(ServerProcess, AWriteToAServerThatStopsReadingEndsAtItsDeadline) {
    auto server = deaf_server();
    ASSERT_TRUE(server);
    Status written = server->write_line(kBigLine, Clock::now() + 300ms);
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(written.error().starts_with("write failed:")) << written.error();
    server->terminate(0ms, 0ms);
    EXPECT_TRUE(server->exited());
}

TEST(ServerProcess, EndingAServerDoesNotWaitForAStuckWrite) {
    auto server = deaf_server();
    ASSERT_TRUE(server);
    // The write would wait an hour; ending the server must cut it short, and the
    // ending itself must not wait for the write.
    auto writing = std::async(std::launch::async, [&] { return server->write_line(kBigLine, Clock::now() + 1h); });
    ASSERT_EQ(writing.wait_for(200ms), std::future_status::timeout) << "the write should still be waiting";
    auto ending = std::async(std::launch::async, [&] { server->terminate(50ms, 50ms); });
    ASSERT_EQ(ending.wait_for(30s), std::future_status::ready) << "terminate waited for the stuck write";
    ASSERT_EQ(writing.wait_for(30s), std::future_status::ready) << "the write did not end with the server";
    Status written = writing.get();
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(written.error().starts_with("write failed:")) << written.error();
    EXPECT_TRUE(server->exited());
}

TEST(ServerProcess, AMessageSpreadOverManyReadsArrivesWholeAndInOrder) {
    // One line of a megabyte, written in pieces, then a short one.
    auto started = ServerProcess::start(
        {"sh",
         {"-c", "printf '{\"a\":\"'; head -c 1000000 /dev/zero | tr '\\0' x; printf '\"}\\nnot json\\n{\"b\":1}\\n'; sleep 30"},
         {}});
    ASSERT_TRUE(started.has_value()) << started.error();
    auto& server = *started;
    json first, second;
    ASSERT_EQ(server->next_message(first, Clock::now() + 30s), ServerProcess::Wait::Message);
    ASSERT_EQ(server->next_message(second, Clock::now() + 30s), ServerProcess::Wait::Message);
    EXPECT_EQ(first["a"].get<std::string>(), std::string(1000000, 'x'));
    EXPECT_EQ(second, (json{{"b", 1}}));
    server->terminate(0ms, 0ms);
}

// A line nested a million levels deep is dropped, not parsed into a crash, and the
// next message still arrives.
TEST(ServerProcess, ADeeplyNestedMessageIsDroppedAndReadingGoesOn) {
    auto started = ServerProcess::start(
        {"sh", {"-c", "head -c 1000000 /dev/zero | tr '\\0' '['; printf '\\n{\"b\":2}\\n'; sleep 30"}, {}});
    ASSERT_TRUE(started.has_value()) << started.error();
    auto& server = *started;
    json message;
    ASSERT_EQ(server->next_message(message, Clock::now() + 60s), ServerProcess::Wait::Message);
    EXPECT_EQ(message, (json{{"b", 2}}));
    server->terminate(0ms, 0ms);
}

// Where the boundary is available a server has its own process namespace: a
// helper it starts in a session of its own ends with it.
TEST(ServerProcess, AHelperInItsOwnSessionEndsWithTheServer) {
    if (!boundary::available()) GTEST_SKIP() << "bubblewrap cannot run here";
    std::string dir = testkit::make_temp_dir("kelvo-server-ns");
    std::string pidfile = dir + "/helper.pid";
    // The helper writes its own id as the system sees it (the parent of `cut`).
    testkit::write_text(dir + "/server.sh",
                        "setsid sh -c 'cut -d\" \" -f4 /proc/self/stat > \"$0\"; exec sleep 60' " + pidfile +
                            " &\nsleep 60\n");
    auto started = ServerProcess::start({"sh", {dir + "/server.sh"}, {}});
    ASSERT_TRUE(started.has_value()) << started.error();
    std::string line;
    for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
        line = testkit::read_text(pidfile);
        if (!line.empty() && line.back() == '\n') break;
    }
    ASSERT_FALSE(line.empty());
    pid_t helper = static_cast<pid_t>(std::stol(line));
    ASSERT_TRUE(testkit::process_alive(helper));
    (*started)->terminate(0ms, 0ms);
    EXPECT_TRUE(testkit::wait_until_gone(helper, 30s));
    testkit::remove_tree(dir);
}

}  // namespace
