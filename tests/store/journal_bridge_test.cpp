// Undo through the real `kelvo bridge`: a turn against the fake provider
// overwrites, moves and trashes files in a throwaway home; a second bridge run
// lists the turn's changes and undoes them, and the trash is left as it was.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/config.h"
#include "tests/fakes/fake_model_server.h"
#include "tests/testkit/testkit.h"

namespace fs = std::filesystem;

namespace {

using testkit::read_text;
using testkit::write_text;

// Lists the bare file names directly inside dir, in directory order. A missing folder gives an
// empty list instead of throwing, so a trash folder that was never made compares equal to an empty
// one.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    if (fs::exists(dir))
        for (const auto& item : fs::directory_iterator(dir)) names.push_back(item.path().filename());
    return names;
}

// Scans the bridge's output lines for the reply to request id, skipping event lines that carry no
// id. When no line matches, it returns a null json.
json reply_of(const std::vector<json>& lines, int id) {
    for (const auto& line : lines)
        if (line.contains("id") && line["id"] == id) return line;
    return nullptr;
}

TEST(JournalBridge, ATurnThatOverwroteMovedAndTrashedIsUndoneAndLeavesTheTrash) {
    testkit::TempHome app;
    std::string home = testkit::make_temp_dir("kelvo-journal-home");
    // A shared_ptr holding null still runs its deleter when it goes out of scope. So the throwaway
    // home is removed even when an ASSERT returns early.
    std::shared_ptr<void> cleanup(nullptr, [&](void*) { testkit::remove_tree(home); });
    // The folder name holds CJK characters and a space, so paths must survive JSON arguments and
    // the tools whole.
    std::string docs = home + "/文档 夹";
    fs::create_directories(docs);
    write_text(docs + "/a.txt", "原来的 a\n");
    write_text(docs + "/b 文件.txt", "b");
    // The explicit length keeps the embedded NUL and the 0xff byte, which a plain literal would
    // cut off at the NUL.
    write_text(docs + "/c.bin", std::string("\0c\xff", 3));
    // Both variables point into the throwaway home, so the trash lands in home/.local/share/Trash.
    std::vector<std::string> env = {"HOME=" + home, "XDG_DATA_HOME=" + home + "/.local/share"};

    FakeModelServer srv;
    write_text(app.file("hosts.json"), json{{"providers", {{"deepseek", srv.base_url()}}}}.dump());
    ASSERT_TRUE(save_config(AppConfig{"deepseek", "sk-test", "deepseek-chat", "", "DeepSeek"}));
    // The fake server answers requests in this order: one tool call per step, then plain text that
    // ends the turn.
    srv.script({FakeReply::chat_tool_call("call_1", "write_file", json{{"path", docs + "/a.txt"}, {"content", "新的"}}.dump()),
                FakeReply::chat_tool_call("call_2", "move_file",
                                          json{{"from", docs + "/b 文件.txt"}, {"to", docs + "/归档/b 文件.txt"}}.dump()),
                FakeReply::chat_tool_call("call_3", "trash_path", json{{"path", docs + "/c.bin"}}.dump()),
                FakeReply::chat_text("都做完了"), FakeReply::chat_text("整理")});

    auto turn = testkit::run_bridge({json{{"id", 1}, {"cmd", "send_message"},
                                          {"args", {{"sessionId", "s7"}, {"text", "整理文档"}, {"mode", "auto"}}}}
                                         .dump()},
                                    env);
    // A tool_end event without a change becomes a null json, which fails the is_object check
    // below.
    std::vector<json> changes;
    for (const auto& line : turn)
        if (line.contains("event") && line["event"]["type"] == "tool_end") changes.push_back(line["event"].value("change", json()));
    ASSERT_EQ(changes.size(), 3u) << json(turn).dump(1);
    for (const auto& c : changes) {
        ASSERT_TRUE(c.is_object()) << json(turn).dump(1);
        EXPECT_EQ(c["turn"], 1);
        EXPECT_EQ(c["undoable"], true);
    }
    EXPECT_EQ(read_text(docs + "/a.txt"), "新的");
    EXPECT_TRUE(fs::exists(docs + "/归档/b 文件.txt"));
    EXPECT_EQ(names_in(home + "/.local/share/Trash/files"), std::vector<std::string>{"c.bin"});

    // A second bridge process can only list and undo what the first run left on disk. Request 4
    // gives turn as a string to check that the argument is refused.
    auto undo = testkit::run_bridge(
        {json{{"id", 2}, {"cmd", "changes_list"}, {"args", {{"sessionId", "s7"}}}}.dump(),
         json{{"id", 3}, {"cmd", "changes_undo"}, {"args", {{"sessionId", "s7"}, {"turn", 1}}}}.dump(),
         json{{"id", 4}, {"cmd", "changes_undo"}, {"args", {{"sessionId", "s7"}, {"turn", "一"}}}}.dump()},
        env);
    json listed = reply_of(undo, 2);
    ASSERT_EQ(listed["ok"], true) << listed;
    const json& rows = listed["result"]["turns"][0]["changes"];
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["kind"], "write");
    EXPECT_EQ(rows[1]["kind"], "move");
    EXPECT_EQ(rows[2]["kind"], "trash");
    // The listed rows keep the ids that the tool_end events reported, in call order.
    EXPECT_EQ(rows[2]["id"], changes[2]["id"]);

    json undone = reply_of(undo, 3);
    ASSERT_EQ(undone["ok"], true) << undone;
    EXPECT_EQ(undone["result"]["action"], "undo");
    EXPECT_EQ(undone["result"]["restored"].size(), 3u) << undone;
    EXPECT_EQ(undone["result"]["conflicts"], json::array());
    EXPECT_EQ(reply_of(undo, 4)["error"], "参数 `turn` 应为正整数或 null");

    EXPECT_EQ(read_text(docs + "/a.txt"), "原来的 a\n");
    EXPECT_EQ(read_text(docs + "/b 文件.txt"), "b");
    EXPECT_EQ(read_text(docs + "/c.bin"), std::string("\0c\xff", 3));
    // Undoing the move also removes the 归档 folder that the move created.
    EXPECT_FALSE(fs::exists(docs + "/归档")) << "the folder the move made goes with it";
    // Undoing the trash step empties both the files and info folders of the trash.
    EXPECT_TRUE(names_in(home + "/.local/share/Trash/files").empty());
    EXPECT_TRUE(names_in(home + "/.local/share/Trash/info").empty());
}

}  // namespace
