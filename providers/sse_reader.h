// Reads a server-sent event stream as it arrives: bytes go in chunk by chunk,
// and every complete "data:" line comes out as its payload at once. Only the
// unfinished tail of the stream is kept, so memory does not grow with its length.
#pragma once
#include <functional>
#include <string>
#include <string_view>

class SseReader {
public:
    // Called with each payload of a "data:" line, trimmed. The view lives until
    // the call returns. "[DONE]" is passed on like any other payload.
    using OnData = std::function<void(std::string_view payload)>;

    explicit SseReader(OnData on_data) : on_data_(std::move(on_data)) {}

    // Consumes every complete line of what has arrived so far. A line may end in
    // CRLF; a character or a line split across chunks is put back together.
    void feed(std::string_view chunk);
    // Bytes held back waiting for the end of their line.
    size_t pending() const { return buffer_.size(); }

private:
    void line(std::string_view raw);

    OnData on_data_;
    std::string buffer_;
};
