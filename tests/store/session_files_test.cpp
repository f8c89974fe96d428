// The session files beside each conversation: the index that a fresh process
// lists from (and its repair when it is stale, missing or damaged), the journal
// that step saves append to, search pages, and windows of a long conversation.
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
std::string journal_of(const std::string& id) { return sessions_dir() + "/" + id + ".journal"; }
std::string index_file() { return sessions_dir() + "/index.tsv"; }

Session make_session(const std::string& id, const std::string& title, size_t count) {
    Session s{id, title, "2026-01-01 10:00", {}, {}};
    for (size_t i = 0; i < count; ++i) s.msgs.push_back(Msg::make(i % 2 ? "assistant" : "user", "消息 " + std::to_string(i)));
    return s;
}

void set_mtime(const std::string& path, int64_t seconds) {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// What listing must show, read straight from the files: id, title and count, newest first.
using Listed = std::vector<std::tuple<std::string, std::string, size_t>>;

Listed listed() {
    Listed out;
    for (const auto& row : list_sessions()) out.emplace_back(row.id, row.title, row.count);
    return out;
}

// s1, s2, s3 saved by Kelvo, s3 the newest.
void three_sessions() {
    for (int i = 1; i <= 3; ++i) {
        std::string id = "s" + std::to_string(i);
        save_session(make_session(id, "标题" + std::to_string(i), static_cast<size_t>(i)));
        set_mtime(path_of(id), 1700000000 + i);
    }
    // The index this process wrote is read by the next one.
    ASSERT_EQ(listed().size(), 3u);
}

struct IndexCase {
    const char* name;
    std::function<void()> between;  // what happens to the folder between two runs of Kelvo
    Listed expected;
};

// A fresh process lists what the files say, whatever happened to the index.
TEST(SessionIndex, AFreshProcessListsWhatTheFilesSay) {
    const std::vector<IndexCase> cases = {
        {"a crash between a session save and the index save",
         [] {
             std::string old_index = testkit::read_text(index_file());
             save_session(make_session("s2", "改过的标题", 5));
             set_mtime(path_of("s2"), 1700000010);
             save_session(make_session("s4", "新的", 1));
             set_mtime(path_of("s4"), 1700000011);
             testkit::write_text(index_file(), old_index);
         },
         {{"s4", "新的", 1}, {"s2", "改过的标题", 5}, {"s3", "标题3", 3}, {"s1", "标题1", 1}}},
        {"a file changed behind Kelvo's back",
         [] {
             Session edited = make_session("s1", "手改", 7);
             testkit::write_text(path_of("s1"), jsonx::dump(to_json(edited)));
             set_mtime(path_of("s1"), 1700000001);  // even with the old time
         },
         {{"s3", "标题3", 3}, {"s2", "标题2", 2}, {"s1", "手改", 7}}},
        {"files added and removed behind Kelvo's back",
         [] {
             fs::remove(path_of("s2"));
             testkit::write_text(path_of("s9"), jsonx::dump(to_json(make_session("s9", "外来", 2))));
             set_mtime(path_of("s9"), 1700000000);
         },
         {{"s3", "标题3", 3}, {"s1", "标题1", 1}, {"s9", "外来", 2}}},
        {"a deleted index", [] { fs::remove(index_file()); },
         {{"s3", "标题3", 3}, {"s2", "标题2", 2}, {"s1", "标题1", 1}}},
        {"an index of garbage", [] { testkit::write_text(index_file(), std::string("\0\xff\n\t\t", 5)); },
         {{"s3", "标题3", 3}, {"s2", "标题2", 2}, {"s1", "标题1", 1}}},
        {"an index with damaged and torn rows",
         [] {
             auto lines = testkit::lines_of(index_file());
             std::string text = lines.at(0) + "\n";
             text += "s2\tnot a number\t1\t2\t3\t4\tc\tt\tt\n";  // s2's row, damaged
             text += "s1\t1\t" + lines.at(1).substr(0, 10);      // a torn row, no line end
             testkit::write_text(index_file(), text);
         },
         {{"s3", "标题3", 3}, {"s2", "标题2", 2}, {"s1", "标题1", 1}}},
        {"an index row that lies about an unchanged file",
         [] {
             // The row's identity matches but says three messages: rows are trusted
             // only for what they describe, so this shows how the index is used.
             auto lines = testkit::lines_of(index_file());
             std::string text;
             for (auto line : lines) {
                 if (line.starts_with("s1\t")) line.replace(0, 5, "s1\t9\t");
                 text += line + "\n";
             }
             testkit::write_text(index_file(), text);
         },
         {{"s3", "标题3", 3}, {"s2", "标题2", 2}, {"s1", "标题1", 9}}},
    };
    for (const auto& c : cases) {
        testkit::TempHome home;
        forget_session_memory();
        three_sessions();
        c.between();
        forget_session_memory();
        EXPECT_EQ(listed(), c.expected) << c.name;
        // The repaired index serves the next fresh process the same list.
        forget_session_memory();
        EXPECT_EQ(listed(), c.expected) << c.name << ", second start";
        EXPECT_TRUE(testkit::read_text(index_file()).starts_with("kelvo-sessions-index 1\n")) << c.name;
    }
}

// More conversations than the list shows: the first list reads only the newest
// files the index does not describe, and the index of the rest is written in the
// background. Whatever the index held, the list is what reading every file gives.
TEST(SessionIndex, AFolderLargerThanTheListListsTheNewestAndTheIndexCatchesUp) {
    constexpr int SESSIONS = 80;
    auto build = [] {
        for (int i = 0; i < SESSIONS; ++i) {
            std::string id = "s" + std::to_string(100 + i);
            save_session(make_session(id, "标题" + std::to_string(i), static_cast<size_t>(i % 7 + 1)));
            set_mtime(path_of(id), 1700000000 + i);
        }
        // Unreadable files among the newest and the oldest are left out.
        for (int i : {SESSIONS - 3, 5}) {
            testkit::write_text(path_of("s" + std::to_string(100 + i)), "{\"id\": ");
            set_mtime(path_of("s" + std::to_string(100 + i)), 1700000000 + i);
        }
    };
    Listed expected;
    for (int i = SESSIONS - 1; i >= 0 && expected.size() < 50; --i)
        if (i != SESSIONS - 3 && i != 5)
            expected.emplace_back("s" + std::to_string(100 + i), "标题" + std::to_string(i), static_cast<size_t>(i % 7 + 1));

    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"no index", [] { fs::remove(index_file()); }},
        {"an index of only the newest rows",
         [] {
             auto lines = testkit::lines_of(index_file());
             std::string text = lines.at(0) + "\n";
             for (const auto& line : lines)
                 if (line.starts_with("s17")) text += line + "\n";
             testkit::write_text(index_file(), text);
         }},
        {"older files changed behind Kelvo's back",
         [] {
             for (int i : {10, 20, 30}) {
                 std::string id = "s" + std::to_string(100 + i);
                 Session edited = make_session(id, "标题" + std::to_string(i), static_cast<size_t>(i % 7 + 1));
                 edited.created = "手改";
                 testkit::write_text(path_of(id), jsonx::dump(to_json(edited)));
                 set_mtime(path_of(id), 1700000000 + i);
             }
         }},
    };
    for (const auto& [name, between] : cases) {
        testkit::TempHome home;
        forget_session_memory();
        build();
        ASSERT_EQ(listed(), expected) << name << ", the process that saved them";
        between();
        forget_session_memory();
        EXPECT_EQ(listed(), expected) << name;
        // The background catches up: every readable file gets its row.
        wait_session_index();
        std::string index = testkit::read_text(index_file());
        for (int i = 0; i < SESSIONS; ++i) {
            if (i == SESSIONS - 3 || i == 5) continue;
            EXPECT_NE(index.find("\ns" + std::to_string(100 + i) + "\t"), std::string::npos) << name << ", row " << i;
        }
        forget_session_memory();
        EXPECT_EQ(listed(), expected) << name << ", second start";
        // Seven messages ("消息 0" to "消息 6") in every seventh: 6, 13, …, 76.
        EXPECT_EQ(search_sessions("消息 6").rows.size(), 11u) << name << ", search reads past the list";
        forget_session_memory();
    }
}

// A list without the index reads its rows quickly from the files; whatever a file
// holds, the row is what loading the file gives, and a file a load refuses is left out.
TEST(SessionIndex, RowsReadWithoutTheIndexAreWhatALoadGives) {
    const std::vector<std::pair<const char*, std::string>> files = {
        {"calls left without an answer, one answered, one twice",
         R"({"id":"s1","title":"t1","created":"c","msgs":[{"role":"user","content":"a"},)"
         R"({"role":"assistant","content":"","tool_calls":[{"id":"x","name":"n","args_json":"{}"},)"
         R"({"id":"y","name":"n","args_json":"{}"},{"id":"y","name":"n","args_json":"{}"}]},)"
         R"({"role":"tool","content":"r","tool_call_id":"x"}],"plan":[]})"},
        {"notes, usage, images, reasoning and unknown fields",
         R"({"id":"s2","title":"t2","created":"c","extra":{"a":[1,{"b":null}]},"msgs":[)"
         R"({"role":"user","content":"a","images":["i.png"],"more":[{"x":1}]},)"
         R"({"role":"assistant","content":"b","reasoning":"r"}],"notes":[{"at":1,"kind":"thinking","text":"t"}],)"
         R"("plan":[{"text":"p","status":"done"}],"usage":{"input":1,"output":2},"gen":"g"})"},
        {"a message without content", R"({"id":"s3","title":"t3","created":"c","msgs":[{"role":"user"}]})"},
        {"a call without its name",
         R"({"id":"s4","title":"t4","created":"c","msgs":[{"role":"assistant","content":"",)"
         R"("tool_calls":[{"id":"x","args_json":"{}"}]}]})"},
        {"a null tool_call_id", R"({"id":"s5","title":"t5","created":"c","msgs":[{"role":"tool","content":"",)"
                                R"("tool_call_id":null}]})"},
        {"an image that is not a name", R"({"id":"s6","title":"t6","created":"c","msgs":[{"role":"user","content":"",)"
                                        R"("images":[1]}]})"},
        {"a plan step without status", R"({"id":"s7","title":"t7","created":"c","msgs":[],"plan":[{"text":"p"}]})"},
        {"a title that is a number", R"({"id":"s8","title":8,"created":"c","msgs":[]})"},
        {"messages that are not a list", R"({"id":"s9","title":"t9","created":"c","msgs":{}})"},
        {"a field twice in a message", R"({"id":"s10","title":"t","created":"c","msgs":[{"role":"user","content":"",)"
                                       R"("role":"user"}]})"},
        {"a field twice where nothing is read", R"({"id":"s11","title":"t","created":"c","usage":{"a":1,"a":2}})"},
    };
    testkit::TempHome home;
    forget_session_memory();
    for (size_t i = 0; i < files.size(); ++i) {
        std::string id = "s" + std::to_string(i + 1);
        testkit::write_text(path_of(id), files[i].second);
        set_mtime(path_of(id), 1700000100 - static_cast<int64_t>(i));
    }
    // What reading every file whole gives, from fresh memory each time (a load may repair a file).
    Listed expected;
    for (size_t i = 0; i < files.size(); ++i) {
        std::string id = "s" + std::to_string(i + 1);
        std::string saved = testkit::read_text(path_of(id));
        forget_session_memory();
        if (auto s = load_session(id)) expected.emplace_back(id, s->title, s->msgs.size());
        testkit::write_text(path_of(id), saved);
        set_mtime(path_of(id), 1700000100 - static_cast<int64_t>(i));
    }
    ASSERT_EQ(expected.size(), 2u) << "only the first two files load";
    EXPECT_EQ(std::get<2>(expected[0]), 4u) << "three stored, and one answer for y";
    forget_session_memory();
    fs::remove(index_file());
    EXPECT_EQ(listed(), expected);
}

// Titles are free text; the index keeps them on one line each.
TEST(SessionIndex, TitlesWithTabsLineEndsAndBackslashesComeBackWhole) {
    testkit::TempHome home;
    forget_session_memory();
    std::string title = "a\tb\nc\\nd\re\\";
    save_session(make_session("s1", title, 1));
    forget_session_memory();
    ASSERT_EQ(list_sessions().size(), 1u);
    EXPECT_EQ(list_sessions()[0].title, title);
    EXPECT_EQ(testkit::lines_of(index_file()).size(), 2u);
}

// A step save appends only what changed; the file stays what today's reader reads
// until the end of the turn folds the journal in.
TEST(SessionJournal, StepSavesAppendAndAWholeSaveFoldsThemIn) {
    testkit::TempHome home;
    forget_session_memory();
    Session s = make_session("s1", "t", 2);
    save_session(s);
    std::string file_before = testkit::read_text(path_of("s1"));

    s.msgs.push_back(Msg::make("user", std::string(1000, 'a')));
    s.notes.push_back({3, "thinking", "想", ""});
    ASSERT_TRUE(save_session(s, SaveKind::Step));
    s.msgs.push_back(Msg::make("assistant", "好"));
    s.plan = {{"一步", "done"}};
    s.usage = TokenUsage{10, 2, 0};
    ASSERT_TRUE(save_session(s, SaveKind::Step));
    EXPECT_EQ(testkit::read_text(path_of("s1")), file_before);
    std::string journal = testkit::read_text(journal_of("s1"));
    EXPECT_EQ(std::count(journal.begin(), journal.end(), '\n'), 3) << "a header and two records";
    EXPECT_EQ(journal.find("消息 0"), std::string::npos) << "saved messages are not written again";

    // A fresh process sees the journal's messages: loading, listing and search.
    forget_session_memory();
    auto loaded = load_session("s1");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->msgs, s.msgs);
    EXPECT_EQ(loaded->notes, s.notes);
    EXPECT_EQ(loaded->plan, s.plan);
    EXPECT_EQ(loaded->usage, s.usage);
    EXPECT_EQ(list_sessions().at(0).count, 4u);
    EXPECT_EQ(search_sessions("aaaa").rows.size(), 1u);

    // Loaded in a fresh process, the next step still appends.
    s.msgs.push_back(Msg::make("user", "再来"));
    ASSERT_TRUE(save_session(s, SaveKind::Step));
    EXPECT_EQ(testkit::read_text(path_of("s1")), file_before);

    ASSERT_TRUE(save_session(s));
    EXPECT_FALSE(fs::exists(journal_of("s1")));
    auto whole = parse_session(testkit::read_text(path_of("s1")));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->msgs, s.msgs);
    EXPECT_EQ(whole->notes, s.notes);
}

// Whatever is in the journal, a session loads with everything a completed save
// wrote and nothing from another version of the file.
TEST(SessionJournal, TornStaleAndOverruledJournalsNeverBreakALoad) {
    struct Case {
        const char* name;
        std::function<void(Session&)> act;  // leaves the files as a crash or another writer would
        size_t expected_count;
    };
    const std::vector<Case> cases = {
        {"a torn last record",
         [](Session&) {
             std::string j = testkit::read_text(journal_of("s1"));
             testkit::write_text(journal_of("s1"), j.substr(0, j.size() - 7));
         },
         3},
        {"a journal of an older file",
         [](Session& s) {
             std::string j = testkit::read_text(journal_of("s1"));
             ASSERT_TRUE(save_session(s));  // folds it in
             s.msgs.resize(1);
             ASSERT_TRUE(save_session(s));  // a shorter file, as compaction writes
             testkit::write_text(journal_of("s1"), j);
         },
         1},
        {"a file rewritten by an older Kelvo, which knows no journal",
         [](Session& s) {
             Session old = s;
             old.msgs.resize(2);
             testkit::write_text(path_of("s1"), jsonx::dump(to_json(old)));
         },
         2},
        {"a journal header of garbage", [](Session&) { testkit::write_text(journal_of("s1"), "\x01\x02\n{}\n"); }, 2},
    };
    for (const auto& c : cases) {
        testkit::TempHome home;
        forget_session_memory();
        Session s = make_session("s1", "t", 2);
        ASSERT_TRUE(save_session(s));
        s.msgs.push_back(Msg::make("user", "三"));
        ASSERT_TRUE(save_session(s, SaveKind::Step));
        s.msgs.push_back(Msg::make("assistant", "四"));
        ASSERT_TRUE(save_session(s, SaveKind::Step));
        c.act(s);
        forget_session_memory();
        auto loaded = load_session("s1");
        ASSERT_TRUE(loaded) << c.name;
        EXPECT_EQ(loaded->msgs.size(), c.expected_count) << c.name;
        // The next step after such a load writes the file whole and drops the journal.
        loaded->msgs.push_back(Msg::make("user", "五"));
        ASSERT_TRUE(save_session(*loaded, SaveKind::Step)) << c.name;
        forget_session_memory();
        EXPECT_EQ(load_session("s1")->msgs.size(), c.expected_count + 1) << c.name;
    }
}

// A step over changed (not extended) messages, as compaction or a repair makes,
// writes the whole file: the journal would only know how to append.
TEST(SessionJournal, ChangedMessagesAreSavedWhole) {
    testkit::TempHome home;
    forget_session_memory();
    Session s = make_session("s1", "t", 4);
    ASSERT_TRUE(save_session(s));
    s.msgs.push_back(Msg::make("user", "新"));
    ASSERT_TRUE(save_session(s, SaveKind::Step));
    s.msgs[1].content = "改了";
    ASSERT_TRUE(save_session(s, SaveKind::Step));
    EXPECT_FALSE(fs::exists(journal_of("s1")));
    forget_session_memory();
    EXPECT_EQ(load_session("s1")->msgs, s.msgs);
}

// A saved message changed in place at the same size keeps every message's shape;
// the step still writes the whole file rather than append past a stale copy.
TEST(SessionJournal, ChangesOfTheSameSizeAreSavedWholeToo) {
    const std::vector<std::pair<const char*, std::function<void(Session&)>>> changes = {
        {"the last saved message's text", [](Session& s) { s.msgs[2].content = "消息 X"; }},
        {"the first message's text", [](Session& s) { s.msgs[0].content = "消息 Y"; }},
        {"the arguments of the last saved call", [](Session& s) { s.msgs[2].tool_calls[0].args_json = R"({"p":"b"})"; }},
    };
    for (const auto& [name, change] : changes) {
        testkit::TempHome home;
        forget_session_memory();
        Session s = make_session("s1", "t", 2);
        s.msgs.push_back(Msg::make("assistant", "消息 2"));
        s.msgs.back().tool_calls.push_back({"c1", "read_file", R"({"p":"a"})"});
        ASSERT_TRUE(save_session(s));
        change(s);
        s.msgs.push_back(Msg::tool("c1", "好"));
        ASSERT_TRUE(save_session(s, SaveKind::Step)) << name;
        EXPECT_FALSE(fs::exists(journal_of("s1"))) << name;
        forget_session_memory();
        EXPECT_EQ(load_session("s1")->msgs, s.msgs) << name;
    }
}

// Long texts and arguments (past a mebibyte) are written into the file and the
// step log in slices; the bytes must be those a dump of the messages gives, with
// escapes, characters across a slice's edge and invalid bytes alike.
TEST(SessionJournal, LongMessagesAreWrittenAsADumpWritesThem) {
    std::string mix;
    for (int i = 0; i < 40000; ++i) mix += "中\"\\\n\x01😀a\t/";
    const size_t mib = size_t{1} << 20;
    std::string content = std::string(mib - 1, 'a') + mix;   // 中 across the edge
    std::string args = std::string(mib - 2, 'b') + mix;      // and 😀 further on
    std::string broken = std::string(mib + 5, 'c') + "\xff\xe4\xb8" + mix;
    testkit::TempHome home;
    forget_session_memory();
    Session s = make_session("s1", "t", 1);
    s.msgs.push_back(Msg::make("assistant", content));
    s.msgs.back().tool_calls.push_back({"c1", "write_file", args});
    s.msgs.back().tool_calls.push_back({"c2", "write_file", "{}"});
    s.msgs.back().reasoning = broken;
    ASSERT_TRUE(save_session(s));
    EXPECT_NE(testkit::read_text(path_of("s1")).find(jsonx::dump(to_json(s.msgs))), std::string::npos);

    s.msgs.push_back(Msg::tool("c1", content));
    s.msgs.back().images = {args, "data:image/png;base64,AAAA"};
    ASSERT_TRUE(save_session(s, SaveKind::Step));
    EXPECT_NE(testkit::read_text(journal_of("s1")).find("[" + jsonx::dump(to_json(s.msgs.back())) + "]"),
              std::string::npos);

    forget_session_memory();
    auto loaded = load_session("s1");
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->msgs.size(), 4u) << "the unanswered call is answered on load";
    EXPECT_EQ(loaded->msgs[1].content, content);
    EXPECT_EQ(loaded->msgs[1].tool_calls, s.msgs[1].tool_calls);
    auto result = std::find_if(loaded->msgs.begin(), loaded->msgs.end(),
                               [](const Msg& m) { return m.tool_call_id == "c1"; });
    ASSERT_NE(result, loaded->msgs.end());
    EXPECT_EQ(*result, s.msgs[2]);
}

// Deleting holds the whole conversation, journal included, and takes the journal away.
TEST(SessionJournal, DeletionHoldsTheJournaledMessagesToo) {
    testkit::TempHome home;
    forget_session_memory();
    Session s = make_session("s1", "t", 2);
    ASSERT_TRUE(save_session(s));
    s.msgs.push_back(Msg::make("user", "只在日志里"));
    ASSERT_TRUE(save_session(s, SaveKind::Step));
    delete_session("s1");
    EXPECT_FALSE(fs::exists(journal_of("s1")));
    EXPECT_TRUE(list_sessions().empty());
    ASSERT_TRUE(restore_session("s1"));
    forget_session_memory();
    EXPECT_EQ(load_session("s1")->msgs, s.msgs);
    EXPECT_EQ(list_sessions().at(0).count, 3u);
}

// 3 title matches and 6 body matches among 12 conversations (newest has the
// highest number); tool results, plan and reasoning never match.
TEST(SessionSearch, TitleMatchesFirstThenNewestWithLimitAndMore) {
    testkit::TempHome home;
    forget_session_memory();
    for (int i = 0; i < 12; ++i) {
        std::string id = "s" + std::to_string(10 + i);
        Session s = make_session(id, i % 4 == 0 ? "Needle 标题" : "别的", 2);
        if (i % 2 == 1) s.msgs.push_back(Msg::make("assistant", "正文里有 nEEDLE 一次"));
        if (i == 2) s.msgs.push_back(Msg::tool("c", "needle in a tool result"));
        if (i == 6) s.msgs[0].reasoning = "needle";
        save_session(s);
        set_mtime(path_of(id), 1700000000 + i);
    }
    std::vector<std::string> all = {"s18", "s14", "s10", "s21", "s19", "s17", "s15", "s13", "s11"};
    struct Case {
        size_t limit, offset;
        size_t first, count, more;
    };
    for (const auto& c : std::vector<Case>{{200, 0, 0, 9, 0}, {2, 0, 0, 2, 7}, {4, 2, 2, 4, 3}, {4, 8, 8, 1, 0},
                                           {4, 9, 9, 0, 0}, {4, 50, 9, 0, 0}, {0, 0, 0, 0, 9}}) {
        auto page = search_sessions("needle", c.limit, c.offset);
        std::vector<std::string> ids;
        for (const auto& row : page.rows) ids.push_back(row.id);
        std::vector<std::string> expected(all.begin() + c.first, all.begin() + c.first + c.count);
        EXPECT_EQ(ids, expected) << c.limit << "/" << c.offset;
        EXPECT_EQ(page.more, c.more) << c.limit << "/" << c.offset;
    }
    auto page = search_sessions("needle");
    EXPECT_EQ(page.rows[0].snippet, "") << "a title match without the word in its text";
    EXPECT_EQ(page.rows[3].snippet, "正文里有 nEEDLE 一次");
    EXPECT_EQ(search_reply(page)["more"], 0);
}

// The byte scan that skips most files must never skip a file that matches.
TEST(SessionSearch, CaseFoldingEscapesAndOtherScriptsStillMatch) {
    testkit::TempHome home;
    forget_session_memory();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ÄPFEL und Birnen", "äpfel"},
        {"说 \"引号\" 和 \\反斜杠\\", "\"引号\" 和 \\反"},
        {"第一行\n第二行", "行\n第"},
        {"KELVIN \u212A", "kelvin k"},
        {"ΣΟΦΙΑ", "σοφια"},
        {"全角ＡＢＣ", "ａｂｃ"},
        {"Tab\there", "tab\th"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        Session s = make_session("s" + std::to_string(100 + i), "无关", 1);
        s.msgs.push_back(Msg::make("user", cases[i].first));
        save_session(s);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        auto page = search_sessions(cases[i].second);
        ASSERT_EQ(page.rows.size(), 1u) << cases[i].second;
        EXPECT_EQ(page.rows[0].id, "s" + std::to_string(100 + i)) << cases[i].second;
        EXPECT_EQ(page.rows[0].snippet, cases[i].first);
    }
}

// A long conversation in windows, from the newest back to the start and at any
// point: each window ends where asked, never starts with a tool result, and the
// windows together are the conversation.
TEST(SessionWindow, PagesBothWaysAndNeverStartsWithAToolResult) {
    testkit::TempHome home;
    forget_session_memory();
    Session s{"s1", "长", "2026-01-01 10:00", {}, {}};
    for (int i = 0; s.msgs.size() < 450; ++i) {
        s.msgs.push_back(Msg::make("user", "问" + std::to_string(i)));
        Msg calls = Msg::make("assistant", "");
        int n = 1 + i % 4;
        for (int k = 0; k < n; ++k) calls.tool_calls.push_back({"c" + std::to_string(i) + "_" + std::to_string(k), "list_dir", "{}"});
        s.msgs.push_back(calls);
        for (int k = 0; k < n; ++k) s.msgs.push_back(Msg::tool("c" + std::to_string(i) + "_" + std::to_string(k), "结果"));
        s.msgs.push_back(Msg::make("assistant", "答" + std::to_string(i)));
    }
    for (size_t at = 0; at <= s.msgs.size(); at += 37) s.notes.push_back({at, "thinking", "想" + std::to_string(at), ""});
    ASSERT_TRUE(save_session(s));
    const size_t total = s.msgs.size();
    auto check_window = [&](const json& w, size_t end, size_t limit) {
        size_t first = w["first"];
        EXPECT_EQ(w["total"], total);
        ASSERT_EQ(first + w["msgs"].size(), end) << "ends where asked";
        if (end == 0) return;
        EXPECT_NE(w["msgs"][0]["role"], "tool");
        EXPECT_LE(first, end - std::min(limit, end)) << "at least the limit";
        for (size_t i = first + 1; i < end - std::min(limit, end); ++i) EXPECT_EQ(s.msgs[i].role, "tool") << "widened over results only";
        for (size_t i = 0; i < w["msgs"].size(); ++i) EXPECT_EQ(w["msgs"][i]["content"], s.msgs[first + i].content);
        for (const auto& note : w["notes"]) {
            EXPECT_GE(note["at"].get<size_t>(), first);
            EXPECT_LE(note["at"].get<size_t>(), end);
        }
        size_t inside = 0;
        for (const auto& note : s.notes) inside += note.at >= first && note.at <= end;
        EXPECT_EQ(w["notes"].size(), inside);
    };

    // Backwards from the newest, as the page scrolls up.
    std::vector<std::string> joined;
    json w = session_load_reply("s1", std::nullopt, 50);
    check_window(w, total, 50);
    while (true) {
        std::vector<std::string> part;
        for (const auto& m : w["msgs"]) part.push_back(m["content"]);
        joined.insert(joined.begin(), part.begin(), part.end());
        if (w["first"] == 0) break;
        size_t before = w["first"];
        w = session_load_reply("s1", before, 50);
        check_window(w, before, 50);
    }
    ASSERT_EQ(joined.size(), total);

    // Any point forwards, with limits down to one.
    for (size_t limit : {1u, 3u, 200u})
        for (size_t before = 0; before <= total + 5; before += 7) check_window(session_load_reply("s1", before, limit), std::min(before, total), limit);
}

}  // namespace
