// The offsets table beside a long conversation: a window read through it is the
// window a whole read gives, and a table that is missing, stale, damaged or
// belongs to another file is never believed; what a load would change (a call
// left without its answer, a step log not yet folded in) is never skipped.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "store/session_store.h"
#include "tests/testkit/testkit.h"
#include "text/files.h"

namespace fs = std::filesystem;

namespace {

std::string path_of(const std::string& id) { return sessions_dir() + "/" + id + ".json"; }
std::string table_of(const std::string& id) { return sessions_dir() + "/" + id + ".offsets"; }

// Questions, calls with one to four answers, thinking notes, a plan and usage:
// every part of a file that a window reply carries.
Session long_session(const std::string& id, size_t count) {
    Session s{id, "长对话 \"引号\" 与 [括号]", "2026-01-01 10:00", {}, {}};
    for (int i = 0; s.msgs.size() < count; ++i) {
        // Contents with the characters a quick reader could stumble on.
        s.msgs.push_back(Msg::make("user", "问" + std::to_string(i) + " {\"a\":[1,{}]}, \\\" ],["));
        Msg calls = Msg::make("assistant", "");
        int n = 1 + i % 4;
        for (int k = 0; k < n; ++k)
            calls.tool_calls.push_back({"c" + std::to_string(i) + "_" + std::to_string(k), "list_dir", R"({"path":"/"})"});
        if (i % 5 == 0) calls.reasoning = "先看看 {";
        s.msgs.push_back(calls);
        for (int k = 0; k < n; ++k) s.msgs.push_back(Msg::tool("c" + std::to_string(i) + "_" + std::to_string(k), "结果,{"));
        s.msgs.push_back(Msg::make("assistant", "答" + std::to_string(i)));
    }
    for (size_t at = 0; at <= s.msgs.size(); at += 53) s.notes.push_back({at, "thinking", "想" + std::to_string(at), ""});
    s.plan = {{"查资料", "done"}, {"写报告", "in_progress"}};
    s.usage = TokenUsage{1200, 80, 1000};
    return s;
}

// The reply a whole read gives: the table is moved away for the call and put back.
json whole_read(const std::string& id, std::optional<size_t> before, size_t limit) {
    std::string kept = table_of(id) + ".kept";
    bool had = fs::exists(table_of(id));
    if (had) fs::rename(table_of(id), kept);
    json reply = session_load_reply(id, before, limit);
    if (had) fs::rename(kept, table_of(id));
    return reply;
}

struct Window {
    std::optional<size_t> before;
    size_t limit;
};
const std::vector<Window> WINDOWS = {{std::nullopt, 200}, {std::nullopt, 1}, {0, 50},   {1, 1},   {7, 3},
                                     {333, 200},          {600, 50},         {999, 200}, {5000, 2}, {std::nullopt, 5000}};

TEST(SessionOffsets, WindowsReadThroughTheTableAreThoseOfAWholeRead) {
    testkit::TempHome home;
    forget_session_memory();
    Session s = long_session("s1", 900);
    ASSERT_TRUE(save_session(s));
    ASSERT_TRUE(fs::exists(table_of("s1"))) << "a long conversation keeps its table from its save";
    for (const auto& w : WINDOWS) {
        json expected = whole_read("s1", w.before, w.limit);
        ASSERT_EQ(expected["total"], s.msgs.size());
        EXPECT_EQ(session_load_reply("s1", w.before, w.limit), expected)
            << "before " << w.before.value_or(SIZE_MAX) << " limit " << w.limit;
    }
    // The list counts through the table what a load gives.
    forget_session_memory();
    fs::remove(sessions_dir() + "/index.tsv");
    auto rows = list_sessions();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].count, s.msgs.size());
    EXPECT_EQ(rows[0].title, s.title);
    EXPECT_EQ(rows[0].created, s.created);

    // A long file written before tables existed gets one from the first list that
    // reads it whole, and the windows read through it are the same.
    Session older = long_session("s3", 500);
    ASSERT_TRUE(files::write_atomic(path_of("s3"), jsonx::dump(to_json(older))));
    forget_session_memory();
    fs::remove(sessions_dir() + "/index.tsv");
    (void)list_sessions();
    ASSERT_TRUE(fs::exists(table_of("s3")));
    for (const auto& w : WINDOWS)
        EXPECT_EQ(session_load_reply("s3", w.before, w.limit), whole_read("s3", w.before, w.limit));

    // A short conversation needs none, and a deleted one leaves none behind.
    ASSERT_TRUE(save_session(long_session("s2", 40)));
    EXPECT_FALSE(fs::exists(table_of("s2")));
    delete_session("s1");
    EXPECT_FALSE(fs::exists(table_of("s1")));
    ASSERT_TRUE(restore_session("s1"));
    EXPECT_EQ(session_load_reply("s1")["total"], s.msgs.size());
}

// What happens to the table (or the file behind it) between two fresh processes.
struct TableCase {
    const char* name;
    std::function<void()> damage;
};

TEST(SessionOffsets, ATableThatDoesNotDescribeTheFileIsNeverBelieved) {
    testkit::TempHome home;
    auto edit_table = [](const std::function<void(std::string&)>& change) {
        std::string text = testkit::read_text(table_of("s1"));
        change(text);
        testkit::write_text(table_of("s1"), text);
    };
    // The file rewritten in place behind the table, at the same size and with its
    // old time: an early message one byte shorter, the newest one byte longer, so
    // every message between them starts a byte earlier than the table says.
    auto same_size_and_time = [] {
        struct stat st {};
        ::stat(path_of("s1").c_str(), &st);
        std::string text = testkit::read_text(path_of("s1"));
        text.replace(text.find("问1 "), 5, "问 ");
        size_t last = text.rfind("答");
        text.insert(last + 3, "!");
        testkit::write_text(path_of("s1"), text);
        timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(AT_FDCWD, path_of("s1").c_str(), times, 0);
        struct stat now {};
        ::stat(path_of("s1").c_str(), &now);
        ASSERT_EQ(now.st_size, st.st_size);
    };
    const std::vector<TableCase> cases = {
        {"truncated", [&] { edit_table([](std::string& t) { t.resize(t.size() / 2); }); }},
        {"empty", [&] { edit_table([](std::string& t) { t.clear(); }); }},
        {"an offset one byte off", [&] { edit_table([](std::string& t) {
             size_t last = t.rfind('\n', t.size() - 2);
             size_t value = std::stoul(t.substr(last + 1));
             t = t.substr(0, last + 1) + std::to_string(value + 1) + "\n";
         }); }},
        {"an offset inside a message's content", [&] { edit_table([](std::string& t) {
             // The newest message's start moved onto a '{' inside an earlier message.
             std::string file = testkit::read_text(path_of("s1"));
             size_t last = t.rfind('\n', t.size() - 2);
             size_t start = std::stoul(t.substr(last + 1));
             size_t inner = file.rfind(",{", start - 2) + 1;
             t = t.substr(0, last + 1) + std::to_string(inner) + "\n";
         }); }},
        {"roles changed", [&] { edit_table([](std::string& t) {
             size_t roles = t.find('\n', t.find('\n', t.find('\n') + 1) + 1) + 1;
             for (size_t i = roles; t[i] != '\n'; ++i) t[i] = t[i] == 't' ? 'u' : t[i];
         }); }},
        {"one message left out", [&] { edit_table([](std::string& t) {
             size_t last = t.rfind('\n', t.size() - 2);
             t.resize(last + 1);
         }); }},
        {"the file rewritten at the same size and time", same_size_and_time},
        {"another conversation's table", [] { fs::copy_file(table_of("s2"), table_of("s1"), fs::copy_options::overwrite_existing); }},
    };
    for (const auto& c : cases) {
        forget_session_memory();
        fs::remove_all(sessions_dir());
        ASSERT_TRUE(save_session(long_session("s1", 700)));
        ASSERT_TRUE(save_session(long_session("s2", 900)));
        c.damage();
        forget_session_memory();
        for (const auto& w : WINDOWS) {
            json expected = whole_read("s1", w.before, w.limit);
            ASSERT_FALSE(expected["msgs"].empty() && w.before != 0u) << c.name;
            EXPECT_EQ(session_load_reply("s1", w.before, w.limit), expected) << c.name;
        }
        forget_session_memory();
        fs::remove(sessions_dir() + "/index.tsv");
        size_t listed = 0;
        for (const auto& row : list_sessions())
            if (row.id == "s1") listed = row.count;
        EXPECT_EQ(listed, whole_read("s1", std::nullopt, 1)["total"]) << c.name;
    }
}

TEST(SessionOffsets, WhatALoadWouldChangeIsReadWhole) {
    testkit::TempHome home;
    forget_session_memory();
    // A file some other program wrote (no table), with one call left unanswered
    // in its middle: the load adds the answer, and counts it.
    Session s = long_session("s1", 800);
    auto unanswered = std::find_if(s.msgs.begin() + 300, s.msgs.end(), [](const Msg& m) { return m.role == "tool"; });
    size_t at = static_cast<size_t>(unanswered - s.msgs.begin());
    s.msgs.erase(unanswered);
    ASSERT_TRUE(files::write_atomic(path_of("s1"), jsonx::dump(to_json(s))));
    auto rows = list_sessions();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].count, s.msgs.size() + 1);
    for (int twice = 0; twice < 2; ++twice) {
        forget_session_memory();
        json w = session_load_reply("s1", at + 1, 3);
        EXPECT_EQ(w["total"], s.msgs.size() + 1);
        ASSERT_FALSE(w["msgs"].empty());
        EXPECT_EQ(w["msgs"].back()["content"], INTERRUPTED_RESULT);
    }

    // Saved in the middle of a turn, its newest call not answered yet: a load adds
    // the answer, so no table may skip the load.
    Session late = long_session("s3", 500);
    Msg call = Msg::make("assistant", "");
    call.tool_calls = {{"late", "list_dir", "{}"}};
    late.msgs.push_back(call);
    ASSERT_TRUE(save_session(late));
    forget_session_memory();
    json newest = session_load_reply("s3", std::nullopt, 5);
    EXPECT_EQ(newest["total"], late.msgs.size() + 1);
    EXPECT_EQ(newest["msgs"].back()["content"], INTERRUPTED_RESULT);

    // A step log holds messages the file does not: the window shows them.
    Session t = long_session("s2", 600);
    ASSERT_TRUE(save_session(t));
    ASSERT_TRUE(fs::exists(table_of("s2")));
    ASSERT_TRUE(load_session("s2"));
    t.msgs.push_back(Msg::make("user", "新的问题"));
    t.title = "改过的标题";
    ASSERT_TRUE(save_session(t, SaveKind::Step));
    ASSERT_TRUE(fs::exists(sessions_dir() + "/s2.journal"));
    forget_session_memory();
    json w = session_load_reply("s2", std::nullopt, 10);
    EXPECT_EQ(w["total"], t.msgs.size());
    EXPECT_EQ(w["msgs"].back()["content"], "新的问题");
    EXPECT_EQ(w["title"], "改过的标题");
}

}  // namespace
