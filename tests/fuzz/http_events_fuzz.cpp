// The tool servers' HTTP transport reads its event streams with this reader:
// whole events, ids and retry advice, a line or an event over the limit ending
// the stream. However the stream is cut into chunks, the same events come out
// as when it arrives whole.
#include <vector>

#include "extensions/sse_events.h"
#include "tests/fuzz/fuzz_home.h"

namespace {

struct Read {
    std::vector<SseEvent> events;
    std::string last_id;
    std::optional<long> retry;
    bool ended = false;
};

template <typename Feeding>
Read read_with(Feeding&& feeding) {
    Read out;
    SseEvents events([&](const SseEvent& event) { out.events.push_back(event); }, 4096);
    feeding([&](std::string_view chunk) {
        if (!out.ended) out.ended = !events.feed(chunk);
    });
    out.last_id = events.last_id();
    out.retry = events.retry_ms();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = fuzz::as_text(data, size);
    Read chunked = read_with([&](auto feed) { fuzz::in_chunks(input, feed); });
    Read whole = read_with([&](auto feed) {
        if (!input.empty()) feed(input.substr(1));
    });
    // A stream cut short by the limit may stop at another point; one read whole never differs otherwise.
    if (chunked.ended || whole.ended) return 0;
    if (chunked.events.size() != whole.events.size() || chunked.last_id != whole.last_id || chunked.retry != whole.retry)
        __builtin_trap();
    for (size_t i = 0; i < whole.events.size(); ++i)
        if (chunked.events[i].data != whole.events[i].data || chunked.events[i].id != whole.events[i].id) __builtin_trap();
    return 0;
}
