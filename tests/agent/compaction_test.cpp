// Compaction's threshold and cut, the summary that replaces the folded part,
// and title cleaning and storing.
#include <gtest/gtest.h>

#include "agent/compaction.h"
#include "scripted.h"
#include "tests/testkit/testkit.h"

namespace {

Session sized(size_t count, size_t bytes) {
    Session s{"s1", "t", "", {}, {}};
    for (size_t i = 0; i < count; ++i) s.msgs.push_back(Msg::make(i % 2 ? "assistant" : "user", std::string(bytes, 'm')));
    return s;
}

AppConfig config() { return scripted::config_for("deepseek", "deepseek-chat"); }

TEST(Compaction, ThresholdAndMessageCount) {
    EXPECT_EQ(compaction_cut(sized(20, 20000)), 0u) << "20 messages are never compacted";
    EXPECT_EQ(compaction_cut(sized(21, 20000)), 5u);
    EXPECT_EQ(compaction_cut(sized(100, 2300)), 0u) << "100 * 2380 = 238,000 is not over the threshold";
    EXPECT_EQ(compaction_cut(sized(101, 2300)), 85u);
}

TEST(Compaction, TheCutNeverKeepsAToolResultFirst) {
    Session s = sized(30, 10000);
    s.msgs[14] = Msg::tool("a", std::string(10000, 't'));
    EXPECT_EQ(compaction_cut(s), 13u);
    s.msgs[13] = Msg::tool("b", "");
    s.msgs[12] = Msg::tool("c", "");
    EXPECT_EQ(compaction_cut(s), 11u);
    // Walking back leaves fewer than four to fold: nothing happens.
    Session short_head = sized(21, 20000);
    for (size_t i = 1; i <= 5; ++i) short_head.msgs[i] = Msg::tool("x", std::string(20000, 't'));
    EXPECT_EQ(compaction_cut(short_head), 0u);
}

TEST(Compaction, SummaryReplacesTheFoldedPart) {
    testkit::TempHome home;
    scripted::Client client;
    std::string transcript;
    client.side = [&](const std::string&, const std::string& user) -> Result<StreamReply> {
        transcript = user;
        return StreamReply{"\n 摘要正文 \n", {}, ""};
    };
    Session s = sized(21, 20000);
    s.msgs[0].content = std::string(700, 'a') + "尾巴";
    s.msgs[1].tool_calls = {ToolCallOut{"c1", "list_dir", "{}"}};
    s.msgs[2] = Msg::tool("c1", "结果");
    s.msgs[4].role = "system";
    std::vector<Msg> tail(s.msgs.begin() + 5, s.msgs.end());
    std::vector<json> events;
    maybe_compact(client, s, config(), EventSink([&](const json& e) { events.push_back(e); }));

    EXPECT_EQ(transcript, "用户: " + std::string(600, 'a') + "\nKelvo: " + std::string(600, 'm') + "\n工具结果: 结果\n" +
                              "Kelvo: " + std::string(600, 'm') + "\n系统: " + std::string(600, 'm') + "\n");
    ASSERT_EQ(s.msgs.size(), 17u);
    EXPECT_EQ(s.msgs[0].role, "user");
    EXPECT_EQ(s.msgs[0].content, "[此前对话摘要]\n摘要正文");
    EXPECT_EQ(std::vector<Msg>(s.msgs.begin() + 1, s.msgs.end()), tail);
    EXPECT_EQ(events, (std::vector<json>{{{"type", "status"}, {"text", COMPACT_STATUS}}, {{"type", "compact"}, {"folded", 5}}}));
    EXPECT_EQ(load_session("s1").value().msgs.size(), 17u) << "saved";
}

TEST(Compaction, FailedOrBlankSummaryChangesNothing) {
    testkit::TempHome home;
    for (auto answer : {Result<StreamReply>(StreamReply{" \n\t", {}, ""}), Result<StreamReply>(fail("HTTP 500"))}) {
        scripted::Client client;
        client.side = [&](const std::string&, const std::string&) { return answer; };
        Session s = sized(21, 20000);
        std::vector<json> events;
        maybe_compact(client, s, config(), EventSink([&](const json& e) { events.push_back(e); }));
        EXPECT_EQ(s.msgs.size(), 21u);
        EXPECT_EQ(events.size(), 1u) << "only the status";
        EXPECT_FALSE(load_session("s1").has_value()) << "nothing saved";
    }
}

TEST(Titles, Cleaning) {
    EXPECT_EQ(clean_title("「整理桌面」。"), "整理桌面");
    EXPECT_EQ(clean_title("  \"查\n天气\"  "), "查天气");
    EXPECT_EQ(clean_title(std::string("一二三四五六七八九十") + "一二三四五六七八九十" + "一二三四五六七八九十"),
              "一二三四五六七八九十一二三四五六七八九十");
    EXPECT_EQ(clean_title("。「」"), "");
}

TEST(Titles, StoredUnlessANewTurnIsBusy) {
    testkit::TempHome home;
    save_session(Session{"s5", "原标题", "", {Msg::make("user", "查天气")}, {}});
    scripted::Client client;
    client.side = [](const std::string&, const std::string&) -> Result<StreamReply> {
        return StreamReply{"「查询天气」", {}, ""};
    };
    std::vector<json> events;
    EventSink sink([&](const json& e) { events.push_back(e); });

    std::atomic<bool> busy{true};
    generate_title(client, "s5", "查天气", config(), busy, sink);
    EXPECT_EQ(load_session("s5")->title, "原标题");
    EXPECT_TRUE(events.empty());

    busy = false;
    generate_title(client, "s5", "查天气", config(), busy, sink);
    EXPECT_EQ(load_session("s5")->title, "查询天气");
    EXPECT_EQ(events, (std::vector<json>{{{"type", "title"}, {"id", "s5"}, {"title", "查询天气"}}}));

    // No session file to load: dropped.
    events.clear();
    generate_title(client, "s6", "查天气", config(), busy, sink);
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(load_session("s6").has_value());
}

}  // namespace
