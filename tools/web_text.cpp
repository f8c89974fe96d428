// Text work of the web tools: address encoding, charsets, and pages to plain text.
#include <unicode/ucnv.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <cstring>
#include <memory>

#include "text/utf8.h"
#include "tools/web.h"

namespace {

bool unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// `word` is lower-case ASCII beginning with '<'.
bool matches_at(std::string_view s, size_t at, std::string_view word) {
    if (s.size() - at < word.size()) return false;
    for (size_t i = 1; i < word.size(); ++i)
        if (ascii_lower(s[at + i]) != word[i]) return false;
    return true;
}

// Only ASCII letters can differ in case here: the tag names are ASCII, and folding
// anything wider would move byte offsets in multi-byte text.
size_t find_tag(std::string_view s, std::string_view word, size_t from) {
    while (from < s.size()) {
        const void* hit = std::memchr(s.data() + from, '<', s.size() - from);
        if (!hit) return std::string_view::npos;
        size_t at = static_cast<const char*>(hit) - s.data();
        if (matches_at(s, at, word)) return at;
        from = at + 1;
    }
    return std::string_view::npos;
}

// Replacing the first element again and again from the start of the text (what
// the result is defined by) gives the same text as this single left-to-right
// pass: a match never starts before the previous cut, and the blank that stands
// for a cut can never be part of a new match.
std::string drop_elements(std::string html, std::string_view name) {
    std::string open = "<" + std::string(name);
    std::string close = "</" + std::string(name) + ">";
    size_t start = find_tag(html, open, 0);
    if (start == std::string::npos) return html;
    std::string out;
    out.reserve(html.size());
    size_t pos = 0;
    while (start != std::string::npos) {
        size_t end = find_tag(html, close, start);
        if (end == std::string::npos) break;
        out.append(html, pos, start - pos);
        out.push_back(' ');
        pos = end + close.size();
        start = find_tag(html, open, pos);
    }
    out.append(html, pos, std::string::npos);
    return out;
}

// Every tag becomes one blank where its ">" was; a stray ">" too.
std::string drop_markup(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const char* p = s.data();
    const char* end = p + s.size();
    auto next = [&](const char* from, char c) {
        const void* hit = std::memchr(from, c, end - from);
        return hit ? static_cast<const char*>(hit) : end;
    };
    // Both positions are kept between rounds, so no stretch of text is scanned twice.
    const char* lt = next(p, '<');
    const char* gt = next(p, '>');
    while (p < end) {
        if (lt < p) lt = next(p, '<');
        if (gt < p) gt = next(p, '>');
        if (gt < lt) {
            out.append(p, gt);
            out.push_back(' ');
            p = gt + 1;
            continue;
        }
        out.append(p, lt);
        if (lt == end) break;
        gt = next(lt, '>');
        if (gt == end) break;
        out.push_back(' ');
        p = gt + 1;
    }
    return out;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    size_t at = s.find(from);
    if (at == std::string::npos) return s;
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    while (at != std::string::npos) {
        out.append(s, pos, at - pos);
        out.append(to);
        pos = at + from.size();
        at = s.find(from, pos);
    }
    out.append(s, pos, std::string::npos);
    return out;
}

bool is_space_at(std::string_view s, size_t at, size_t& length) {
    unsigned char c = static_cast<unsigned char>(s[at]);
    if (c < 0x80) {
        length = 1;
        return c == ' ' || (c >= '\t' && c <= '\r');
    }
    int32_t i = static_cast<int32_t>(at);
    UChar32 cp;
    U8_NEXT(s.data(), i, static_cast<int32_t>(s.size()), cp);
    length = static_cast<size_t>(i) - at;
    return cp >= 0 && u_isUWhiteSpace(cp);
}

std::string_view trim_line(std::string_view line) {
    size_t begin = 0, length = 0;
    while (begin < line.size() && is_space_at(line, begin, length)) begin += length;
    size_t end = line.size();
    while (end > begin) {
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) --start;
        if (!is_space_at(line, start, length) || start + length != end) break;
        end = start;
    }
    return line.substr(begin, end - begin);
}

std::string fold_lines(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // A blank line is kept only after a line with text, so leading blank lines go.
    bool previous_empty = true;
    size_t pos = 0;
    while (pos < s.size()) {
        size_t nl = s.find('\n', pos);
        size_t stop = nl == std::string_view::npos ? s.size() : nl;
        std::string_view line = trim_line(s.substr(pos, stop - pos));
        if (!line.empty()) {
            out.append(line);
            out.push_back('\n');
            previous_empty = false;
        } else if (!previous_empty) {
            out.push_back('\n');
            previous_empty = true;
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return out;
}

std::string charset_of(std::string_view content_type) {
    std::string lowered;
    for (char c : content_type) lowered.push_back(ascii_lower(c));
    size_t at = lowered.find("charset=");
    if (at == std::string::npos) return "";
    std::string value = lowered.substr(at + 8);
    value = value.substr(0, value.find(';'));
    std::string out;
    for (char c : value)
        if (c != '"' && c != '\'' && c != ' ' && c != '\t') out.push_back(c);
    return out;
}

}  // namespace

std::string percent_encode(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if (unreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else if (c == '+') {
            bytes.push_back(' ');
        } else {
            bytes.push_back(c);
        }
    }
    return text::sanitize(bytes);
}

std::string html_to_text(std::string_view html) {
    std::string s(html);
    for (std::string_view name : {"script", "style", "noscript", "svg", "head"}) s = drop_elements(std::move(s), name);
    s = drop_markup(s);
    // One pass per entity, in this order: "&amp;lt;" becomes "<" and not "&lt;".
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> entities{{
        {"&nbsp;", " "},
        {"&amp;", "&"},
        {"&lt;", "<"},
        {"&gt;", ">"},
        {"&quot;", "\""},
        {"&#x27;", "'"},
        {"&#39;", "'"},
    }};
    if (s.find('&') != std::string::npos)
        for (const auto& [from, to] : entities) s = replace_all(std::move(s), from, to);
    return fold_lines(s);
}

std::string decode_body(std::string_view body, std::string_view content_type) {
    std::string charset = charset_of(content_type);
    if (charset.empty() || charset == "utf-8" || charset == "utf8") return text::sanitize(body);
    // GB2312 and GBK pages routinely use characters beyond their label; GB18030
    // is the superset that reads them all.
    if (charset == "gb2312" || charset == "gbk" || charset == "x-gbk" || charset == "cp936" ||
        charset == "csgb2312" || charset == "gb_2312-80")
        charset = "gb18030";
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, void (*)(UConverter*)> converter(ucnv_open(charset.c_str(), &status), ucnv_close);
    if (U_FAILURE(status) || !converter) return text::sanitize(body);
    icu::UnicodeString decoded(body.data(), static_cast<int32_t>(body.size()), converter.get(), status);
    if (U_FAILURE(status)) return text::sanitize(body);
    std::string out;
    decoded.toUTF8String(out);
    return out;
}
