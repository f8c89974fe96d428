// The judgement of shell commands against a plain split of the same lines. The
// corpus is the test suite's labelled spellings, each also wrapped, chained,
// quoted into `bash -c` and put after a heredoc, over a thousand lines in all.
// Judging is the whole access check of run_shell in ask mode (rules.json read,
// segments, grants); the floor splits each line at ;, &&, ||, | and line ends and
// then into words, which is the least any reading of a command does. The two
// alternate in one run; the ratio and the time per line are printed at the end.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include "text/json.h"
#include "tools/access.h"

namespace {

struct BenchHome {
    std::string root = (std::filesystem::temp_directory_path() / ("kelvo-bench-judge-" + std::to_string(::getpid())))
                           .string();
    BenchHome() {
        std::filesystem::create_directories(root + "/.kelvo");
        ::setenv("HOME", root.c_str(), 1);
        ::setenv("KELVO_HOME", (root + "/.kelvo").c_str(), 1);
        std::ofstream(root + "/.kelvo/rules.json")
            << R"({"allow": ["cargo build *", "make *"], "ask": ["git push *"], "deny": ["shred *"]})";
    }
    ~BenchHome() { std::filesystem::remove_all(root); }
};

std::string single_quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::vector<std::string> corpus() {
    std::ifstream in(std::string(KELVO_FIXTURES) + "/shell_corpus.tsv");
    std::vector<std::string> base, lines;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#' && line.find('\t') != std::string::npos)
            base.push_back(line.substr(line.find('\t') + 1));
    for (const auto& c : base) {
        lines.push_back(c);
        lines.push_back("timeout 30 nice -n 5 " + c);
        lines.push_back("cd ~/proj && git status --short | head -20 && " + c + " || echo failed");
        lines.push_back("bash -c " + single_quoted(c));
        lines.push_back("cat > notes.txt <<'EOF'\nline one\nline two; with | signs\nEOF\n" + c);
        lines.push_back("for f in *.txt; do echo \"$f\"; done; " + c + " 2>/dev/null");
    }
    return lines;
}

const std::vector<std::string>& lines() {
    static const std::vector<std::string> all = corpus();
    return all;
}

// The plain split: "&&" and "||" become ";", then ";", "|" and line ends split,
// then each piece into words at blanks.
size_t plain_split(const std::string& command) {
    std::string text = command;
    for (const char* two : {"&&", "||"})
        for (size_t at = text.find(two); at != std::string::npos; at = text.find(two, at)) text.replace(at, 2, ";");
    size_t words = 0;
    std::string piece;
    auto flush = [&] {
        bool in_word = false;
        for (char c : piece) {
            bool blank = c == ' ' || c == '\t';
            if (!blank && !in_word) ++words;
            in_word = !blank;
        }
        piece.clear();
    };
    for (char c : text) {
        if (c == ';' || c == '|' || c == '\n') flush();
        else piece.push_back(c);
    }
    flush();
    return words;
}

const std::vector<std::string> GRANTED = {"git commit *", "git add *", "npm run *"};

void BM_judge(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& line : lines())
            benchmark::DoNotOptimize(check_access(AccessMode::Ask, "run_shell", {{"command", line}}, GRANTED));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines().size()));
}

// The three classifiers alone, without the home guard's and the start-up files'
// looks at the disk, rules.json or grants: how much of the judgement is reading text.
void BM_classify(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& line : lines()) {
            benchmark::DoNotOptimize(is_read_only_command(line));
            benchmark::DoNotOptimize(is_dangerous_command(line));
            benchmark::DoNotOptimize(is_catastrophic_command(line));
        }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines().size()));
}

void BM_plain_split(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& line : lines()) benchmark::DoNotOptimize(plain_split(line));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines().size()));
}

BENCHMARK(BM_plain_split)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_classify)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_judge)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_plain_split)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_classify)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_judge)->Unit(benchmark::kMillisecond)->MinTime(2);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_None) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            std::string name = run.benchmark_name();
            auto& [sum, count] = times_[name.substr(0, name.find('/'))];
            sum += run.GetAdjustedRealTime();
            ++count;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto mean = [&](const char* name) { return times_[name].first / std::max(1, times_[name].second); };
        double split = mean("BM_plain_split"), judge = mean("BM_judge"), classify = mean("BM_classify");
        if (split <= 0 || judge <= 0 || classify <= 0) return;
        double n = static_cast<double>(lines().size());
        std::cout << lines().size() << " command lines; judged / plain split = " << judge / split
                  << ", classifiers alone / plain split = " << classify / split << " (" << judge * 1000 / n
                  << " µs per line judged, " << classify * 1000 / n << " µs classified, " << split * 1000 / n
                  << " µs split; " << n / judge * 1000 << " lines judged per second)\n";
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
