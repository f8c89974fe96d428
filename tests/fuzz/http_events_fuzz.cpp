// The tool servers' HTTP transport reads its event streams with this reader:
// whole events, ids and retry advice, a line over the limit ending the stream.
#include "extensions/sse_events.h"
#include "tests/fuzz/fuzz_home.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t event_bytes = 0;
    SseEvents events([&](const SseEvent& event) { event_bytes += event.data.size() + event.id.size(); }, 4096);
    bool going = true;
    fuzz::in_chunks(fuzz::as_text(data, size), [&](std::string_view chunk) {
        if (going) going = events.feed(chunk);
    });
    (void)events.last_id();
    (void)events.retry_ms();
    return 0;
}
