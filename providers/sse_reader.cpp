#include "providers/sse_reader.h"

#include "text/utf8.h"

void SseReader::feed(std::string_view chunk) {
    // Lines are cut at the line feed byte, which never occurs inside a multi-byte
    // character, so a character split across chunks stays whole in the buffer.
    size_t start = 0;
    if (buffer_.empty()) {
        for (size_t nl; (nl = chunk.find('\n', start)) != std::string_view::npos; start = nl + 1)
            line(chunk.substr(start, nl - start));
        buffer_.assign(chunk.substr(start));
        return;
    }
    size_t old = buffer_.size();
    buffer_.append(chunk);
    std::string_view all(buffer_);
    for (size_t nl, from = old; (nl = all.find('\n', from)) != std::string_view::npos; from = start = nl + 1)
        line(all.substr(start, nl - start));
    buffer_.erase(0, start);
}

void SseReader::line(std::string_view raw) {
    std::string_view text = text::trim_view(raw);
    // Other lines (event names, comments, ids) carry nothing the clients use.
    if (!text.starts_with("data:")) return;
    on_data_(text::trim_view(text.substr(5)));
}
