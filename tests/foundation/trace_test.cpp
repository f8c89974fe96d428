// The trace log: one compact line per record, rotation past 5,000,000 bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "store/trace.h"
#include "tests/testkit/testkit.h"

namespace {

using testkit::lines_of;

TEST(Trace, RecordShapeAndKeyOrder) {
    testkit::TempHome home;
    trace("done", json{{"status", "completed"}, {"session", "s1"}, {"text", "好"}});
    auto lines = lines_of(home.file("trace.jsonl"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(R"({"data":{"session":"s1","status":"completed","text":"好"},"kind":"done","ts":")", 0), 0u)
        << lines[0];
    EXPECT_EQ(testkit::file_mode(home.file("trace.jsonl")), 0600u);
}

TEST(Trace, RotatesOnlyAboveTheLimit) {
    for (auto [size, rotated] : {std::pair{5000000, false}, std::pair{5000001, true}}) {
        testkit::TempHome home;
        testkit::write_text(home.file("trace.jsonl"), std::string(size - 1, 'x') + "\n");
        trace("user", json::object());
        if (rotated) {
            EXPECT_EQ(lines_of(home.file("trace.jsonl")).size(), 1u);
            EXPECT_EQ(testkit::read_text(home.file("trace.jsonl.1")).size(), static_cast<size_t>(size));
        } else {
            EXPECT_FALSE(std::filesystem::exists(home.file("trace.jsonl.1")));
            EXPECT_EQ(lines_of(home.file("trace.jsonl")).size(), 2u);
        }
    }
}

TEST(Trace, RecreatesADeletedHome) {
    testkit::TempHome home;
    testkit::remove_tree(home.path());
    trace("startup", json{{"shortcut_skip", "x"}});
    EXPECT_EQ(lines_of(home.file("trace.jsonl")).size(), 1u);
}

TEST(Trace, ConcurrentWritersNeverSplitLines) {
    testkit::TempHome home;
    std::string big(20000, 'z');
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < 50; ++i) trace("tool_end", json{{"name", big}});
        });
    for (auto& w : writers) w.join();
    auto lines = lines_of(home.file("trace.jsonl"));
    ASSERT_EQ(lines.size(), 200u);
    for (const auto& line : lines) EXPECT_FALSE(json::parse(line, nullptr, false).is_discarded());
}

}  // namespace
