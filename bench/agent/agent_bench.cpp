// The engine's own cost per model step over a long conversation: building the
// request (system prompt and the newest 240,000 bytes of history), the
// compaction check and the session save, against the floor of serialising the
// session once. The session is sized just under the compaction threshold, so
// the check runs in full without folding anything.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "agent/compaction.h"
#include "agent/prompt.h"
#include "store/session_store.h"
#include "text/files.h"

namespace {

class NoModel : public ModelClient {
public:
    Result<StreamReply> stream_chat(const AppConfig&, const std::vector<Msg>&, const std::vector<ToolDef>&,
                                    const std::vector<json>&, const std::atomic<bool>&, const EventSink*) override {
        std::abort();  // the benchmark session never needs compaction
    }
};

// 100 messages of about 2,300 bytes (just under 240,000 as compaction counts): user requests, replies with tool calls and tool results.
Session long_session() {
    Session s{"s1", "长对话", "2026-01-01 00:00", {}, {{"第一步", "done"}, {"第二步", "in_progress"}}};
    std::string chinese = "路径 /Users/a/Documents/report.md 数字 12345:";
    while (chinese.size() < 2280) chinese += "对";
    for (int i = 0; i < 100; ++i) {
        switch (i % 4) {
            case 0: s.msgs.push_back(Msg::make("user", chinese)); break;
            case 1: {
                Msg m = Msg::make("assistant", chinese);
                m.tool_calls = {{"call_" + std::to_string(i), "read_file", R"({"path":"~/Documents/report.md"})"}};
                s.msgs.push_back(std::move(m));
                break;
            }
            case 2: s.msgs.push_back(Msg::tool("call_" + std::to_string(i - 1), chinese)); break;
            default: s.msgs.push_back(Msg::make("assistant", chinese));
        }
    }
    return s;
}

struct Fixture {
    Fixture() {
        char dir[] = "/tmp/kelvo-bench-XXXXXX";
        home = ::mkdtemp(dir);
        ::setenv("KELVO_HOME", home.c_str(), 1);
        files::write_atomic(home + "/memory.md", "- 用户喜欢简洁的回答\n");
        session = long_session();
    }
    ~Fixture() {
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }
    std::string home;
    Session session;
    AppConfig config{"deepseek", "sk-bench", "deepseek-chat", "", "DeepSeek"};
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_SerialiseSession(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(jsonx::dump(to_json(f.session)));
    state.counters["bytes"] = static_cast<double>(compaction_size(f.session));
}

void BM_SaveSession(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) save_session(f.session);
}

void BM_EngineStep(benchmark::State& state) {
    auto& f = fixture();
    NoModel model;
    EventSink sink;
    for (auto _ : state) {
        maybe_compact(model, f.session, f.config, sink);
        benchmark::DoNotOptimize(build_request_messages(f.config, f.session, AccessMode::Ask));
        save_session(f.session);
    }
}

void BM_EngineStepWithoutSave(benchmark::State& state) {
    auto& f = fixture();
    NoModel model;
    EventSink sink;
    for (auto _ : state) {
        maybe_compact(model, f.session, f.config, sink);
        benchmark::DoNotOptimize(build_request_messages(f.config, f.session, AccessMode::Ask));
    }
}

BENCHMARK(BM_SerialiseSession)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveSession)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineStep)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineStepWithoutSave)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
