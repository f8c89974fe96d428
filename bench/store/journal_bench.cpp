// What the change journal adds to the file tools: write_file of 1 MB over an
// existing file and edit_file of a 100 KB file, each without a journal scope
// (nothing recorded) and inside one (prior content kept, index written). The
// session's journal is cleared every 100 calls, off the clock, so the index
// stays the size a real turn gives it. Ratios are printed at the end.
#include <benchmark/benchmark.h>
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

void BM_WriteFile1MB(benchmark::State& s) { run(s, false, false); }
void BM_WriteFile1MBJournaled(benchmark::State& s) { run(s, true, false); }
void BM_EditFile100KB(benchmark::State& s) { run(s, false, true); }
void BM_EditFile100KBJournaled(benchmark::State& s) { run(s, true, true); }

BENCHMARK(BM_WriteFile1MB)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_WriteFile1MBJournaled)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_EditFile100KB)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_EditFile100KBJournaled)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

class Collect : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            std::string name = r.benchmark_name();
            means[name.substr(0, name.find('/'))] = r.GetAdjustedRealTime();
            cpu[name.substr(0, name.find('/'))] = r.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Collect reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [](const char* with, const char* without) {
        if (means.count(with) && means.count(without) && means[without] > 0 && cpu[without] > 0)
            std::cout << with << " / " << without << ": wall " << means[with] / means[without] << ", cpu "
                      << cpu[with] / cpu[without] << "\n";
    };
    ratio("BM_WriteFile1MBJournaled", "BM_WriteFile1MB");
    ratio("BM_EditFile100KBJournaled", "BM_EditFile100KB");
    benchmark::Shutdown();
    return 0;
}
