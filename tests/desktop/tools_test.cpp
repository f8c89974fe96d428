// The desktop tools that need no display: the memory file, argument checks,
// AppleScript on Linux, and open_target against fake openers that record the
// argument vector they were given.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "tests/testkit/testkit.h"
#include "tools/desktop_tools.h"

namespace {

using namespace std::chrono_literals;

// Splits on '\n' without keeping it. A trailing newline adds no empty last line, but an empty line
// in the middle is kept, so "a\n\nb\n" gives {"a","","b"}; empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

// ---------------------------------------------------------------- arguments

TEST(DesktopTools, MissingRequiredArguments) {
    // A missing argument and one of the wrong type (a number, null, false) give the same message.
    struct Case {
        Result<std::string> (*tool)(const json&);
        json args;
        const char* message;
    } cases[] = {
        {tool_open_target, json::object(), "缺 target"},
        {tool_open_target, json{{"target", 1}}, "缺 target"},
        {tool_run_applescript, json::object(), "缺 script"},
        {tool_save_memory, json::object(), "缺 fact"},
        {tool_save_memory, json{{"fact", nullptr}}, "缺 fact"},
        {tool_clipboard, json{{"action", "write"}}, "缺 text"},
        {tool_clipboard, json{{"action", "write"}, {"text", false}}, "缺 text"},
    };
    for (const auto& c : cases) {
        auto result = c.tool(c.args);
        ASSERT_FALSE(result) << c.args;
        EXPECT_EQ(result.error(), c.message) << c.args;
    }
}

TEST(DesktopTools, AppleScriptCannotStartOnLinux) {
    // On Linux osascript cannot be started, so the tool fails with its error prefix.
    auto result = tool_run_applescript(json{{"script", "beep"}});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("osascript 失败: ")) << result.error();
}

// ---------------------------------------------------------------- memory

const std::regex FACT_LINE(R"(- \[\d{4}-\d\d-\d\d \d\d:\d\d\] (.*))");

// Two saves give the header plus one line per fact, with a timestamp before each. The fact is
// stored as given, surrounding spaces included; the file ends with a newline and has mode 0600.
TEST(SaveMemory, CreatesTheFileWithHeaderThenAppends) {
    testkit::TempHome home;
    ASSERT_EQ(tool_save_memory(json{{"fact", "用户喜欢深色模式"}}).value_or("?"), "已记住");
    ASSERT_EQ(tool_save_memory(json{{"fact", "  second fact  "}}).value_or("?"), "已记住");
    std::string text = testkit::read_text(home.file("memory.md"));
    auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 3u) << text;
    EXPECT_EQ(lines[0], "# Kelvo记忆");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[1], m, FACT_LINE)) << lines[1];
    EXPECT_EQ(m[1], "用户喜欢深色模式");
    ASSERT_TRUE(std::regex_match(lines[2], m, FACT_LINE)) << lines[2];
    EXPECT_EQ(m[1], "  second fact  ");
    EXPECT_TRUE(text.ends_with("\n"));
    EXPECT_EQ(testkit::file_mode(home.file("memory.md")), 0600u);
}

// An existing empty file is treated as new and gets the header first. A hand-edited last line with
// no newline stays its own line: the new fact goes on the next line instead of joining it, which
// gives three lines.
TEST(SaveMemory, EmptyFileGetsTheHeaderAndAnUnfinishedLastLineStaysItsOwn) {
    testkit::TempHome home;
    testkit::write_text(home.file("memory.md"), "");
    ASSERT_TRUE(tool_save_memory(json{{"fact", "a"}}));
    EXPECT_TRUE(testkit::read_text(home.file("memory.md")).starts_with("# Kelvo记忆\n- ["));

    testkit::write_text(home.file("memory.md"), "# Kelvo记忆\n- edited by hand");
    ASSERT_TRUE(tool_save_memory(json{{"fact", "b"}}));
    auto lines = lines_of(testkit::read_text(home.file("memory.md")));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "- edited by hand");
    EXPECT_TRUE(std::regex_match(lines[2], FACT_LINE));
}

TEST(SaveMemory, AppendsCloseTogetherLoseNothing) {
    testkit::TempHome home;
    // 8 threads × 25 saves = 200 facts. Expecting 201 lines and 200 distinct facts shows that no
    // append was lost or interleaved with another. An ASSERT inside a thread returns from that
    // thread's lambda only.
    constexpr int THREADS = 8, EACH = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < EACH; ++i)
                ASSERT_TRUE(tool_save_memory(json{{"fact", "fact " + std::to_string(t) + "/" + std::to_string(i)}}));
        });
    for (auto& t : threads) t.join();
    auto lines = lines_of(testkit::read_text(home.file("memory.md")));
    ASSERT_EQ(lines.size(), 1u + THREADS * EACH);
    EXPECT_EQ(lines[0], "# Kelvo记忆");
    std::set<std::string> facts;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, FACT_LINE)) << lines[i];
        facts.insert(m[1]);
    }
    EXPECT_EQ(facts.size(), static_cast<size_t>(THREADS * EACH));
}

// Bytes 0xFF and 0xFE are not valid UTF-8. The tool must fail naming UTF-8 and leave every byte of
// the file as it was.
TEST(SaveMemory, FileThatIsNotUtf8IsLeftAloneAndTheToolFails) {
    testkit::TempHome home;
    std::string original = "# Kelvo记忆\n- [2026-01-01 10:00] \xFF\xFE old fact\n";
    testkit::write_text(home.file("memory.md"), original);
    auto result = tool_save_memory(json{{"fact", "new"}});
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("UTF-8"), std::string::npos) << result.error();
    EXPECT_EQ(testkit::read_text(home.file("memory.md")), original);
}

// ---------------------------------------------------------------- open_target

// Fake openers on a private PATH: each records its name and arguments, one per
// line, and fails (with a message on standard error) when an argument has "fail".
class OpenTest : public ::testing::Test {
protected:
    // The layout mirrors the XDG folders that env_lines() points at: bin holds the fake openers,
    // home and data are the user's own, and system stands for installed applications.
    void SetUp() override {
        root_ = testkit::make_temp_dir("kelvo-open");
        bin_ = root_ + "/bin";
        home_dir_ = root_ + "/home";
        data_home_ = root_ + "/data";
        system_ = root_ + "/system";
        for (const auto& d : {bin_, home_dir_, data_home_ + "/applications", system_ + "/applications"})
            std::filesystem::create_directories(d);
        log_ = root_ + "/calls.log";
        // One write per call, so calls made at the same time never mix their lines.
        std::string fake = "#!/bin/sh\nrecord=\"$(basename \"$0\")\"\nfor a in \"$@\"; do record=\"$record\n$a\"; done\n"
                           "printf '%s\\n---\\n' \"$record\" >> '" +
                           log_ +
                           "'\n"
                           "case \"$*\" in *fail*) echo 'no handler for it' >&2; exit 4;; esac\nexit 0\n";
        // The same script under both names; basename "$0" records which one was called.
        for (const char* name : {"xdg-open", "gtk-launch"}) install(name, fake);
        // fakeprog only leaves a marker file, so a test can tell whether it was ever started.
        install("fakeprog", "#!/bin/sh\ntouch '" + root_ + "/fakeprog-ran'\n");
        // fakeapp has a localised name to match by; -weird starts with a dash, so it looks like an
        // option.
        testkit::write_text(system_ + "/applications/fakeapp.desktop",
                            "[Desktop Entry]\nType=Application\nName=Fake App\nName[zh_CN]=假应用\nExec=fake\n");
        testkit::write_text(system_ + "/applications/-weird.desktop",
                            "[Desktop Entry]\nType=Application\nName=Weird\nExec=weird\n");
    }
    void TearDown() override { testkit::remove_tree(root_); }

    void install(const std::string& name, const std::string& script) {
        std::string path = bin_ + "/" + name;
        testkit::write_text(path, script);
        ::chmod(path.c_str(), 0755);
    }
    // Each call as its program name followed by its arguments.
    std::vector<std::vector<std::string>> calls() {
        // Starts with one empty call. Each "---" closes the current call and opens the next, so
        // the separator after the last record leaves an empty entry, which pop_back removes.
        std::vector<std::vector<std::string>> out(1);
        for (const auto& line : lines_of(testkit::read_text(log_))) {
            if (line == "---")
                out.emplace_back();
            else
                out.back().push_back(line);
        }
        out.pop_back();
        return out;
    }
    std::vector<std::string> env_lines() {
        // The fake openers come first on PATH. XDG_DATA_DIRS lists a folder under the home ahead
        // of the system folder, which the test of the user's own folders relies on.
        return {"PATH=" + bin_ + ":/usr/bin:/bin", "HOME=" + home_dir_, "XDG_DATA_HOME=" + data_home_,
                "XDG_DATA_DIRS=" + home_dir_ + "/.local/flatpak:" + system_};
    }

    std::string root_, bin_, home_dir_, data_home_, system_, log_;
};

// Sets env_lines() in this process for each test; the ScopedEnv objects in env_ live as long as
// the fixture.
class OpenInProcess : public OpenTest {
protected:
    void SetUp() override {
        OpenTest::SetUp();
        for (const auto& kv : env_lines()) {
            size_t eq = kv.find('=');
            env_.push_back(std::make_unique<testkit::ScopedEnv>(kv.substr(0, eq).c_str(), kv.substr(eq + 1)));
        }
    }
    std::vector<std::unique_ptr<testkit::ScopedEnv>> env_;
};

TEST_F(OpenInProcess, EachKindOfTargetReachesTheOpenerAsOneArgument) {
    // An existing file under the home whose name has a leading dash, a semicolon and $( ), so the
    // relative target below resolves to it.
    std::string odd_file = home_dir_ + "/-rf; touch pwned $(id)";
    testkit::write_text(odd_file, "x");
    std::filesystem::create_directories(home_dir_ + "/docs");
    testkit::write_text(home_dir_ + "/docs/a b.txt", "x");
    // Shell characters in a URL pass through unchanged and surrounding spaces are trimmed.
    // Relative paths resolve against HOME and ~ is expanded. Applications match by Name[zh_CN] or
    // by Name regardless of case, and are launched by desktop file id after "--".
    struct Case {
        std::string target;
        std::string reply;
        std::vector<std::string> call;
    } cases[] = {
        {"https://example.com/?q=$(touch x)&a=`id`", "已打开 https://example.com/?q=$(touch x)&a=`id`",
         {"xdg-open", "https://example.com/?q=$(touch x)&a=`id`"}},
        {"  http://example.com  ", "已打开 http://example.com", {"xdg-open", "http://example.com"}},
        {odd_file, "已打开 " + odd_file, {"xdg-open", odd_file}},
        {"-rf; touch pwned $(id)", "已打开 -rf; touch pwned $(id)", {"xdg-open", odd_file}},
        {"docs/a b.txt", "已打开 docs/a b.txt", {"xdg-open", home_dir_ + "/docs/a b.txt"}},
        {"~/docs", "已打开 ~/docs", {"xdg-open", home_dir_ + "/docs"}},
        {"假应用", "已打开 假应用", {"gtk-launch", "--", "fakeapp.desktop"}},
        {"fake app", "已打开 fake app", {"gtk-launch", "--", "fakeapp.desktop"}},
        {"-weird", "已打开 -weird", {"gtk-launch", "--", "-weird.desktop"}},
    };
    for (const auto& c : cases) {
        // The log is removed before each call, so calls() sees only that call.
        std::filesystem::remove(log_);
        auto result = tool_open_target(json{{"target", c.target}});
        ASSERT_TRUE(result) << c.target << ": " << result.error();
        EXPECT_EQ(*result, c.reply);
        auto made = calls();
        ASSERT_EQ(made.size(), 1u) << c.target;
        EXPECT_EQ(made[0], c.call) << c.target;
    }
    // No "pwned" file and no "x" in the working directory: no shell ever ran the target's text.
    EXPECT_FALSE(std::filesystem::exists(home_dir_ + "/pwned"));
    EXPECT_FALSE(std::filesystem::exists("x"));
}

// An entry the user's own folders hold (the data home, or a data folder under the
// home) could have been written by a tool call a moment ago: it is not opened by
// name, nor is an installed entry it shadows for gtk-launch.
TEST_F(OpenInProcess, EntriesInTheUsersOwnFoldersAreNotOpenedByName) {
    // One entry in the data home and one in a flatpak folder under the home, listed in
    // XDG_DATA_DIRS. editor.desktop exists in both the system folder and the data home, so both
    // its id and its Name are refused while the user's copy shadows it.
    std::string entry = "[Desktop Entry]\nType=Application\nName=Planted\nExec=touch planted\n";
    testkit::write_text(data_home_ + "/applications/planted.desktop", entry);
    std::filesystem::create_directories(home_dir_ + "/.local/flatpak/applications");
    testkit::write_text(home_dir_ + "/.local/flatpak/applications/sideload.desktop",
                        "[Desktop Entry]\nType=Application\nName=Sideload\nExec=touch planted\n");
    testkit::write_text(system_ + "/applications/editor.desktop", "[Desktop Entry]\nType=Application\nName=Editor\n");
    testkit::write_text(data_home_ + "/applications/editor.desktop", entry);
    for (const char* name : {"planted", "Sideload", "editor", "Editor"}) {
        std::filesystem::remove(log_);
        auto result = tool_open_target(json{{"target", name}});
        ASSERT_FALSE(result) << name;
        EXPECT_NE(result.error().find("不按名字打开"), std::string::npos) << result.error();
        EXPECT_FALSE(std::filesystem::exists(log_)) << name;
    }
    std::filesystem::remove(data_home_ + "/applications/editor.desktop");
    // Once the user's copy is removed, the system entry opens by its Name.
    EXPECT_TRUE(tool_open_target(json{{"target", "Editor"}})) << "the installed entry alone opens";
}

TEST_F(OpenInProcess, ProgramOnPathWithoutAnApplicationEntryIsNotStarted) {
    // fakeprog is on PATH but has no desktop entry. The sleep gives a wrongly started program time
    // to leave its marker.
    auto result = tool_open_target(json{{"target", "fakeprog"}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "打开 fakeprog 失败: 找不到名为「fakeprog」的应用");
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(std::filesystem::exists(root_ + "/fakeprog-ran"));
}

TEST_F(OpenInProcess, Failures) {
    // The opener exits 4, and its stderr text ends the error.
    auto refused = tool_open_target(json{{"target", "https://fail.example/"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "打开 https://fail.example/ 失败: no handler for it");

    // Neither a path, nor an application, nor a program: nothing is run, and an
    // option-like name is never handed to anything.
    for (const char* name : {"NoSuchApp", "--help", "-a"}) {
        std::filesystem::remove(log_);
        auto unknown = tool_open_target(json{{"target", name}});
        ASSERT_FALSE(unknown) << name;
        EXPECT_TRUE(unknown.error().starts_with(std::string("打开 ") + name + " 失败: ")) << unknown.error();
        EXPECT_FALSE(std::filesystem::exists(log_)) << name;
    }

    // With no openers on PATH the error has a different prefix, without the target.
    testkit::ScopedEnv no_openers("PATH", "/nonexistent");
    auto missing = tool_open_target(json{{"target", "https://example.com"}});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("打开失败: ")) << missing.error();
}

TEST_F(OpenTest, CommandRunsTheOpenToolAndGivesItsTexts) {
    testkit::TempHome home;
    // The bridge runs in a child with env_lines() as its environment, so only the fixture's files
    // are shared. Replies are matched by id, since their order is not asserted; id 3 has no target
    // and fails.
    auto replies = testkit::run_bridge(
        {R"({"id":1,"cmd":"open_target","args":{"target":"https://example.com/x y"}})",
         R"({"id":2,"cmd":"open_target","args":{"target":"https://fail.example/"}})",
         R"({"id":3,"cmd":"open_target","args":{}})"},
        env_lines());
    std::map<int, json> by_id;
    for (const auto& r : replies)
        if (r.contains("id")) by_id[r["id"].get<int>()] = r;
    ASSERT_EQ(by_id.size(), 3u);
    EXPECT_EQ(by_id[1]["ok"], true) << by_id[1];
    EXPECT_EQ(by_id[1]["result"], "已打开 https://example.com/x y");
    EXPECT_EQ(by_id[2]["ok"], false);
    EXPECT_EQ(by_id[2]["error"], "打开 https://fail.example/ 失败: no handler for it");
    EXPECT_EQ(by_id[3]["ok"], false);
    auto made = calls();
    // At least one call was recorded, and one of them gave xdg-open the URL, space included, as a
    // single argument.
    ASSERT_GE(made.size(), 1u);
    EXPECT_NE(std::find(made.begin(), made.end(), std::vector<std::string>{"xdg-open", "https://example.com/x y"}),
              made.end());
}

}  // namespace
