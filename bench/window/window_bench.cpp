// Measures the window against the plainest WebKitGTK window showing the same
// page, in one run on one private display:
//   start-up   from process start to the page's first get_state call;
//   memory     resident memory of the whole process tree 5 s after start;
//   events     10,000 small events from the page's ready call to the last one
//              received by the page's listener.
// Rounds alternate between the two programs; medians and ratios are printed.
//
//   window_bench [rounds]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tests/window/desktop.h"
#include "text/files.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

struct Sample {
    double start_ms = -1;
    long rss_kib = -1;
    double events_ms = -1;
};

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
        desk::Program program({binary}, env, {"WAYLAND_DISPLAY"});
        if (wait_for(program, "first_get_state", 60s))
            sample.start_ms = std::chrono::duration<double, std::milli>(clock_type::now() - started).count();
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
    std::vector<double> start[2], rss[2], events[2];
    const char* names[2] = {"kelvo", "floor"};
    const std::string binaries[2] = {KELVO_BINARY, WINDOW_FLOOR_BINARY};
    for (int r = 0; r < rounds; ++r)
        for (int which = 0; which < 2; ++which) {
            Sample s = measure(binaries[which], display.name());
            std::printf("round %d %-5s start %8.1f ms   rss %8ld KiB   10k events %8.1f ms\n", r + 1, names[which],
                        s.start_ms, s.rss_kib, s.events_ms);
            std::fflush(stdout);
            start[which].push_back(s.start_ms);
            rss[which].push_back(static_cast<double>(s.rss_kib));
            events[which].push_back(s.events_ms);
        }
    double ks = median(start[0]), fs = median(start[1]);
    double km = median(rss[0]), fm = median(rss[1]);
    double ke = median(events[0]), fe = median(events[1]);
    std::printf("\nmedian of %d rounds      kelvo      floor    ratio (goal)\n", rounds);
    std::printf("start to get_state   %8.1f ms %8.1f ms   %5.2f (<= 1.2)\n", ks, fs, ks / fs);
    std::printf("tree RSS at 5 s      %8.0f KiB %7.0f KiB  %5.2f (<= 1.1)\n", km, fm, km / fm);
    std::printf("10,000 events        %8.1f ms %8.1f ms   %5.2f (<= 1.2)\n", ke, fe, ke / fe);
    return 0;
}
