// The change journal with the real file tools: random sequences of changes undone
// turn by turn must give back the tree byte for byte and mode for mode, a file the
// user changed in between is a conflict that loses nothing, and the size bounds
// turn changes not undoable rather than failing them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <random>

#include "store/change_journal.h"
#include "store/journal_files.h"
#include "store/session_store.h"
#include "tests/tools/tool_env.h"
#include "tools/dispatch.h"

namespace fs = std::filesystem;

namespace {

using testkit::read_text;
using testkit::write_text;

// One snapshot entry: 'f' or 'd', the permission bits including setuid, setgid and sticky, and a
// file's full contents. Comparing trees therefore checks bytes and modes together.
struct Entry {
    char type;  // 'f' file, 'd' folder
    unsigned mode;
    std::string content;
    bool operator==(const Entry&) const = default;
};
using Tree = std::map<std::string, Entry>;

// Walks root recursively using lstat, keyed by the path after root with its leading slash kept, as
// in "/a.txt"; root itself is not an entry. Masking with 07777 keeps the type bits out of the
// mode, since the type is recorded on its own. The map orders entries by path, so iteration order
// does not matter.
Tree snapshot(const std::string& root) {
    Tree tree;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        std::string rel = item.path().string().substr(root.size());
        struct stat st {};
        ::lstat(item.path().c_str(), &st);
        bool dir = S_ISDIR(st.st_mode);
        tree[rel] = {dir ? 'd' : 'f', st.st_mode & 07777u, dir ? "" : read_text(item.path())};
    }
    return tree;
}

// The entries in which two trees differ, for a failure message.
std::string difference(const Tree& got, const Tree& want) {
    // Prints type, mode in decimal and content size rather than the contents, which may be binary
    // or 70000 bytes long.
    auto line = [](const std::string& path, const Entry& e) {
        return path + " " + e.type + " " + std::to_string(e.mode) + " " + std::to_string(e.content.size()) + "\n";
    };
    std::string out;
    // An entry present in both trees but different is printed twice, once as got and once as want.
    for (const auto& [path, e] : got)
        if (!want.contains(path) || want.at(path) != e) out += "got  " + line(path, e);
    for (const auto& [path, e] : want)
        if (!got.contains(path) || got.at(path) != e) out += "want " + line(path, e);
    return out;
}

// work sits under the test home and its name has a space and non-ASCII letters, so every tool path
// passes through such a name. Calls made through call() are journaled under the fixed session and
// the current value of turn.
class ChangeJournal : public tooltest::ToolHome {
protected:
    const std::string session = "s1700000000001";
    std::string work = in_home("工作 区");
    // Each test sets this before its calls; CallScope records it as the turn the change belongs
    // to.
    unsigned turn = 0;
    std::vector<json> log;  // every call made, for the failure message

    // The size limits are process-wide, so they are reset before and after each test to keep one
    // test's lowered bounds out of the next.
    void SetUp() override {
        fs::create_directories(work);
        journal::set_limits(std::nullopt);
    }
    void TearDown() override {
        journal::set_limits(std::nullopt);
        tooltest::ToolHome::TearDown();
    }

    // Runs one tool call as the turn would, inside a journal scope.
    Result<std::string> call(const std::string& name, const json& args) {
        // Arguments may hold binary contents that are not UTF-8. The replace handler substitutes
        // those bytes instead of letting dump throw, and the 300-byte cut keeps a 70000-byte write
        // short in the log.
        std::string shown = args.dump(-1, ' ', false, json::error_handler_t::replace).substr(0, 300);
        log.push_back({{"turn", turn}, {"name", name}, {"args", shown}});
        // The scope lasts until run_builtin_tool returns, so only this call's changes are
        // recorded, under an id built from the log's length.
        journal::CallScope scope(session, turn, "call_" + std::to_string(log.size()));
        return run_builtin_tool(name, args);
    }

    // t names a turn and id a single change; force asks the undo to override conflicts. The same
    // request on something already undone redoes it, and the reply's action says which happened. A
    // failed request fails the test and returns an empty object.
    json undo(std::optional<unsigned> t, std::optional<std::string> id = std::nullopt, bool force = false) {
        auto reply = journal::undo_changes({session, t, id, force});
        EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error());
        return reply.value_or(json::object());
    }

    // Every call of the current seed, one JSON line each, appended to failure messages so a
    // failure shows the sequence that led to it.
    std::string trail() const {
        std::string out;
        for (const auto& line : log) out += line.dump() + "\n";
        return out;
    }
};

// Contents of every kind the tools meet: empty, text with Chinese, binary with
// NUL and bytes that are not UTF-8, and a size past one read buffer.
std::string random_content(std::mt19937& rng) {
    // Five kinds with equal odds: empty, short text with Chinese lines, 1 to 300 random bytes that
    // may include NUL and invalid UTF-8, 70000 to 70999 copies of one letter, and a short plain
    // line.
    switch (rng() % 5) {
    case 0:
        return "";
    case 1:
        return "第" + std::to_string(rng() % 1000) + "行 text\n第二行\n";
    case 2: {
        std::string bytes(1 + rng() % 300, '\0');
        for (auto& c : bytes) c = static_cast<char>(rng() % 256);
        return bytes;
    }
    case 3:
        return std::string(70000 + rng() % 1000, static_cast<char>('a' + rng() % 26));
    default:
        return "plain " + std::to_string(rng());
    }
}

// Names with spaces, non-ASCII letters and no extension; the random test appends a number to most
// of them.
const char* const NAMES[] = {"a.txt", "带 空格 的.md", "数据.bin", "b", "空", "x y"};

// Everything under `root`, files and folders, as paths relative to it.
std::vector<std::string> entries(const std::string& root, bool folders_only = false) {
    // Paths have no leading slash, unlike snapshot keys. They are sorted because directory
    // iteration order is unspecified and the random picks must depend only on the seed. Folders
    // are included unless folders_only is set, so callers that name the result files also get
    // folders.
    std::vector<std::string> out;
    for (const auto& item : fs::recursive_directory_iterator(root))
        if (!folders_only || item.is_directory()) out.push_back(item.path().string().substr(root.size() + 1));
    std::sort(out.begin(), out.end());
    return out;
}

// For each of 12 seeds: build six files, run four turns of six random tool calls, and snapshot
// before each turn. The turns are then undone newest first, each undo requiring the exact tree
// from before its turn. Finally they are redone oldest first, which must give back the last tree.
TEST_F(ChangeJournal, RandomTurnsUndoneTurnByTurnGiveBackEveryTreeAndRedoGivesTheLast) {
    std::map<std::string, unsigned> recorded;  // by kind, over all seeds
    for (unsigned seed = 1; seed <= 12; ++seed) {
        std::mt19937 rng(seed);
        fs::remove_all(work);
        // The trash is checked to be empty after the undos, so what the previous seed's redo
        // trashed has to be cleared first.
        fs::remove_all(home + "/.local/share/Trash");  // what the last seed's redo trashed
        fs::create_directories(work + "/旧 目录/深");
        const unsigned modes[] = {0600, 0644, 0755, 0640};
        for (unsigned i = 0; i < 6; ++i) {
            // The next line overrides every i divisible by 3. That places the six files at 旧
            // 目录/深/a.txt, 旧 目录/带 空格 的.md, 数据.bin, 旧 目录/深/b, 空 and 旧 目录/x y, with modes cycling
            // 0600, 0644, 0755, 0640.
            std::string path = work + (i % 2 ? "/旧 目录/" : "/") + (i % 3 ? "" : "深/") + NAMES[i];
            if (i % 3 == 0) path = work + "/旧 目录/深/" + NAMES[i];
            write_text(path, random_content(rng));
            ::chmod(path.c_str(), modes[i % 4]);
        }
        log.clear();
        std::vector<Tree> before;
        // Turn numbers keep rising across seeds in the one session, so earlier seeds' turns stay
        // in the journal and are filtered out below by first_turn.
        unsigned first_turn = journal::next_turn(session);
        for (turn = first_turn; turn < first_turn + 4; ++turn) {
            before.push_back(snapshot(work));
            for (unsigned op = 0; op < 6; ++op) {
                // Recomputed before every operation because earlier operations in the turn change
                // the tree. files includes folders too, so moves and trashing may act on whole
                // folders.
                auto files = entries(work);
                auto folders = entries(work, true);
                // The empty entry stands for work itself; the next lines strip the trailing slash
                // it leaves.
                folders.insert(folders.begin(), "");
                auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
                std::string folder = work + "/" + pick(folders);
                if (folder.ends_with("/")) folder.pop_back();
                // A new name in the chosen folder with a suffix from 0 to 99. It may still collide
                // with an existing entry; call results are not checked here, so a failing call
                // just stays in the log.
                std::string fresh = folder + "/" + NAMES[rng() % 6] + std::to_string(rng() % 100);
                switch (rng() % 5) {
                case 0: {  // write: over an existing file, or new in new nested folders
                    std::string target = fresh;
                    std::vector<std::string> regular;
                    for (const auto& f : files)
                        if (fs::is_regular_file(work + "/" + f)) regular.push_back(f);
                    // When there is a regular file, a coin flip overwrites one. Failing that,
                    // another flip writes into a new nested folder the tool must create, and
                    // otherwise the write goes to the fresh name.
                    if (!regular.empty() && rng() % 2) target = work + "/" + pick(regular);
                    else if (rng() % 2) target = folder + "/新 层/" + NAMES[rng() % 6];
                    call("write_file", {{"path", target}, {"content", random_content(rng)}});
                    break;
                }
                case 1: {  // edit a text file whole
                    for (const auto& f : files) {
                        std::string path = work + "/" + f;
                        if (!fs::is_regular_file(path)) continue;
                        std::string text = read_text(path);
                        // Only the first small text file is edited: non-empty, no NUL, at most
                        // 1000 bytes. The whole text serves as the old string, so the edit
                        // replaces it entirely. If no file qualifies, the operation does nothing.
                        if (text.empty() || text.find('\0') != std::string::npos || text.size() > 1000) continue;
                        call("edit_file", {{"path", path}, {"old", text}, {"new", "改过 " + std::to_string(rng())}});
                        break;
                    }
                    break;
                }
                case 2:
                    if (!files.empty())
                        call("move_file", {{"from", work + "/" + pick(files)}, {"to", rng() % 2 ? fresh : folder + "/更 深/" + NAMES[rng() % 6]}});
                    break;
                case 3:
                    if (!files.empty()) call("trash_path", {{"path", work + "/" + pick(files)}});
                    break;
                default:
                    // Creates the fresh folder and a subfolder inside it in one call.
                    call("make_dir", {{"path", fresh + "/子 目录"}});
                }
            }
        }
        Tree last = snapshot(work);
        // Counted across all seeds so the end of the test can check that every kind of change was
        // recorded.
        json listed = journal::list_changes(session).value_or(json::object());
        for (const auto& t : listed["turns"])
            if (t["turn"] >= first_turn)
                for (const auto& c : t["changes"]) ++recorded[c["kind"]];
        // Undoing newest first means each undo starts from exactly the tree its turn produced, so
        // the result must equal the snapshot taken before turn t.
        for (unsigned t = turn - 1; t >= first_turn; --t) {
            json reply = undo(t);
            EXPECT_EQ(reply["action"], "undo");
            // Nothing outside the tools touched work, so any conflict here is a failure.
            EXPECT_EQ(reply["conflicts"], json::array()) << "seed " << seed << " turn " << t << "\n" << trail();
            Tree now = snapshot(work);
            // ASSERT stops the test at the first mismatch, reporting the differing entries and the
            // call log.
            ASSERT_TRUE(now == before[t - first_turn])
                << "seed " << seed << " after undoing turn " << t << "\n" << difference(now, before[t - first_turn]) << trail();
        }
        // Undo took every trashed item back out of the trash.
        EXPECT_TRUE(entries(home + "/.local/share/Trash/files").empty()) << "seed " << seed;
        EXPECT_TRUE(entries(home + "/.local/share/Trash/info").empty()) << "seed " << seed;
        // Undoing an already undone turn redoes it; going oldest first means each redo starts from
        // the tree its turn began with.
        for (unsigned t = first_turn; t < turn; ++t) EXPECT_EQ(undo(t)["action"], "redo");
        ASSERT_TRUE(snapshot(work) == last) << "seed " << seed << " after redoing every turn\n" << difference(snapshot(work), last) << trail();
    }
    // The sequences really exercised every kind of change.
    for (const char* kind : {"write", "edit", "move", "trash", "make_dir"}) EXPECT_GE(recorded[kind], 10u) << kind;
}

// Three changes happen in turn 1, then the user rewrites a.txt outside the tools. Undo must
// restore b.txt, including its 0640 mode, and move c.bin back, removing the folder the move
// created. It must leave a.txt as the user wrote it and report it as the single conflict.
TEST_F(ChangeJournal, AFileTheUserChangedIsAConflictAndNothingElseIsLost) {
    write_text(work + "/a.txt", "原来 a");
    write_text(work + "/b.txt", "原来 b");
    write_text(work + "/c.bin", std::string("\0\1\2", 3));
    ::chmod((work + "/b.txt").c_str(), 0640);
    Tree original = snapshot(work);
    turn = 1;
    ASSERT_TRUE(call("write_file", {{"path", work + "/a.txt"}, {"content", "Kelvo 写的 a"}}));
    ASSERT_TRUE(call("edit_file", {{"path", work + "/b.txt"}, {"old", "原来"}, {"new", "改了"}}));
    ASSERT_TRUE(call("move_file", {{"from", work + "/c.bin"}, {"to", work + "/新 目录/c.bin"}}));
    write_text(work + "/a.txt", "用户后来写的");

    json reply = undo(1);
    ASSERT_EQ(reply["conflicts"].size(), 1u) << reply.dump();
    EXPECT_EQ(reply["conflicts"][0]["path"], work + "/a.txt");
    EXPECT_NE(reply["conflicts"][0]["reason"].get<std::string>().find("又被修改过"), std::string::npos);
    EXPECT_EQ(reply["restored"].size(), 2u);
    Tree expected = original;
    expected["/a.txt"].content = "用户后来写的";
    EXPECT_TRUE(snapshot(work) == expected) << difference(snapshot(work), expected);

    // Forced, the user's version is kept by the journal, and a redo of that one
    // change brings it back.
    std::string id = reply["conflicts"][0]["id"];
    // Forced, a.txt goes back to its original text and the whole tree equals the original. The
    // journal keeps the user's version, so undoing the same id again is a redo that brings it
    // back.
    json forced = undo(std::nullopt, id, true);
    EXPECT_EQ(forced["restored"].size(), 1u);
    EXPECT_TRUE(snapshot(work) == original);
    json redone = undo(std::nullopt, id);
    EXPECT_EQ(redone["action"], "redo");
    EXPECT_EQ(read_text(work + "/a.txt"), "用户后来写的");
}

// A file Kelvo itself changed again later is no one else's edit: the note says Kelvo did it
// and how to undo both; undone in order (the later one first) nothing conflicts.
TEST_F(ChangeJournal, AFileKelvoChangedAgainLaterIsNamedAsKelvosOwnChange) {
    // Turn 1 writes and then edits a.txt; turns 2 and 3 each write b.txt. Each path thus has two
    // changes.
    turn = 1;
    ASSERT_TRUE(call("write_file", {{"path", work + "/a.txt"}, {"content", "第一版"}}));
    ASSERT_TRUE(call("edit_file", {{"path", work + "/a.txt"}, {"old", "第一版"}, {"new", "第二版"}}));
    turn = 2;
    ASSERT_TRUE(call("write_file", {{"path", work + "/b.txt"}, {"content", "b1"}}));
    turn = 3;
    ASSERT_TRUE(call("write_file", {{"path", work + "/b.txt"}, {"content", "b2"}}));
    json listed = journal::list_changes(session).value_or(json::object());
    // Changes are grouped by path in listing order, so [0] is the earlier and [1] the later change
    // of each file.
    std::map<std::string, std::vector<std::string>> ids;  // by path, in order
    for (const auto& t : listed["turns"])
        for (const auto& c : t["changes"]) ids[c["path"].get<std::string>()].push_back(c["id"].get<std::string>());
    ASSERT_EQ(ids[work + "/a.txt"].size(), 2u) << listed;
    ASSERT_EQ(ids[work + "/b.txt"].size(), 2u) << listed;

    struct Case {
        std::string id;
        std::string reason;
    } cases[] = {
        {ids[work + "/a.txt"][0], "Kelvo 在这一轮稍后又改过这个文件"},
        {ids[work + "/b.txt"][0], "Kelvo 在第 3 轮又改过这个文件"},
    };
    // Undoing the earlier change alone conflicts with the later one. The reason must name the
    // program's own later change, in the same turn for a.txt and in turn 3 for b.txt, and must not
    // use the wording for an outside edit.
    for (const auto& c : cases) {
        json reply = undo(std::nullopt, c.id);
        ASSERT_EQ(reply["conflicts"].size(), 1u) << reply;
        std::string reason = reply["conflicts"][0]["reason"];
        EXPECT_EQ(reason.find(c.reason), 0u) << reason;
        EXPECT_EQ(reason.find("又被修改过"), std::string::npos) << reason;
    }
    // The refused undos left a.txt at its second version.
    EXPECT_EQ(read_text(work + "/a.txt"), "第二版");

    // Undone later change first, the earlier one then goes back cleanly.
    json later = undo(std::nullopt, ids[work + "/a.txt"][1]);
    EXPECT_EQ(later["conflicts"], json::array());
    EXPECT_EQ(later["gone"], json::array()) << "the file is still there, at its first version";
    // a.txt did not exist before turn 1, so undoing its first write removes it and the reply lists
    // it under gone.
    json first = undo(std::nullopt, ids[work + "/a.txt"][0]);
    EXPECT_EQ(first["conflicts"], json::array());
    EXPECT_FALSE(fs::exists(work + "/a.txt"));
    // The file the turn made is gone again, and the reply says so.
    EXPECT_EQ(first["gone"], json::array({work + "/a.txt"}));
    EXPECT_EQ(undo(std::nullopt, ids[work + "/a.txt"][0])["gone"], json::array()) << "a redo brings it back";
    // Someone else's edit after Kelvo's last change is still named as such.
    write_text(work + "/b.txt", "用户的 b");
    json user = undo(std::nullopt, ids[work + "/b.txt"][1]);
    ASSERT_EQ(user["conflicts"].size(), 1u) << user;
    EXPECT_NE(user["conflicts"][0]["reason"].get<std::string>().find("又被修改过"), std::string::npos) << user;
}

// Each case makes one change in a fresh turn, disturbs its result, then undoes that turn. The undo
// must report exactly one conflict with the given reason and leave the tree as it found it.
TEST_F(ChangeJournal, UndoLeavesWhatWouldBeDestroyedAsAConflict) {
    struct Case {
        std::string name;
        std::function<void()> change;   // the tool call, in turn 1
        std::function<void()> between;  // what happens before the undo
        std::string reason;             // part of the conflict's reason
        bool force = true;              // forcing must not get past any of these but the first
    };
    // d does not exist beforehand, so make_dir has to create it along with e.
    std::string dir = work + "/d";
    std::vector<Case> cases = {
        {"new file deleted by the user",
         [&] { call("write_file", {{"path", work + "/n.txt"}, {"content", "x"}}); },
         [&] { fs::remove(work + "/n.txt"); }, "被删除或移走", false},
        {"a made folder that now holds a file",
         [&] { call("make_dir", {{"path", dir + "/e"}}); }, [&] { write_text(dir + "/e/user.txt", "u"); }, "已有别的内容"},
        {"a moved file whose old place is taken",
         [&] { call("move_file", {{"from", work + "/m.txt"}, {"to", work + "/m2.txt"}}); },
         [&] { write_text(work + "/m.txt", "新的"); }, "已被占用"},
        {"a trashed file emptied from the trash",
         [&] { call("trash_path", {{"path", work + "/t.txt"}}); },
         [&] { fs::remove_all(home + "/.local/share/Trash/files"); }, "回收站里已经没有"},
        {"a written file replaced by a folder",
         [&] { call("write_file", {{"path", work + "/w.txt"}, {"content", "x"}}); },
         [&] {
             fs::remove(work + "/w.txt");
             fs::create_directories(work + "/w.txt");
         },
         "文件夹或链接"},
    };
    // Every case rebuilds work with m.txt and t.txt, which the move and trash cases act on.
    for (const auto& c : cases) {
        fs::remove_all(work);
        fs::create_directories(work);
        write_text(work + "/m.txt", "m");
        write_text(work + "/t.txt", "t");
        // A fresh turn per case, so the undo touches only this case's change and none of the
        // earlier ones in the session.
        turn = journal::next_turn(session);
        c.change();
        c.between();
        // Taken after the disturbance, so any change the undo makes inside work fails the case.
        Tree held = snapshot(work);
        json reply = undo(turn, std::nullopt, c.force);
        ASSERT_EQ(reply["conflicts"].size(), 1u) << c.name << reply.dump();
        EXPECT_NE(reply["conflicts"][0]["reason"].get<std::string>().find(c.reason), std::string::npos)
            << c.name << ": " << reply["conflicts"][0]["reason"];
        EXPECT_TRUE(snapshot(work) == held) << c.name << "\n" << difference(snapshot(work), held);
    }
}

// Moving d into its own subtree fails. Journaled or not, the folders the move would need must not
// stay behind, and the failed call adds nothing to the journal.
TEST_F(ChangeJournal, AFailedMoveLeavesNoFoldersItMadeBehind) {
    fs::create_directories(work + "/d");
    Tree held = snapshot(work);
    for (bool journaled : {false, true}) {
        json args = {{"from", work + "/d"}, {"to", work + "/d/新 层/更深/d2"}};
        auto moved = journaled ? call("move_file", args) : run_builtin_tool("move_file", args);
        EXPECT_FALSE(moved.has_value());
        EXPECT_TRUE(snapshot(work) == held) << difference(snapshot(work), held);
    }
    EXPECT_FALSE(journal::list_changes(session)->at("turns").size());
}

TEST_F(ChangeJournal, SizeBoundsMakeChangesNotUndoableInsteadOfFailingThem) {
    // Each kept content may be at most 3000 bytes, and all kept contents together at most 5000.
    journal::set_limits(journal::Limits{.total_bytes = 5000, .single_file_bytes = 3000});
    turn = 1;
    // The old contents are 4000 bytes, over the single-file bound. The write still succeeds, says
    // in its result that it cannot be undone, and is recorded as not undoable.
    write_text(work + "/big", std::string(4000, 'b'));
    auto result = call("write_file", {{"path", work + "/big"}, {"content", "small"}});
    ASSERT_TRUE(result.has_value());
    EXPECT_NE(result->find("不能撤销"), std::string::npos) << *result;
    EXPECT_EQ(read_text(work + "/big"), "small");

    // Three kept contents of 2000 bytes do not fit in 5000: the oldest goes.
    for (int i = 0; i < 3; ++i) {
        // f0, f1 and f2 each keep 2000 old bytes. After f2 the total would be 6000, over 5000, so
        // the oldest kept content, f0's, is given up, leaving 4000.
        write_text(work + "/f" + std::to_string(i), std::string(2000, static_cast<char>('0' + i)));
        ASSERT_TRUE(call("write_file", {{"path", work + "/f" + std::to_string(i)}, {"content", "new"}}));
    }
    auto listed = journal::list_changes(session);
    ASSERT_TRUE(listed.has_value());
    const json& changes = (*listed)["turns"][0]["changes"];
    // Four changes in order: big, f0, f1, f2. Only f1 and f2 remain undoable, and f0's reason says
    // the undo room is full.
    ASSERT_EQ(changes.size(), 4u);
    std::vector<bool> undoable;
    for (const auto& c : changes) undoable.push_back(c["undoable"]);
    EXPECT_EQ(undoable, (std::vector<bool>{false, false, true, true})) << changes.dump(1);
    EXPECT_NE(changes[1]["reason"].get<std::string>().find("撤销空间已满"), std::string::npos);

    // Undoing the turn restores f1 and f2 and reports big and f0 as conflicts, leaving both with
    // the new text.
    json reply = undo(1);
    EXPECT_EQ(reply["restored"].size(), 2u);
    EXPECT_EQ(reply["conflicts"].size(), 2u);
    EXPECT_EQ(read_text(work + "/f2"), std::string(2000, '2'));
    EXPECT_EQ(read_text(work + "/f0"), "new");
}

TEST_F(ChangeJournal, ShellCommandsOverTheBoundsStillRunAndTheirOldestKeptTreesMakeRoom) {
    journal::set_limits(journal::Limits{.total_bytes = 5000, .single_file_bytes = 3000});
    turn = 1;
    fs::create_directories(work + "/big");
    write_text(work + "/big/f", std::string(4000, 'b'));
    write_text(work + "/small.txt", "s");
    // big/f is 4000 bytes, over the 3000 single-file bound, so big's tree is not kept while
    // small.txt is. The change therefore stays undoable, and its reason names big.
    auto first = call("run_shell", {{"command", "rm -rf big small.txt"}, {"cwd", work}});
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(fs::exists(work + "/big"));
    EXPECT_FALSE(fs::exists(work + "/small.txt"));
    auto listed = journal::list_changes(session);
    ASSERT_TRUE(listed.has_value());
    const json& one = (*listed)["turns"][0]["changes"][0];
    EXPECT_EQ(one["undoable"], true);
    EXPECT_NE(one["reason"].get<std::string>().find(work + "/big:其中有文件超过"), std::string::npos) << one;

    // Three removed folders of 2000 bytes do not fit in 5000 with the rest: the
    // oldest kept trees go, and their commands can no longer be undone.
    for (int i = 0; i < 3; ++i) {
        // Kept sizes in order are 1 byte for small.txt, then 2000 per removed folder. After d2 the
        // total is 6001, over 5000. Giving up the oldest, small.txt's command, still leaves 6000,
        // so d0's goes too, leaving the 4000 checked on disk below.
        std::string dir = work + "/d" + std::to_string(i);
        fs::create_directories(dir + "/in");
        write_text(dir + "/a", std::string(1000, 'a'));
        write_text(dir + "/in/b", std::string(1000, 'b'));
        ASSERT_TRUE(call("run_shell", {{"command", "rm -r d" + std::to_string(i)}, {"cwd", work}}));
    }
    listed = journal::list_changes(session);
    const json& changes = (*listed)["turns"][0]["changes"];
    ASSERT_EQ(changes.size(), 4u);
    std::vector<bool> undoable;
    for (const auto& c : changes) undoable.push_back(c["undoable"]);
    EXPECT_EQ(undoable, (std::vector<bool>{false, false, true, true})) << changes.dump(1);
    EXPECT_NE(changes[1]["reason"].get<std::string>().find("撤销空间已满"), std::string::npos);
    uintmax_t kept = 0;
    // Counts only kept contents under the undo folder, leaving out .list files and each
    // journal.json index.
    for (const auto& item : fs::recursive_directory_iterator(app + "/undo"))
        if (item.is_regular_file() && item.path().extension() != ".list" && item.path().filename() != "journal.json")
            kept += item.file_size();
    EXPECT_EQ(kept, 4000u) << "what was given up is gone from the disk";

    // Undo restores d1 and d2 and reports the two given-up commands as conflicts; d0 and small.txt
    // stay removed.
    json reply = undo(1);
    EXPECT_EQ(reply["restored"].size(), 2u) << reply;
    EXPECT_EQ(reply["conflicts"].size(), 2u) << reply;
    EXPECT_EQ(read_text(work + "/d2/in/b"), std::string(1000, 'b'));
    EXPECT_EQ(read_text(work + "/d1/a"), std::string(1000, 'a'));
    EXPECT_FALSE(fs::exists(work + "/d0"));
    EXPECT_FALSE(fs::exists(work + "/small.txt"));
}

TEST_F(ChangeJournal, AFileTheUserChangedAfterACommandIsAConflictAndForcingKeepsTheirEdit) {
    // The command rewrites conf.ini and sets its mode to 0600, then the user rewrites it. A plain
    // undo reports the conflict and keeps the user's text. A forced undo restores the old text and
    // the 0640 mode, and keeps the user's version, so the next undo is a redo that brings that
    // version back.
    turn = 1;
    write_text(work + "/conf.ini", "mode=old\n");
    ::chmod((work + "/conf.ini").c_str(), 0640);
    ASSERT_TRUE(call("run_shell", {{"command", "sed -i 's/old/new/' conf.ini && chmod 600 conf.ini"}, {"cwd", work}}));
    EXPECT_EQ(read_text(work + "/conf.ini"), "mode=new\n");
    write_text(work + "/conf.ini", "mode=mine\n");  // the user's own edit, in place

    json reply = undo(1);
    ASSERT_EQ(reply["conflicts"].size(), 1u) << reply;
    EXPECT_EQ(reply["conflicts"][0]["path"], work + "/conf.ini");
    EXPECT_EQ(read_text(work + "/conf.ini"), "mode=mine\n");

    reply = undo(1, std::nullopt, true);
    EXPECT_EQ(reply["conflicts"], json::array()) << reply;
    EXPECT_EQ(read_text(work + "/conf.ini"), "mode=old\n");
    struct stat st {};
    ::stat((work + "/conf.ini").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    reply = undo(1);
    EXPECT_EQ(reply["action"], "redo");
    EXPECT_EQ(read_text(work + "/conf.ini"), "mode=mine\n") << "the forced-over edit comes back with a redo";
}

TEST_F(ChangeJournal, DeletingAConversationRemovesItsJournalAndFreesItsRoom) {
    journal::set_limits(journal::Limits{.total_bytes = 5000, .single_file_bytes = 3000});
    const std::string other = "s1700000000002";
    // Writes 2000 bytes, then overwrites them with a journaled write in turn 1 of the given
    // session, so that journal keeps those 2000 old bytes.
    auto keep_in = [&](const std::string& id, const std::string& name) {
        write_text(work + "/" + name, std::string(2000, 'x'));
        journal::CallScope scope(id, 1, "call_" + name);
        ASSERT_TRUE(run_builtin_tool("write_file", {{"path", work + "/" + name}, {"content", "new"}}));
    };
    keep_in(session, "a1");
    keep_in(session, "a2");
    keep_in(other, "b1");  // 6000 kept: the oldest of the deleted session made room

    // Deleting the session removes its undo folder; listing it afterwards gives an empty turn list
    // rather than an error.
    delete_session(session);
    EXPECT_FALSE(fs::exists(app + "/undo/" + session));
    EXPECT_TRUE((*journal::list_changes(session))["turns"].empty());
    ASSERT_TRUE(fs::exists(app + "/undo/" + other + "/journal.json"));

    // The deleted session's kept contents no longer count: b2 and b3 push out b1 alone.
    keep_in(other, "b2");
    // b1 plus b2 is 4000 and fits; b3 brings the total to 6000, so only b1 is given up.
    keep_in(other, "b3");
    json listed = journal::list_changes(other).value_or(json::object());
    std::vector<bool> undoable;
    for (const auto& c : listed["turns"][0]["changes"]) undoable.push_back(c["undoable"]);
    EXPECT_EQ(undoable, (std::vector<bool>{false, true, true})) << listed.dump(1);
    // Only the two changes that are still undoable are restored, and b3 gets its 2000 bytes back.
    json reply = journal::undo_changes({other, 1, std::nullopt, false}).value_or(json::object());
    EXPECT_EQ(reply["restored"].size(), 2u) << reply.dump(1);
    EXPECT_EQ(read_text(work + "/b3"), std::string(2000, 'x'));
}

// The trash follows XDG_DATA_HOME when it is absolute; a relative or empty value falls back to
// .local/share/Trash under the home. Each case trashes a file, undoes that, then redoes it. It
// checks the files and info folders of the expected trash, and that the other location was never
// created.
TEST_F(ChangeJournal, TrashAndItsUndoFollowXdgDataHome) {
    const std::string elsewhere = root + "/数据 目录";  // outside the user's home
    struct Case {
        std::optional<std::string> data_home;
        std::string trash;
    };
    const Case cases[] = {
        {elsewhere, elsewhere + "/Trash"},
        {"relative/data", home + "/.local/share/Trash"},  // not absolute: ignored
        {"", home + "/.local/share/Trash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data_home.value_or("(unset)"));
        testkit::ScopedEnv data_env("XDG_DATA_HOME", c.data_home);
        // A new turn per case, so each undo and redo acts only on this case's trashing.
        ++turn;
        write_text(work + "/旧 报告.txt", "keep me");
        ASSERT_TRUE(call("trash_path", {{"path", work + "/旧 报告.txt"}}));
        EXPECT_EQ(read_text(c.trash + "/files/旧 报告.txt"), "keep me");
        EXPECT_TRUE(fs::exists(c.trash + "/info/旧 报告.txt.trashinfo"));
        EXPECT_FALSE(fs::exists(c.trash == elsewhere + "/Trash" ? home + "/.local/share/Trash" : elsewhere + "/Trash"));

        json reply = undo(turn);
        EXPECT_EQ(reply["restored"].size(), 1u) << reply.dump(1);
        EXPECT_EQ(read_text(work + "/旧 报告.txt"), "keep me");
        EXPECT_TRUE(entries(c.trash + "/files").empty());
        EXPECT_TRUE(entries(c.trash + "/info").empty());

        // The redo puts it back in the same trash, with the record the file manager restores from.
        reply = undo(turn);
        EXPECT_EQ(reply["action"], "redo");
        EXPECT_EQ(read_text(c.trash + "/files/旧 报告.txt"), "keep me");
        EXPECT_TRUE(fs::exists(c.trash + "/info/旧 报告.txt.trashinfo"));
        // Removed so the next case, which may use the same location, starts with no trash at all.
        fs::remove_all(c.trash);
    }
}

// The journal folder must be 0700, and its index and every kept content 0600.
TEST_F(ChangeJournal, TheJournalIsPrivateAndRequestsAreChecked) {
    turn = 1;
    write_text(work + "/p.txt", "prior");
    ::chmod((work + "/p.txt").c_str(), 0644);
    ASSERT_TRUE(call("write_file", {{"path", work + "/p.txt"}, {"content", "new"}}));
    std::string dir = app + "/undo/" + session;
    EXPECT_EQ(testkit::file_mode(dir), 0700u);
    EXPECT_EQ(testkit::file_mode(dir + "/journal.json"), 0600u);
    for (const auto& blob : fs::directory_iterator(dir + "/blobs"))
        EXPECT_EQ(testkit::file_mode(blob.path()), 0600u) << blob.path();

    // Without a scope the tools change files unjournaled.
    ASSERT_TRUE(run_builtin_tool("write_file", {{"path", work + "/q.txt"}, {"content", "q"}}));
    // The unscoped write of q.txt adds nothing: turn 1 still holds only the p.txt change.
    EXPECT_EQ((*journal::list_changes(session))["turns"][0]["changes"].size(), 1u);

    // Each request must be refused: a session name containing .., neither turn nor id given, a
    // turn with no changes, and an unknown id.
    EXPECT_FALSE(journal::undo_changes({"../etc", 1, std::nullopt, false}).has_value());
    EXPECT_FALSE(journal::list_changes("s1/../x").has_value());
    EXPECT_FALSE(journal::undo_changes({session, std::nullopt, std::nullopt, false}).has_value());
    EXPECT_FALSE(journal::undo_changes({session, 9, std::nullopt, false}).has_value());
    EXPECT_FALSE(journal::undo_changes({session, std::nullopt, "c99", false}).has_value());
}

}  // namespace

// A damaged index (hand-edited, or written by something else) whose changes miss
// fields or carry other types lists only the changes that can be read; once such
// an entry made the listing read freed memory.
TEST_F(ChangeJournal, ChangesWithMissingOrMistypedFieldsAreLeftOut) {
    // Each bad entry is written after one valid entry, and the listing must succeed showing only
    // c1. The bad entries are: not an object, no time, undoable as a string, a negative turn, a
    // numeric path, and a numeric call.
    const std::string good = R"({"id":"c1","kind":"write","path":"/tmp/x","turn":1,"time":1,"undoable":true,"state":"applied"})";
    const std::vector<std::string> bad = {
        R"(3)",
        R"({"id":"c2","kind":"write","path":"/tmp/x","turn":1,"undoable":true,"state":"applied"})",
        R"({"id":"c3","kind":"write","path":"/tmp/x","turn":1,"time":1,"undoable":"yes","state":"applied"})",
        R"({"id":"c4","kind":"write","path":"/tmp/x","turn":-1,"time":1,"undoable":true,"state":"applied"})",
        R"({"id":"c5","kind":"write","path":7,"turn":1,"time":1,"undoable":true,"state":"applied"})",
        R"({"id":"c6","kind":"write","path":"/tmp/x","turn":1,"time":1,"undoable":true,"state":"applied","call":5})",
    };
    for (const auto& entry : bad) {
        // Recreated and overwritten on each pass, so every listing reads an index with exactly one
        // bad entry.
        fs::create_directories(journal::detail::session_dir(session));
        testkit::write_text(journal::detail::session_dir(session) + "/journal.json",
                            R"({"next":9,"changes":[)" + good + "," + entry + "]}");
        auto listed = journal::list_changes(session);
        ASSERT_TRUE(listed.has_value()) << entry;
        ASSERT_EQ(listed->at("turns").size(), 1u) << entry;
        EXPECT_EQ(listed->at("turns")[0]["changes"].size(), 1u) << entry;
        EXPECT_EQ(listed->at("turns")[0]["changes"][0]["id"], "c1") << entry;
    }
}
