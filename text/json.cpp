/*
 * Parses JSON in two ways and prints it back under size limits. parse_strict runs check_depth,
 * hands the text to the library and fails on a repeated object key. parse_lenient and
 * parse_lenient_ordered run the same depth check, then a hand-written Reader that writes each
 * string into its value once and yields a discarded value on any error. Accessors turn missing or
 * mistyped fields into error texts, and capped_strings and dump_capped shrink values before they
 * are logged.
 */
#include "text/json.h"

#include <optional>
#include <set>
#include <vector>

#include "text/utf8.h"

namespace jsonx {

// Counts nesting by brackets alone, without checking syntax. Brackets inside strings are skipped,
// and a backslash in a string skips the byte after it, so an escaped quote does not end the
// string. A closer at depth zero is ignored. For example `[["["]]` peaks at 2.
Status check_depth(std::string_view text) {
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_DEPTH) return fail("JSON 嵌套超过 " + std::to_string(MAX_DEPTH) + " 层");
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return {};
}

Result<ojson> parse_strict(std::string_view text) {
    TRY(check_depth(text));
    // One key set per open object; the parser callback sees keys in order.
    std::vector<std::set<std::string>> open;
    std::string duplicate;
    // Returning true keeps every parsed value. A repeated key only records the first name that
    // repeats, so the parse runs to the end and fails afterwards.
    auto callback = [&](int, ojson::parse_event_t event, ojson& parsed) {
        switch (event) {
            case ojson::parse_event_t::object_start: open.emplace_back(); break;
            case ojson::parse_event_t::object_end: open.pop_back(); break;
            case ojson::parse_event_t::key:
                // `open.back()` is the innermost object, whose set holds the keys seen so far.
                // Each object start pushes a fresh set, so the same key in sibling or nested
                // objects is not a duplicate.
                if (!open.back().insert(parsed.get<std::string>()).second && duplicate.empty())
                    duplicate = parsed.get<std::string>();
                break;
            default: break;
        }
        return true;
    };
    try {
        ojson value = ojson::parse(text.begin(), text.end(), callback);
        if (!duplicate.empty()) return fail("duplicate field `" + duplicate + "`");
        return value;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

namespace {

// Reads a JSON text into a value, each string written once, straight from the
// text into the value. The library's parser keeps two more copies of a string
// while it reads it (its token and the raw characters), which for the arguments
// of a large write are each as large as the file. Numbers are read by the
// library, so values come out of both alike.
template <typename Json>
class Reader {
public:
    // Holds only a view, so the text must outlive the reader; `at_` is the byte position every
    // step reads and advances.
    explicit Reader(std::string_view text) : text_(text) {}

    // The nesting depth is checked before (check_depth), which bounds the recursion.
    bool whole(Json& out) {
        if (!value(out)) return false;
        skip_space();
        return at_ == text_.size();
    }

private:
    bool value(Json& out) {
        skip_space();
        if (at_ >= text_.size()) return false;
        // The first byte picks the kind. Anything not listed goes to number, which fails on a byte
        // a number cannot contain.
        switch (text_[at_]) {
            case '{': return object(out);
            case '[': return array(out);
            case '"': {
                typename Json::string_t text;
                if (!string(text)) return false;
                out = std::move(text);
                return true;
            }
            case 't': return word("true", out, true);
            case 'f': return word("false", out, false);
            case 'n': return word("null", out, nullptr);
            default: return number(out);
        }
    }

    bool object(Json& out) {
        ++at_;
        out = Json::object();
        skip_space();
        // The empty object is handled before the member loop, which requires a key string first,
        // so `{,}` and `{"a":1,}` fail.
        if (take('}')) return true;
        // Gathered first: an ordered object is a vector whose growth would copy
        // its members (their keys are const), long strings and all.
        std::vector<std::pair<typename Json::string_t, Json>> members;
        for (;;) {
            skip_space();
            typename Json::string_t key;
            if (!string(key)) return false;
            skip_space();
            if (!take(':')) return false;
            Json item;
            if (!value(item)) return false;
            members.emplace_back(std::move(key), std::move(item));
            skip_space();
            if (take(',')) continue;
            if (!take('}')) return false;
            break;
        }
        // get_ptr gives the object assigned at the top; reserve is called only when the object
        // type offers it.
        auto& object = *out.template get_ptr<typename Json::object_t*>();
        if constexpr (requires { object.reserve(members.size()); }) object.reserve(members.size());
        // A repeated key keeps its last value, as the library's parser does.
        for (auto& [key, item] : members) out[std::move(key)] = std::move(item);
        return true;
    }

    bool array(Json& out) {
        ++at_;
        out = Json::array();
        skip_space();
        if (take(']')) return true;
        // After each item only a comma or the closing bracket may follow. A trailing comma fails
        // because value finds `]` where an item should start.
        for (;;) {
            Json item;
            if (!value(item)) return false;
            out.push_back(std::move(item));
            skip_space();
            if (take(',')) continue;
            return take(']');
        }
    }

    template <typename Value>
    bool word(std::string_view name, Json& out, Value value) {
        // Only the literal is compared. What follows it is judged by the caller, so `trueX` fails
        // later, at the trailing check or the missing comma.
        if (text_.substr(at_, name.size()) != name) return false;
        at_ += name.size();
        out = value;
        return true;
    }

    bool number(Json& out) {
        size_t end = at_;
        while (end < text_.size() && std::string_view("0123456789+-.eE").find(text_[end]) != std::string_view::npos) ++end;
        if (end == at_) return false;
        std::string_view digits = text_.substr(at_, end - at_);
        Json parsed = Json::parse(digits.begin(), digits.end(), nullptr, false);
        if (parsed.is_discarded() || !parsed.is_number()) return false;
        out = std::move(parsed);
        at_ = end;
        return true;
    }

    bool string(typename Json::string_t& out) {
        if (!take('"')) return false;
        size_t end = at_;
        bool escaped = false;
        // Finds the closing quote. A backslash skips the byte after it, so `\"` does not end the
        // string, and a raw control byte below 0x20 fails at once.
        while (end < text_.size() && text_[end] != '"') {
            unsigned char c = static_cast<unsigned char>(text_[end]);
            if (c < 0x20) return false;
            if (c == '\\') {
                escaped = true;
                end += 2;
            } else {
                ++end;
            }
        }
        if (end >= text_.size()) return false;
        std::string_view raw = text_.substr(at_, end - at_);
        // Invalid UTF-8 in the raw text fails the whole parse. Escapes are plain ASCII at this
        // point and are decoded afterwards.
        if (!text::is_valid(raw)) return false;
        at_ = end + 1;
        if (!escaped) {
            out.assign(raw);
            return true;
        }
        // Every escape is at least as long as what it yields, so the output never exceeds the raw
        // length and one reserve suffices.
        out.reserve(raw.size());
        for (size_t i = 0; i < raw.size();) {
            size_t slash = raw.find('\\', i);
            out.append(raw.substr(i, slash == std::string_view::npos ? raw.size() - i : slash - i));
            if (slash == std::string_view::npos) break;
            i = slash + 1;
            if (!unescape(raw, i, out)) return false;
        }
        return true;
    }

    // One escape after its backslash, `i` moved past it.
    static bool unescape(std::string_view raw, size_t& i, typename Json::string_t& out) {
        if (i >= raw.size()) return false;
        char c = raw[i++];
        switch (c) {
            case '"': case '\\': case '/': out += c; return true;
            case 'b': out += '\b'; return true;
            case 'f': out += '\f'; return true;
            case 'n': out += '\n'; return true;
            case 'r': out += '\r'; return true;
            case 't': out += '\t'; return true;
            case 'u': break;
            default: return false;
        }
        auto unit = hex4(raw, i);
        if (!unit) return false;
        uint32_t code = *unit;
        if (code >= 0xDC00 && code <= 0xDFFF) return false;
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (raw.substr(i, 2) != "\\u") return false;
            i += 2;
            auto low = hex4(raw, i);
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
        }
        append_utf8(out, code);
        return true;
    }

    static std::optional<uint32_t> hex4(std::string_view raw, size_t& i) {
        // Fewer than four bytes left fails, and `i` moves past the digits only on success.
        if (raw.size() - i < 4) return std::nullopt;
        uint32_t value = 0;
        for (size_t k = 0; k < 4; ++k) {
            char c = raw[i + k];
            uint32_t digit = c >= '0' && c <= '9'   ? c - '0'
                             : c >= 'a' && c <= 'f' ? c - 'a' + 10
                             : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                    : 16;
            if (digit == 16) return std::nullopt;
            value = value * 16 + digit;
        }
        i += 4;
        return value;
    }

    static void append_utf8(typename Json::string_t& out, uint32_t code) {
        // One byte below 0x80, two below 0x800, three below 0x10000, four above. For example
        // U+00E9 gives 0xC3 0xA9.
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    void skip_space() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }
    bool take(char c) {
        if (at_ >= text_.size() || text_[at_] != c) return false;
        ++at_;
        return true;
    }

    std::string_view text_;
    size_t at_ = 0;
};

template <typename Json>
Json parse_moving(std::string_view text) {
    // A too-deep text and a syntax error both give a discarded value. The depth check comes first
    // because it bounds the Reader's recursion, one call per level.
    if (!check_depth(text)) return Json(Json::value_t::discarded);
    Json value;
    if (!Reader<Json>(text).whole(value)) return Json(Json::value_t::discarded);
    return value;
}

}  // namespace

json parse_lenient(std::string_view text) { return parse_moving<json>(text); }
ojson parse_lenient_ordered(std::string_view text) { return parse_moving<ojson>(text); }

json parse_or_null(std::string_view text) {
    json value = parse_lenient(text);
    // Not a conditional expression: that would copy the value.
    if (value.is_discarded()) return json();
    return value;
}

json object_or_empty(std::string_view text) {
    json value = parse_or_null(text);
    // Returned as it is, not copied: tool arguments may be megabytes.
    if (value.is_object()) return value;
    return json::object();
}

Result<std::string> required_string(const ojson& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return fail(std::string("missing field `") + key + "`");
    if (!it->is_string()) return fail(std::string("invalid type: field `") + key + "`, expected a string");
    return it->get<std::string>();
}

Result<std::string> optional_string(const ojson& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::string();
    if (!it->is_string()) return fail(std::string("invalid type: field `") + key + "`, expected a string");
    return it->get<std::string>();
}

std::string str_or(const json& obj, const char* key, std::string fallback) {
    if (!obj.is_object()) return fallback;
    auto it = obj.find(key);
    // The fallback is returned when obj is not an object, the key is absent, or the value is not a
    // string.
    return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string dump(const ojson& value) { return value.dump(-1, ' ', false, ojson::error_handler_t::replace); }

json capped_strings(const json& value, size_t max_string) {
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (text.size() <= max_string) return value;
        size_t cut = max_string;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole characters
        return text.substr(0, cut) + "…(截断,原 " + std::to_string(text.size()) + " 字节)";
    }
    if (value.is_object()) {
        json out = json::object();
        // Keys are cut by bytes and values are recursed into. Numbers, booleans and null come back
        // unchanged at the end.
        for (const auto& [name, item] : value.items()) out[name.substr(0, max_string)] = capped_strings(item, max_string);
        return out;
    }
    if (value.is_array()) {
        json out = json::array();
        for (const auto& item : value) out.push_back(capped_strings(item, max_string));
        return out;
    }
    return value;
}

std::string dump_capped(const json& value, size_t max_bytes) {
    // Each string gets a quarter of the budget, 16384 bytes for the default 65536.
    json capped = capped_strings(value, max_bytes / 4);
    std::string text = dump(capped);
    if (text.size() <= max_bytes) return text;
    // Still too long (countless small parts): the small members stay (a record's
    // kind and time), the large ones give way to a note of the whole size.
    json out = json::object();
    if (capped.is_object())
        for (const auto& [name, item] : capped.items())
            if (dump(item).size() <= 1024) out[name] = item;
    out["truncated"] = true;
    // `bytes` is the length of the capped dump, not of the original value, and `head` is its
    // start, cut like any other string.
    out["bytes"] = text.size();
    out["head"] = capped_strings(text, max_bytes / 4);
    return dump(out);
}

}  // namespace jsonx
