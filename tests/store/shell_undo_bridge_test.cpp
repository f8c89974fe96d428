// Undo of shell commands through the real `kelvo bridge`: a turn in auto mode
// removes a tree, edits in place, moves, overwrites, re-modes, copies over and
// deletes by a glob; undoing the turn gives back the folder path for path, mode
// for mode and byte for byte, and redoing it gives back what the commands left.
// A folder a command removed and the user made again is a conflict left alone.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "base/config.h"
#include "tests/fakes/fake_model_server.h"
#include "tests/testkit/testkit.h"

namespace fs = std::filesystem;

namespace {

using testkit::read_text;
using testkit::write_text;

// Hashes the bytes with OpenSSL's one-shot EVP_Digest and writes each digest byte as two lowercase
// hex digits, high nibble first. A 32-byte SHA-256 digest becomes 64 characters, so a manifest
// line stays short yet changes when any byte of the file does.
std::string sha256(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < size; ++i) out += {hex[digest[i] >> 4], hex[digest[i] & 15]};
    return out;
}

// path → "mode sha256" for files, "mode dir" for folders, "link target" for links.
using Manifest = std::map<std::string, std::string>;

// Builds one snapshot of the tree that can be compared path for path before and after a command,
// and after undo and redo.
Manifest manifest(const std::string& root) {
    Manifest out;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        // Keys are cut relative to root, so proj + "/build/run.sh" becomes "/build/run.sh" and two
        // snapshots of the same folder share keys.
        std::string rel = item.path().string().substr(root.size());
        // lstat describes the entry itself, so a symlink is recorded by its target text rather
        // than followed. The iterator's default options also don't descend through a symlinked
        // folder.
        struct stat st {};
        ::lstat(item.path().c_str(), &st);
        char mode[8];
        // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
        // sticky bits; "%04o" turns 0755 into "0755" and 0640 into "0640", which fits the
        // eight-byte buffer.
        std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
        if (S_ISLNK(st.st_mode))
            out[rel] = "link " + fs::read_symlink(item.path()).string();
        else if (S_ISDIR(st.st_mode))
            out[rel] = std::string(mode) + " dir";
        else
            out[rel] = std::string(mode) + " " + sha256(read_text(item.path()));
    }
    return out;
}

// Returns an empty string only when both manifests hold the same paths with the same lines. A path
// whose line differs is listed twice, once as "got" and once as "want", so a failing comparison
// against "" prints exactly what moved.
std::string differences(const Manifest& got, const Manifest& want) {
    std::string out;
    for (const auto& [path, line] : got)
        if (!want.contains(path) || want.at(path) != line) out += "got  " + path + " " + line + "\n";
    for (const auto& [path, line] : want)
        if (!got.contains(path) || got.at(path) != line) out += "want " + path + " " + line + "\n";
    return out;
}

// Bridge output mixes event lines, which carry no id, with command replies; this picks the reply
// to one request. When none matches it returns null, which makes the ok check in undo fail.
json reply_of(const std::vector<json>& lines, int id) {
    for (const auto& line : lines)
        if (line.contains("id") && line["id"] == id) return line;
    return nullptr;
}

class ShellUndoBridge : public testing::Test {
protected:
    testkit::TempHome app;
    std::string home = testkit::make_temp_dir("kelvo-shell-undo-home");
    // The project folder's name has CJK characters and a space, so every command and every saved
    // path must cope with both.
    std::string proj = home + "/项目 区";
    // HOME and XDG_DATA_HOME are pointed inside the temporary home, so anything the bridge keeps
    // under them is removed with it in TearDown.
    std::vector<std::string> env = {"HOME=" + home, "XDG_DATA_HOME=" + home + "/.local/share"};
    FakeModelServer srv;

    void SetUp() override {
        fs::create_directories(proj);
        // Maps the "deepseek" provider to the fake server's URL, and the saved config then selects
        // that provider, so every model call reaches srv.
        write_text(app.file("hosts.json"), json{{"providers", {{"deepseek", srv.base_url()}}}}.dump());
        ASSERT_TRUE(save_config(AppConfig{"deepseek", "sk-test", "deepseek-chat", "", "DeepSeek"}));
    }
    void TearDown() override { testkit::remove_tree(home); }

    // One scripted model reply that calls the run_shell tool with this command, run in cwd.
    static FakeReply shell(const std::string& id, const std::string& command, const std::string& cwd) {
        return FakeReply::chat_tool_call(id, "run_shell", json{{"command", command}, {"cwd", cwd}}.dump());
    }

    // Runs one turn in auto mode; the tool_end events' change records.
    std::vector<json> turn(const std::string& session, std::vector<FakeReply> replies) {
        // After the tool calls, the script ends with two plain texts: one to close the turn, one
        // for the request that follows it.
        replies.push_back(FakeReply::chat_text("好了"));
        replies.push_back(FakeReply::chat_text("标题"));
        srv.script(replies);
        // One bridge run with a single send_message in auto mode, so no confirmation card waits
        // for an answer.
        auto lines = testkit::run_bridge({json{{"id", 1}, {"cmd", "send_message"},
                                               {"args", {{"sessionId", session}, {"text", "做吧"}, {"mode", "auto"}}}}
                                              .dump()},
                                         env);
        std::vector<json> changes;
        for (const auto& line : lines)
            if (line.contains("event") && line["event"]["type"] == "tool_end") {
                EXPECT_FALSE(line["event"].value("denied", false)) << line;
                changes.push_back(line["event"].value("change", json()));
            }
        return changes;
    }

    // Sends changes_undo for turn 1 with request id 2. The same call toggles: the first call
    // undoes the turn and the next redoes it, as the tests' "action" checks show.
    json undo(const std::string& session, bool force = false) {
        auto lines = testkit::run_bridge(
            {json{{"id", 2}, {"cmd", "changes_undo"}, {"args", {{"sessionId", session}, {"turn", 1}, {"force", force}}}}.dump()},
            env);
        json reply = reply_of(lines, 2);
        EXPECT_EQ(reply["ok"], true) << reply;
        return reply["result"];
    }
};

TEST_F(ShellUndoBridge, ATurnOfChangingCommandsIsUndoneToTheSameManifestAndRedone) {
    fs::create_directories(proj + "/build/obj/deep");
    // The literal is split because E is a hex digit and would otherwise join \x7f. The explicit
    // length of 7 keeps the embedded NUL bytes that a C string would cut off.
    write_text(proj + "/build/obj/deep/a.o", std::string("\x7f" "ELF\0\1\2", 7));
    write_text(proj + "/build/obj/b.o", "b");
    write_text(proj + "/build/run.sh", "#!/bin/sh\necho hi\n");
    // Gives the tree an executable file, an empty file with a CJK name, a relative symlink and a
    // 0750 folder, so restore must bring back modes and links, not only contents.
    fs::permissions(proj + "/build/run.sh", fs::perms(0755));
    write_text(proj + "/build/空", "");
    fs::create_symlink("obj/b.o", proj + "/build/link");
    fs::permissions(proj + "/build/obj/deep", fs::perms(0750));
    // Enough entries that the folder's list is kept beside the index.
    fs::create_directories(proj + "/build/gen");
    for (int i = 0; i < 40; ++i) write_text(proj + "/build/gen/part" + std::to_string(i) + ".c", "int x" + std::to_string(i) + ";\n");
    write_text(proj + "/config.ini", "name=old\nport=1\n");
    // Non-default modes on files that get edited or overwritten, so undo must put back the old
    // mode as well as the old bytes.
    fs::permissions(proj + "/config.ini", fs::perms(0640));
    write_text(proj + "/notes.txt", "笔记");
    write_text(proj + "/old notes.txt", "旧笔记");
    write_text(proj + "/out.txt", "会被覆盖\n");
    write_text(proj + "/script.sh", "echo x\n");
    write_text(proj + "/template.txt", "模板\n");
    write_text(proj + "/copy.txt", "原来的副本\n");
    fs::permissions(proj + "/copy.txt", fs::perms(0600));
    fs::create_directories(proj + "/logs");
    write_text(proj + "/logs/a.log", "a");
    write_text(proj + "/logs/b c.log", "bc");
    write_text(proj + "/logs/keep.txt", "keep");
    // Snapshot that undo must reproduce exactly.
    Manifest before = manifest(proj);

    // Four calls, each a different kind of change: a recursive removal; an in-place edit chained
    // with a move onto an existing file; an overwrite by redirect, a mode change and a copy onto
    // an existing file; and a glob removal after cd, which leaves logs/keep.txt in place.
    auto changes = turn("s21", {shell("call_1", "rm -rf build", proj),
                                shell("call_2", "sed -i 's/old/new/' config.ini && mv notes.txt 'old notes.txt'", proj),
                                shell("call_3", "echo replaced > out.txt; chmod 755 script.sh; cp template.txt copy.txt", proj),
                                shell("call_4", "cd logs && rm -f *.log", proj)});
    // One change record per tool call, and each must be marked undoable.
    ASSERT_EQ(changes.size(), 4u);
    for (const auto& change : changes) {
        ASSERT_TRUE(change.is_object()) << json(changes).dump();
        EXPECT_EQ(change["undoable"], true) << change;
    }
    // Confirms the commands really ran before anything is undone.
    EXPECT_FALSE(fs::exists(proj + "/build"));
    EXPECT_EQ(read_text(proj + "/config.ini"), "name=new\nport=1\n");
    EXPECT_EQ(read_text(proj + "/old notes.txt"), "笔记");
    EXPECT_EQ(read_text(proj + "/out.txt"), "replaced\n");
    EXPECT_EQ(read_text(proj + "/copy.txt"), "模板\n");
    EXPECT_FALSE(fs::exists(proj + "/logs/a.log"));
    // Snapshot that redo must reproduce.
    Manifest after = manifest(proj);

    json undone = undo("s21");
    EXPECT_EQ(undone["action"], "undo");
    EXPECT_EQ(undone["conflicts"], json::array()) << undone;
    // One restored entry per command: four.
    EXPECT_EQ(undone["restored"].size(), 4u) << undone;
    EXPECT_EQ(differences(manifest(proj), before), "");

    // A second changes_undo on the same turn redoes it.
    json redone = undo("s21");
    EXPECT_EQ(redone["action"], "redo");
    EXPECT_EQ(redone["conflicts"], json::array()) << redone;
    EXPECT_EQ(differences(manifest(proj), after), "");
}

// Checks that undo refuses to overwrite a folder the user made again, and that force overrides the
// refusal.
TEST_F(ShellUndoBridge, AFolderMadeAgainByTheUserIsAConflictLeftAloneUnlessForced) {
    fs::create_directories(proj + "/data/sub");
    write_text(proj + "/data/sub/rows.csv", "1,2\n");
    Manifest before = manifest(proj);
    auto changes = turn("s22", {shell("call_1", "rm -rf data", proj)});
    ASSERT_EQ(changes.size(), 1u);
    ASSERT_TRUE(changes[0].is_object());

    // After the turn, the user makes data again with a file of their own.
    fs::create_directories(proj + "/data");
    write_text(proj + "/data/mine.txt", "用户自己的");
    json undone = undo("s22");
    ASSERT_EQ(undone["conflicts"].size(), 1u) << undone;
    EXPECT_EQ(undone["conflicts"][0]["path"], proj + "/data");
    // The conflict's reason must contain the phrase the test looks for, which points to forcing.
    EXPECT_NE(undone["conflicts"][0]["reason"].get<std::string>().find("强制撤销"), std::string::npos);
    // Without force nothing is restored: the user's file stays and the removed sub folder does not
    // come back.
    EXPECT_EQ(undone["restored"], json::array());
    EXPECT_EQ(read_text(proj + "/data/mine.txt"), "用户自己的");
    EXPECT_FALSE(fs::exists(proj + "/data/sub"));

    // Forced, the command's removal is undone; the user's folder is kept in the
    // journal, and a redo brings it back.
    json forced = undo("s22", true);
    EXPECT_EQ(forced["conflicts"], json::array()) << forced;
    // Forced, the tree equals the first snapshot, so the user's mine.txt is gone from the folder.
    EXPECT_EQ(differences(manifest(proj), before), "");
    json redone = undo("s22");
    EXPECT_EQ(redone["action"], "redo");
    // Redo brings the user's file back from the journal.
    EXPECT_EQ(read_text(proj + "/data/mine.txt"), "用户自己的");
}

// Checks that confirmation cards in ask mode state up front whether the command can be undone,
// then that the approved one can be.
TEST_F(ShellUndoBridge, CardsSayBeforeTheCommandWhetherItCanBeUndone) {
    fs::create_directories(proj + "/data");
    write_text(proj + "/data/rows.csv", "1,2\n");
    // The second command removes through inline Python code, which the card must call not
    // undoable.
    srv.script({shell("call_1", "rm -rf data", proj), shell("call_2", "python3 -c 'import shutil; shutil.rmtree(\"x\")'", proj),
                FakeReply::chat_text("好了"), FakeReply::chat_text("标题")});
    auto is_event = [](const json& line, const char* type) {
        return line.is_object() && line.contains("event") && line["event"]["type"] == type;
    };
    json removal, code;
    {
        // A live bridge, so the cards can be answered while the turn waits. The block ends it
        // before the results are checked.
        testkit::LiveProgram bridge(KELVO_BINARY, {"bridge"}, env);
        bridge.send(json{{"id", 1}, {"cmd", "send_message"}, {"args", {{"sessionId", "s23"}, {"text", "清理"}, {"mode", "ask"}}}}.dump());
        removal = bridge.wait_for([&](const json& l) { return is_event(l, "confirm"); });
        ASSERT_FALSE(removal.is_discarded());
        bridge.send(json{{"id", 2}, {"cmd", "resolve_confirm"}, {"args", {{"id", removal["event"]["id"]}, {"approve", true}}}}.dump());
        // Waits for a card whose id differs from the first, so the second command's card is not
        // mistaken for the first.
        code = bridge.wait_for([&](const json& l) { return is_event(l, "confirm") && l["event"]["id"] != removal["event"]["id"]; });
        ASSERT_FALSE(code.is_discarded());
        // The inline-code command is refused.
        bridge.send(json{{"id", 3}, {"cmd", "resolve_confirm"}, {"args", {{"id", code["event"]["id"]}, {"approve", false}}}}.dump());
        ASSERT_FALSE(bridge.wait_for([&](const json& l) { return is_event(l, "done"); }).is_discarded());
    }
    std::string removal_detail = removal["event"]["detail"];
    // The removal's card says it is undoable because the folder is saved as it was before the
    // command runs.
    EXPECT_NE(removal_detail.find("可撤销:执行前先保存 " + proj + "/data 的原样"), std::string::npos) << removal_detail;
    std::string code_detail = code["event"]["detail"];
    EXPECT_NE(code_detail.find("无法撤销:命令里有内联代码"), std::string::npos) << code_detail;
    EXPECT_FALSE(fs::exists(proj + "/data"));
    // The approved removal is in the journal and comes back.
    json undone = undo("s23");
    EXPECT_EQ(undone["conflicts"], json::array()) << undone;
    // The approved removal is undone from the journal with its file contents intact.
    EXPECT_EQ(read_text(proj + "/data/rows.csv"), "1,2\n");
}

}  // namespace
