// Listing and searching 1,000 saved conversations of 50 messages each, against the
// floors of listing the folder with each file's metadata, and of reading every file whole.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "store/session_store.h"

namespace {

struct Corpus {
    std::string home;
    Corpus() {
        home = std::filesystem::temp_directory_path().string() + "/kelvo-bench-sessions";
        std::filesystem::remove_all(home);
        ::setenv("KELVO_HOME", home.c_str(), 1);
        for (int i = 0; i < 1000; ++i) {
            Session s{"s" + std::to_string(1700000000000LL + i), "会话 " + std::to_string(i), "2026-01-01 10:00", {}, {}};
            for (int m = 0; m < 50; ++m) {
                Msg msg = Msg::make(m % 2 ? "assistant" : "user",
                                    "第" + std::to_string(m) + "条消息 some text about files and folders " +
                                        std::string(120, 'x'));
                s.msgs.push_back(msg);
            }
            if (i == 500) s.msgs[10].content += " needle";
            save_session(s);
        }
    }
    ~Corpus() { std::filesystem::remove_all(home); }
};

Corpus& corpus() {
    static Corpus c;
    return c;
}

void BM_ListFloor_ReaddirStat(benchmark::State& state) {
    std::string dir = corpus().home + "/sessions";
    for (auto _ : state) {
        size_t n = 0;
        DIR* d = ::opendir(dir.c_str());
        while (dirent* e = ::readdir(d)) {
            struct stat st;
            if (::stat((dir + "/" + e->d_name).c_str(), &st) == 0) n += st.st_size > 0;
        }
        ::closedir(d);
        benchmark::DoNotOptimize(n);
    }
}

void BM_ListSessions(benchmark::State& state) {
    corpus();
    list_sessions();  // the first call fills the cache
    for (auto _ : state) benchmark::DoNotOptimize(list_sessions());
}

void BM_SearchFloor_ReadAll(benchmark::State& state) {
    std::string dir = corpus().home + "/sessions";
    for (auto _ : state) {
        size_t bytes = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            std::ifstream in(e.path(), std::ios::binary);
            std::ostringstream s;
            s << in.rdbuf();
            bytes += s.str().size();
        }
        benchmark::DoNotOptimize(bytes);
    }
}

void BM_SearchSessions(benchmark::State& state) {
    corpus();
    search_sessions("needle");
    for (auto _ : state) benchmark::DoNotOptimize(search_sessions("needle"));
}

void BM_ListSessions_Cold(benchmark::State& state) {
    corpus();
    for (auto _ : state) {
        state.PauseTiming();
        // Touching every file invalidates the cache: each one is parsed again.
        for (const auto& e : std::filesystem::directory_iterator(corpus().home + "/sessions"))
            std::filesystem::last_write_time(e.path(), std::filesystem::file_time_type::clock::now());
        state.ResumeTiming();
        benchmark::DoNotOptimize(list_sessions());
    }
}

BENCHMARK(BM_ListFloor_ReaddirStat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListSessions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchFloor_ReadAll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchSessions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListSessions_Cold)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
