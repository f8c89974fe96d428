// One echo call through the tool-server client, against the floor: one
// request-response over the same kind of pipes to the same server by a minimal
// client with no pool, no registry and no reader thread. Prints the ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "extensions/mcp_client.h"
#include "extensions/registry.h"
#include "text/json.h"

// Passed to posix_spawnp so the raw server's node inherits this process's environment.
extern char** environ;

namespace {

// Both mcp.json and RawServer run this one script, so the client and the floor talk to the same
// server program.
const std::string kScript = std::string(KELVO_SOURCE_DIR) + "/tests/fakes/fake_mcp_server/fake_mcp_server.js";

struct BenchHome {
    // Writes one stdio server named bench, run as node with kScript, so the client addresses its
    // tool as mcp__bench__echo.
    BenchHome() {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/kelvo-bench-XXXXXX";
        path = ::mkdtemp(pattern.data());
        ::setenv("KELVO_HOME", path.c_str(), 1);
        json servers = {{"servers", {{{"name", "bench"}, {"command", "node"}, {"args", {kScript}}}}}};
        std::ofstream(path + "/mcp.json") << servers.dump();
        // The list as it usually is: written a while before the calls.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    ~BenchHome() {
        // Servers the client started are closed before the home directory is removed.
        close_all_servers();
        std::filesystem::remove_all(path);
    }
    std::string path;
};

void BM_ClientToolCall(benchmark::State& state) {
    BenchHome home;
    json args = {{"text", "ping"}};
    // One untimed call must succeed first; otherwise the benchmark is skipped.
    if (!call_mcp_tool("mcp__bench__echo", args)) {
        state.SkipWithError("the fake server did not answer");
        return;
    }
    for (auto _ : state) {
        auto result = call_mcp_tool("mcp__bench__echo", args);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_ClientToolCall)->UseRealTime()->MinTime(2.0);

// What every call pays before it reaches the pipe: mcp.json is read again so
// hand edits take effect at once.
void BM_LoadServers(benchmark::State& state) {
    BenchHome home;
    for (auto _ : state) benchmark::DoNotOptimize(load_servers());
}
BENCHMARK(BM_LoadServers);

// The floor: write a line, read a line, on the server's own pipes.
struct RawServer {
    // The parent writes to in[1], which the child reads as stdin, and reads out[0], which is the
    // child's stdout. O_CLOEXEC keeps the original pipe ends out of the child, and dup2 gives it
    // plain copies on fds 0 and 1. Once the parent closes `to`, no writer to the server's stdin is
    // left.
    RawServer() {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string node = "node", script = kScript;
        char* argv[] = {node.data(), script.data(), nullptr};
        if (::posix_spawnp(&pid, "node", &actions, nullptr, argv, environ) != 0) std::abort();
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to = in[1];
        from = out[0];
    }
    // Closes `to` first so the server sees its input end, then waits for it.
    ~RawServer() {
        ::close(to);
        ::close(from);
        ::waitpid(pid, nullptr, 0);
    }
    // Writes one line, then returns the first complete line read back. Bytes after that newline
    // stay in `buffered` for the next call: with "A\nB" buffered, it returns "A" and keeps "B". A
    // short write, end of file or read error aborts.
    std::string request(const std::string& line) {
        std::string data = line + "\n";
        if (::write(to, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::abort();
        for (;;) {
            auto nl = buffered.find('\n');
            if (nl != std::string::npos) {
                std::string reply = buffered.substr(0, nl);
                buffered.erase(0, nl + 1);
                return reply;
            }
            char chunk[8192];
            ssize_t n = ::read(from, chunk, sizeof chunk);
            if (n <= 0) std::abort();
            buffered.append(chunk, static_cast<size_t>(n));
        }
    }
    pid_t pid = -1;
    int to = -1, from = -1;
    std::string buffered;
};

void BM_PipeFloor(benchmark::State& state) {
    RawServer server;
    // The initialize request (id 1) runs untimed, and its reply is read and discarded.
    server.request(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
    uint64_t id = 2;
    for (auto _ : state) {
        json request = {{"jsonrpc", "2.0"},
                        {"id", id++},
                        {"method", "tools/call"},
                        {"params", {{"name", "echo"}, {"arguments", {{"text", "ping"}}}}}};
        // Building, sending and parsing each request all fall inside the timed loop.
        json reply = json::parse(server.request(request.dump()));
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_PipeFloor)->UseRealTime()->MinTime(2.0);

// Both, one after the other in every iteration, so a machine whose load changes
// during the run weighs on both sides alike; the ratio is this one's.
void BM_Interleaved(benchmark::State& state) {
    BenchHome home;
    RawServer server;
    server.request(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
    json args = {{"text", "ping"}};
    if (!call_mcp_tool("mcp__bench__echo", args)) {
        state.SkipWithError("the fake server did not answer");
        return;
    }
    using clock = std::chrono::steady_clock;
    // Summed per side; main reads the ratio of these sums from the "ratio" counter.
    clock::duration client{}, floor{};
    uint64_t id = 2;
    for (auto _ : state) {
        auto t0 = clock::now();
        auto result = call_mcp_tool("mcp__bench__echo", args);
        auto t1 = clock::now();
        json request = {{"jsonrpc", "2.0"},
                        {"id", id++},
                        {"method", "tools/call"},
                        {"params", {{"name", "echo"}, {"arguments", args}}}};
        // The floor's time covers building the request, the pipe round trip and parsing the reply.
        json reply = json::parse(server.request(request.dump()));
        auto t2 = clock::now();
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(reply);
        client += t1 - t0;
        floor += t2 - t1;
    }
    double n = static_cast<double>(state.iterations());
    state.counters["client_us"] = std::chrono::duration<double, std::micro>(client).count() / n;
    state.counters["floor_us"] = std::chrono::duration<double, std::micro>(floor).count() / n;
    state.counters["ratio"] = static_cast<double>(client.count()) / static_cast<double>(floor.count());
}
BENCHMARK(BM_Interleaved)->UseRealTime()->MinTime(3.0);

// Records each run's adjusted real time under its benchmark name, and the last "ratio" counter
// seen, then hands the runs on to normal console output.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            // The full name may carry suffixes such as min_time or real_time, which is why main
            // matches names by prefix.
            times[run.benchmark_name()] = run.GetAdjustedRealTime();
            // Only BM_Interleaved sets a "ratio" counter, so `interleaved` holds that benchmark's
            // value.
            if (auto ratio = run.counters.find("ratio"); ratio != run.counters.end()) interleaved = ratio->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
    double interleaved = 0;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Both stay 0 when no run with that prefix was reported, and then the separate-runs line is
    // not printed.
    double client = 0, floor = 0;
    for (const auto& [name, time] : reporter.times) {
        if (name.starts_with("BM_ClientToolCall")) client = time;
        if (name.starts_with("BM_PipeFloor")) floor = time;
    }
    // Both: the separate runs show each side alone, the interleaved one the same load on both.
    auto row = [](const char* what, double ratio) {
        // Tab-separated row: a label, the ratio, the bound 2, then "yes" if the ratio is at most
        // 2.0. For example, 1.80 gives yes and 2.10 gives no.
        std::printf("ROW\tstdio tool call / bare pipe, %s\t%.2f\t2\t%s\n", what, ratio, ratio <= 2.0 ? "yes" : "no");
    };
    if (client > 0 && floor > 0) {
        // Adjusted real time is per iteration, so this divides the mean client call by the mean
        // pipe round trip.
        std::printf("tool call / pipe floor, separate runs: %.2fx\n", client / floor);
        row("separate runs", client / floor);
    }
    if (reporter.interleaved > 0) {
        std::printf("tool call / pipe floor, interleaved: %.2fx\n", reporter.interleaved);
        row("interleaved", reporter.interleaved);
    }
    benchmark::Shutdown();
    return 0;
}
