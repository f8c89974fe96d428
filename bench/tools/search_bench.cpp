// search_text and find_files over a generated tree of 20,000 files (mostly small
// text, some large, some binary), each beside the system's own tool over the same
// tree in the same run: GNU grep -rIin and find -iname. The ratios are printed
// at the end.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>

#include "tools/builtin_tools.h"
#include "base/process.h"

namespace {

// The marker written into the tree is spelled "ZephyrQuux", so this lowercase needle finds it only
// when case is ignored, as grep's -i does.
constexpr const char* NEEDLE = "zephyrquux";

struct Tree {
    std::string root;

    Tree() {
        root = (std::filesystem::temp_directory_path() / ("kelvo-bench-tree-" + std::to_string(::getpid()))).string();
        // A fixed seed makes every run build the same tree, so times from separate runs compare
        // like for like.
        std::mt19937 rng(42);
        const char* words[] = {"alpha", "beta", "gamma", "delta", "render", "config", "value", "return",
                               "string", "buffer", "kelvin", "vector", "中文", "数据", "Über", "naïve"};
        auto line = [&](std::string& out) {
            int n = 4 + static_cast<int>(rng() % 10);
            for (int i = 0; i < n; ++i) out += std::string(words[rng() % 16]) + (i + 1 < n ? " " : "\n");
        };
        int file_no = 0;
        // 25 packages × 20 modules × 40 files gives 20,000 files; file_no runs from 0 to 19,999
        // and picks each file's kind.
        for (int a = 0; a < 25; ++a) {
            for (int b = 0; b < 20; ++b) {
                std::string dir = root + "/pkg" + std::to_string(a) + "/mod" + std::to_string(b) + "/src";
                std::filesystem::create_directories(dir);
                for (int f = 0; f < 40; ++f, ++file_no) {
                    std::string content;
                    std::string name;
                    // Every hundredth file (file_no 7, 107, …) is binary: a fixed six-byte header
                    // and 4,000 random bytes, the kind of file grep's -I skips.
                    if (file_no % 100 == 7) {
                        name = "blob" + std::to_string(file_no) + ".bin";
                        content = std::string("\x7f" "ELF\0\0", 6);
                        for (int i = 0; i < 4000; ++i) content.push_back(static_cast<char>(rng()));
                    } else if (file_no % 1000 == 3) {
                        name = "big" + std::to_string(file_no) + ".log";
                        while (content.size() < 1'500'000) line(content);
                    } else {
                        // file_no 5, 1002, … up to 19,946 (21 files, none binary or big) get a
                        // mixed-case "Zephyr_" name for the two file-name searches to find.
                        name = (file_no % 997 == 5 ? "Zephyr_" : "note_") + std::to_string(file_no) + ".txt";
                        int lines = 10 + static_cast<int>(rng() % 60);
                        for (int i = 0; i < lines; ++i) line(content);
                    }
                    // Appended after the kind is chosen, so 29 files (file_no 11 + 701k for k 0 to
                    // 28) get the marker, whatever their kind.
                    if (file_no % 701 == 11) content += "the ZephyrQuux marker\n";
                    std::ofstream(dir + "/" + name, std::ios::binary) << content;
                }
            }
        }
    }
    ~Tree() { std::filesystem::remove_all(root); }
};

// A function-local static builds the tree once on first use and removes it at program exit.
Tree& tree() {
    static Tree t;
    return t;
}

// grep and find exit with 1 when nothing matches, which is not a failure; a missing exit code
// counts as 2, so it fails.
void run_or_fail(benchmark::State& state, const ProcessCommand& cmd) {
    auto out = run_process(cmd, {.limit = std::chrono::seconds(120)});
    if (!out || out->exit_code.value_or(2) > 1) state.SkipWithError("the reference tool failed");
}

void BM_search_text(benchmark::State& state) {
    for (auto _ : state) {
        auto out = tool_search_text({{"query", NEEDLE}, {"dir", tree().root}});
        // A result that does not open with the hits prefix means the needle was not found, and the
        // run is marked failed.
        if (!out || !out->starts_with("命中")) state.SkipWithError("no hits");
        benchmark::DoNotOptimize(out);
    }
}

void BM_grep_rIin(benchmark::State& state) {
    for (auto _ : state) run_or_fail(state, {.program = "grep", .args = {"-rIin", NEEDLE, tree().root}});
}

void BM_find_files(benchmark::State& state) {
    for (auto _ : state) {
        auto out = tool_find_files({{"query", "zephyr"}, {"dir", tree().root}});
        if (!out || !out->starts_with("找到")) state.SkipWithError("nothing found");
        benchmark::DoNotOptimize(out);
    }
}

void BM_find_iname(benchmark::State& state) {
    for (auto _ : state) run_or_fail(state, {.program = "find", .args = {tree().root, "-iname", "*zephyr*"}});
}

// Each tool is registered right before its reference, so both run over the same warm tree.
BENCHMARK(BM_search_text)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_grep_rIin)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_find_files)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_find_iname)->Unit(benchmark::kMillisecond)->MinTime(2);

// Prints the usual table, then each tool's time as a multiple of its reference.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_None) {}
    // Keyed by the name before any '/'; a later run of the same name replaces the earlier time.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            std::string name = run.benchmark_name();
            times_[name.substr(0, name.find('/'))] = run.GetAdjustedRealTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto ratio = [&](const char* ours, const char* reference) {
            // A ratio is printed only when both sides ran and the reference took a positive time.
            if (!times_.contains(ours) || !times_.contains(reference) || times_[reference] <= 0) return;
            std::cout << ours << " / " << reference << " = " << times_[ours] / times_[reference] << "\n";
        };
        ratio("BM_search_text", "BM_grep_rIin");
        ratio("BM_find_files", "BM_find_iname");
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Building 20,000 files here keeps that cost out of the first timed benchmark.
    tree();  // made before timing starts
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
