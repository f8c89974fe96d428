// Screen capture, text recognition and the clipboard on a private X display:
// a window shows known Chinese and English text, the screenshot tool captures
// it and the carried ocr helper reads the text back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "tests/testkit/testkit.h"
#include "tests/window/desktop.h"
#include "tools/desktop_tools.h"
#include "tools/ocr_program.h"
#include "base/process.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// The two lines drawn on the card. Tests look for them in recognised text only after squeeze()
// removes whitespace, so the space inside the Chinese line does not matter to those checks.
constexpr const char* CHINESE = "你好世界 截图测试";
constexpr const char* ENGLISH = "Hello Kelvo 2026";
// A whole-screen capture must come back at SCREEN_W×SCREEN_H and a region the size of the card at
// CARD_W×CARD_H. The card is smaller than the screen in both sides, so the size checks tell the
// two cases apart.
constexpr int SCREEN_W = 640, SCREEN_H = 480;
constexpr int CARD_W = 520, CARD_H = 140;

// Drops spaces, newlines and tabs so recognised text can be compared however the recogniser broke
// lines or spaced words. Any other whitespace character is kept.
std::string squeeze(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != ' ' && c != '\n' && c != '\t') out.push_back(c);
    return out;
}

// Width and height come from the PNG header: after the 8-byte signature and the IHDR chunk's
// length and type, the width is stored big-endian at byte 16 and the height at byte 20. A file
// shorter than 24 bytes, or without "PNG" at bytes 1 to 3, gives {0,0}, which never equals an
// expected size.
std::pair<int, int> png_size(const std::string& path) {
    std::string bytes = testkit::read_text(path);
    if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
    auto be32 = [&](size_t at) {
        return (static_cast<unsigned char>(bytes[at]) << 24) | (static_cast<unsigned char>(bytes[at + 1]) << 16) |
               (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
    };
    return {static_cast<int>(be32(16)), static_cast<int>(be32(20))};
}

// Starts a program found on PATH with stdin, stdout and stderr all on /dev/null, and returns its
// pid without waiting, or -1 when spawning failed. The local copy keeps the strings alive while
// argv points into them.
pid_t spawn(const std::vector<std::string>& args) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // Passing environ hands the child this process's environment, including the DISPLAY that
    // SetUpTestSuite sets.
    int err = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    return err == 0 ? pid : -1;
}

// Sends SIGTERM, then polls for up to about one second (50 tries × 20 ms). A child still running
// after that gets SIGKILL and a blocking wait, so it is reaped either way. Pids of zero or below,
// such as the -1 from a failed spawn, are ignored.
void end_process(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 50; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

Result<ProcessOutput> run(const std::string& program, std::vector<std::string> args, int secs = 20) {
    return run_with_timeout(ProcessCommand{program, std::move(args)}, secs);
}

// A picture of the known text, drawn with the CJK font the set-up script installs.
std::string render_card(const std::string& dir) {
    std::string path = dir + "/card.png";
    auto out = run("/usr/bin/convert",
                   {"-size", std::to_string(CARD_W) + "x" + std::to_string(CARD_H), "xc:white", "-font",
                    "Noto-Sans-CJK-SC", "-pointsize", "36", "-fill", "black", "-annotate", "+20+55", CHINESE,
                    "-annotate", "+20+110", ENGLISH, path});
    // An empty path means the drawing failed; callers assert on that.
    if (!out || out->exit_code != 0) return "";
    return path;
}

// One private X server for the whole suite, on a display number it picks itself,
// and a window at the top left showing the known text.
class ScreenTest : public ::testing::Test {
protected:
    // Order matters here. DISPLAY must name the private server before the viewer starts and before
    // any capture, and WAYLAND_DISPLAY is removed so that session cannot be picked instead.
    // xdotool --sync blocks until the window is visible, and the short sleep then gives it time to
    // be painted. A failed ASSERT only ends this set-up early; SetUp skips the tests only when the
    // display is missing or not running.
    static void SetUpTestSuite() {
        dir_ = new std::string(testkit::make_temp_dir("kelvo-screen"));
        xvfb_ = new desk::Display(SCREEN_W, SCREEN_H);
        ASSERT_TRUE(xvfb_->ok()) << "Xvfb did not start";
        ::setenv("DISPLAY", xvfb_->name().c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");

        std::string card = render_card(*dir_);
        ASSERT_FALSE(card.empty()) << "convert could not draw the text";
        viewer_ = spawn({"display", "-geometry", "+0+0", "-title", "kelvo-test-card", card});
        ASSERT_GT(viewer_, 0);
        auto shown = run("xdotool", {"search", "--sync", "--onlyvisible", "--name", "kelvo-test-card"}, 15);
        ASSERT_TRUE(shown && shown->exit_code == 0) << "the window did not appear";
        std::this_thread::sleep_for(300ms);
    }

    static void TearDownTestSuite() {
        // The viewer is ended before its display is deleted.
        end_process(viewer_);
        delete xvfb_;  // the clipboard's owner goes with its display
        if (dir_) testkit::remove_tree(*dir_);
        delete dir_;
        xvfb_ = nullptr;
        dir_ = nullptr;
        ::unsetenv("DISPLAY");
    }

    void SetUp() override {
        if (!xvfb_ || !xvfb_->ok()) GTEST_SKIP() << "no display";
    }

    // The path the screenshot tool is expected to save to: inside this test's temporary home,
    // named by this process's id. Each capture test checks both the tool's reply and the saved
    // file against it.
    std::string shot_path() const { return home_.file("shot-" + std::to_string(::getpid()) + ".png"); }

    testkit::TempHome home_;
    // Suite-wide state, created in SetUpTestSuite and freed in TearDownTestSuite; every test in
    // the fixture shares the same display and viewer.
    static inline desk::Display* xvfb_ = nullptr;
    static inline pid_t viewer_ = -1;
    static inline std::string* dir_ = nullptr;
};

const std::string SAVED = "截图已保存: ";

TEST_F(ScreenTest, WholeScreenTextIsReadBack) {
    auto result = tool_screenshot(json::object());
    ASSERT_TRUE(result) << result.error();
    // The reply must begin with the saved path and the recognition heading. Everything after that
    // heading is the recognised text.
    std::string head = SAVED + shot_path() + "\n识别到的屏幕文字:\n";
    ASSERT_TRUE(result->starts_with(head)) << *result;
    std::string found = squeeze(result->substr(head.size()));
    EXPECT_NE(found.find(squeeze(CHINESE)), std::string::npos) << *result;
    EXPECT_NE(found.find(squeeze(ENGLISH)), std::string::npos) << *result;
    EXPECT_EQ(png_size(shot_path()), std::make_pair(SCREEN_W, SCREEN_H));
}

TEST_F(ScreenTest, RegionCapturesThatAreaOnly) {
    // Spaces around the numbers are accepted. Read as x,y,w,h, the region 0,0,520,140 covers
    // exactly the card drawn at the top left.
    auto result = tool_screenshot(json{{"region", " 0, 0, 520 ,140 "}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(png_size(shot_path()), std::make_pair(CARD_W, CARD_H));
    EXPECT_NE(squeeze(*result).find(squeeze(ENGLISH)), std::string::npos) << *result;

    // Rows 70 to 139 of the card: the English line, drawn at y 110, falls inside, and the Chinese
    // line at y 55 is expected to stay out.
    auto lower_half = tool_screenshot(json{{"region", "0,70,520,70"}});
    ASSERT_TRUE(lower_half) << lower_half.error();
    EXPECT_EQ(png_size(shot_path()), std::make_pair(CARD_W, 70));
    EXPECT_NE(squeeze(*lower_half).find(squeeze(ENGLISH)), std::string::npos) << *lower_half;
    EXPECT_EQ(squeeze(*lower_half).find(squeeze(CHINESE)), std::string::npos) << *lower_half;
}

TEST_F(ScreenTest, RegionThatIsNotFourWholeNumbersCapturesTheWholeScreen) {
    // Three numbers, letters, and a fourth number too large for an int: each is expected to fall
    // back to the whole screen, even with "interactive" set.
    for (const char* region : {"10,20,300", "a,b,c,d", "1,2,3,99999999999999999999"}) {
        auto result = tool_screenshot(json{{"region", region}, {"interactive", true}});
        ASSERT_TRUE(result) << region << ": " << result.error();
        EXPECT_EQ(png_size(shot_path()), std::make_pair(SCREEN_W, SCREEN_H)) << region;
    }
}

TEST_F(ScreenTest, FailedCaptureReportsThePermissionTextNotTheOldImage) {
    // A first capture leaves a file at shot_path, so the check below shows that a failed capture
    // removes it rather than reporting it.
    ASSERT_TRUE(tool_screenshot(json::object()));
    ASSERT_TRUE(std::filesystem::exists(shot_path()));
    ::setenv("DISPLAY", ":65000", 1);
    auto result = tool_screenshot(json::object());
    ::setenv("DISPLAY", xvfb_->name().c_str(), 1);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "截图失败(macOS 需在 系统设置→隐私与安全→屏幕录制 授权Kelvo)");
    EXPECT_FALSE(std::filesystem::exists(shot_path()));
}

TEST_F(ScreenTest, ClipboardWriteThenRead) {
    // The counts are characters, not bytes. "你好" is 2; the second text is 2 + 1 space + 9 for
    // "clipboard" + 1 space + 1 for ✓ + 1 newline + 8 for "line two" = 23.
    struct Case {
        std::string text;
        std::string reply;
    } cases[] = {
        {"你好", "已复制 2 字到剪贴板"},
        {"你好 clipboard ✓\nline two", "已复制 23 字到剪贴板"},
    };
    for (const auto& c : cases) {
        auto written = tool_clipboard(json{{"action", "write"}, {"text", c.text}});
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(*written, c.reply);
        auto read = tool_clipboard(json{{"action", "read"}});
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, "剪贴板内容:\n" + c.text);
    }
    // Without an action the tool reads, and it returns the text written last.
    auto no_action = tool_clipboard(json::object());
    ASSERT_TRUE(no_action);
    EXPECT_EQ(*no_action, "剪贴板内容:\n" + cases[1].text);
}

// ---------------------------------------------------------------- the ocr helper

class OcrHelper : public ::testing::Test {
protected:
    testkit::TempHome home_;
    std::string dir_ = testkit::make_temp_dir("kelvo-ocr");
    void TearDown() override { testkit::remove_tree(dir_); }
};

TEST_F(OcrHelper, IsWrittenWithItsRealSizeAndReplacedWhenTheSizeIsWrong) {
    // The helper is written into the temporary home as "ocr" with mode 0700 and the bytes
    // ocr_program_bytes() gives.
    std::string path = ensure_ocr_program();
    EXPECT_EQ(path, home_.file("ocr"));
    EXPECT_EQ(testkit::read_text(path), std::string(ocr_program_bytes()));
    EXPECT_EQ(testkit::file_mode(path), 0700u);

    // Different content of a different size: the next ensure_ocr_program call is expected to write
    // the helper again.
    testkit::write_text(path, "not the helper");
    ensure_ocr_program();
    EXPECT_EQ(testkit::read_text(path), std::string(ocr_program_bytes()));
    EXPECT_EQ(testkit::file_mode(path), 0700u);
}

TEST_F(OcrHelper, InterfaceArgumentOutputAndExitStatus) {
    std::string helper = ensure_ocr_program();
    std::string blank = dir_ + "/blank.png";
    auto drawn = run("/usr/bin/convert", {"-size", "200x100", "xc:white", blank});
    ASSERT_TRUE(drawn && drawn->exit_code == 0);
    // The card text as the helper reads it: the Chinese line with its one space removed, then the
    // English line, each ending in a newline.
    std::string card = render_card(dir_);
    ASSERT_FALSE(card.empty());
    testkit::write_text(dir_ + "/not-an-image.png", "plain text");
    // The card read back line by line; the recognised Chinese loses its space.
    std::string card_text =
        std::string(CHINESE).replace(std::string(CHINESE).find(' '), 1, "") + "\n" + ENGLISH + "\n";

    // No argument, a missing file and a file that is not an image each exit with 1, and their
    // output is not checked. A blank image gives a single newline; the card gives its two lines.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::optional<std::string> output;
    } cases[] = {
        {{}, 1, std::nullopt},
        {{dir_ + "/missing.png"}, 1, std::nullopt},
        {{dir_ + "/not-an-image.png"}, 1, std::nullopt},
        {{blank}, 0, std::string("\n")},
        {{card}, 0, card_text},
    };
    for (const auto& c : cases) {
        auto out = run(helper, c.args);
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(out->exit_code, c.status) << (c.args.empty() ? "no argument" : c.args[0]);
        if (c.output) EXPECT_EQ(out->stdout_text, *c.output);
    }
}

}  // namespace
