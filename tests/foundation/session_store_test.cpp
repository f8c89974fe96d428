// Saved conversations: repair on load, refusal of bad ids, listing, search, snippets,
// the cache's agreement with a fresh read, and saves that never mix.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <cstdio>
#include <map>
#include <thread>

#include "store/session_store.h"
#include "text/files.h"
#include "tests/testkit/testkit.h"

namespace {

// Fixes the created stamp so the serialized prefix checked further down is predictable; the last
// member of Session is left empty.
Session make_session(const std::string& id, const std::string& title, std::vector<Msg> msgs = {}) {
    return Session{id, title, "2026-01-01 10:00", std::move(msgs), {}};
}

// Sets both access and modification time, ignoring failure; tests use it to give saves a strict
// order that a fast loop of saves would not give by itself.
void set_mtime(const std::string& path, time_t seconds) {
    utimbuf times{seconds, seconds};
    ::utime(path.c_str(), &times);
}

// Mirrors the store's own naming, <sessions_dir>/<id>.json, so tests can plant, inspect or damage
// a session's file directly.
std::string path_of(const std::string& id) { return sessions_dir() + "/" + id + ".json"; }

TEST(SessionStore, SavesCompactPrivateFilesAndLoadsThemBack) {
    testkit::TempHome home;
    Session s = make_session("s1", "标题", {Msg::make("user", "你好")});
    s.plan = {{"查资料", "in_progress"}};
    save_session(s);
    // The sessions folder is owner-only (0700) and each session file owner read-write (0600).
    EXPECT_EQ(testkit::file_mode(home.file("sessions")), 0700u);
    EXPECT_EQ(testkit::file_mode(path_of("s1")), 0600u);
    std::string text = testkit::read_text(path_of("s1"));
    // rfind with position 0 is a starts-with test: it pins compact output, the key order id,
    // title, created, msgs, and non-ASCII text written unescaped.
    EXPECT_EQ(text.rfind(R"({"id":"s1","title":"标题","created":"2026-01-01 10:00","msgs":[)", 0), 0u);
    auto back = load_session("s1");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->msgs, s.msgs);
    EXPECT_EQ(back->plan, s.plan);
}

TEST(SessionStore, TokenTotalIsOptionalAndReadLeniently) {
    testkit::TempHome home;
    Session s = make_session("s1", "t", {Msg::make("user", "hi")});
    save_session(s);
    // With usage left at its default, no usage key appears in the file at all.
    EXPECT_EQ(testkit::read_text(path_of("s1")).find("usage"), std::string::npos) << "unknown is not written";
    s.usage = TokenUsage{1200, 80, 1000};
    save_session(s);
    // The file ends with plan then usage, and usage keys come in the order input, output, cached.
    EXPECT_TRUE(testkit::read_text(path_of("s1")).ends_with(R"("plan":[],"usage":{"input":1200,"output":80,"cached":1000}})"));
    EXPECT_EQ(load_session("s1")->usage, s.usage);
    // A hand-edited count must not cost the user the conversation.
    testkit::write_text(path_of("s2"), R"({"id":"s2","title":"t","created":"","msgs":[],"usage":{"input":"x","output":-1}})");
    auto odd = load_session("s2");
    ASSERT_TRUE(odd);
    // A string count, a negative count and a missing cached field each read as zero, while the
    // conversation itself still loads.
    EXPECT_EQ(odd->usage, (TokenUsage{0, 0, 0}));
}

TEST(SessionStore, InvalidIdsReadWriteAndRemoveNothing) {
    testkit::TempHome home;
    testkit::write_text(home.file("x.json"), R"({"id":"x","title":"","created":""})");
    // None of these ids is accepted. For example "../x" would map to <home>/sessions/../x.json,
    // which is the file planted above, so refusing it is what keeps that file alive.
    for (std::string id : {"abc", "../x", "s1/../../etc", "", "s1.json", "S1", "s 1"}) {
        EXPECT_FALSE(is_valid_session_id(id)) << id;
        EXPECT_FALSE(load_session(id)) << id;
        // A refused id still gets a well-formed, empty reply that echoes the id back.
        EXPECT_EQ(session_load_reply(id), (json{{"id", id}, {"msgs", json::array()}, {"first", 0}, {"total", 0},
                                               {"notes", json::array()}}))
            << id;
        // Delete and save must both be no-ops for a refused id; the two checks after the loop
        // prove nothing was removed or created.
        delete_session(id);
        save_session(make_session(id, "t"));
    }
    EXPECT_TRUE(std::filesystem::exists(home.file("x.json")));
    EXPECT_TRUE(std::filesystem::is_empty(sessions_dir()));
    EXPECT_TRUE(is_valid_session_id("s"));
    EXPECT_TRUE(is_valid_session_id("s1734000000000"));
}

TEST(SessionStore, RepairsUnansweredCallsRightAfterTheirAssistantMessage) {
    testkit::TempHome home;
    Msg assistant = Msg::make("assistant", "");
    assistant.tool_calls = {{"a", "list_dir", "{}"}, {"b", "read_file", "{}"}};
    // Call "b" is answered but "a" is not, and "b"'s answer comes right after the assistant
    // message.
    save_session(make_session("s2", "t", {Msg::make("user", "go"), assistant, Msg::tool("b", "ok")}));

    auto loaded = load_session("s2");
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->msgs.size(), 4u);
    // The placeholder answer for "a" is inserted directly after its assistant message, ahead of
    // "b"'s existing answer: order is user, assistant, tool a, tool b.
    EXPECT_EQ(loaded->msgs[2], Msg::tool("a", INTERRUPTED_RESULT));
    EXPECT_EQ(loaded->msgs[3], Msg::tool("b", "ok"));
    // The repair was written, and a second load changes nothing.
    std::string repaired = testkit::read_text(path_of("s2"));
    EXPECT_NE(repaired.find(INTERRUPTED_RESULT), std::string::npos);
    ASSERT_TRUE(load_session("s2"));
    // Byte-identical content after a second load shows the repair is idempotent and nothing is
    // rewritten once the history is whole.
    EXPECT_EQ(testkit::read_text(path_of("s2")), repaired);
}

TEST(SessionStore, RepairsAnIdRepeatedInTwoAssistantMessagesOnce) {
    testkit::TempHome home;
    Msg first = Msg::make("assistant", "");
    first.tool_calls = {{"call_0", "list_dir", "{}"}};
    Msg second = first;
    save_session(make_session("s3", "t", {first, second}));
    auto loaded = load_session("s3");
    ASSERT_TRUE(loaded);
    // Only one placeholder is added, after the first assistant message; the repeated id in the
    // second message is not answered a second time.
    ASSERT_EQ(loaded->msgs.size(), 3u);
    EXPECT_EQ(loaded->msgs[1].role, "tool");
    EXPECT_EQ(loaded->msgs[2].role, "assistant");
}

TEST(SessionStore, MalformedFilesLoadAsNothingAndAreSkipped) {
    testkit::TempHome home;
    std::string dir = sessions_dir();
    testkit::write_text(dir + "/s10.json", "{not json");
    // Each of s10 to s12 is refused for a different reason: text that is not JSON, a missing
    // created field, and a duplicated title key.
    testkit::write_text(dir + "/s11.json", R"({"id":"s11","title":"t"})");  // no created
    testkit::write_text(dir + "/s12.json", R"({"id":"s12","title":"t","title":"u","created":"c"})");
    testkit::write_text(dir + "/s13.json", R"({"id":"s13","title":"ok","created":"c"})");
    testkit::write_text(dir + "/notes.txt", "x");
    for (auto id : {"s10", "s11", "s12"}) EXPECT_FALSE(load_session(id)) << id;
    auto s13 = load_session("s13");
    ASSERT_TRUE(s13);
    // A file with only id, title and created loads with empty msgs and plan.
    EXPECT_TRUE(s13->msgs.empty());
    EXPECT_TRUE(s13->plan.empty());
    auto rows = list_sessions();
    // Listing skips the unreadable sessions and the non-.json file rather than failing.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, "s13");
}

TEST(SessionStore, BrokenFileIsSetAsideNotReplaced) {
    testkit::TempHome home;
    testkit::write_text(path_of("s20"), "{broken");
    set_aside_broken_session("s20");
    EXPECT_FALSE(std::filesystem::exists(path_of("s20")));
    // The broken file is moved aside under a .bad suffix with its bytes unchanged, so its id is
    // free for a new save.
    EXPECT_EQ(testkit::read_text(path_of("s20") + ".bad"), "{broken");
    // A readable file stays where it is.
    save_session(make_session("s21", "t"));
    set_aside_broken_session("s21");
    EXPECT_TRUE(std::filesystem::exists(path_of("s21")));
}

// A second and third damaged file of the same id keep the earlier ones; a FIFO or
// an oversized file in a session's place reads as unreadable at once, never blocking.
TEST(SessionStore, DamagedCopiesAccumulateAndOddFilesDoNotBlock) {
    testkit::TempHome home;
    for (const char* text : {"{first", "{second", "{third"}) {
        testkit::write_text(path_of("s22"), text);
        set_aside_broken_session("s22");
    }
    // Each later damaged copy takes the next free suffix (.bad.2, .bad.3) instead of overwriting
    // an earlier one.
    EXPECT_EQ(testkit::read_text(path_of("s22") + ".bad"), "{first");
    EXPECT_EQ(testkit::read_text(path_of("s22") + ".bad.2"), "{second");
    EXPECT_EQ(testkit::read_text(path_of("s22") + ".bad.3"), "{third");

    ASSERT_EQ(::mkfifo(path_of("s23").c_str(), 0600), 0);
    // Opening a FIFO for reading would normally wait for a writer; the load returning at all shows
    // the store checks the file type first.
    EXPECT_FALSE(load_session("s23").has_value());  // returns: the FIFO has no writer
    auto fifo = files::read_all(path_of("s23"));
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error(), "不是普通文件");

    {
        std::FILE* f = std::fopen(path_of("s24").c_str(), "w");
        ASSERT_NE(f, nullptr);
        // Truncating to one byte past READ_ALL_MAX makes a large file without writing its
        // contents; it is refused by size alone.
        ASSERT_EQ(::ftruncate(::fileno(f), static_cast<off_t>(files::READ_ALL_MAX) + 1), 0);
        std::fclose(f);
    }
    EXPECT_FALSE(load_session("s24").has_value());
    EXPECT_FALSE(files::read_all(path_of("s24")));
}

TEST(SessionStore, ListShowsTheFiftyNewestAndSearchAllMatches) {
    testkit::TempHome home;
    for (int i = 0; i < 60; ++i) {
        std::string id = "s" + std::to_string(100 + i);
        save_session(make_session(id, "report " + std::to_string(i), {Msg::make("user", "x")}));
        // Session i gets modification time base + i, so s159 is newest and s100 oldest.
        set_mtime(path_of(id), 1700000000 + i);
    }
    auto rows = list_sessions();
    ASSERT_EQ(rows.size(), 50u);
    EXPECT_EQ(rows.front().id, "s159");
    // Newest first, capped at 50: s159 down to s110, since 159 − 49 = 110.
    EXPECT_EQ(rows.back().id, "s110");
    EXPECT_EQ(rows.front().count, 1u);
    // count is the number of messages; plain listing carries no snippet.
    EXPECT_FALSE(rows.front().snippet);
    // Search is case-insensitive and not capped at 50: all 60 titles match.
    EXPECT_EQ(search_sessions("REPORT").rows.size(), 60u);
    auto blank = search_sessions("  ").rows;
    ASSERT_EQ(blank.size(), 50u);
    // A whitespace-only query behaves like plain listing: 50 rows, no snippets.
    EXPECT_FALSE(blank[0].snippet);
}

TEST(SessionStore, SnippetsStartTwentyCharactersBeforeTheMatch) {
    testkit::TempHome home;
    std::string early = "12345needle and more";
    std::string late = std::string(100, 'a') + "Needle" + std::string(100, 'b');
    save_session(make_session("s30", "first", {Msg::make("user", early)}));
    save_session(make_session("s31", "second", {Msg::tool("x", "needle in a tool result"), Msg::make("assistant", late)}));
    save_session(make_session("s32", "only a tool", {Msg::tool("x", "needle")}));
    save_session(make_session("s33", "Needle in the title", {Msg::make("user", "nothing")}));

    std::map<std::string, std::string> snippets;
    // Calling value() requires every matching row to carry a snippet, even a title-only match.
    for (const auto& row : search_sessions("NEEDLE").rows) snippets[row.id] = row.snippet.value();
    EXPECT_EQ(snippets.size(), 3u);
    // The match starts at character 5, so there are fewer than 20 characters before it and the
    // snippet begins at the start of the text; the 20-character message fits whole.
    EXPECT_EQ(snippets["s30"], early);
    // Worked example: a match at character 100 starts the snippet at character 80, giving 20 a's,
    // the 6-character match and 54 b's, 80 characters in all.
    EXPECT_EQ(snippets["s31"], std::string(20, 'a') + "Needle" + std::string(54, 'b'));
    EXPECT_EQ(snippets["s33"], "");
    // Tool results are not searched: s32 matches only inside a tool message and is absent, and s31
    // matched through its assistant message instead.
    EXPECT_FALSE(snippets.contains("s32"));
}

TEST(SessionStore, SnippetCountsCharactersNotBytes) {
    testkit::TempHome home;
    std::string content;
    for (int i = 0; i < 30; ++i) content += "中";
    content += "目标";
    save_session(make_session("s40", "t", {Msg::make("user", content)}));
    auto rows = search_sessions("目标").rows;
    ASSERT_EQ(rows.size(), 1u);
    std::string expected;
    for (int i = 0; i < 20; ++i) expected += "中";
    // Thirty three-byte characters come before the match, and exactly 20 of them are kept: the
    // 20-character lead is counted in characters, not bytes.
    EXPECT_EQ(rows[0].snippet, expected + "目标");
}

TEST(SessionStore, CachedListingFollowsChangesOnDisk) {
    testkit::TempHome home;
    save_session(make_session("s50", "old title", {Msg::make("user", "a")}));
    ASSERT_EQ(list_sessions().at(0).title, "old title");
    save_session(make_session("s50", "new title", {Msg::make("user", "a"), Msg::make("assistant", "b")}));
    auto rows = list_sessions();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].title, "new title");
    // A listing taken after a resave reflects the new title and message count, not the earlier
    // reading.
    EXPECT_EQ(rows[0].count, 2u);
    EXPECT_EQ(search_sessions("new").rows.size(), 1u);
    delete_session("s50");
    EXPECT_TRUE(list_sessions().empty());
    EXPECT_TRUE(search_sessions("new").rows.empty());
}

// A deletion can be taken back: the file waits in a holding folder that listing and search
// never see, and restoring brings back the very same conversation.
TEST(SessionStore, DeletedSessionsAreHeldAndCanBeRestored) {
    testkit::TempHome home;
    save_session(make_session("s70", "留着的", {Msg::make("user", "第一句")}));
    save_session(make_session("s71", "删掉的", {Msg::make("user", "要删的话")}));
    std::string before = testkit::read_text(sessions_dir() + "/s71.json");

    delete_session("s71");
    EXPECT_FALSE(load_session("s71"));
    ASSERT_EQ(list_sessions().size(), 1u);
    EXPECT_EQ(list_sessions()[0].id, "s70");
    EXPECT_TRUE(search_sessions("要删").rows.empty());
    // The deleted file is moved byte for byte into the deleted subfolder.
    EXPECT_EQ(testkit::read_text(sessions_dir() + "/deleted/s71.json"), before);

    EXPECT_TRUE(restore_session("s71"));
    EXPECT_EQ(testkit::read_text(sessions_dir() + "/s71.json"), before);
    EXPECT_EQ(list_sessions().size(), 2u);
    // Restoring moves the file back, so a second restore finds nothing held.
    EXPECT_FALSE(restore_session("s71")) << "nothing is held any more";

    // A session saved again under a held id is newer: restoring must not replace it.
    delete_session("s71");
    save_session(make_session("s71", "新的", {}));
    // Restore refuses when a live file already holds the id; the newer save wins.
    EXPECT_FALSE(restore_session("s71"));
    EXPECT_EQ(load_session("s71")->title, "新的");

    // Each of these fails: empty or unknown ids, a path that escapes, and a path into the holding
    // folder itself.
    for (const char* id : {"", "s72", "../s70", "deleted/s71", "x"}) EXPECT_FALSE(restore_session(id)) << id;
    EXPECT_EQ(load_session("s70")->title, "留着的");
}

TEST(SessionStore, OverlappingSavesNeverMix) {
    testkit::TempHome home;
    Session a = make_session("s60", "a", std::vector<Msg>(300, Msg::make("user", std::string(500, 'a'))));
    Session b = make_session("s60", "b", std::vector<Msg>(200, Msg::make("user", std::string(700, 'b'))));
    std::thread t1([&] { for (int i = 0; i < 30; ++i) save_session(a); });
    std::thread t2([&] { for (int i = 0; i < 30; ++i) save_session(b); });
    for (int i = 0; i < 30; ++i) {
        auto seen = load_session("s60");
        // Any load that succeeds must show one save whole: title a with 300 messages, or title b
        // with 200. A load that returns nothing is not checked here.
        if (seen) EXPECT_TRUE(seen->title == "a" ? seen->msgs.size() == 300 : seen->msgs.size() == 200);
    }
    t1.join();
    t2.join();
    auto last = load_session("s60");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->msgs.size(), last->title == "a" ? 300u : 200u);
}

TEST(SessionStore, NewIdsAreMillisecondStamps) {
    std::string id = new_session_id();
    EXPECT_TRUE(is_valid_session_id(id));
    EXPECT_EQ(id.size(), 14u);
}

}  // namespace
