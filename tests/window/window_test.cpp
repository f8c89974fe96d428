// The real program under a private X display: the page's bridge, events, the
// lock-down, Alt+G, closing, and what the screen shows.
#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <memory>
#include <thread>

#include "tests/testkit/serve.h"
#include "tests/testkit/testkit.h"
#include "tests/window/desktop.h"

namespace {

using namespace std::chrono_literals;
using desk::milliseconds;

desk::Display* display = nullptr;

// A fresh home shows the set-up screen over the whole page; an activated one
// shows the chat with its top bar.
enum class Setup { Fresh, Activated };

// One running `kelvo` with its own home, probe script and fake desktop opener.
class Kelvo {
public:
    explicit Kelvo(long events = 0, const std::string& extra_js = "", std::vector<std::string> env = {},
                   Setup setup = Setup::Fresh, const std::function<void(const std::string&)>& prepare = nullptr)
        : home_(testkit::make_temp_dir("kelvo-window")) {
        if (prepare) prepare(home_);
        if (setup == Setup::Activated)
            testkit::write_text(home_ + "/config.json",
                                R"({"provider_id": "deepseek", "api_key": "sk-test", "model": "deepseek-chat",)"
                                R"( "base_url": "", "provider_label": "DeepSeek"})");
        testkit::write_text(home_ + "/probe.js", desk::probe_script(events) + extra_js);
        ::mkdir((home_ + "/bin").c_str(), 0700);
        // Web addresses handed to the desktop land in a log instead of a browser.
        testkit::write_text(home_ + "/bin/xdg-open", "#!/bin/sh\necho \"$@\" >> " + home_ + "/opened.txt\n");
        ::chmod((home_ + "/bin/xdg-open").c_str(), 0755);
        // Every host goes to a closed loopback port: answered, never online.
        testkit::write_text(home_ + "/hosts.json",
                            R"({"update": "http://127.0.0.1:9", "search": "http://127.0.0.1:9", )"
                            R"("providers": {"deepseek": "http://127.0.0.1:9"}})");
        env.push_back("DISPLAY=" + display->name());
        env.push_back("KELVO_HOME=" + home_);
        env.push_back("KELVO_TEST_SCRIPT=" + home_ + "/probe.js");
        env.push_back("KELVO_TEST_EVENTS=" + std::to_string(events));
        env.push_back("PATH=" + home_ + "/bin:" + std::getenv("PATH"));
        program_ = std::make_unique<desk::Program>(std::vector<std::string>{KELVO_BINARY}, env,
                                                   std::vector<std::string>{"WAYLAND_DISPLAY"});
    }
    ~Kelvo() {
        program_.reset();
        testkit::remove_tree(home_);
    }

    // The report that has `key`, waiting up to `timeout` for it; reports are
    // kept, so they may be asked for in any order.
    std::optional<json> report(const std::string& key, milliseconds timeout = 60s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            for (const auto& line : reports_)
                if (line.is_object() && line.contains(key)) return line[key];
            auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto line = program_->next_json(left);
            if (!line) return std::nullopt;
            reports_.push_back(*line);
        }
    }

    desk::Program& program() { return *program_; }
    const std::string& home() const { return home_; }

private:
    std::string home_;
    std::unique_ptr<desk::Program> program_;
    std::vector<json> reports_;
};

std::vector<std::string> visible_kelvo_windows() {
    std::string out = desk::run_tool({"xdotool", "search", "--onlyvisible", "--name", "^Kelvo$"}, display->name());
    std::vector<std::string> ids;
    std::istringstream lines(out);
    for (std::string id; std::getline(lines, id);)
        if (!id.empty()) ids.push_back(id);
    return ids;
}

// The shown windows of one program, by its process id.
std::vector<std::string> visible_windows_of(pid_t pid) {
    std::string out = desk::run_tool(
        {"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(pid), "--name", "^Kelvo$"}, display->name());
    std::vector<std::string> ids;
    std::istringstream lines(out);
    for (std::string id; std::getline(lines, id);)
        if (!id.empty()) ids.push_back(id);
    return ids;
}

template <typename F>
bool eventually(F check, milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (check()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return check();
}

class WindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { display = new desk::Display(); }
    static void TearDownTestSuite() {
        delete display;
        display = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(display->ok()) << "Xvfb did not start"; }
};

TEST(WindowStartup, WithoutADisplayFailsWithTheReason) {
    testkit::TempHome home;
    desk::Program kelvo({KELVO_BINARY}, {"KELVO_HOME=" + home.path()}, {"DISPLAY", "WAYLAND_DISPLAY"});
    auto status = kelvo.wait_exit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_NE(kelvo.error_text().find("Kelvo启动失败"), std::string::npos) << kelvo.error_text();
}

TEST_F(WindowTest, CommandsRoundTripAndQueuedEventsArriveInOrder) {
    // GDK_BACKEND=wayland must not stop a start on an X display.
    Kelvo kelvo(300, "", {"GDK_BACKEND=wayland"});
    auto trip = kelvo.report("round_trip");
    ASSERT_TRUE(trip.has_value()) << kelvo.program().error_text();

    EXPECT_EQ((*trip)["state"]["ok"], true);
    EXPECT_EQ((*trip)["state"]["value"]["version"], "0.4.0");
    EXPECT_EQ((*trip)["state"]["value"]["activated"], false);
    // Rejections reach the page as the plain text, also for unknown commands.
    EXPECT_EQ((*trip)["unknown"], (json{{"ok", false}, {"error", "未知命令: no_such_command"}}));
    EXPECT_EQ((*trip)["bad_args"]["ok"], false);
    EXPECT_TRUE((*trip)["bad_args"]["error"].is_string());
    // An async command answers from another thread and still reaches the page.
    EXPECT_EQ((*trip)["update"], (json{{"ok", true}, {"value", {{"update", false}}}}));

    // All 300 were sent before the page listened: none lost, none out of order.
    auto events = kelvo.report("events");
    ASSERT_TRUE(events.has_value());
    EXPECT_EQ(*events, 300);
    EXPECT_EQ(kelvo.report("in_order"), true);
}

TEST_F(WindowTest, EventsAfterReadyAreDeliveredToThePageListener) {
    Kelvo kelvo(50, "", {"KELVO_TEST_EVENTS_WHEN=ready"});
    auto events = kelvo.report("events");
    ASSERT_TRUE(events.has_value()) << kelvo.program().error_text();
    EXPECT_EQ(*events, 50);
    EXPECT_EQ(kelvo.report("in_order"), true);
    EXPECT_EQ(kelvo.report("ready_seen"), true);
}

TEST_F(WindowTest, NavigationAwayIsCancelledAndHandedToTheDesktop) {
    // A real server on loopback: nothing the page tries may reach it.
    httplib::Server server;
    std::atomic<int> hits{0};
    server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++hits;
        res.set_content("hello", "text/plain");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    testkit::Serving serving(server);
    std::string base = "http://127.0.0.1:" + std::to_string(port);

    {
        Kelvo kelvo(0, "\nwindow.addEventListener('load', () => setTimeout(() => window.__probe_lockdown(" +
                           std::to_string(port) + "), 200));\n");
        auto probe = kelvo.report("lockdown");
        ASSERT_TRUE(probe.has_value()) << kelvo.program().error_text();
        EXPECT_EQ((*probe)["href_before"], "kelvo://app/index.html");
        EXPECT_EQ((*probe)["href_after"], "kelvo://app/index.html");
        // The content policy refuses remote requests, remote images and eval.
        EXPECT_EQ((*probe)["fetch"]["ok"], false);
        EXPECT_EQ((*probe)["image"], "refused");
        EXPECT_EQ((*probe)["eval"]["ok"], false);
        EXPECT_EQ((*probe)["window_open"], "null");
        std::string opened;
        EXPECT_TRUE(eventually([&] {
            opened = testkit::read_text(kelvo.home() + "/opened.txt");
            return opened.find(base + "/navigate") != std::string::npos;
        })) << opened;
        EXPECT_EQ(opened.find("/data"), std::string::npos);
        EXPECT_EQ(opened.find("/pixel.png"), std::string::npos);
    }
    serving.stop();
    EXPECT_EQ(hits.load(), 0);
}

// What a screenshot shows of the page: the probe's green corner, the share of dark
// warm background and the count of clearly lighter pixels (text or images).
struct PageLook {
    bool green_corner = false;
    long dark_warm = 0, light = 0, total = 0;
    bool painted() const { return green_corner && dark_warm > total / 2 && light > 50; }
};

PageLook look_of(const desk::Image& shot) {
    PageLook look;
    const uint8_t* corner = shot.at(1050, 710);
    look.green_corner = corner[0] < 40 && corner[1] > 200 && corner[2] < 40;
    for (int y = 0; y < 680; y += 2)
        for (int x = 0; x < 1080; x += 2) {
            const uint8_t* p = shot.at(x, y);
            ++look.total;
            if (p[0] > 0 && p[0] < 60 && p[0] >= p[2] && p[0] + p[1] + p[2] > 10) ++look.dark_warm;
            if (p[0] + p[1] + p[2] > 450) ++look.light;
        }
    return look;
}

TEST_F(WindowTest, ScreenshotShowsThePageInAWindowOfTheRightSize) {
    Kelvo kelvo;
    ASSERT_TRUE(kelvo.report("round_trip").has_value()) << kelvo.program().error_text();
    // The page answers before it has painted; on a busy machine its first screen
    // can come seconds later, so screenshots are taken until it shows.
    std::optional<desk::Image> shot;
    EXPECT_TRUE(eventually(
        [&] {
            if (visible_kelvo_windows().size() != 1) return false;
            shot = desk::screenshot(display->name(), std::string(KELVO_BUILD_DIR) + "/window-screenshot.png");
            return shot && shot->width >= 1080 && shot->height >= 740 && look_of(*shot).painted();
        },
        60s));
    auto ids = visible_kelvo_windows();
    ASSERT_EQ(ids.size(), 1u);
    std::string geometry = desk::run_tool({"xdotool", "getwindowgeometry", ids[0]}, display->name());
    EXPECT_NE(geometry.find("Geometry: 1080x740"), std::string::npos) << geometry;

    ASSERT_TRUE(shot.has_value());
    ASSERT_GE(shot->width, 1080);
    ASSERT_GE(shot->height, 740);
    // Outside the window the empty X root stays black.
    const uint8_t* outside = shot->at(1200, 780);
    EXPECT_EQ(outside[0] + outside[1] + outside[2], 0);
    // Inside, the page: a dark warm background and text or images clearly lighter.
    PageLook look = look_of(*shot);
    EXPECT_TRUE(look.green_corner) << "the probe's corner not seen";
    EXPECT_GT(look.dark_warm, look.total / 2) << "page background not seen";
    EXPECT_GT(look.light, 50) << "no text or images seen";
}

struct Geometry {
    int x = -1, y = -1, width = -1, height = -1;
};


Geometry geometry_of(const std::string& id) {
    std::string out = desk::run_tool({"xdotool", "getwindowgeometry", "--shell", id}, display->name());
    Geometry g;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        int value = std::atoi(line.c_str() + eq + 1);
        std::string key = line.substr(0, eq);
        if (key == "X") g.x = value;
        if (key == "Y") g.y = value;
        if (key == "WIDTH") g.width = value;
        if (key == "HEIGHT") g.height = value;
    }
    return g;
}

// Presses at (x, y) of the window, moves by (dx, dy) in small steps and releases.
void drag(const std::string& id, int x, int y, int dx, int dy) {
    const std::string d = display->name();
    desk::run_tool({"xdotool", "mousemove", "--window", id, std::to_string(x), std::to_string(y)}, d);
    desk::run_tool({"xdotool", "mousedown", "1"}, d);
    std::this_thread::sleep_for(300ms);
    for (int step = 1; step <= 4; ++step) {
        desk::run_tool({"xdotool", "mousemove_relative", "--", std::to_string(dx / 4), std::to_string(dy / 4)}, d);
        std::this_thread::sleep_for(100ms);
    }
    desk::run_tool({"xdotool", "mouseup", "1"}, d);
    std::this_thread::sleep_for(300ms);
}

// A page that takes long to start (its first script holds the page's thread for some
// seconds, as a loaded machine does): the window is there at once with the top bar's
// close and minimise buttons and a spinner, and the close button works before the page does.
TEST_F(WindowTest, BeforeThePageIsReadyTheWindowShowsItsTopBarAndASpinner) {
    Kelvo kelvo(0, "\n{ const held = Date.now(); while (Date.now() - held < 20000) {} }\n", {}, Setup::Activated);
    auto near = [](const uint8_t* p, int r, int g, int b) {
        return std::abs(p[0] - r) < 24 && std::abs(p[1] - g) < 24 && std::abs(p[2] - b) < 24;
    };
    std::optional<desk::Image> shot;
    Geometry g;
    bool seen = eventually(
        [&] {
            auto ids = visible_windows_of(kelvo.program().pid());
            if (ids.size() != 1) return false;
            g = geometry_of(ids[0]);
            shot = desk::screenshot(display->name(), std::string(KELVO_BUILD_DIR) + "/window-cover.png");
            return shot && g.width == 1080 && near(shot->at(g.x + 20, g.y + 19), 0xe0, 0x66, 0x5a);
        },
        15s);
    ASSERT_TRUE(seen) << "no close button seen while the page starts";
    EXPECT_TRUE(near(shot->at(g.x + 40, g.y + 19), 0xe0, 0xb0, 0x4f)) << "the minimise button";
    // The page's colour below the bar, and something drawn in the middle: the spinner.
    EXPECT_TRUE(near(shot->at(g.x + 200, g.y + 200), 0x14, 0x11, 0x0d));
    long lighter = 0;
    for (int y = g.y + 300; y < g.y + 440; ++y)
        for (int x = g.x + 440; x < g.x + 640; ++x) {
            const uint8_t* p = shot->at(x, y);
            if (p[0] + p[1] + p[2] > 3 * 0x50) ++lighter;
        }
    EXPECT_GT(lighter, 20) << "no spinner in the middle";
    // The page's badge in the bar, where the page has it.
    long badge = 0;
    for (int y = g.y + 9; y < g.y + 29; ++y)
        for (int x = g.x + 88; x < g.x + 108; ++x)
            if (!near(shot->at(x, y), 0x11, 0x0f, 0x0b)) ++badge;
    EXPECT_GT(badge, 100) << "no badge in the bar";
    EXPECT_FALSE(kelvo.report("round_trip", 0ms).has_value()) << "the page was ready already: nothing was tested";

    desk::run_tool({"xdotool", "mousemove", std::to_string(g.x + 20), std::to_string(g.y + 19), "click", "1"},
                   display->name());
    auto status = kelvo.program().wait_exit(15s);
    ASSERT_TRUE(status.has_value()) << "the cover's close button did not end the program";
    EXPECT_EQ(*status, 0);
    // The pointer leaves the close button, so no tooltip of the next window starts under it.
    desk::run_tool({"xdotool", "mousemove", "1270", "790"}, display->name());
}

TEST_F(WindowTest, TopBarMovesAndEdgesResizeDownToTheMinimum) {
    Kelvo kelvo(0, "", {}, Setup::Activated);
    ASSERT_TRUE(kelvo.report("round_trip").has_value()) << kelvo.program().error_text();
    std::this_thread::sleep_for(500ms);
    auto ids = visible_kelvo_windows();
    ASSERT_EQ(ids.size(), 1u);
    Geometry before = geometry_of(ids[0]);
    ASSERT_EQ(before.width, 1080);
    ASSERT_EQ(before.height, 740);

    drag(ids[0], 500, 19, 120, 80);  // the page's top bar
    Geometry moved = geometry_of(ids[0]);
    EXPECT_NEAR(moved.x - before.x, 120, 12);
    EXPECT_NEAR(moved.y - before.y, 80, 12);
    EXPECT_EQ(moved.width, 1080);

    drag(ids[0], 1077, 400, -120, 0);  // the right edge
    Geometry narrower = geometry_of(ids[0]);
    EXPECT_NEAR(narrower.width, 960, 12);
    drag(ids[0], 400, 2, 0, 400);  // the top edge, far past the minimum
    Geometry smallest = geometry_of(ids[0]);
    EXPECT_EQ(smallest.height, 560);
}

TEST_F(WindowTest, AltGHidesAndShowsAndASecondGrabIsRecorded) {
    Kelvo first;
    ASSERT_TRUE(first.report("round_trip").has_value()) << first.program().error_text();
    ASSERT_EQ(visible_kelvo_windows().size(), 1u);

    desk::run_tool({"xdotool", "key", "alt+g"}, display->name());
    EXPECT_TRUE(eventually([] { return visible_kelvo_windows().empty(); })) << "Alt+G did not hide";
    // A key release alone does nothing.
    desk::run_tool({"xdotool", "keyup", "alt+g"}, display->name());
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(visible_kelvo_windows().empty());
    desk::run_tool({"xdotool", "key", "alt+g"}, display->name());
    EXPECT_TRUE(eventually([] { return visible_kelvo_windows().size() == 1; })) << "Alt+G did not show";

    // While the first holds Alt+G, a second instance starts without it and says so.
    Kelvo second;
    ASSERT_TRUE(second.report("round_trip").has_value()) << second.program().error_text();
    std::string trace = testkit::read_text(second.home() + "/trace.jsonl");
    json record;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        json r = json::parse(line, nullptr, false);
        if (r.is_object() && r.value("kind", "") == "startup") record = r;
    }
    ASSERT_TRUE(record.is_object()) << trace;
    ASSERT_TRUE(record["data"].is_object());
    EXPECT_EQ(record["data"].size(), 1u);
    EXPECT_TRUE(record["data"]["shortcut_skip"].is_string());
    EXPECT_EQ(testkit::read_text(first.home() + "/trace.jsonl").find("shortcut_skip"), std::string::npos);
}

// Hidden and shown again with Alt+G while nothing in the page had the focus, the keys the
// user types land in the message box.
TEST_F(WindowTest, AfterAltGTypingGoesToTheMessageBox) {
    const std::string probe = R"(
window.addEventListener('DOMContentLoaded', () => {
  const say = (v) => window.webkit.messageHandlers.kelvo_test.postMessage(v);
  const wait = () => {
    const input = document.getElementById('input');
    if (!document.getElementById('welcome') || document.activeElement !== input) { setTimeout(wait, 100); return; }
    setTimeout(() => {
      input.blur();
      input.addEventListener('input', () => { if (input.value.length >= 5) say({ typed: input.value }); });
      input.addEventListener('focus', () => say({ refocused: true }), { once: true });
      say({ blurred: document.activeElement === document.body });
    }, 300);
  };
  wait();
});
)";
    Kelvo kelvo(0, probe, {}, Setup::Activated);
    auto blurred = kelvo.report("blurred", 90s);
    ASSERT_TRUE(blurred.has_value()) << kelvo.program().error_text();
    ASSERT_EQ(*blurred, true);
    const std::string& d = display->name();
    pid_t pid = kelvo.program().pid();
    desk::run_tool({"xdotool", "key", "alt+g"}, d);
    ASSERT_TRUE(eventually([&] { return visible_windows_of(pid).empty(); })) << "Alt+G did not hide";
    desk::run_tool({"xdotool", "key", "alt+g"}, d);
    ASSERT_TRUE(eventually([&] { return visible_windows_of(pid).size() == 1; })) << "Alt+G did not show";
    // The message box takes the focus back once the shown window has it; the keys come after.
    ASSERT_TRUE(kelvo.report("refocused", 20s).has_value()) << "the message box never took the focus back";
    desk::run_tool({"xdotool", "type", "--delay", "40", "hello"}, d);
    auto typed = kelvo.report("typed", 20s);
    ASSERT_TRUE(typed.has_value()) << "the typed keys went nowhere";
    EXPECT_EQ(*typed, "hello");
}

// The picture button opens a dark dialog over the window and no larger than it; Esc
// closes it and the window goes on.
TEST_F(WindowTest, ThePicturePickerIsADarkDialogInsideTheWindow) {
    const std::string probe = R"(
window.addEventListener('DOMContentLoaded', () => {
  const wait = () => {
    const b = document.getElementById('btnImage');
    if (!document.getElementById('welcome') || !b || !b.offsetParent) { setTimeout(wait, 100); return; }
    const r = b.getBoundingClientRect();
    window.webkit.messageHandlers.kelvo_test.postMessage({ image_button: { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) } });
  };
  wait();
});
)";
    Kelvo kelvo(0, probe, {}, Setup::Activated);
    auto button = kelvo.report("image_button", 90s);
    ASSERT_TRUE(button.has_value()) << kelvo.program().error_text();
    auto ids = visible_windows_of(kelvo.program().pid());
    ASSERT_EQ(ids.size(), 1u);
    Geometry main = geometry_of(ids[0]);
    const std::string& d = display->name();
    desk::run_tool({"xdotool", "mousemove", "--window", ids[0], std::to_string((*button)["x"].get<int>()),
                    std::to_string((*button)["y"].get<int>()), "click", "1"},
                   d);
    std::string dialog;
    ASSERT_TRUE(eventually(
        [&] {
            dialog = desk::run_tool({"xdotool", "search", "--onlyvisible", "--name", "^选择图片$"}, d);
            return !dialog.empty();
        },
        20s))
        << "no picture dialog";
    dialog = dialog.substr(0, dialog.find('\n'));
    Geometry g = geometry_of(dialog);
    EXPECT_GT(g.width, 200);
    EXPECT_LE(g.width, main.width) << "wider than the window";
    EXPECT_LE(g.height, main.height) << "taller than the window";
    // Dark like the page: most of the dialog is dark once it has drawn.
    double dark_share = 0;
    eventually(
        [&] {
            auto shot = desk::screenshot(d, std::string(KELVO_BUILD_DIR) + "/window-picture-picker.png");
            if (!shot) return false;
            long dark = 0, total = 0;
            for (int y = std::max(g.y, 0) + 2; y < std::min(g.y + g.height, shot->height) - 2; y += 3)
                for (int x = std::max(g.x, 0) + 2; x < std::min(g.x + g.width, shot->width) - 2; x += 3) {
                    const uint8_t* p = shot->at(x, y);
                    ++total;
                    if (p[0] + p[1] + p[2] < 3 * 90) ++dark;
                }
            dark_share = total ? static_cast<double>(dark) / total : 0;
            return dark_share > 0.6;
        },
        10s);
    EXPECT_GT(dark_share, 0.6) << "the dialog is light";

    desk::run_tool({"xdotool", "windowfocus", "--sync", dialog}, d);
    desk::run_tool({"xdotool", "key", "Escape"}, d);
    EXPECT_TRUE(eventually([&] { return desk::run_tool({"xdotool", "search", "--onlyvisible", "--name", "^选择图片$"}, d).empty(); }))
        << "Esc did not close the dialog";
    EXPECT_FALSE(kelvo.program().wait_exit(0ms).has_value());
    EXPECT_EQ(visible_windows_of(kelvo.program().pid()).size(), 1u);
}

// A program tool server added, tested, edited, saved and removed from the dialog of the
// real window, against the real program and a real server (server-everything over stdio).
TEST_F(WindowTest, AProgramToolServerIsAddedTestedEditedAndRemovedFromTheDialog) {
    std::string everything =
        std::string(KELVO_SOURCE_DIR) + "/tests/extensions/npm/node_modules/.bin/mcp-server-everything";
    ASSERT_TRUE(std::filesystem::exists(everything)) << "the npm set-up did not run";
    std::string driver = testkit::read_text(std::string(KELVO_SOURCE_DIR) + "/tests/window/servers_dialog.js");
    ASSERT_FALSE(driver.empty());
    for (auto [mark, value] : {std::pair<std::string, std::string>{"__SERVER__", json(everything).dump()},
                               {"__ARG__", json("stdio").dump()}})
        for (size_t at; (at = driver.find(mark)) != std::string::npos;) driver.replace(at, mark.size(), value);
    Kelvo kelvo(0, "\n" + driver, {}, Setup::Activated);
    auto dialog = kelvo.report("dialog", 240s);
    ASSERT_TRUE(dialog.has_value()) << kelvo.program().error_text();
    ASSERT_FALSE(dialog->contains("error")) << dialog->dump();
    json d = *dialog;  // a step missing from the report reads as null

    EXPECT_EQ(d["added"]["kind"], "msgline ok") << d["added"];
    EXPECT_EQ(d["added_row"]["cmd"], everything + " stdio") << d["added_row"];
    EXPECT_EQ(d["added_row"]["tag"], "询问");
    EXPECT_EQ(d["tested"]["kind"], "msgline ok") << d["tested"];
    EXPECT_NE(d["tested"]["text"].get<std::string>().find("✓ everything 可用"), std::string::npos) << d["tested"];
    EXPECT_NE(d["tested"]["text"].get<std::string>().find("echo"), std::string::npos) << d["tested"];

    EXPECT_EQ(d["edit_fields"], (json{{"name", "everything"}, {"cmd", everything}, {"button", "保存"}, {"args", {"stdio"}}}));
    EXPECT_EQ(d["saved"]["kind"], "msgline ok") << d["saved"];
    EXPECT_EQ(d["saved_row"]["cmd"], everything + " stdio") << d["saved_row"];
    EXPECT_EQ(d["retested"]["kind"], "msgline ok") << d["retested"];
    ASSERT_TRUE(d["resource"].is_object()) << "no resource read shown: " << d.dump();
    EXPECT_EQ(d["resource"]["under_item"], true) << d["resource"];
    EXPECT_EQ(d["resource"]["bad"], false) << d["resource"];
    EXPECT_FALSE(d["resource"]["text"].get<std::string>().empty());
    EXPECT_EQ(d["removed"], true);
    // What the dialog did is what the file says: the server is gone from mcp.json.
    json file = json::parse(testkit::read_text(kelvo.home() + "/mcp.json"), nullptr, false);
    ASSERT_TRUE(file.is_object()) << testkit::read_text(kelvo.home() + "/mcp.json");
    EXPECT_EQ(file.dump().find("everything"), std::string::npos) << file.dump();
}

// Typing a search quickly into a home of ten thousand conversations, ten times
// over with the real keyboard: the window lives through it and shows the matches.
TEST_F(WindowTest, FastSearchTypingInALargeHomeNeitherCrashesNorShowsAnOlderQuery) {
    constexpr int CONVERSATIONS = 10000, ROUNDS = 10;
    auto fill = [](const std::string& home) {
        std::filesystem::create_directories(home + "/sessions");
        for (int i = 1; i <= CONVERSATIONS; ++i) {
            bool docker = i % 100 == 0;
            std::string title = docker ? "docker 部署 " + std::to_string(i) : "周报 " + std::to_string(i);
            json session = {{"id", "s" + std::to_string(i)},
                            {"title", title},
                            {"created", "2026-01-01 10:00"},
                            {"msgs", {{{"role", "user"}, {"content", title + " 的问题,说得长一些以便搜索要读"}},
                                      {{"role", "assistant"}, {"content", "回答 " + std::to_string(i)}}}}};
            testkit::write_text(home + "/sessions/s" + std::to_string(i) + ".json", session.dump());
        }
    };
    std::string driver = testkit::read_text(std::string(KELVO_SOURCE_DIR) + "/tests/window/search_typing.js");
    ASSERT_FALSE(driver.empty());
    Kelvo kelvo(0, "\n" + driver, {}, Setup::Activated, fill);
    ASSERT_TRUE(kelvo.report("search_ready", 120s).has_value()) << kelvo.program().error_text();
    auto ids = visible_kelvo_windows();
    ASSERT_EQ(ids.size(), 1u);
    const std::string& d = display->name();
    desk::run_tool({"xdotool", "windowactivate", "--sync", ids[0]}, d);
    for (int round = 1; round <= ROUNDS; ++round) {
        desk::run_tool({"xdotool", "key", "ctrl+a", "BackSpace"}, d);
        desk::run_tool({"xdotool", "type", "--delay", "25", "docker"}, d);
        auto settled = kelvo.report("settled_" + std::to_string(round), 90s);
        ASSERT_TRUE(settled.has_value()) << "round " << round << ": " << kelvo.program().error_text();
        EXPECT_EQ((*settled)["rows"], CONVERSATIONS / 100) << round;
        EXPECT_FALSE(kelvo.program().wait_exit(0ms).has_value()) << "the window ended in round " << round;
    }
}

// Narrowed to 820–900 px, the page is laid out at the window's width: the send
// button and the provider pill are inside it and can be clicked.
TEST_F(WindowTest, ANarrowWindowReflowsThePage) {
    std::string driver = testkit::read_text(std::string(KELVO_SOURCE_DIR) + "/tests/window/narrow_layout.js");
    ASSERT_FALSE(driver.empty());
    Kelvo kelvo(0, "\n" + driver, {}, Setup::Activated);
    ASSERT_TRUE(kelvo.report("layout_1080", 120s).has_value()) << kelvo.program().error_text();
    auto ids = visible_kelvo_windows();
    ASSERT_EQ(ids.size(), 1u);
    // Dragged narrower by its right edge as a user does, then set to each width.
    drag(ids[0], 1077, 400, -200, 0);
    int dragged = geometry_of(ids[0]).width;
    EXPECT_NEAR(dragged, 880, 12);
    for (int width : {dragged, 900, 860, 820}) {
        if (width != dragged)
            desk::run_tool({"xdotool", "windowsize", "--sync", ids[0], std::to_string(width), "740"}, display->name());
        EXPECT_EQ(geometry_of(ids[0]).width, width);
        auto layout = kelvo.report("layout_" + std::to_string(width), 30s);
        ASSERT_TRUE(layout.has_value()) << "the page was not laid out " << width << " px wide";
        json l = *layout;
        EXPECT_EQ(l["scroll_width"], width) << l;
        for (const char* part : {"send", "chip"}) {
            ASSERT_TRUE(l[part].is_object()) << part << " at " << width << ": " << l;
            EXPECT_LE(l[part]["right"].get<int>(), width) << part << " at " << width << ": " << l;
            EXPECT_EQ(l[part]["reachable"], true) << part << " at " << width << ": " << l;
        }
    }
}

// A long conversation from the store (written before offsets tables existed, so
// the first open reads it whole and the pages after it go through the table) opens
// at its very end in the real window; answers far from the view hold no markup,
// and scrolling to the start and back draws each one again as it comes near.
TEST_F(WindowTest, ALongConversationOpensAtItsEndAndDrawsItsAnswersNearTheView) {
    constexpr int TURNS = 150;
    auto fill = [](const std::string& home) {
        std::filesystem::create_directories(home + "/sessions");
        json msgs = json::array();
        for (int t = 0; t < TURNS; ++t) {
            std::string n = std::to_string(t);
            std::string answer = "## 第 " + n + " 步";
            for (int k = 0; k < 4; ++k)
                answer += "\n\n第 " + n + " 段:**原因**见 https://example.com/" + n + " ,命令 `ls`。\n\n- 项一\n- 项 **二**\n\n"
                          "```bash\necho " + n + "\n```\n\n| 文件 | 大小 |\n|---|--:|\n| f" + n + ".txt | 1 KB |";
            msgs.push_back({{"role", "user"}, {"content", "问题 " + n}});
            msgs.push_back({{"role", "assistant"},
                            {"content", ""},
                            {"tool_calls", {{{"id", "c" + n}, {"name", "list_dir"}, {"args_json", "{}"}}}}});
            msgs.push_back({{"role", "tool"}, {"content", "结果 " + n}, {"tool_call_id", "c" + n}});
            msgs.push_back({{"role", "assistant"}, {"content", answer}});
        }
        json session = {{"id", "s1700000000000"}, {"title", "长对话"}, {"created", "2026-01-01 10:00"}, {"msgs", msgs}};
        testkit::write_text(home + "/sessions/s1700000000000.json", session.dump());
    };
    std::string driver = testkit::read_text(std::string(KELVO_SOURCE_DIR) + "/tests/window/long_conversation.js");
    ASSERT_FALSE(driver.empty());
    Kelvo kelvo(0, "\n" + driver, {}, Setup::Activated, fill);

    auto open = kelvo.report("long_open", 120s);
    ASSERT_TRUE(open.has_value()) << kelvo.program().error_text();
    json o = *open;
    ASSERT_FALSE(o.contains("error")) << o;
    EXPECT_LE(o["gap"].get<int>(), 2) << "the view is not at the end: " << o;
    EXPECT_EQ(o["last_question"], "问题 149") << o;
    EXPECT_GT(o["parked"].get<int>(), 0) << "answers far above the end keep their markup: " << o;
    EXPECT_EQ(o["parked_empty"], true) << o;
    EXPECT_EQ(o["in_view_drawn"], true) << o;
    EXPECT_TRUE(std::filesystem::exists(kelvo.home() + "/sessions/s1700000000000.offsets"));

    auto top = kelvo.report("long_top", 120s);
    ASSERT_TRUE(top.has_value()) << kelvo.program().error_text();
    json t = *top;
    ASSERT_FALSE(t.contains("error")) << t;
    EXPECT_EQ(t["answers"], TURNS) << "every answer has its place: " << t;
    EXPECT_EQ(t["first_question"], "问题 0");
    EXPECT_GT(t["parked"].get<int>(), 0) << t;
    EXPECT_EQ(t["in_view_drawn"], true) << t;

    auto back = kelvo.report("long_back", 120s);
    ASSERT_TRUE(back.has_value()) << kelvo.program().error_text();
    json b = *back;
    ASSERT_FALSE(b.contains("error")) << b;
    EXPECT_EQ(b["last_heading"], "第 149 步");
    EXPECT_LE(b["gap"].get<int>(), 2) << b;
    EXPECT_EQ(b["in_view_drawn"], true) << b;
}

// A port on 127.0.0.1 that was free a moment ago and has nothing listening now.
int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A local model set up as a new user does, in the real window against the real program:
// each fault is named as it is, a dead address is never activated, and a changed address
// in 设置 is kept only once it answers with its models.
TEST_F(WindowTest, ALocalModelIsUsedOnlyOnceItsAddressAnswers) {
    httplib::Server server;
    server.Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"object":"list","data":[{"id":"qwen2.5:7b"},{"id":"llama3"}]})", "application/json");
    });
    server.Get(".*", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("<html><head><title>404 Not Found</title></head><body>nginx</body></html>", "text/html");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    testkit::Serving serving(server);
    std::string dead = "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1";
    std::string good = "http://127.0.0.1:" + std::to_string(port) + "/v1";
    std::string good2 = "http://localhost:" + std::to_string(port) + "/v1";
    std::string driver = testkit::read_text(std::string(KELVO_SOURCE_DIR) + "/tests/window/local_model.js");
    ASSERT_FALSE(driver.empty());
    for (auto [mark, value] : {std::pair<std::string, std::string>{"__DEAD__", json(dead).dump()},
                               {"__NOT_API__", json("http://127.0.0.1:" + std::to_string(port) + "/api").dump()},
                               {"__GOOD2__", json(good2).dump()},
                               {"__GOOD__", json(good).dump()}})
        for (size_t at; (at = driver.find(mark)) != std::string::npos;) driver.replace(at, mark.size(), value);
    Kelvo kelvo(0, "\n" + driver);
    auto run = kelvo.report("local_model", 180s);
    ASSERT_TRUE(run.has_value()) << kelvo.program().error_text();
    ASSERT_FALSE(run->contains("error")) << run->dump();
    json r = *run;

    std::string dead_host = dead.substr(7, dead.size() - 10);
    for (const char* step : {"list_dead", "start_dead"}) {
        std::string text = r[step].value("text", "");
        EXPECT_EQ(r[step]["bad"], true) << step << ": " << text;
        EXPECT_NE(text.find("本机 " + dead_host + " 上没有服务在监听"), std::string::npos) << step << ": " << text;
        // The address does end in /v1, and loopback has no network, proxy or VPN in the way.
        for (const char* wrong : {"/v1", "代理", "VPN", "网络"})
            EXPECT_EQ(text.find(wrong), std::string::npos) << step << " says " << wrong << ": " << text;
    }
    EXPECT_EQ(r["start_dead"]["setup_shown"], true) << "a dead address was activated";
    EXPECT_EQ(r["list_not_api"]["bad"], true);
    EXPECT_NE(r["list_not_api"].value("text", "").find("不是 OpenAI 兼容的模型 API"), std::string::npos) << r["list_not_api"];
    EXPECT_NE(r["list_not_api"].value("text", "").find("404"), std::string::npos) << r["list_not_api"];
    EXPECT_EQ(r["list_good"]["text"], "读到 2 个模型。") << r["list_good"];
    EXPECT_EQ(r["list_good"]["model"], "qwen2.5:7b");
    EXPECT_EQ(r["started"], true);

    // 设置: the dead address is refused with its reason and the working one stays.
    EXPECT_EQ(r["base_dead"]["bad"], true) << r["base_dead"];
    EXPECT_NE(r["base_dead"].value("text", "").find("上没有服务在监听"), std::string::npos) << r["base_dead"];
    EXPECT_EQ(r["base_dead"]["state"]["base_url"], good) << r["base_dead"];
    EXPECT_EQ(r["base_good"]["bad"], false) << r["base_good"];
    EXPECT_EQ(r["base_good"]["text"], "已改用这个地址,读到 2 个模型。") << r["base_good"];
    EXPECT_EQ(r["base_good"]["state"]["base_url"], good2) << r["base_good"];
    json config = json::parse(testkit::read_text(kelvo.home() + "/config.json"), nullptr, false);
    ASSERT_TRUE(config.is_object());
    EXPECT_EQ(config.value("base_url", ""), good2);
    EXPECT_EQ(config.value("model", ""), "qwen2.5:7b");
}

TEST_F(WindowTest, WinCloseEndsTheProcessAndEveryChild) {
    Kelvo kelvo;
    ASSERT_TRUE(kelvo.report("round_trip").has_value()) << kelvo.program().error_text();
    std::string marker = "KELVO_HOME=" + kelvo.home();
    ASSERT_GE(desk::processes_with_env(marker).size(), 2u) << "the web view runs in child processes";

    auto ids = visible_kelvo_windows();
    ASSERT_EQ(ids.size(), 1u);
    desk::run_tool({"xdotool", "mousemove", "--window", ids[0], "1050", "710", "click", "1"}, display->name());
    auto status = kelvo.program().wait_exit(15s);
    ASSERT_TRUE(status.has_value()) << "win_close did not end the program";
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(eventually([&] { return desk::processes_with_env(marker).empty(); }))
        << desk::processes_with_env(marker).size() << " processes left";
    EXPECT_FALSE(testkit::read_text(kelvo.home() + "/mcp.pids").size() > 0);
}

}  // namespace
