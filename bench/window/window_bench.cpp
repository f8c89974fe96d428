// Measures the window against the plainest WebKitGTK window showing the same
// page, and against Chromium's --app window of the same page, in one run on one
// private display:
//   start-up   from process start to the page's first get_state call, and to
//              its first frame with content (two animation frames after the
//              document is parsed); both marks are the page's own wall-clock
//              times, reported by the same probe script on every side;
//   memory     resident memory of the whole process tree 5 s after start;
//   events     10,000 small events from the page's ready call to the last one
//              received by the page's listener.
// Rounds alternate between the programs; medians and ratios are printed. Chromium
// (start-up only) shows the assembled page served on 127.0.0.1 with the same
// stand-in bridge as the floor; its profile is made by one unmeasured start first.
//
//   window_bench [rounds]
#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/shell/assets.h"
#include "tests/window/desktop.h"
#include "text/files.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

struct Sample {
    double start_ms = -1;  // to the first get_state
    double frame_ms = -1;  // to the first frame with content
    long rss_kib = -1;
    double events_ms = -1;
};

double epoch_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string probe_path(const std::string& dir, long events) {
    std::string path = dir + "/probe.js";
    (void)files::write_atomic(path, desk::probe_script(events));
    return path;
}

std::optional<json> wait_for(desk::Program& program, const std::string& key, std::chrono::milliseconds timeout) {
    auto deadline = clock_type::now() + timeout;
    while (clock_type::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        auto line = program.next_json(left);
        if (!line) return std::nullopt;
        if (line->is_object() && line->contains(key)) return *line;
    }
    return std::nullopt;
}

std::vector<std::string> base_env(const std::string& display, const std::string& home) {
    return {"DISPLAY=" + display, "KELVO_HOME=" + home, "KELVO_TEST_EVENTS_WHEN=ready"};
}

Sample measure(const std::string& binary, const std::string& display) {
    Sample sample;
    char templ[] = "/tmp/kelvo-bench-XXXXXX";
    std::string home = ::mkdtemp(templ);
    (void)files::write_atomic(home + "/hosts.json", R"({"update": "http://127.0.0.1:9"})");
    {
        auto env = base_env(display, home);
        env.push_back("KELVO_TEST_SCRIPT=" + probe_path(home, 0));
        auto started = clock_type::now();
        double started_epoch = epoch_ms();
        desk::Program program({binary}, env, {"WAYLAND_DISPLAY"});
        // Both marks, in whichever order they come.
        auto deadline = clock_type::now() + 60s;
        while (clock_type::now() < deadline && (sample.start_ms < 0 || sample.frame_ms < 0)) {
            auto line = program.next_json(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()));
            if (!line) break;
            if (!line->is_object()) continue;
            if (line->contains("first_get_state")) sample.start_ms = (*line)["first_get_state"].get<double>() - started_epoch;
            if (line->contains("first_frame")) sample.frame_ms = (*line)["first_frame"].get<double>() - started_epoch;
        }
        std::this_thread::sleep_until(started + 5s);
        sample.rss_kib = desk::tree_rss_kib(program.pid());
    }
    {
        auto env = base_env(display, home);
        env.push_back("KELVO_TEST_SCRIPT=" + probe_path(home, 10000));
        env.push_back("KELVO_TEST_EVENTS=10000");
        desk::Program program({binary}, env, {"WAYLAND_DISPLAY"});
        auto report = wait_for(program, "events", 120s);
        if (report && (*report)["in_order"] == true) sample.events_ms = (*report)["ms"].get<double>();
    }
    std::system(("rm -rf '" + home + "'").c_str());
    return sample;
}

// Chromium's side: the assembled page, with the floor's stand-in bridge and the probe
// put first in its head, served on 127.0.0.1; the probe's reports come back as beacons.
constexpr const char* CHROMIUM_BRIDGE = R"JS(
window.__KELVO__ = {
  invoke: (cmd) => Promise.resolve(cmd === 'get_state' ? { activated: false, version: '0.4.0' } : null),
  listen: () => Promise.resolve(() => {}),
};
window.webkit = { messageHandlers: { kelvo_test: { postMessage: (v) => navigator.sendBeacon('/mark', JSON.stringify(v)) } } };
)JS";

class ChromiumSide {
public:
    ChromiumSide() : profile_(make_dir()) {
        std::string page = find_asset("/index.html").value_or(Asset{}).body;
        size_t head = page.find("<head>");
        if (head != std::string::npos)
            page.insert(head + 6, "<script>" + std::string(CHROMIUM_BRIDGE) + desk::probe_script(0) + "</script>");
        server_.Get(".*", [page](const httplib::Request& req, httplib::Response& res) {
            if (req.path == "/" || req.path == "/index.html") return res.set_content(page, "text/html");
            if (auto asset = find_asset(req.path)) return res.set_content(asset->body, asset->mime);
            res.status = 404;
        });
        server_.Post("/mark", [this](const httplib::Request& req, httplib::Response&) {
            json mark = json::parse(req.body, nullptr, false);
            std::lock_guard lock(mutex_);
            if (mark.is_object()) marks_.push_back(std::move(mark));
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~ChromiumSide() {
        server_.stop();
        thread_.join();
        std::system(("rm -rf '" + profile_ + "'").c_str());
    }

    Sample measure(const std::string& display) {
        {
            std::lock_guard lock(mutex_);
            marks_.clear();
        }
        Sample sample;
        double started_epoch = epoch_ms();
        desk::Program program({"chromium", "--no-sandbox", "--no-first-run", "--no-default-browser-check",
                               "--disable-sync", "--disable-background-networking", "--disable-component-update",
                               "--disable-extensions", "--password-store=basic", "--user-data-dir=" + profile_,
                               "--window-size=1080,740",
                               "--app=http://127.0.0.1:" + std::to_string(port_) + "/index.html"},
                              {"DISPLAY=" + display}, {"WAYLAND_DISPLAY"});
        auto deadline = clock_type::now() + 60s;
        while (clock_type::now() < deadline && (sample.start_ms < 0 || sample.frame_ms < 0)) {
            std::this_thread::sleep_for(20ms);
            std::lock_guard lock(mutex_);
            for (const auto& m : marks_) {
                if (m.contains("first_get_state")) sample.start_ms = m["first_get_state"].get<double>() - started_epoch;
                if (m.contains("first_frame")) sample.frame_ms = m["first_frame"].get<double>() - started_epoch;
            }
        }
        return sample;
    }

private:
    static std::string make_dir() {
        char templ[] = "/tmp/kelvo-bench-chromium-XXXXXX";
        return ::mkdtemp(templ);
    }

    std::string profile_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<json> marks_;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    desk::Display display;
    if (!display.ok()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    std::vector<double> start[3], frame[3], rss[2], events[2];
    const char* names[3] = {"kelvo", "floor", "chromium"};
    const std::string binaries[2] = {KELVO_BINARY, WINDOW_FLOOR_BINARY};
    ChromiumSide chromium;
    chromium.measure(display.name());  // makes its profile; not counted
    for (int r = 0; r < rounds; ++r)
        for (int which = 0; which < 3; ++which) {
            Sample s = which < 2 ? measure(binaries[which], display.name()) : chromium.measure(display.name());
            std::printf("round %d %-8s get_state %8.1f ms   first frame %8.1f ms   rss %8ld KiB   10k events %8.1f ms\n",
                        r + 1, names[which], s.start_ms, s.frame_ms, s.rss_kib, s.events_ms);
            std::fflush(stdout);
            start[which].push_back(s.start_ms);
            frame[which].push_back(s.frame_ms);
            if (which < 2) {
                rss[which].push_back(static_cast<double>(s.rss_kib));
                events[which].push_back(s.events_ms);
            }
        }
    double ks = median(start[0]), fs = median(start[1]), cs = median(start[2]);
    double kf = median(frame[0]), ff = median(frame[1]), cf = median(frame[2]);
    double km = median(rss[0]), fm = median(rss[1]);
    double ke = median(events[0]), fe = median(events[1]);
    std::printf("\nmedian of %d rounds          kelvo      floor   chromium   kelvo/floor (goal)  kelvo/chromium (goal)\n", rounds);
    std::printf("start to get_state    %8.1f ms %8.1f ms %8.1f ms   %5.2f (<= 1.2)        %5.2f (< 1)\n", ks, fs, cs, ks / fs, ks / cs);
    std::printf("start to first frame  %8.1f ms %8.1f ms %8.1f ms   %5.2f (<= 1.2)        %5.2f (< 1)\n", kf, ff, cf, kf / ff, kf / cf);
    std::printf("tree RSS at 5 s       %8.0f KiB %7.0f KiB              %5.2f (<= 1.1)\n", km, fm, km / fm);
    std::printf("10,000 events         %8.1f ms %8.1f ms              %5.2f (<= 1.2)\n", ke, fe, ke / fe);
    // The same ratios as rows for scripts/bench.sh: what, ratio, goal, met.
    auto row = [](const char* what, double ratio, double goal, bool met) {
        std::printf("ROW\t%s\t%.2f\t%g\t%s\n", what, ratio, goal, met ? "yes" : "no");
    };
    row("start to get_state: kelvo / floor", ks / fs, 1.2, ks / fs <= 1.2);
    row("start to first frame: kelvo / floor", kf / ff, 1.2, kf / ff <= 1.2);
    row("start to first frame: kelvo / chromium --app", kf / cf, 1, kf / cf < 1);
    row("tree RSS at 5 s: kelvo / floor", km / fm, 1.1, km / fm <= 1.1);
    row("10,000 events: kelvo / floor", ke / fe, 1.2, ke / fe <= 1.2);
    return 0;
}
