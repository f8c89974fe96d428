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

json parse_or_null(std::string_view text) {
    if (!check_depth(text)) return json();
    json value = json::parse(text.begin(), text.end(), nullptr, false);
    return value.is_discarded() ? json() : value;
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

namespace {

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

}  // namespace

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
