// The stdio transport against servers that stop reading their input.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "extensions/server_process.h"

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

}  // namespace
