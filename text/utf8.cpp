/*
 * Counts, cuts, checks and trims UTF-8 text by characters, using ICU's decoding macros and
 * white-space test. Every function walks the bytes with decode or step, so an invalid byte is one
 * unit: sanitize replaces it, is_valid fails on it, and the counting and cutting functions treat
 * it as one character. ASCII bytes are handled without ICU in the hot loops.
 */
#include "text/utf8.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace text {

namespace {

// Decodes one scalar value at `i`; returns its length, or 0 for an invalid sequence.
size_t decode(std::string_view s, size_t i, UChar32& out) {
    int32_t pos = static_cast<int32_t>(i);
    int32_t len = static_cast<int32_t>(s.size());
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, len, c);
    // U8_NEXT moves pos past the sequence and sets a negative code for an invalid one; the length
    // is how far pos moved.
    if (c < 0) return 0;
    out = c;
    return static_cast<size_t>(pos) - i;
}

// Length of the sequence starting at `i`, treating an invalid byte as one unit.
size_t step(std::string_view s, size_t i) {
    UChar32 c;
    size_t n = decode(s, i, c);
    return n ? n : 1;
}

}  // namespace

std::string sanitize(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        unsigned char b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        UChar32 c;
        size_t n = decode(bytes, i, c);
        if (n) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            // Only the one invalid byte is replaced, and the next byte is then tried afresh.
            out.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return out;
}

bool is_valid(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        UChar32 c;
        size_t n = decode(bytes, i, c);
        if (!n) return false;
        i += n;
    }
    return true;
}

size_t char_count(std::string_view s) {
    size_t count = 0;
    // An invalid byte counts as one character, so the count for `a\xFFb` is 3.
    for (size_t i = 0; i < s.size(); i += step(s, i)) ++count;
    return count;
}

size_t char_length(std::string_view s, size_t at) { return step(s, at); }

size_t byte_offset(std::string_view s, size_t n) {
    size_t i = 0;
    // Clamps to the end of the text: asking for more characters than there are gives s.size().
    while (n > 0 && i < s.size()) {
        i += step(s, i);
        --n;
    }
    return i;
}

std::string take_chars(std::string_view s, size_t n) { return std::string(s.substr(0, byte_offset(s, n))); }

std::string drop_chars(std::string_view s, size_t n) { return std::string(s.substr(byte_offset(s, n))); }

std::string last_chars(std::string_view s, size_t n) {
    size_t total = char_count(s);
    // For "héllo" and n = 2, total is 5 and three characters are dropped, leaving "lo".
    return total <= n ? std::string(s) : drop_chars(s, total - n);
}

std::string substr_chars(std::string_view s, size_t from, size_t count) {
    size_t start = byte_offset(s, from);
    std::string_view rest = s.substr(start);
    // `count` is measured from `from`, not from the start of s.
    return std::string(rest.substr(0, byte_offset(rest, count)));
}

std::string lower(std::string_view s) {
    bool ascii = true;
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    // Pure ASCII is lowered byte by byte. Anything else goes through ICU with the root locale, so
    // no language-specific rules apply.
    if (ascii) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

namespace {

// Space, plus tab, line feed, vertical tab, form feed and carriage return.
bool ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string_view trim_view(std::string_view s) {
    // ASCII bytes take the short road: this runs on every streamed line.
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
        // An invalid sequence stops the trim like any other non-space character.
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
        // U8_PREV steps back over one sequence, never below begin, and leaves at on its first
        // byte.
        U8_PREV(bytes, begin, at, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = at;
    }
    return s.substr(begin, end - begin);
}

std::string shorten(std::string_view s, size_t n) {
    size_t cut = byte_offset(s, n);
    if (cut == s.size()) return std::string(s);
    return std::string(s.substr(0, cut)) + "…";
}

std::string trim(std::string_view s) { return std::string(trim_view(s)); }

size_t space_length(std::string_view s, size_t at) {
    if (at >= s.size()) return 0;
    unsigned char c = static_cast<unsigned char>(s[at]);
    if (c < 0x80) return ascii_space(c) ? 1 : 0;
    UChar32 code;
    size_t n = decode(s, at, code);
    // Zero for a non-space character, an invalid sequence or a position past the end. Otherwise it
    // is the byte length of the space, for example 3 for the ideographic space.
    return n && u_isUWhiteSpace(code) ? n : 0;
}


}  // namespace text
