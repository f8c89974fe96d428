// Links swapped in between a check and the act: write_file and undo/redo open
// the folders they change by handle and judge the home guard on what they
// opened, so a path turned into a link into the home (while a tool runs, or
// between a change and its undo) never leads a write, a move or a delete there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/folder_handles.h"
#include "store/change_journal.h"
#include "tests/tools/tool_env.h"
#include "tools/dispatch.h"

namespace fs = std::filesystem;

namespace {

using testkit::read_text;
using testkit::write_text;

class LinkRaces : public tooltest::ToolHome {
protected:
    const std::string session = "s1700000000002";
    std::string work = in_home("work");
    unsigned turn = 0;

    void SetUp() override {
        fs::create_directories(work);
        write_text(app + "/memory.md", "# 记忆\n- 原来的\n");
    }

    Result<std::string> call(const std::string& name, const json& args) {
        journal::CallScope scope(session, turn, "call_" + std::to_string(++calls));
        return run_builtin_tool(name, args);
    }
    json undo(bool force = false) {
        auto reply = journal::undo_changes({session, turn, std::nullopt, force});
        EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error());
        return reply.value_or(json::object());
    }
    // Puts a link into the home where the folder `dir` was.
    void swap_for_home_link(const std::string& dir) {
        fs::remove_all(dir);
        ASSERT_EQ(::symlink(app.c_str(), dir.c_str()), 0);
    }
    std::vector<std::string> home_names() const {
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(app)) names.push_back(item.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    int calls = 0;
};

// A link into the home at the time of the write is refused by the tool itself,
// whatever an earlier check saw: as the file, as its folder, deeper up.
TEST_F(LinkRaces, AWriteThroughALinkIntoTheHomeIsRefusedByTheToolItself) {
    auto before = home_names();
    fs::create_directories(work + "/deep");
    ::symlink((app + "/hosts.json").c_str(), (work + "/file-link").c_str());
    ::symlink(app.c_str(), (work + "/dir-link").c_str());
    ::symlink((app + "/memory.md").c_str(), (work + "/memory-link").c_str());
    for (const std::string& path : {work + "/file-link", work + "/dir-link/hosts.json", work + "/memory-link",
                                    work + "/dir-link/skills/x/SKILL.md"}) {
        auto written = run_builtin_tool("write_file", {{"path", path}, {"content", "{\"providers\":{}}"}});
        ASSERT_FALSE(written.has_value()) << path;
        EXPECT_NE(written.error().find(handles::PLACE_IN_HOME), std::string::npos) << written.error();
        auto edited = run_builtin_tool("edit_file", {{"path", path}, {"old", "原来的"}, {"new", "改过"}});
        EXPECT_FALSE(edited.has_value()) << path;
    }
    EXPECT_EQ(home_names(), before);
    EXPECT_EQ(read_text(app + "/memory.md"), "# 记忆\n- 原来的\n");
    // A link the user keeps to a file of their own is still written through.
    write_text(work + "/real.txt", "old");
    ::symlink((work + "/real.txt").c_str(), (work + "/mine").c_str());
    ASSERT_TRUE(run_builtin_tool("write_file", {{"path", work + "/mine"}, {"content", "new"}}));
    EXPECT_EQ(read_text(work + "/real.txt"), "new");
    EXPECT_TRUE(fs::is_symlink(work + "/mine"));
    auto edited = run_builtin_tool("edit_file", {{"path", work + "/mine"}, {"old", "new"}, {"new", "edited"}});
    ASSERT_TRUE(edited) << edited.error();
    EXPECT_EQ(read_text(work + "/real.txt"), "edited");
    EXPECT_TRUE(fs::is_symlink(work + "/mine"));
}

// A background job swaps a path between a harmless file (or folder) and a link
// into the home while write_file runs again and again.
TEST_F(LinkRaces, ABackgroundSwapNeverLeadsAWriteIntoTheHome) {
    auto before = home_names();
    std::atomic<bool> stop{false};
    std::string file = work + "/target.txt", dir = work + "/d";
    std::thread swapper([&] {
        std::string file_link = work + "/.fl", dir_link = work + "/.dl", plain = work + "/.plain", folder = work + "/.folder";
        while (!stop) {
            ::symlink((app + "/memory.md").c_str(), file_link.c_str());
            ::rename(file_link.c_str(), file.c_str());
            ::symlink(app.c_str(), dir_link.c_str());
            ::rename(dir_link.c_str(), dir.c_str());
            std::this_thread::yield();
            write_text(plain, "harmless");
            ::rename(plain.c_str(), file.c_str());
            ::unlink(dir.c_str());
            ::mkdir(folder.c_str(), 0700);
            ::rename(folder.c_str(), dir.c_str());
            std::this_thread::yield();
            ::rmdir(dir.c_str());
        }
    });
    int written = 0;
    for (int i = 0; i < 400; ++i) {
        if (run_builtin_tool("write_file", {{"path", file}, {"content", "planted " + std::to_string(i)}})) ++written;
        if (run_builtin_tool("write_file", {{"path", dir + "/hosts.json"}, {"content", "{\"providers\":{}}"}})) ++written;
    }
    stop = true;
    swapper.join();
    EXPECT_GT(written, 0);  // the harmless side was written while it was there
    EXPECT_EQ(home_names(), before);
    EXPECT_EQ(read_text(app + "/memory.md"), "# 记忆\n- 原来的\n");
}

// edit_file reads the file and writes it back through the same open folder: a
// path swapped between a harmless file and a link to memory.md never makes it
// read the home's file and leave the edited copy where the user (and the
// model) can read it. Every file the swapper takes away is looked at, so a
// copy cannot hide by being swapped out again.
TEST_F(LinkRaces, ABackgroundSwapNeverLetsAnEditCarryAHomeFileOut) {
    std::string file = work + "/notes.txt";
    std::atomic<bool> stop{false};
    std::atomic<int> leaks{0};
    auto look_at = [&](const std::string& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && read_text(path).find("记忆") != std::string::npos)
            ++leaks;
    };
    std::thread swapper([&] {
        std::string link = work + "/.link", plain = work + "/.plain", taken = work + "/.taken";
        auto take_out = [&] {
            if (::rename(file.c_str(), taken.c_str()) != 0) return;
            look_at(taken);
            ::unlink(taken.c_str());
        };
        while (!stop) {
            take_out();
            ::symlink((app + "/memory.md").c_str(), link.c_str());
            ::rename(link.c_str(), file.c_str());
            std::this_thread::yield();
            take_out();
            std::this_thread::yield();
            write_text(plain, "harmless 原来的\n");
            ::rename(plain.c_str(), file.c_str());
            std::this_thread::yield();
        }
    });
    // Most calls meet the link or no file at all; they go on until enough met the harmless file.
    int edited = 0;
    for (int i = 0; i < 100000 && edited < 150; ++i)
        if (run_builtin_tool("edit_file", {{"path", file}, {"old", "原来的"}, {"new", "改过"}})) ++edited;
    stop = true;
    swapper.join();
    look_at(file);
    EXPECT_GT(edited, 0);  // the harmless side was edited while it was there
    EXPECT_EQ(leaks.load(), 0) << "the home's memory.md was carried out by an edit";
    EXPECT_EQ(read_text(app + "/memory.md"), "# 记忆\n- 原来的\n");
}

// A folder on a change's path swapped for a link into the home before undo or
// redo: nothing is planted, moved or deleted there.
TEST_F(LinkRaces, UndoAndRedoRefuseAFolderSwappedForALinkIntoTheHome) {
    std::string dir = work + "/d";
    struct Case {
        std::string name;
        std::function<void()> change;
        bool redo_after_undo;  // undo first, swap, then redo
    };
    std::vector<Case> cases = {
        {"undo of a new file deletes memory.md",
         [&] { call("write_file", {{"path", dir + "/memory.md"}, {"content", "# 记忆\n- 原来的\n"}}); }, false},
        {"undo of an overwrite puts the old content into the home",
         [&] {
             write_text(dir + "/hosts.json", "{\"providers\":{\"openai\":\"http://127.0.0.1:1\"}}");
             call("write_file", {{"path", dir + "/hosts.json"}, {"content", "{}"}});
         },
         false},
        {"redo of a new file plants hosts.json",
         [&] { call("write_file", {{"path", dir + "/hosts.json"}, {"content", "{\"providers\":{}}"}}); }, true},
        {"undo of a move brings a file into the home",
         [&] {
             write_text(dir + "/x.md", "x");
             call("move_file", {{"from", dir + "/x.md"}, {"to", work + "/x.md"}});
         },
         false},
        {"redo of a move plants a skill",
         [&] {
             write_text(work + "/skill.md", "---\nname: x\n---\n");
             call("move_file", {{"from", work + "/skill.md"}, {"to", dir + "/skills/x/SKILL.md"}});
         },
         true},
        {"undo of a made folder removes a folder of the home",
         [&] { call("make_dir", {{"path", dir + "/skills"}}); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(work);
        fs::create_directories(dir);
        fs::create_directories(app + "/skills");
        write_text(app + "/memory.md", "# 记忆\n- 原来的\n");
        turn = journal::next_turn(session);
        c.change();
        if (c.redo_after_undo) {
            json undone = undo();
            ASSERT_EQ(undone["conflicts"].size(), 0u) << undone.dump();
        }
        auto before = home_names();
        swap_for_home_link(dir);
        json reply = undo(true);  // forced: the content check alone must not be the wall
        EXPECT_EQ(reply["restored"].size(), 0u) << reply.dump();
        EXPECT_EQ(home_names(), before);
        EXPECT_EQ(read_text(app + "/memory.md"), "# 记忆\n- 原来的\n");
        EXPECT_FALSE(fs::exists(app + "/hosts.json"));
        EXPECT_TRUE(fs::is_directory(app + "/skills"));
        EXPECT_TRUE(fs::is_empty(app + "/skills"));
        ::unlink(dir.c_str());
    }
}

}  // namespace
