// A long stream of small deltas through the real line reader and chat codec,
// against the floor of parsing the same payloads with the JSON library alone.
// Reports the time ratio (goal: at most 1.5) and how much the heap grows while
// reading, against the size of the answer text (goal: it grows with the text only).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>

#include "providers/payload.h"
#include "providers/sse_reader.h"

namespace {

std::atomic<long long> live_bytes{0};
std::atomic<long long> peak_bytes{0};

void note_alloc(void* p) {
    if (!p) return;
    long long now = live_bytes += static_cast<long long>(malloc_usable_size(p));
    long long peak = peak_bytes.load(std::memory_order_relaxed);
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
}

}  // namespace

void* operator new(std::size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    note_alloc(p);
    return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept {
    if (!p) return;
    live_bytes -= static_cast<long long>(malloc_usable_size(p));
    std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

constexpr size_t CHUNK = 16 * 1024;

// A recorded-shape DeepSeek thinking stream: one chunk per delta of one to four
// characters, the first quarter reasoning (kept, as for a tool-calling reply),
// the rest the answer, and the usage chunk that include_usage adds at the end.
std::string make_stream(size_t bytes) {
    const char* pieces[] = {"你", "好", ",", "世界", " the", " qu", "ick", "。", "模型", "流式", "输出", " 42", "\\n", "\\\""};
    std::string out;
    out.reserve(bytes + 512);
    for (size_t i = 0; out.size() < bytes; ++i) {
        out += R"(data: {"id":"f802c271-d4da-4773-b8b3-b1e4dfbf14f3","object":"chat.completion.chunk","created":1759299469,)"
               R"("model":"deepseek-v4-pro","system_fingerprint":"fp_ffc7281d48_prod0820_fp8_kvcache","choices":[{"index":0,)";
        out += out.size() < bytes / 4 ? R"("delta":{"content":null,"reasoning_content":")" : R"("delta":{"content":")";
        out += pieces[i % std::size(pieces)];
        out += R"("},"logprobs":null,"finish_reason":null}],"usage":null})";
        out += "\n\n";
    }
    out += R"(data: {"id":"f802c271-d4da-4773-b8b3-b1e4dfbf14f3","object":"chat.completion.chunk","choices":[],)"
           R"("usage":{"prompt_tokens":1200,"completion_tokens":90000,"total_tokens":91200,"prompt_cache_hit_tokens":1024}})"
           "\n\n";
    out += "data: [DONE]\n\n";
    return out;
}

std::vector<std::string_view> payloads_of(const std::string& stream) {
    std::vector<std::string_view> out;
    std::string_view all(stream);
    for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string_view::npos; at = nl + 1) {
        std::string_view line = all.substr(at, nl - at);
        if (line.starts_with("data: {")) out.push_back(line.substr(6));
    }
    return out;
}

size_t parse_floor(const std::vector<std::string_view>& payloads) {
    size_t n = 0;
    for (auto payload : payloads) {
        json value = json::parse(payload.begin(), payload.end(), nullptr, false);
        n += value.size();
    }
    return n;
}

struct ReadResult {
    StreamReply reply;
    size_t deltas = 0;
    size_t max_pending = 0;
};

ReadResult read_stream(const std::string& stream) {
    ReadResult out;
    ReplyState state;
    EventSink sink([&](const json&) { ++out.deltas; });
    SseReader reader([&](std::string_view payload) { interpret_payload(payload, false, state, &sink); });
    std::string_view all(stream);
    for (size_t at = 0; at < all.size(); at += CHUNK) {
        reader.feed(all.substr(at, CHUNK));
        out.max_pending = std::max(out.max_pending, reader.pending());
    }
    out.reply = finish_reply(std::move(state));
    if (!out.reply.usage || out.reply.reasoning.empty()) std::abort();  // the bench must read what it claims to
    return out;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void BM_StreamAgainstParseFloor(benchmark::State& state) {
    const std::string stream = make_stream(static_cast<size_t>(state.range(0)) << 20);
    const auto payloads = payloads_of(stream);
    double floor_s = 0, reader_s = 0;
    long long peak_growth = 0, retained_minus_text = 0, text_bytes = 0, max_pending = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(parse_floor(payloads));
        floor_s += seconds_since(t0);

        long long before = live_bytes.load();
        peak_bytes = before;
        auto t1 = std::chrono::steady_clock::now();
        ReadResult result = read_stream(stream);
        reader_s += seconds_since(t1);
        text_bytes = static_cast<long long>(result.reply.text.capacity() + result.reply.reasoning.capacity());
        peak_growth = peak_bytes.load() - before;
        retained_minus_text = live_bytes.load() - before - text_bytes;
        max_pending = static_cast<long long>(result.max_pending);
        benchmark::DoNotOptimize(result.deltas);
    }
    double n = static_cast<double>(state.iterations());
    state.counters["stream_MB"] = static_cast<double>(stream.size()) / 1e6;
    state.counters["floor_ms"] = floor_s / n * 1e3;
    state.counters["reader_ms"] = reader_s / n * 1e3;
    state.counters["ratio"] = reader_s / floor_s;
    state.counters["text_bytes"] = static_cast<double>(text_bytes);
    // The text doubles as it grows, so the peak holds an old and a new buffer:
    // about 1.5 × the text whatever the stream's length.
    state.counters["peak_growth_per_text"] = static_cast<double>(peak_growth) / static_cast<double>(text_bytes);
    state.counters["retained_minus_text"] = static_cast<double>(retained_minus_text);
    state.counters["max_line_buffer"] = static_cast<double>(max_pending);
    state.SetBytesProcessed(static_cast<int64_t>(stream.size()) * state.iterations());
}

}  // namespace

// 10 MB and 50 MB: the heap growth beyond the text must not follow the length.
BENCHMARK(BM_StreamAgainstParseFloor)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
