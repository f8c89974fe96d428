// html_to_text on 2 MB pages against the floor of one pass copying the same
// bytes. Two pages: an ordinary article page (markup, scripts, styles, entities,
// Chinese text) and a page of many small script elements, where removing each
// element by rebuilding the whole text would cost time quadratic in its size.
// Prints the ratios of each conversion to both copies, measured in the same run
// (CPU time: the machine is shared).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "tools/web.h"

namespace {

constexpr size_t PAGE_BYTES = 2 * 1024 * 1024;

std::string article_page() {
    std::string page = "<!DOCTYPE html><html><head><title>新闻</title><style>body{margin:0}</style>"
                       "<script>window.dataLayer=[];</script></head><body>\n";
    const std::string block =
        "<div class=\"item\"><h2><a href=\"/news/1?x=1&amp;y=2\">今天的天气 &amp; 新闻</a></h2>\n"
        "  <p>北京今天晴,最高气温 &lt;25&gt; 度。The quick brown fox jumps over the lazy dog.&nbsp;</p>\n"
        "  <script type=\"text/javascript\">track('item', {id: 1});</script>\n"
        "  <svg width=\"16\" height=\"16\"><path d=\"M0 0L16 16\"/></svg>\n\n\n"
        "  <noscript><img src=\"/pixel.gif\"></noscript><span>&quot;引用&quot; &#39;quote&#39;</span>\n"
        "</div>\n";
    while (page.size() + block.size() < PAGE_BYTES) page += block;
    return page + "</body></html>";
}

std::string many_scripts_page(size_t bytes) {
    std::string page = "<html><body>";
    const std::string block = "<p>text</p><script>var a = 1;</script><style>p{}</style>\n";
    while (page.size() + block.size() < bytes) page += block;
    return page + "</body></html>";
}

// 0: article, 1: many scripts, 2: the many scripts page at a quarter of the size,
// to show the cost grows with the size and not with its square.
const std::string& page(int which) {
    static const std::string pages[] = {article_page(), many_scripts_page(PAGE_BYTES),
                                        many_scripts_page(PAGE_BYTES / 4)};
    return pages[which];
}

void BM_CopyFloor(benchmark::State& state) {
    const std::string& p = page(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::string copy(p);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.size()));
}

// The same copy one byte at a time, as a converter that looks at every byte must.
void BM_CopyLoopFloor(benchmark::State& state) {
    const std::string& p = page(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::string copy;
        copy.reserve(p.size());
        for (char c : p) copy.push_back(c);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.size()));
}

void BM_HtmlToText(benchmark::State& state) {
    const std::string& p = page(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(html_to_text(p));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.size()));
}

BENCHMARK(BM_CopyFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyLoopFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HtmlToText)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// Keeps each run's time per iteration so the ratios come from this one run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration) times[run.benchmark_name()] = run.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const char* names[] = {"article page", "many scripts page"};
    for (int i = 0; i < 2; ++i) {
        std::string arg = "/" + std::to_string(i);
        double copy = reporter.times["BM_CopyFloor" + arg], loop = reporter.times["BM_CopyLoopFloor" + arg];
        double convert = reporter.times["BM_HtmlToText" + arg];
        if (copy > 0 && loop > 0 && convert > 0)
            std::printf("%s (%zu bytes), CPU time of html_to_text: %.1fx a bulk copy, %.1fx a byte-by-byte copy\n",
                        names[i], page(i).size(), convert / copy, convert / loop);
    }
    double quarter = reporter.times["BM_HtmlToText/2"], whole = reporter.times["BM_HtmlToText/1"];
    if (quarter > 0 && whole > 0)
        std::printf("many scripts page, 4x the size: %.1fx the time (linear: 4x; quadratic: 16x)\n", whole / quarter);
    benchmark::Shutdown();
}
