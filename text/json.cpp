#include "text/json.h"

#include <set>
#include <vector>

namespace jsonx {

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
    auto callback = [&](int, ojson::parse_event_t event, ojson& parsed) {
        switch (event) {
            case ojson::parse_event_t::object_start: open.emplace_back(); break;
            case ojson::parse_event_t::object_end: open.pop_back(); break;
            case ojson::parse_event_t::key:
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

// Builds a value from the parser's events, moving each string and key out of
// the parser's buffer where the stock builder copies it: a string of megabytes
// (the content of a file a tool writes) is then held once, not twice, while
// the text around it is read.
template <typename Json>
class MovingBuilder {
public:
    explicit MovingBuilder(Json& root) : root_(root) {}

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(typename Json::number_integer_t value) { return put(value); }
    bool number_unsigned(typename Json::number_unsigned_t value) { return put(value); }
    bool number_float(typename Json::number_float_t value, const typename Json::string_t&) { return put(value); }
    bool string(typename Json::string_t& value) { return put(std::move(value)); }
    bool binary(typename Json::binary_t& value) { return put(Json::binary(std::move(value))); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool key(typename Json::string_t& name) {
        slot_ = &(*open_.back())[std::move(name)];
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    template <typename Value>
    Json* place(Value&& value) {
        if (open_.empty()) {
            root_ = Json(std::forward<Value>(value));
            return &root_;
        }
        Json& top = *open_.back();
        if (top.is_array()) {
            top.emplace_back(std::forward<Value>(value));
            return &top.back();
        }
        *slot_ = Json(std::forward<Value>(value));
        return slot_;
    }
    template <typename Value>
    bool put(Value&& value) {
        place(std::forward<Value>(value));
        return true;
    }
    bool open(Json container) {
        open_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    Json& root_;
    std::vector<Json*> open_;  // the containers being filled, innermost last
    Json* slot_ = nullptr;     // the member the last key named
};

template <typename Json>
Json parse_moving(std::string_view text) {
    if (!check_depth(text)) return Json(Json::value_t::discarded);
    Json value;
    MovingBuilder<Json> builder(value);
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) return Json(Json::value_t::discarded);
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
    out["bytes"] = text.size();
    out["head"] = capped_strings(text, max_bytes / 4);
    return dump(out);
}

}  // namespace jsonx
