// What the terminal faces read from the command line and how a card reads on a
// terminal, with and without the judgement of a command's parts.
#include <gtest/gtest.h>

#include "app/terminal/face.h"
#include "app/terminal/options.h"

namespace {

// Words become argv as they are, with no program name put in front. words is taken by value, so
// each data() pointer stays valid for the call.
OptionsOrError parse(std::vector<std::string> words, bool allow_task = true) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    return parse_terminal_options(static_cast<int>(argv.size()), argv.data(), allow_task);
}

TEST(TerminalOptions, OptionsAndTaskWords) {
    // Options and task words are mixed. The task is the non-option words joined by one space in
    // order; "accept-edits" is stored as "accept_edits"; both "--session=s12" and "--model
    // gpt-4.1" forms are read.
    auto read = parse({"--mode", "accept-edits", "列出", "--json", "文件", "--session=s12", "--model", "gpt-4.1"});
    ASSERT_TRUE(read.options) << read.error;
    EXPECT_EQ(read.options->mode, "accept_edits");
    EXPECT_EQ(read.options->task, "列出 文件");
    EXPECT_TRUE(read.options->json);
    EXPECT_EQ(read.options->session, "s12");
    EXPECT_EQ(read.options->model, "gpt-4.1");

    auto after_dashes = parse({"--mode=plan", "--", "--json", "-rf"});
    ASSERT_TRUE(after_dashes.options);
    EXPECT_EQ(after_dashes.options->mode, "plan");
    EXPECT_FALSE(after_dashes.options->json);
    EXPECT_EQ(after_dashes.options->task, "--json -rf") << "after -- every word is the task's";

    struct Case {
        std::vector<std::string> words;
        bool allow_task;
        const char* error;
    };
    // For each case the options must be empty and the error must contain the fragment. With
    // allow_task false, plain words are refused and even --json is an unknown option.
    for (const auto& c : {Case{{"--mode", "bypass", "x"}, true, "不认识的模式 bypass"},
                          Case{{"--session"}, true, "缺少值"}, Case{{"-x"}, true, "不认识的选项 -x"},
                          Case{{"你好"}, false, "不接受任务文字"}, Case{{"--json"}, false, "不认识的选项 --json"}}) {
        auto failed = parse(c.words, c.allow_task);
        EXPECT_FALSE(failed.options) << c.error;
        EXPECT_NE(failed.error.find(c.error), std::string::npos) << failed.error;
    }
}

TEST(TerminalCards, TheCardShowsTheJudgedPartsAndTheGrantWhenItHasThem) {
    json plain = {{"type", "confirm"}, {"id", "c1"}, {"title", "执行: rm -rf ~/keep"}, {"detail", "rm -rf ~/keep"}};
    // A plain card is a newline, the warning line with the title, and the detail indented two
    // spaces.
    EXPECT_EQ(card_text(plain), "\n⚠ 需要确认: 执行: rm -rf ~/keep\n  rm -rf ~/keep\n");

    json judged = plain;
    // Each judged part prints as "· text  [verdict]" followed by its reason when it has one. A
    // grant adds a line offering "a" to allow and remember the pattern.
    judged["segments"] = {{{"text", "ls"}, {"verdict", "read"}, {"why", ""}},
                          {{"text", "rm -rf ~/keep"}, {"verdict", "ask"}, {"why", "递归删除"}}};
    judged["grant"] = {{"pattern", "rm -rf ~/keep"}};
    std::string text = card_text(judged);
    EXPECT_NE(text.find("  · ls  [read]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  · rm -rf ~/keep  [ask] 递归删除\n"), std::string::npos) << text;
    EXPECT_NE(text.find("输入 a 允许并在本对话里记住: rm -rf ~/keep"), std::string::npos) << text;

    // Fields of another shape are left out rather than trusted.
    json odd = plain;
    // A string in place of the segment array and an array in place of the grant object must both
    // be ignored, so the text matches the plain card.
    odd["segments"] = "不是数组";
    odd["grant"] = json::array();
    EXPECT_EQ(card_text(odd), card_text(plain));
}

TEST(TerminalCards, OnlyAClearYesApproves) {
    // Surrounding spaces are ignored and y is case-insensitive, but "yy", "a" and an empty answer
    // are refused.
    for (const char* yes : {"y", "Y", " yes ", "是", "好"}) EXPECT_TRUE(is_yes(yes)) << yes;
    for (const char* no : {"", "n", "no", "yy", "否", "a"}) EXPECT_FALSE(is_yes(no)) << no;
}

}  // namespace
