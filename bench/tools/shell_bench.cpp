// run_shell of `true` with the boundary (bubblewrap covering the application
// home) and without it (the program pointed at a missing bubblewrap, so the
// command runs bare as before), alternated in one run. The ratio and the
// difference per call are printed at the end.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <iostream>
#include <map>

#include "tools/builtin_tools.h"
#include "tools/shell_boundary.h"

namespace {

struct BenchHome {
    // The process id in the name keeps concurrent runs from sharing or removing each other's home.
    std::string root = (std::filesystem::temp_directory_path() / ("kelvo-bench-shell-" + std::to_string(::getpid())))
                           .string();
    // HOME and KELVO_HOME point at this fresh directory, so the application home that run_shell
    // uses is a temporary one, removed at exit.
    BenchHome() {
        std::filesystem::create_directories(root + "/.kelvo");
        ::setenv("HOME", root.c_str(), 1);
        ::setenv("KELVO_HOME", (root + "/.kelvo").c_str(), 1);
    }
    ~BenchHome() { std::filesystem::remove_all(root); }
};

void run_true(benchmark::State& state, const char* program) {
    // The program name is process-wide state, so each benchmark sets it before timing rather than
    // relying on the previous one.
    boundary::set_program(program);
    // Only the real name is checked: the missing path is meant to make run_shell run bare, and
    // skipping it would lose the baseline.
    if (std::string(program) == "bwrap" && !boundary::available()) {
        state.SkipWithError("bubblewrap cannot run here");
        return;
    }
    for (auto _ : state) {
        auto out = tool_run_shell({{"command", "true"}});
        // The reply must contain "[exit=0]"; any other result marks the run failed.
        if (!out || out->find("[exit=0]") == std::string::npos) state.SkipWithError("run_shell true failed");
    }
}

void BM_run_shell_bare(benchmark::State& state) { run_true(state, "/nonexistent/bwrap"); }
void BM_run_shell_contained(benchmark::State& state) { run_true(state, "bwrap"); }
// Each pair is registered twice so bare and contained runs alternate, and the reporter averages
// the two runs of each name.
BENCHMARK(BM_run_shell_bare)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_run_shell_contained)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_run_shell_bare)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_run_shell_contained)->Unit(benchmark::kMillisecond)->MinTime(3);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_None) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            // Failed or skipped runs are left out, so an error does not count as a time.
            if (run.error_occurred) continue;
            std::string name = run.benchmark_name();
            auto& [sum, count] = times_[name.substr(0, name.find('/'))];
            sum += run.GetAdjustedRealTime();
            ++count;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // std::max keeps the division defined when a name never ran; its mean is then 0 and
        // nothing is printed.
        auto mean = [&](const char* name) { return times_[name].first / std::max(1, times_[name].second); };
        double bare = mean("BM_run_shell_bare"), contained = mean("BM_run_shell_contained");
        if (bare <= 0 || contained <= 0) return;
        std::cout << "contained / bare = " << contained / bare << " (" << contained - bare
                  << " ms more per call; bare " << bare << " ms)\n";
    }

private:
    std::map<std::string, std::pair<double, int>> times_;
};

}  // namespace

int main(int argc, char** argv) {
    BenchHome home;
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
