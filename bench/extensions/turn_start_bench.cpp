// The start of a turn with six configured tool servers against a turn with none,
// each turn run to its first model request, which answers at once:
//  - the first turn right after the program started six servers never seen
//    before (it waits for their listings up to TURN_LISTING_WAIT), once;
//  - turns whose six listings are stored in the home, the servers not running;
//  - turns whose six servers run and were listed by this process (one of them
//    never answers; its failure is known).
// Turns with and without servers alternate. Prints the ratios of their medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/confirmations.h"
#include "agent/turn.h"
#include "extensions/mcp_client.h"

namespace {

const std::string kScript = std::string(KELVO_SOURCE_DIR) + "/tests/fakes/fake_mcp_server/fake_mcp_server.js";

class InstantModel : public ModelClient {
public:
    Result<StreamReply> stream_chat(const AppConfig&, const std::vector<Msg>&, const std::vector<ToolDef>&,
                                    const std::vector<ToolDef>& extra, const std::atomic<bool>&,
                                    const EventSink*) override {
        offered = std::max(offered, extra.size());  // title requests offer none
        return StreamReply{"好", {}, "stop"};
    }
    size_t offered = 0;  // the most external tools a request offered, since the last reset
};

struct Home {
    // `dead`: the last server never answers its handshake.
    Home(int servers, bool dead) {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/kelvo-bench-XXXXXX";
        path = ::mkdtemp(pattern.data());
        json list = json::array();
        for (int i = 0; i < servers; ++i) {
            std::vector<std::string> args{kScript};
            if (dead && i == servers - 1) args.insert(args.end(), {"--hang", "all"});
            list.push_back({{"name", "s" + std::to_string(i)}, {"command", "node"}, {"args", args}});
        }
        std::ofstream(path + "/mcp.json") << json{{"servers", list}}.dump();
    }
    ~Home() { std::filesystem::remove_all(path); }
    void enter() const { ::setenv("KELVO_HOME", path.c_str(), 1); }
    std::string path;
};

// What a turn takes from the application: its stop and busy flags and the confirmation board.
struct Controls {
    std::atomic<bool> stop{false}, busy{false};
    ConfirmationBoard confirmations;
    TurnControls turn() { return {stop, busy, confirmations}; }
};

double turn_seconds(Controls& kelvo, const TurnEnv& env, int n) {
    TurnRequest request{AppConfig{"deepseek", "sk-bench", "deepseek-chat", "", "DeepSeek"}, "b" + std::to_string(n),
                        "你好", AccessMode::Ask, {}};
    kelvo.busy = true;
    auto t0 = std::chrono::steady_clock::now();
    run_turn(kelvo.turn(), env, request, EventSink([](const json&) {}));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

constexpr size_t TOOLS_PER_SERVER = 4;  // the fake server's usable tools

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Alternates turns with `six` and with `none` for the benchmark's iterations;
// prints and records the ratio of their medians (the machine is shared: a
// turn that waited for the disk behind another program says nothing of either).
void alternate(benchmark::State& state, Controls& kelvo, const TurnEnv& env, const Home& six, const Home& none,
               InstantModel& model, size_t expected, const char* what, int& n) {
    std::vector<double> with, without;
    for (auto _ : state) {
        six.enter();
        model.offered = 0;
        with.push_back(turn_seconds(kelvo, env, n));
        if (model.offered < expected) {
            state.SkipWithError("the servers' tools were not offered");
            return;
        }
        none.enter();
        without.push_back(turn_seconds(kelvo, env, n));
        ++n;
    }
    double six_ms = median(with) * 1000, none_ms = median(without) * 1000;
    state.counters["six_ms"] = six_ms;
    state.counters["none_ms"] = none_ms;
    state.counters["ratio"] = six_ms / none_ms;
    std::printf("%s ratio %.2fx (goal <= 1.2x)\n", what, six_ms / none_ms);
}

// The files an earlier run wrote are older than the second within which a
// changed file is always read again.
void let_files_settle() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

TurnEnv bench_env(const std::shared_ptr<InstantModel>& model) {
    McpTimings timings;
    timings.message_wait = std::chrono::milliseconds(3000);
    set_mcp_timings(timings);
    return real_turn_env(model);
}

void BM_FirstTurnAfterStart(benchmark::State& state) {
    // Once per process: only the first run meets servers never seen.
    static bool measured = false;
    for (auto _ : state) {
        if (measured) continue;
        measured = true;
        Home none(0, false), six(6, false);
        auto model = std::make_shared<InstantModel>();
        Controls kelvo;
        TurnEnv env = bench_env(model);
        none.enter();
        double first_none = turn_seconds(kelvo, env, 1000000);
        six.enter();
        // As the program does when it starts, then the user's first message at once.
        start_configured_servers();
        model->offered = 0;
        double first_six = turn_seconds(kelvo, env, 1000001);
        size_t offered = model->offered;
        close_all_servers();
        std::printf("first turn after start, six never-seen servers / none: %.2fx (%.1f ms / %.1f ms; "
                    "%zu of %zu tools offered; bound: the %lld ms wait plus a turn)\n",
                    first_six / first_none, first_six * 1000, first_none * 1000, offered, 6 * TOOLS_PER_SERVER,
                    static_cast<long long>(TURN_LISTING_WAIT.count()));
    }
}
BENCHMARK(BM_FirstTurnAfterStart)->Iterations(1)->UseRealTime();

void BM_TurnStartStoredListings(benchmark::State& state) {
    Home none(0, false), six(6, false);
    auto model = std::make_shared<InstantModel>();
    Controls kelvo;
    TurnEnv env = bench_env(model);
    six.enter();
    // An earlier run listed the servers; this one knows them from the home
    // alone and starts none of them.
    (void)mcp_tools_for_model(ListingWait::UntilListed);
    close_all_servers();
    let_files_settle();
    int n = 1;
    alternate(state, kelvo, env, six, none, *model, 6 * TOOLS_PER_SERVER,
              "turn start, six servers with stored listings / none:", n);
    six.enter();
    close_all_servers();
}
BENCHMARK(BM_TurnStartStoredListings)->UseRealTime()->MinTime(3.0);

void BM_TurnStartRunningServers(benchmark::State& state) {
    Home none(0, false), six(6, true);
    auto model = std::make_shared<InstantModel>();
    Controls kelvo;
    TurnEnv env = bench_env(model);
    six.enter();
    // The listings and the dead server's failure are learnt, and later turns start from them.
    (void)mcp_tools_for_model(ListingWait::UntilListed);
    let_files_settle();
    int n = 1;
    alternate(state, kelvo, env, six, none, *model, 5 * TOOLS_PER_SERVER,
              "turn start, six running servers (one dead) / none:", n);
    six.enter();
    close_all_servers();
}
BENCHMARK(BM_TurnStartRunningServers)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
