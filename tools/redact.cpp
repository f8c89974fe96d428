#include "tools/redact.h"

#include <algorithm>
#include <string_view>

#include "base/config.h"
#include "tools/external.h"

namespace {

constexpr size_t MIN_SECRET = 8;
constexpr size_t MIN_KEY_BODY = 16;  // characters after "sk-" before it counts as a key

bool is_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

void replace_all(std::string& text, const std::string& secret) {
    for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3))
        text.replace(pos, secret.size(), "***");
}

// Whether the text just before `pos` on its line assigns: "NAME=", "name: ",
// "\"key\": \"", "Bearer ".
bool follows_assignment(std::string_view text, size_t pos) {
    size_t i = pos;
    while (i > 0 && (text[i - 1] == ' ' || text[i - 1] == '\t' || text[i - 1] == '"' || text[i - 1] == '\''))
        --i;
    if (i == 0) return false;
    char c = text[i - 1];
    if (c == '=' || c == ':') return true;
    return i >= 6 && text.substr(i - 6, 6) == "Bearer";
}

void redact_key_shapes(std::string& text) {
    for (size_t pos = text.find("sk-"); pos != std::string::npos; pos = text.find("sk-", pos + 3)) {
        if (pos > 0 && is_key_char(text[pos - 1])) continue;
        size_t end = pos + 3;
        while (end < text.size() && is_key_char(text[end])) ++end;
        if (end - pos - 3 < MIN_KEY_BODY || !follows_assignment(text, pos)) continue;
        text.replace(pos, end - pos, "***");
    }
}

}  // namespace

std::string redact_secrets(std::string text, const std::vector<std::string>& secrets) {
    std::vector<std::string> sorted = secrets;
    // Longer first, so a secret that contains another is hidden whole.
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const auto& secret : sorted)
        if (secret.size() >= MIN_SECRET) replace_all(text, secret);
    redact_key_shapes(text);
    return text;
}

std::vector<std::string> stored_secrets() {
    std::vector<std::string> out;
    if (auto config = load_config()) out.push_back(config->api_key);
    for (auto& value : external_server_secrets()) out.push_back(std::move(value));
    return out;
}

std::string redact_tool_text(std::string text) { return redact_secrets(std::move(text), stored_secrets()); }
