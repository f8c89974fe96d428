// The trace log: one compact line per record, rotation past 5,000,000 bytes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "store/trace.h"
#include "text/files.h"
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

// One entry is bounded however large what it records: a 20 MB error is cut,
// marked with its length, and the line stays one JSON record.
TEST(Trace, AnEntryIsCappedAndStaysOneRecord) {
    testkit::TempHome home;
    std::string huge(20u << 20, 'e');
    huge.replace(100, 3, "好");  // a character the cut must not split
    trace("tool_end", json{{"error", huge}, {"many", json::array()}});
    json wide = json::array();
    for (int i = 0; i < 100000; ++i) wide.push_back("item");
    trace("wide", json{{"list", wide}});
    auto lines = lines_of(home.file("trace.jsonl"));
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) EXPECT_LE(line.size(), jsonx::LOG_ENTRY_MAX + 200);
    json first = json::parse(lines[0]);
    std::string kept = first["data"]["error"];
    EXPECT_TRUE(kept.starts_with(huge.substr(0, 1000)));
    EXPECT_NE(kept.find("原 " + std::to_string(huge.size()) + " 字节"), std::string::npos);
    json second = json::parse(lines[1]);
    EXPECT_EQ(second["kind"], "wide");
    EXPECT_EQ(second["truncated"], true);
    EXPECT_GT(second["bytes"].get<size_t>(), jsonx::LOG_ENTRY_MAX);
}

// A FIFO or a folder where a log should be: the append fails at once, the
// caller goes on, and the thing in its place is left alone.
TEST(Trace, AppendsOnlyToRegularFiles) {
    testkit::TempHome home;
    ASSERT_EQ(::mkfifo(home.file("fifo").c_str(), 0600), 0);
    std::filesystem::create_directories(home.file("folder"));
    for (const char* name : {"fifo", "folder"}) {
        auto appended = files::append_line(home.file(name), "x");
        ASSERT_FALSE(appended) << name;
        if (std::string(name) == "fifo") {
            EXPECT_EQ(appended.error(), "不是普通文件");
        }
    }
    ::unlink(home.file("trace.jsonl").c_str());
    ASSERT_EQ(::mkfifo(home.file("trace.jsonl").c_str(), 0600), 0);
    trace("user", json::object());  // returns: nothing waits for a reader
    ASSERT_TRUE(files::append_line(home.file("log"), "a"));
    ASSERT_TRUE(files::append_line(home.file("log"), "b"));
    EXPECT_EQ(testkit::read_text(home.file("log")), "a\nb\n");
}

}  // namespace
