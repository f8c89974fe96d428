// Files, screenshots and web addresses announced after successful calls.
#include <gtest/gtest.h>

#include "agent/artifacts.h"
#include "base/home.h"
#include "tests/testkit/testkit.h"

namespace {

std::vector<json> report(const std::string& tool, const json& args, const std::string& output) {
    std::vector<json> events;
    report_artifacts(tool, args, output, EventSink([&](const json& e) { events.push_back(e); }));
    return events;
}

std::vector<std::string> urls(const std::vector<json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        EXPECT_EQ(e["type"], "source");
        out.push_back(e["url"]);
    }
    return out;
}

TEST(Artifacts, SourcesAreDistinctOrderedAndAtMostSeven) {
    std::string out = "https://a.cn/1 https://a.cn/1\n";
    for (int i = 2; i <= 9; ++i) out += "标题 https://a.cn/" + std::to_string(i) + "\n";
    EXPECT_EQ(urls(report("web_search", {}, out)),
              (std::vector<std::string>{"https://a.cn/1", "https://a.cn/2", "https://a.cn/3", "https://a.cn/4",
                                        "https://a.cn/5", "https://a.cn/6", "https://a.cn/7"}));
}

TEST(Artifacts, SourceWordsAreCutAtUnicodeSpaceAndLoseTrailingPunctuation) {
    std::string out = "见https://no.cn 和\u3000https://a.cn/x)。】\u00a0http://b.cn,,\u2003ftp://c.cn\thttps://d.cn";
    EXPECT_EQ(urls(report("web_fetch", {}, out)),
              (std::vector<std::string>{"https://a.cn/x", "http://b.cn", "https://d.cn"}));
}

TEST(Artifacts, WrittenFilesResolveLikeTheFileTools) {
    auto events = report("edit_file", {{"path", "/tmp/dir/notes.txt"}}, "ok");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (json{{"type", "output"}, {"kind", "file"}, {"path", "/tmp/dir/notes.txt"}, {"label", "notes.txt"}}));
    auto relative = report("write_file", {{"path", "~/a.md"}}, "ok");
    ASSERT_EQ(relative.size(), 1u);
    EXPECT_EQ(relative[0]["label"], "a.md");
    EXPECT_EQ(relative[0]["path"], user_home() + "/a.md");
    EXPECT_TRUE(report("write_file", {{"path", 5}}, "ok").empty());
}

TEST(Artifacts, ScreenshotPathIsTheFirstLineFromItsSlash) {
    auto events = report("screenshot", {}, "截图已保存: /Users/a/.kelvo/shot.png  \n识别到的文字:\n/etc/x");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (json{{"type", "output"}, {"kind", "image"}, {"path", "/Users/a/.kelvo/shot.png"}, {"label", "截图"}}));
    EXPECT_TRUE(report("screenshot", {}, "截图失败").empty());
    EXPECT_TRUE(report("read_file", {{"path", "/a"}}, "https://x.cn/").empty());
}

}  // namespace
