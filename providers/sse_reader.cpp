#include "providers/sse_reader.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace {

bool ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string_view trim_view(std::string_view s) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    int32_t begin = 0, end = static_cast<int32_t>(s.size());
    while (begin < end) {
        if (bytes[begin] < 0x80) {
            if (!ascii_space(bytes[begin])) break;
            ++begin;
            continue;
        }
        int32_t at = begin;
        UChar32 c;
        U8_NEXT(bytes, at, end, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = at;
    }
    while (end > begin) {
        if (bytes[end - 1] < 0x80) {
            if (!ascii_space(bytes[end - 1])) break;
            --end;
            continue;
        }
        int32_t at = end;
        UChar32 c;
        U8_PREV(bytes, begin, at, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = at;
    }
    return s.substr(begin, end - begin);
}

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
    std::string_view text = trim_view(raw);
    // Other lines (event names, comments, ids) carry nothing the clients use.
    if (!text.starts_with("data:")) return;
    on_data_(trim_view(text.substr(5)));
}
