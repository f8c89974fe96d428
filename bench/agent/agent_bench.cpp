// The engine's own cost per model step over a long conversation: building the
// request (system prompt and the newest 240,000 bytes of history), the
// compaction check and the two session saves of a step with one tool call (the
// model's reply, then the tool's result), against the floor of serialising the
// session once. The session is sized just under the compaction threshold, so
// the check runs in full without folding anything. A last comparison times the
// same step over a 5 MB history against a 50 KB one: a step must cost what it
// adds, not what the conversation holds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "agent/compaction.h"
#include "agent/prompt.h"
#include "store/session_store.h"
#include "text/files.h"

namespace {

class NoModel : public ModelClient {
public:
    Result<StreamReply> stream_chat(const AppConfig&, const std::vector<Msg>&, const std::vector<ToolDef>&,
                                    const std::vector<ToolDef>&, const std::atomic<bool>&, const EventSink*) override {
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

// The turn's two saves of a step with one tool call; the messages are taken off
// again (and saved whole, untimed) so every step starts from the same history.
void step_saves(Session& session, int n) {
    Msg call = Msg::make("assistant", "我先读一下");
    call.tool_calls = {{"call_x" + std::to_string(n), "read_file", R"({"path":"~/a.md"})"}};
    session.msgs.push_back(std::move(call));
    save_session(session, SaveKind::Step);
    session.msgs.push_back(Msg::tool("call_x" + std::to_string(n), "文件内容"));
    save_session(session, SaveKind::Step);
}

void BM_EngineStep(benchmark::State& state) {
    auto& f = fixture();
    NoModel model;
    EventSink sink;
    Session session = f.session;
    save_session(session);
    int n = 0;
    for (auto _ : state) {
        maybe_compact(model, session, f.config, sink);
        benchmark::DoNotOptimize(build_request_messages(f.config, session, AccessMode::Ask));
        step_saves(session, n++);
        state.PauseTiming();
        session.msgs.resize(f.session.msgs.size());
        save_session(session);
        state.ResumeTiming();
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

// A history of about `bytes` in rounds of question, call, result and answer.
Session history_of(size_t bytes, const std::string& id) {
    Session s{id, "长对话", "2026-01-01 00:00", {}, {}};
    std::string body = "路径 /home/a/report.md ";
    while (body.size() < 2400) body += "一段比较长的中文内容 with some English words. ";
    size_t size = 0;
    for (int i = 0; size < bytes; ++i) {
        Msg call = Msg::make("assistant", body);
        call.tool_calls = {{"c" + std::to_string(i), "read_file", R"({"path":"~/report.md"})"}};
        for (Msg m : {Msg::make("user", body), call, Msg::tool("c" + std::to_string(i), body), Msg::make("assistant", body)}) {
            size += m.content.size();
            s.msgs.push_back(std::move(m));
        }
    }
    return s;
}

// The median time of a step (request building and the step's two saves) over
// the history, 31 steps in a row as a long turn makes them.
struct StepTimes {
    double cpu_ms, wall_ms;
};

StepTimes step_ms(Session session) {
    auto& f = fixture();
    save_session(session);
    std::vector<double> times, walls;
    for (int n = 0; n < 31; ++n) {
        // CPU time of the thread: the disk's sync time is shared with every other
        // program on the machine and says nothing of the step's own cost.
        timespec a{}, b{};
        auto start = std::chrono::steady_clock::now();
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
        benchmark::DoNotOptimize(build_request_messages(f.config, session, AccessMode::Ask));
        step_saves(session, n);
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
        walls.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        times.push_back((b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6);
    }
    std::sort(times.begin(), times.end());
    std::sort(walls.begin(), walls.end());
    return {times[times.size() / 2], walls[walls.size() / 2]};
}

void compare_history_sizes() {
    StepTimes small = step_ms(history_of(50 * 1000, "s50"));
    StepTimes large = step_ms(history_of(5 * 1000 * 1000, "s5000"));
    double ratio = large.cpu_ms / small.cpu_ms;
    std::printf("step with one tool call, CPU: 5 MB history %.3f ms, 50 KB history %.3f ms, ratio %.2f (goal <= 1.5) %s\n",
                large.cpu_ms, small.cpu_ms, ratio, ratio <= 1.5 ? "ok" : "OVER");
    std::printf("  the same in wall time (with the journal's fsync): %.3f ms and %.3f ms, ratio %.2f\n", large.wall_ms,
                small.wall_ms, large.wall_ms / small.wall_ms);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    compare_history_sizes();
    return 0;
}
