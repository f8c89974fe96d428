#include "extensions/server_names.h"

#include <cctype>

#include "text/utf8.h"

std::optional<SplitName> split_tool_name(const std::string& name) {
    if (!name.starts_with("mcp__")) return std::nullopt;
    std::string rest = name.substr(5);
    auto at = rest.find("__");
    if (at == std::string::npos || at == 0 || at + 2 >= rest.size()) return std::nullopt;
    return SplitName{rest.substr(0, at), rest.substr(at + 2)};
}

std::string server_key(const std::string& name) {
    std::string lowered = text::lower(text::trim(name));
    std::string key;
    for (size_t i = 0; i < lowered.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(lowered[i]);
        if (std::isalnum(c) && c < 0x80) {
            key.push_back(static_cast<char>(c));
        } else if (c == ' ' || c == '-' || c == '_' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
                   c == '\f') {
            key.push_back('_');
        } else if (c >= 0x80) {
            // Other white space (ideographic space and the like) separates words too.
            if (text::space_length(lowered, i)) key.push_back('_');
            i += text::char_length(lowered, i) - 1;
        }
    }
    std::string collapsed;
    for (char c : key)
        if (c != '_' || collapsed.empty() || collapsed.back() != '_') collapsed.push_back(c);
    key = std::move(collapsed);
    size_t first = key.find_first_not_of('_');
    if (first == std::string::npos) return "server";
    return key.substr(first, key.find_last_not_of('_') - first + 1);
}

std::string sanitize_tool_name(const std::string& name) {
    if (name.empty()) return "tool";
    std::string out;
    for (size_t i = 0; i < name.size();) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            out.push_back((std::isalnum(c) || c == '-' || c == '_') ? static_cast<char>(c) : '_');
            ++i;
        } else {
            out.push_back('_');  // one "_" per character, not per byte
            i += text::char_length(name, i);
        }
    }
    return out;
}
