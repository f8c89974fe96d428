// The chat-completions stream codec: an event stream read, each payload
// interpreted, and the reply finished as a turn would.
#include "providers/chat_codec.h"
#include "providers/reply_state.h"
#include "providers/sse_reader.h"
#include "tests/fuzz/fuzz_home.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ReplyState state;
    SseReader reader([&](std::string_view payload) {
        json chunk = parse_payload(payload);
        if (!chunk.is_discarded()) interpret_chat_chunk(std::move(chunk), state, nullptr);
    });
    fuzz::in_chunks(fuzz::as_text(data, size), [&](std::string_view chunk) { reader.feed(chunk); });
    StreamReply reply = finish_reply(std::move(state));
    (void)reply;
    return 0;
}
