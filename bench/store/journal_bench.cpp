// What a journaled file tool costs against the simplest durable write of the same
// bytes: write_file of 1 MB over an existing file and edit_file of a 100 KB file,
// each without a journal scope (nothing recorded) and inside one (prior content
// kept, index written), against the floor: the same bytes written to a temporary
// file beside the target, fsynced and renamed over it. The session's journal is
// cleared every 100 calls, off the clock, so the index stays the size a real turn
// gives it. The rows run interleaved in rounds; ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include "store/change_journal.h"
#include "tools/builtin_tools.h"

namespace {

namespace fs = std::filesystem;

struct Home {
    std::string root = (fs::temp_directory_path() / ("kelvo-journal-bench-" + std::to_string(::getpid()))).string();
    Home() {
        fs::create_directories(root + "/.kelvo");
        ::setenv("HOME", root.c_str(), 1);
        ::setenv("KELVO_HOME", (root + "/.kelvo").c_str(), 1);
        // No eviction during the run: it is measured by its own absence here.
        journal::set_limits(journal::Limits{.total_bytes = 1ull << 40, .single_file_bytes = 1ull << 30});
    }
    ~Home() { fs::remove_all(root); }
};

Home& home() {
    static Home h;
    return h;
}

std::map<std::string, double> means;  // wall time per call, by benchmark name
std::map<std::string, double> cpu;    // this thread's processor time per call

void run(benchmark::State& state, bool journaled, bool edit) {
    std::string path = home().root + "/target.txt";
    std::string body(edit ? 100'000 : 1'000'000, 'x');
    body.replace(50'000, 6, "MARKER");
    {
        std::ofstream(path, std::ios::binary) << body;
    }
    json args = edit ? json{{"path", path}, {"old", "MARKER"}, {"new", "MARKEX"}}
                     : json{{"path", path}, {"content", body}};
    json back = {{"path", path}, {"old", "MARKEX"}, {"new", "MARKER"}};
    unsigned calls = 0;
    for (auto _ : state) {
        if (++calls % 100 == 0) {
            state.PauseTiming();
            fs::remove_all(home().root + "/.kelvo/undo");
            state.ResumeTiming();
        }
        std::optional<journal::CallScope> scope;
        if (journaled) scope.emplace("s1", 1, "call");
        auto result = edit ? tool_edit_file(calls % 2 ? args : back) : tool_write_file(args);
        if (!result) state.SkipWithError(result.error().c_str());
    }
    fs::remove_all(home().root + "/.kelvo/undo");
}

// The floor: what any careful program does to replace a file's content.
void floor_write(benchmark::State& state, size_t bytes) {
    std::string path = home().root + "/floor.txt";
    std::string tmp = path + ".tmp";
    std::string body(bytes, 'x');
    body.replace(50'000, 6, "MARKER");
    for (auto _ : state) {
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        bool ok = fd >= 0 && ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size()) &&
                  ::fsync(fd) == 0;
        if (fd >= 0) ::close(fd);
        if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) state.SkipWithError("floor write failed");
    }
}

void BM_Floor1MB(benchmark::State& s) { floor_write(s, 1'000'000); }
void BM_Floor100KB(benchmark::State& s) { floor_write(s, 100'000); }
void BM_WriteFile1MB(benchmark::State& s) { run(s, false, false); }
void BM_WriteFile1MBJournaled(benchmark::State& s) { run(s, true, false); }
void BM_EditFile100KB(benchmark::State& s) { run(s, false, true); }
void BM_EditFile100KBJournaled(benchmark::State& s) { run(s, true, true); }

BENCHMARK(BM_Floor1MB)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.5)->Repetitions(3);
BENCHMARK(BM_WriteFile1MB)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.5)->Repetitions(3);
BENCHMARK(BM_WriteFile1MBJournaled)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.5)->Repetitions(3);
BENCHMARK(BM_Floor100KB)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.5)->Repetitions(3);
BENCHMARK(BM_EditFile100KB)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.5)->Repetitions(3);
BENCHMARK(BM_EditFile100KBJournaled)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.5)->Repetitions(3);

class Collect : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // The best of the interleaved repetitions of each row.
        for (const auto& r : runs) {
            if (r.run_type == Run::RT_Aggregate) continue;
            std::string name = r.benchmark_name();
            name = name.substr(0, name.find('/'));
            if (!means.count(name) || r.GetAdjustedRealTime() < means[name]) means[name] = r.GetAdjustedRealTime();
            if (!cpu.count(name) || r.GetAdjustedCPUTime() < cpu[name]) cpu[name] = r.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Floor and tool take turns, so a change of load falls on both sides.
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.push_back(interleave.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    Collect reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [](const char* with, const char* without) {
        if (means.count(with) && means.count(without) && means[without] > 0 && cpu[without] > 0)
            std::cout << with << " / " << without << ": wall " << means[with] / means[without] << ", cpu "
                      << cpu[with] / cpu[without] << "\n";
    };
    ratio("BM_WriteFile1MBJournaled", "BM_WriteFile1MB");
    ratio("BM_EditFile100KBJournaled", "BM_EditFile100KB");
    ratio("BM_WriteFile1MBJournaled", "BM_Floor1MB");
    ratio("BM_EditFile100KBJournaled", "BM_Floor100KB");
    if (means.count("BM_WriteFile1MBJournaled") && means["BM_Floor1MB"] > 0) {
        double r = means["BM_WriteFile1MBJournaled"] / means["BM_Floor1MB"];
        std::printf("ROW\twrite_file 1 MB journaled / fsynced temp+rename\t%.2f\t1.3\t%s\n", r, r <= 1.3 ? "yes" : "no");
    }
    benchmark::Shutdown();
    return 0;
}
