// `kelvo bridge` from process start to its answer to the first get_state, against a
// native program that only starts libcurl and answers one line.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Starts `argv`, writes one request line, waits for the first output line.
void first_answer(const char* const* argv) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[1]);
        ::close(out[0]);
        ::execv(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    const char request[] = "{\"id\":1,\"cmd\":\"get_state\"}\n";
    (void)::write(in[1], request, sizeof request - 1);
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') {
    }
    ::close(in[1]);
    ::close(out[0]);
    int status;
    ::waitpid(pid, &status, 0);
}

void BM_Floor_CurlStart(benchmark::State& state) {
    const char* argv[] = {CURL_FLOOR, nullptr};
    for (auto _ : state) first_answer(argv);
}

void BM_BridgeFirstGetState(benchmark::State& state) {
    std::string home = std::filesystem::temp_directory_path().string() + "/kelvo-bench-bridge";
    ::setenv("KELVO_HOME", home.c_str(), 1);
    const char* argv[] = {KELVO_BINARY, "bridge", nullptr};
    for (auto _ : state) first_answer(argv);
    std::filesystem::remove_all(home);
}

BENCHMARK(BM_Floor_CurlStart)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BridgeFirstGetState)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
