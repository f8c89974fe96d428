// What confirmation cards say a change will do: the bounded diff, the counted
// impact of trash, move and dangerous shell commands, and the shell's note that
// its changes are not journaled.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "store/change_journal.h"
#include "tests/tools/tool_env.h"
#include "tools/change_preview.h"

namespace {

using testkit::write_text;

// Lines "行 i" for i from..to, each ending in a newline. The line numbered changed_at is replaced
// by changed_line; the default 0 replaces nothing when counting starts at 1.
std::string numbered(int from, int to, const std::string& changed_line = "", int changed_at = 0) {
    std::string out;
    for (int i = from; i <= to; ++i) out += (i == changed_at ? changed_line : "行 " + std::to_string(i)) + "\n";
    return out;
}

TEST(TextDiff, ShowsChangedLinesWithContextAndStaysBounded) {
    struct Case {
        std::string name, before, after, expected;
    };
    std::vector<Case> cases = {
        {"one line in the middle", numbered(1, 20), numbered(1, 20, "新的第十行", 10),
         "第 8 行起(删 1 行,加 1 行):\n  行 8\n  行 9\n- 行 10\n+ 新的第十行\n  行 11\n  行 12"},
        {"appended at the end", "a\nb\n", "a\nb\nc\n", "第 1 行起(删 0 行,加 1 行):\n  a\n  b\n+ c"},
        {"a new file", "", "一\n二", "第 1 行起(删 0 行,加 2 行):\n+ 一\n+ 二"},
        {"emptied", "x\n", "", "第 1 行起(删 1 行,加 0 行):\n- x"},
        {"unchanged", "same", "same", "(内容没有变化)"},
        {"binary", std::string("\0\1", 2), "text", "二进制内容:原有 2 字节 → 新 4 字节(不显示差异)"},
        {"not UTF-8", "ok", "\xff\xfe", "二进制内容:原有 2 字节 → 新 2 字节(不显示差异)"},
        {"two changes far apart fold what lies between", numbered(1, 12), "A\n" + numbered(2, 11) + "Y\n",
         "第 1 行起(删 2 行,加 2 行):\n- 行 1\n+ A\n  行 2\n  行 3\n  …\n  行 10\n  行 11\n- 行 12\n+ Y"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_diff(c.before, c.after), c.expected) << c.name;

    // 500 lines against 501 wholly different ones, with at most 10 diff lines: the header, ten
    // lines and a closing "…行未显示)" note give exactly 11 newlines.
    std::string big = text_diff(numbered(1, 500), numbered(1000, 1500), 10);
    EXPECT_EQ(std::count(big.begin(), big.end(), '\n'), 11) << big;
    EXPECT_NE(big.find("行未显示)"), std::string::npos);
}

class Preview : public tooltest::ToolHome {};

TEST_F(Preview, ImpactCountsFilesAndBytesWithoutFollowingLinksAndSaysWhenCut) {
    std::string dir = in_home("旧 资料");
    std::filesystem::create_directories(dir + "/深");
    std::filesystem::create_directories(root + "/outside");
    write_text(dir + "/a.txt", "12345");
    write_text(dir + "/深/b.bin", std::string(1000, 'b'));
    write_text(root + "/outside/huge", std::string(100000, 'h'));
    // The link points outside the measured folder at a 100000-byte file, which must not be
    // counted.
    std::filesystem::create_symlink(root + "/outside", dir + "/link");
    Impact whole = measure_impact(dir);
    // Bytes are 5 + 1000 plus the link's own size, which for a symlink is the length of its target
    // path, because links are not followed.
    EXPECT_EQ(whole.files, 3u);  // the link counts as itself
    EXPECT_EQ(whole.bytes, 1005u + (root + "/outside").size());
    EXPECT_FALSE(whole.cut_short);
    // Limiting the walk to 2 entries stops it early, and the impact says so.
    EXPECT_TRUE(measure_impact(dir, 2).cut_short);

    std::string card = *change_preview("trash_path", {{"path", "旧 资料"}});
    // A relative path is resolved under home. Sizes are in 1024-byte KB with one decimal: 100000 /
    // 1024 = 97.66, shown as 97.7 KB. A target outside home adds a warning line.
    EXPECT_EQ(card, "将移入回收站(可撤销)\n" + dir + ":3 个文件,共 1.0 KB");
    std::string outside = *change_preview("trash_path", {{"path", root + "/outside"}});
    EXPECT_EQ(outside, "将移入回收站(可撤销)\n" + root + "/outside:1 个文件,共 97.7 KB\n⚠️ 这个位置在你的个人文件夹之外");
}

TEST_F(Preview, OverwriteAndEditCardsShowTheDiffNotTheArguments) {
    write_text(in_home("n.txt"), "第一行\n第二行\n");
    // Overwriting shows "覆盖" and a diff of the file as it is now against the new content, not the
    // raw arguments.
    EXPECT_EQ(confirm_detail("write_file", {{"path", "n.txt"}, {"content", "第一行\n改了\n"}}),
              "覆盖 " + in_home("n.txt") + "\n第 1 行起(删 1 行,加 1 行):\n  第一行\n- 第二行\n+ 改了");
    // The edit is applied to the current text before diffing. "~/n.txt" and "n.txt" resolve to the
    // same file.
    EXPECT_EQ(confirm_detail("edit_file", {{"path", "~/n.txt"}, {"old", "第一"}, {"new", "头一"}}),
              "编辑 " + in_home("n.txt") + "\n第 1 行起(删 1 行,加 1 行):\n- 第一行\n+ 头一行\n  第二行");
    // An edit that will fail (text not found) keeps the plain arguments.
    EXPECT_EQ(confirm_detail("edit_file", {{"path", "n.txt"}, {"old", "没有"}, {"new", "x"}}).front(), '{');
}

TEST_F(Preview, ShellCardsSayWhatCanBeUndoneAndNameDangerousTargets) {
    std::filesystem::create_directories(in_home("build"));
    write_text(in_home("build/out.o"), "obj");
    // The quoted 'build' resolves under home and exists, so it is saved first. The /tmp path
    // contains $USER, so it cannot be read beforehand. The card is the arguments as 2-space JSON,
    // a blank line, the note, then the impact lines.
    std::string rm = confirm_detail("run_shell", {{"command", "ls && rm -rf 'build' /tmp/kelvo-none-$USER"}});
    EXPECT_EQ(rm, json({{"command", "ls && rm -rf 'build' /tmp/kelvo-none-$USER"}}).dump(2) + "\n\n可撤销:执行前先保存 " +
                      in_home("build") + " 的原样,做完可用「撤销」找回。\n其余改动无法撤销:有路径写在变量或命令替换里,无法预先读出。" +
                      "\n这条命令涉及:\n" + in_home("build") + ":1 个文件,共 3 字节\n另有含通配符或变量的路径,无法预估影响。");
    EXPECT_EQ(confirm_detail("run_shell", {{"command", "ls -la"}}), json({{"command", "ls -la"}}).dump(2) + "\n\n这条命令不改动文件。");

    // What the note says, by command (the first line of the card's note).
    write_text(in_home("a.log"), "a");
    // The glob *.log expands to both files, which the note lists joined by "、".
    write_text(in_home("b.log"), "b");
    struct Case {
        std::string command, note;
    } cases[] = {
        {"rm -f *.log", "可撤销:执行前先保存 " + in_home("a.log") + "、" + in_home("b.log") + " 的原样,做完可用「撤销」找回。"},
        {"python3 -c 'import shutil; shutil.rmtree(\"build\")'",
         "无法撤销:命令里有内联代码(如 python3 -c),它改动什么无法预先读出。"},
        {"rm -rf /tmp/kelvo-elsewhere", "无法撤销:/tmp/kelvo-elsewhere 在个人文件夹之外。"},
        {"make clean", "无法撤销:make 会改动哪些文件无法预先读出。"},
        {"rm -rf build && npm run build",
         "可撤销:执行前先保存 " + in_home("build") + " 的原样,做完可用「撤销」找回。\n其余改动无法撤销:npm 会改动哪些文件无法预先读出。"},
    };
    for (const auto& c : cases) {
        std::string card = *change_preview("run_shell", {{"command", c.command}});
        // The impact lines of a dangerous command follow the note.
        size_t impact = std::min(card.find("\n这条命令涉及"), card.find("\n另有含通配符"));
        // When neither impact marker occurs, both finds are npos and substr keeps the whole card.
        EXPECT_EQ(card.substr(0, impact), c.note) << c.command;
    }
}

TEST_F(Preview, ShellCardSaysBeforeTheCommandRunsWhenATargetIsOverTheBounds) {
    std::filesystem::create_directories(in_home("big"));
    write_text(in_home("big/one.bin"), std::string(3000, 'x'));
    write_text(in_home("small.txt"), "s");
    // Only big/one.bin (3000 bytes) is over the 2000-byte single-file bound. small.txt (1 byte) is
    // still saved, so the note splits into a savable part and an unsavable part.
    journal::set_limits(journal::Limits{.total_bytes = 1 << 20, .single_file_bytes = 2000});
    std::string card = *change_preview("run_shell", {{"command", "rm -rf big small.txt"}});
    // The override is cleared right after the one preview that needs it, so later tests run with
    // the normal limits.
    journal::set_limits(std::nullopt);
    EXPECT_EQ(card.substr(0, card.find("\n这条命令涉及")),
              "可撤销:执行前先保存 " + in_home("small.txt") + " 的原样,做完可用「撤销」找回。\n其余改动无法撤销:" +
                  in_home("big") + " 其中有文件超过 1 MB,无法保存原样。");
}

}  // namespace
