// find_files and search_text over small made-up trees: what is skipped, how deep
// the walks go, where they stop, and the texts they give.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/tools/tool_env.h"
#include "tools/builtin_tools.h"

namespace {

using testkit::write_text;

class Search : public tooltest::ToolHome {
protected:
    // The tools are given "tree" or "~/tree" as dir, and both resolve under the tool home.
    // Reported paths are absolute, which is why the expectations prefix `tree`.
    std::string tree = in_home("tree");
    void SetUp() override { std::filesystem::create_directories(tree); }
    void put(const std::string& rel, const std::string& content) {
        std::filesystem::create_directories(std::filesystem::path(tree + "/" + rel).parent_path());
        write_text(tree + "/" + rel, content);
    }
    // Drops the first line, the count header, and splits the rest on '\n'. The final line has no
    // newline, so substr with npos takes the remainder. Results are sorted because walk order is
    // not fixed. If the text has no newline, npos + 1 wraps to 0 and the whole text is split.
    std::vector<std::string> result_lines(const std::string& text) {
        std::vector<std::string> lines;
        size_t start = text.find('\n') + 1;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            lines.push_back(text.substr(start, end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    }
};

TEST_F(Search, SearchTextFindsLinesIgnoringCase) {
    // Line numbers are 1-based, and the shown line loses its surrounding spaces and the '\r' of
    // the CRLF ending.
    put("notes.md", "first\n  Hello World  \r\nhello again\nnothing\n");
    put("sub/ümlaut.txt", "ÄRGER im Büro\n");
    put("sub/kelvin.txt", "\u212Aelvin scale\nİstanbul\n");
    put("sub/long.txt", "xx " + std::string(200, 'y') + "NEEDLE\n");
    auto out = tool_search_text({{"query", "hello"}, {"dir", "tree"}});
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "命中 2 处:\n" + tree + "/notes.md:2: Hello World\n" + tree + "/notes.md:3: hello again");

    EXPECT_EQ(*tool_search_text({{"query", "ärger"}, {"dir", "tree"}}),
              "命中 1 处:\n" + tree + "/sub/ümlaut.txt:1: ÄRGER im Büro");
    EXPECT_EQ(*tool_search_text({{"query", "KELVIN"}, {"dir", "tree"}}),
              "命中 1 处:\n" + tree + "/sub/kelvin.txt:1: \u212Aelvin scale") << "the Kelvin sign lowers to k";
    // İ lowercases to i followed by U+0307, so a query spelled that way matches.
    EXPECT_EQ(*tool_search_text({{"query", "i\u0307stanbul"}, {"dir", "tree"}}),
              "命中 1 处:\n" + tree + "/sub/kelvin.txt:2: İstanbul");
    std::string cut = *tool_search_text({{"query", "needle"}, {"dir", "tree"}});
    // The match lies past the cut. The shown line is "xx " plus 157 y's, 160 characters in all, so
    // long lines are shortened whether or not the hit is still visible.
    EXPECT_EQ(cut, "命中 1 处:\n" + tree + "/sub/long.txt:1: xx " + std::string(157, 'y'));

    EXPECT_EQ(*tool_search_text({{"query", "Absent"}, {"dir", "tree"}}), "在 " + tree + " 下没搜到「Absent」");
    EXPECT_EQ(*tool_search_text({{"query", "hello\nagain"}, {"dir", "tree"}}),
              "在 " + tree + " 下没搜到「hello\nagain」") << "a match never runs over a line end";
}

TEST_F(Search, SearchTextSkipsWhatItMust) {
    put("keep.txt", "token\n");
    put(".hidden/a.txt", "token\n");
    put(".dot.txt", "token\n");
    put("node_modules/a.txt", "token\n");
    put("dist/a.txt", "token\n");
    put("target/a.txt", "token\n");
    put("Library/a.txt", "token\n");
    // A NUL within the first bytes marks the file as binary, so both of its "token" lines are
    // skipped.
    put("binary.bin", std::string("token\0", 6) + "token\n");
    std::string late_zero(1500, 'a');
    late_zero[1200] = '\0';
    // The NUL sits at byte 6 + 1200 = 1206 and the file is still searched, so the binary check
    // looks only at an early part of the file. Its line is again cut to 160 characters.
    put("late_zero.txt", "token " + late_zero + "\n");
    put("big.txt", "token\n" + std::string(2'000'001, 'b'));
    // edge.txt is 6 + 1,999,994 = exactly 2,000,000 bytes and is searched. big.txt, at 2,000,007
    // bytes, is skipped.
    put("edge.txt", "token\n" + std::string(2'000'000 - 6, 'b'));
    put("l1/l2/l3/l4/l5/deep5.txt", "token\n");
    // deep5.txt lies five folders down and is found; deep6.txt, six folders down, is not.
    put("l1/l2/l3/l4/l5/l6/deep6.txt", "token\n");
    // Neither the FIFO nor the symlink to keep.txt may be opened or listed, so keep.txt appears
    // once.
    ASSERT_EQ(::mkfifo((tree + "/fifo").c_str(), 0600), 0);
    ::symlink((tree + "/keep.txt").c_str(), (tree + "/link.txt").c_str());

    auto out = tool_search_text({{"query", "token"}, {"dir", "tree"}});
    ASSERT_TRUE(out);
    EXPECT_EQ(result_lines(*out), (std::vector<std::string>{tree + "/edge.txt:1: token", tree + "/keep.txt:1: token",
                                                            tree + "/l1/l2/l3/l4/l5/deep5.txt:1: token",
                                                            tree + "/late_zero.txt:1: token " + std::string(154, 'a')}));
}

TEST_F(Search, SearchTextStopsAtEightyHits) {
    std::string lines;
    for (int i = 0; i < 60; ++i) lines += "hit\n";
    put("a.txt", lines);
    put("b.txt", lines);
    // Two files of 60 hits give 120 matches. The query is upper-case, so the cap is reached
    // through case-insensitive matching.
    auto out = tool_search_text({{"query", "HIT"}, {"dir", "tree"}});
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->starts_with("命中 80 处:\n"));
    EXPECT_EQ(result_lines(*out).size(), 80u);
}

TEST_F(Search, FindFilesMatchesNamesAtAnyDepthUpToSix) {
    put("Report-2024.PDF", "");
    put("docs/old report.txt", "");
    std::filesystem::create_directories(tree + "/reports");
    put(".cache/report.tmp", "");
    put("node_modules/report.js", "");
    put("a/b/c/d/e/f/report6.txt", "");
    put("a/b/c/d/e/f/g/report7.txt", "");
    // Names match case-insensitively anywhere, and folders such as "reports" count. Hidden folders
    // and node_modules are skipped. Six folders deep is reached but seven is not, giving 4
    // results.
    auto out = tool_find_files({{"query", "REPORT"}, {"dir", "~/tree"}});
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->starts_with("找到 4 个(最多显示 50):\n")) << *out;
    EXPECT_EQ(result_lines(*out), (std::vector<std::string>{tree + "/Report-2024.PDF", tree + "/a/b/c/d/e/f/report6.txt",
                                                            tree + "/docs/old report.txt", tree + "/reports"}));
    EXPECT_EQ(*tool_find_files({{"query", "Zebra"}, {"dir", "tree"}}), "在 " + tree + " 下没找到名字含「Zebra」的文件");

    put("ümlaut/ÄPFEL.txt", "");
    EXPECT_EQ(*tool_find_files({{"query", "äpfel"}, {"dir", "tree"}}), "找到 1 个(最多显示 50):\n" + tree + "/ümlaut/ÄPFEL.txt");
}

TEST_F(Search, FindFilesStopsAtFifty) {
    // 70 matching files are capped at 50, and the header then reports 50, the number listed rather
    // than the number that matched.
    for (int i = 0; i < 70; ++i) put("many/match" + std::to_string(i), "");
    auto out = tool_find_files({{"query", "match"}, {"dir", "tree"}});
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->starts_with("找到 50 个(最多显示 50):\n"));
    EXPECT_EQ(result_lines(*out).size(), 50u);
}

}  // namespace
