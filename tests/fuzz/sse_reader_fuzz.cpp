// The providers' server-sent event reader, fed in chunks of every size.
#include "providers/sse_reader.h"
#include "tests/fuzz/fuzz_home.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t payload_bytes = 0;
    SseReader reader([&](std::string_view payload) { payload_bytes += payload.size(); });
    fuzz::in_chunks(fuzz::as_text(data, size), [&](std::string_view chunk) { reader.feed(chunk); });
    // Nothing comes out that did not go in.
    if (payload_bytes > size) __builtin_trap();
    return 0;
}
