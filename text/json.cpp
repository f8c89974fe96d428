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
    return value.is_object() ? value : json::object();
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

}  // namespace jsonx
