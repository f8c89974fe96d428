#include "extensions/mcp_listings.h"

#include <mutex>

#include "base/home.h"
#include "extensions/server_names.h"
#include "text/files.h"

namespace {

std::mutex listings_mutex;

std::string listings_path() { return home_path("mcp_tools.json"); }

std::string fingerprint_of(const McpServer& server) { return hex_of(fnv1a(signature_of(server)), 16); }

json read_listings_unlocked() {
    auto text = files::read_all(listings_path());
    if (!text) return json::object();
    json parsed = jsonx::parse_or_null(*text);
    return parsed.is_object() ? parsed : json::object();
}

}  // namespace

std::string signature_of(const McpServer& server) { return connection_signature(server); }

uint64_t fnv1a(std::string_view data) {
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : data) hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

std::string hex_of(uint64_t value, int digits) {
    static const char* hex = "0123456789abcdef";
    std::string out(static_cast<size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, value >>= 4) out[static_cast<size_t>(i)] = hex[value & 15];
    return out;
}

json read_listings() {
    std::lock_guard lock(listings_mutex);
    return read_listings_unlocked();
}

std::optional<std::vector<json>> stored_listing(const json& stored, const McpServer& server) {
    auto entry = stored.find(server.key);
    if (entry == stored.end() || !entry->is_object() || entry->value("fingerprint", "") != fingerprint_of(server))
        return std::nullopt;
    auto tools = entry->find("tools");
    if (tools == entry->end() || !tools->is_array()) return std::nullopt;
    return std::vector<json>(tools->begin(), tools->end());
}

void store_listing(const McpServer& server, const std::vector<json>& tools) {
    std::lock_guard lock(listings_mutex);
    json stored = read_listings_unlocked();
    stored[server.key] = {{"fingerprint", fingerprint_of(server)}, {"tools", tools}};
    (void)files::write_atomic(listings_path(), jsonx::dump(stored));
}
