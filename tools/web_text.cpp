// Text work of the web tools: address encoding, charsets, and pages to plain text.
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

// Where the three characters that matter to markup and entities stand, found in
// one pass; every later step walks these lists instead of the text.
struct Landmarks {
    std::vector<size_t> lt, gt, amp;
};

// Fills `found`, whose lists keep the room of earlier pages.
void find_landmarks(std::string_view s, Landmarks& found) {
    found.lt.clear();
    found.gt.clear();
    found.amp.clear();
    // Markup is dense: a guess that saves most of the regrowing on real pages.
    found.lt.reserve(s.size() / 24);
    found.gt.reserve(s.size() / 24);
    const char* p = s.data();
    size_t i = 0, n = s.size();
#ifdef __SSE2__
    const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        unsigned m_lt = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lt)));
        unsigned m_gt = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, gt)));
        unsigned m_amp = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, amp)));
        for (; m_lt; m_lt &= m_lt - 1) found.lt.push_back(i + static_cast<size_t>(__builtin_ctz(m_lt)));
        for (; m_gt; m_gt &= m_gt - 1) found.gt.push_back(i + static_cast<size_t>(__builtin_ctz(m_gt)));
        for (; m_amp; m_amp &= m_amp - 1) found.amp.push_back(i + static_cast<size_t>(__builtin_ctz(m_amp)));
    }
#endif
    for (; i < n; ++i) {
        if (p[i] == '<') found.lt.push_back(i);
        else if (p[i] == '>') found.gt.push_back(i);
        else if (p[i] == '&') found.amp.push_back(i);
    }
}

// A removed element: [begin, end) of the page, which reads as one blank.
struct Cut {
    size_t begin, end;
};

constexpr std::string_view DROPPED[] = {"script", "style", "noscript", "svg", "head"};
constexpr size_t DROPPED_COUNT = std::size(DROPPED);

// `name` (lower-case ASCII) at `at`, in any case.
bool name_at(std::string_view s, size_t at, std::string_view name) {
    if (at > s.size() || s.size() - at < name.size()) return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (ascii_lower(s[at + i]) != name[i]) return false;
    return true;
}

// Where each dropped element may open ("<script", any case) or close
// ("</script>"), in page order. Only these positions matter to its removal.
struct Mark {
    size_t at;
    bool closing;
};

using Marks = std::array<std::vector<Mark>, DROPPED_COUNT>;

// Fills `marks`, whose lists keep the room of earlier pages.
void find_marks(std::string_view s, const std::vector<size_t>& lt, Marks& marks) {
    for (auto& list : marks) list.clear();
    for (size_t p : lt) {
        if (p + 1 >= s.size()) break;
        char c = ascii_lower(s[p + 1]);
        if (c != 's' && c != 'n' && c != 'h' && c != '/') continue;
        for (size_t k = 0; k < DROPPED_COUNT; ++k) {
            std::string_view name = DROPPED[k];
            if (c == '/') {
                size_t end = p + 2 + name.size();
                if (end < s.size() && s[end] == '>' && name_at(s, p + 2, name)) marks[k].push_back({p, true});
            } else if (c == name[0] && name_at(s, p + 1, name)) {
                marks[k].push_back({p, false});
            }
        }
    }
}

// Removes every element of one name from the page as already cut, the way
// replacing the first one again and again from the start of the text would: a
// match never starts before the previous cut, the blank that stands for a cut
// is never part of a match, and no match can reach into a cut (a cut begins
// with "<", which no match holds past its first character); so one walk over
// the marks finds the same elements. The walk ends at the first element
// without its closing tag.
std::vector<Cut> cut_elements(const std::vector<Mark>& marks, std::vector<Cut> cuts, size_t close_length) {
    if (marks.empty()) return cuts;
    std::vector<Cut> out;
    out.reserve(cuts.size() + marks.size() / 2);
    size_t ci = 0, ci_at_open = 0, open_at = 0, from = 0;
    bool in_element = false;
    for (const Mark& m : marks) {
        if (m.at < from) continue;
        while (ci < cuts.size() && cuts[ci].end <= m.at) {
            if (!in_element) out.push_back(cuts[ci]);
            ++ci;
        }
        if (ci < cuts.size() && cuts[ci].begin <= m.at) continue;  // already removed
        if (!in_element && !m.closing) {
            in_element = true;
            open_at = m.at;
            ci_at_open = ci;
            from = m.at + 1;
        } else if (in_element && m.closing) {
            // Earlier cuts inside the element are part of this one now.
            out.push_back({open_at, m.at + close_length});
            in_element = false;
            from = m.at + close_length;
        }
    }
    for (size_t i = in_element ? ci_at_open : ci; i < cuts.size(); ++i) out.push_back(cuts[i]);
    return out;
}

bool text_at(std::string_view s, size_t at, std::string_view word, size_t limit) {
    return at + word.size() <= limit && s.compare(at, word.size(), word) == 0;
}

// Decodes the entity at `at` (an '&'); gives the bytes it used. The entities are
// replaced one kind after another over the whole text, in the order below, so
// "&amp;" followed by "lt;" ends as "<" while "&amp;nbsp;" stays "&nbsp;".
size_t decode_entity(std::string_view s, size_t at, size_t limit, std::string& out) {
    static constexpr std::pair<std::string_view, char> after_amp[] = {
        {"lt;", '<'}, {"gt;", '>'}, {"quot;", '"'}, {"#x27;", '\''}, {"#39;", '\''}};
    if (text_at(s, at, "&nbsp;", limit)) {
        out.push_back(' ');
        return 6;
    }
    // "&amp;" reads as the "&" that the names after it complete.
    size_t amp = text_at(s, at, "&amp;", limit) ? 5 : 1;
    for (const auto& [rest, c] : after_amp)
        if (text_at(s, at + amp, rest, limit)) {
            out.push_back(c);
            return amp + rest.size();
        }
    out.push_back('&');
    return amp;
}

// Drops the markup and decodes entities in one walk over the landmark positions:
// "<" starts skipping, ">" ends it and reads as a blank (a stray ">" too), and a
// removed element reads as a blank unless it lies inside a tag.
void strip_markup(std::string_view s, const Landmarks& sp, const std::vector<Cut>& cuts, std::string& out) {
    constexpr size_t NONE = std::string_view::npos;
    out.clear();
    out.reserve(s.size());
    size_t pos = 0, li = 0, gi = 0, ai = 0, ci = 0;
    auto next = [&](const std::vector<size_t>& v, size_t& i) {
        while (i < v.size() && v[i] < pos) ++i;
        return i < v.size() ? v[i] : NONE;
    };
    bool skipping = false;
    while (pos < s.size()) {
        size_t cut = ci < cuts.size() ? cuts[ci].begin : NONE;
        size_t gt = next(sp.gt, gi);
        if (skipping) {
            size_t event = std::min(gt, cut);
            if (event == NONE) break;
            if (event == cut) {
                pos = cuts[ci++].end;
                continue;
            }
            out.push_back(' ');
            skipping = false;
            pos = gt + 1;
            continue;
        }
        size_t lt = next(sp.lt, li), amp = next(sp.amp, ai);
        size_t event = std::min({lt, gt, amp, cut, s.size()});
        out.append(s.data() + pos, event - pos);
        if (event == s.size()) break;
        if (event == cut) {
            out.push_back(' ');
            pos = cuts[ci++].end;
        } else if (event == lt) {
            skipping = true;
            pos = lt + 1;
        } else if (event == gt) {
            out.push_back(' ');
            pos = gt + 1;
        } else {
            pos = amp + decode_entity(s, amp, cut == NONE ? s.size() : cut, out);
        }
    }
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
        std::string_view line = text::trim_view(s.substr(pos, stop - pos));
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

// The charset a page names in its own <meta> (`<meta charset=gb2312>` or the
// http-equiv form) within its first bytes, where pages must declare it.
std::string meta_charset(std::string_view body) {
    constexpr size_t SNIFF_BYTES = 4096;
    std::string head;
    for (char c : body.substr(0, std::min(body.size(), SNIFF_BYTES))) head.push_back(ascii_lower(c));
    for (size_t meta = head.find("<meta"); meta != std::string::npos; meta = head.find("<meta", meta + 5)) {
        size_t end = head.find('>', meta);
        std::string_view tag = std::string_view(head).substr(meta, end == std::string::npos ? std::string::npos : end - meta);
        size_t at = tag.find("charset=");
        if (at == std::string_view::npos) continue;
        std::string out;
        for (char c : tag.substr(at + 8)) {
            if (c == '"' || c == '\'' || c == ' ' || c == '\t') {
                if (out.empty()) continue;
                break;
            }
            if (c == ';' || c == '/' || c == '>') break;
            out.push_back(c);
        }
        if (!out.empty()) return out;
    }
    return "";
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

constexpr size_t KEPT_SCRATCH_BYTES = 16 << 20;

std::string html_to_text(std::string_view html) {
    // The lists and the text between the passes are as large as the page; kept per
    // thread, so a large page does not pay fresh memory (and its page faults) each time.
    thread_local Landmarks landmarks;
    thread_local std::string stripped;
    thread_local Marks marks;
    find_landmarks(html, landmarks);
    find_marks(html, landmarks.lt, marks);
    std::vector<Cut> cuts;
    for (size_t k = 0; k < DROPPED_COUNT; ++k) cuts = cut_elements(marks[k], std::move(cuts), DROPPED[k].size() + 3);
    strip_markup(html, landmarks, cuts, stripped);
    std::string text = fold_lines(stripped);
    // An unusually large page does not keep its room for the rest of the run.
    if (stripped.capacity() > KEPT_SCRATCH_BYTES) {
        stripped = std::string();
        landmarks = Landmarks();
        marks = Marks();
    }
    return text;
}

std::string decode_body(std::string_view body, std::string_view content_type) {
    std::string charset = charset_of(content_type);
    if (charset.empty()) charset = meta_charset(body);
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
