/*
 * Turns server and tool names into the keys and names the model sees, and tells server
 * configurations apart. connection_signature folds the connection fields into one length-prefixed
 * text, same_server compares key, name and those fields, and server_key, sanitize_tool_name and
 * split_tool_name map names to and from the "mcp__<key>__<tool>" form.
 */
#include "extensions/server_names.h"

#include <cctype>
#include <type_traits>

#include "text/utf8.h"

std::string connection_signature(const McpServer& server) {
    std::string signature;
    // Each text is written as "<length>:<bytes>", so "ab" then "c" gives "2:ab1:c" while "a" then
    // "bc" gives "1:a2:bc"; no boundary can shift.
    auto text = [&signature](std::string_view value) {
        signature += std::to_string(value.size());
        signature += ':';
        signature += value;
    };
    auto field = [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string>) {
            text(value);
        } else if constexpr (std::is_same_v<T, std::chrono::milliseconds>) {
            text(std::to_string(value.count()));
        } else {
            // A list: its length first, then each item (a text, or a name and a value).
            signature += 'n' + std::to_string(value.size());
            for (const auto& item : value) {
                if constexpr (std::is_same_v<std::decay_t<decltype(item)>, std::string>) {
                    text(item);
                } else {
                    text(item.first);
                    text(item.second);
                }
            }
        }
    };
    // connection_fields yields a tuple of references; the fold calls field on each in the order of
    // that tuple.
    std::apply([&](const auto&... fields) { (field(fields), ...); }, connection_fields(server));
    return signature;
}

bool same_server(const McpServer& a, const McpServer& b) {
    return a.key == b.key && a.name == b.name && connection_fields(a) == connection_fields(b);
}

std::optional<SplitName> split_tool_name(const std::string& name) {
    if (!name.starts_with("mcp__")) return std::nullopt;
    std::string rest = name.substr(5);
    auto at = rest.find("__");
    // at == 0 refuses an empty key ("mcp____x") and at + 2 >= size an empty tool ("mcp__a__").
    // find takes the first "__", so the key never holds "__", though the tool part may.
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
            // Steps over the rest of a multi-byte character so its continuation bytes are not read
            // on their own; other non-ASCII characters are dropped.
            i += text::char_length(lowered, i) - 1;
        }
    }
    std::string collapsed;
    // Runs of "_" shrink to one before the ends are cut: " My - Server " gives "my___server", then
    // "my_server".
    for (char c : key)
        if (c != '_' || collapsed.empty() || collapsed.back() != '_') collapsed.push_back(c);
    key = std::move(collapsed);
    size_t first = key.find_first_not_of('_');
    // Nothing but separators or dropped characters, e.g. "--", gives "server".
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
