// The start of a turn with six configured tool servers (one of which never
// answers) against a turn with none: the first turn of each (the servers start
// with it), then turns once the listings are known, side by side. Each turn runs
// to its first model request, which answers at once. Prints the ratios.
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
    size_t offered = 0;
};

struct Home {
    explicit Home(int servers) {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/kelvo-bench-XXXXXX";
        path = ::mkdtemp(pattern.data());
        json list = json::array();
        for (int i = 0; i < servers; ++i) {
            std::vector<std::string> args{kScript};
            // The last one never answers its handshake.
            if (i == servers - 1) args.insert(args.end(), {"--hang", "all"});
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

void BM_TurnStartSixServersAgainstNone(benchmark::State& state) {
    Home none(0), six(6);
    auto model = std::make_shared<InstantModel>();
    Controls kelvo;
    TurnEnv env = real_turn_env(model);
    McpTimings timings;
    timings.message_wait = std::chrono::milliseconds(3000);
    set_mcp_timings(timings);
    // The first turn of each, as a user's first message meets it: the servers start
    // with it. Once per process, so one sample of each.
    // The benchmark body runs more than once; only the first run meets fresh servers.
    static bool first_measured = false;
    if (!first_measured) {
        first_measured = true;
        none.enter();
        double first_none = turn_seconds(kelvo, env, 1000000);
        six.enter();
        double first_six = turn_seconds(kelvo, env, 1000001);
        std::printf("first turn, six servers (one dead) / none: %.2fx (%.1f ms / %.1f ms)\n", first_six / first_none,
                    first_six * 1000, first_none * 1000);
    }
    six.enter();
    // Then the listings and the dead server's failure are learnt, and later turns start from them.
    (void)mcp_tools_for_model(ListingWait::UntilListed);
    turn_seconds(kelvo, env, 0);
    if (model->offered < 5 * 4) {  // four usable tools of each live server
        state.SkipWithError("the servers' tools were not offered");
        return;
    }
    double with = 0, without = 0;
    int n = 1;
    for (auto _ : state) {
        six.enter();
        with += turn_seconds(kelvo, env, n);
        none.enter();
        without += turn_seconds(kelvo, env, n);
        ++n;
    }
    six.enter();
    close_all_servers();
    double count = static_cast<double>(state.iterations());
    state.counters["six_ms"] = with * 1000 / count;
    state.counters["none_ms"] = without * 1000 / count;
    state.counters["ratio"] = with / without;
    std::printf("turn start, six servers (one dead) / none: %.2fx\n", with / without);
}
BENCHMARK(BM_TurnStartSixServersAgainstNone)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
