#include "extensions/mcp_offer.h"

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "extensions/mcp_listings.h"
#include "extensions/mcp_pool.h"
#include "extensions/registry.h"

namespace {

using Listing = std::shared_ptr<const std::vector<json>>;

// The name the model sees. Providers refuse function names over 64 characters:
// a longer one keeps the start of the key and of the tool and ends in a hash of
// the whole, so it is the same from turn to turn and distinct from the others.
std::string exposed_tool_name(const std::string& key, const std::string& tool) {
    constexpr size_t MAX_NAME = 64, KEY_PART = 24, HASH_DIGITS = 8;
    std::string tool_part = sanitize_tool_name(tool);
    std::string full = "mcp__" + key + "__" + tool_part;
    if (full.size() <= MAX_NAME) return full;
    std::string head = "mcp__" + key.substr(0, std::min(key.size(), KEY_PART)) + "__";
    size_t room = MAX_NAME - head.size() - 1 - HASH_DIGITS;
    return head + tool_part.substr(0, room) + "_" + hex_of(fnv1a(full), HASH_DIGITS);
}

// Names offered to the model -> the server key and the server's own tool name,
// so a shortened name finds its tool again, and what the tool says of itself.
// Both are shared with the offer they came from, so a turn hands them over by pointer.
using Names = std::shared_ptr<const std::map<std::string, SplitName>>;
using Hints = std::shared_ptr<const std::map<std::string, ToolHints>>;
std::mutex offered_mutex;
Names offered_names;
Hints offered_hints;

void set_offered(Names names, Hints hints) {
    std::lock_guard lock(offered_mutex);
    offered_names = std::move(names);
    offered_hints = std::move(hints);
}

// A listing a turn can offer without waiting, and whether the server said its
// list changed since (then it is fetched again, and offered meanwhile).
struct Known {
    Listing listing;
    bool stale = false;
};

// The listing this process last fetched from the server, else the stored one
// of the same configuration.
Known known_listing(const McpServer& server, const std::string& signature) {
    auto running = running_listing(server.key, signature);
    if (running.tools) return {running.tools, running.stale};
    return {kept_listing(server), running.stale};
}

// A hint of the tool's `annotations`, only when the server set it to true.
bool hint_set(const json& tool, const char* hint) {
    auto annotations = tool.find("annotations");
    if (annotations == tool.end() || !annotations->is_object()) return false;
    auto value = annotations->find(hint);
    return value != annotations->end() && value->is_boolean() && value->get<bool>();
}

// The tools a turn offers only change when a server's configuration or
// listing does; they are kept with what they were built from, so a turn whose
// servers are all known costs a few comparisons.
struct OfferBasis {
    std::string key, name, trust, signature;  // the trust is named in each tool's description
    Listing listing;
    bool operator==(const OfferBasis& other) const {
        return key == other.key && name == other.name && trust == other.trust && signature == other.signature &&
               listing == other.listing;
    }
};
struct Offer {
    std::vector<OfferBasis> basis;
    std::vector<ToolDef> tools;
    Names names;
    Hints hints;
};
std::mutex offer_mutex;
std::optional<Offer> offer_cache;

Offer build_offer(const std::vector<McpServer>& servers, std::vector<OfferBasis> basis) {
    Offer offer;
    std::map<std::string, SplitName> names;
    std::map<std::string, ToolHints> hints;
    // Providers refuse a request that names one function twice ("a.b" and "a_b"
    // both read a_b): the first tool keeps the name, the later one is left out.
    std::set<std::string> offered;
    for (size_t i = 0; i < servers.size(); ++i) {
        if (!basis[i].listing) continue;
        const McpServer& server = servers[i];
        for (const auto& tool : *basis[i].listing) {
            if (!tool.is_object() || !tool.contains("name") || !tool["name"].is_string()) continue;
            std::string own = tool["name"].get<std::string>();
            std::string description = jsonx::str_or(tool, "description", "外部 MCP 工具");
            json schema = tool.contains("inputSchema") && tool["inputSchema"].is_object()
                              ? tool["inputSchema"]
                              : json{{"type", "object"}, {"properties", json::object()}};
            std::string exposed = exposed_tool_name(server.key, own);
            if (!offered.insert(exposed).second) continue;
            names[exposed] = {server.key, own};
            // A tool that says it both only reads and destroys is taken at its worse word.
            bool destructive = hint_set(tool, "destructiveHint");
            hints[exposed] = {hint_set(tool, "readOnlyHint") && !destructive, destructive};
            offer.tools.push_back({exposed, "[外部 MCP:" + server.name + " trust=" + server.trust + "] " + description,
                                   std::move(schema)});
        }
    }
    offer.basis = std::move(basis);
    offer.names = std::make_shared<const std::map<std::string, SplitName>>(std::move(names));
    offer.hints = std::make_shared<const std::map<std::string, ToolHints>>(std::move(hints));
    return offer;
}

}  // namespace

std::vector<ToolDef> mcp_tools_for_model(ListingWait wait, const std::function<void(const std::string&)>& note) {
    std::vector<McpServer> servers;
    for (auto& server : load_servers())
        if (server.trust != "deny" && !server_failure(server)) servers.push_back(std::move(server));
    // Nothing to offer: the offer built last stays for when the servers are back
    // (a home without servers costs the next turn with them no rebuild).
    if (servers.empty()) {
        set_offered(nullptr, nullptr);
        return {};
    }
    std::vector<OfferBasis> basis(servers.size());
    std::vector<std::pair<size_t, std::future<McpResult<std::vector<json>>>>> listing;
    std::vector<std::pair<size_t, std::shared_future<void>>> starting;
    for (size_t i = 0; i < servers.size(); ++i) {
        basis[i] = {servers[i].key, servers[i].name, servers[i].trust, signature_of(servers[i]), nullptr};
        Known known = known_listing(servers[i], basis[i].signature);
        basis[i].listing = known.listing;
        if (known.listing && !known.stale) continue;
        // Servers without a known listing, and those whose list changed, are
        // listed side by side.
        if (wait == ListingWait::Background) list_in_background(servers[i]);
        else if (wait == ListingWait::Briefly) {
            if (auto start = listing_to_wait_for(servers[i])) starting.emplace_back(i, std::move(*start));
        } else {
            listing.emplace_back(i, std::async(std::launch::async, [&server = servers[i]] { return list_server_tools(server); }));
        }
    }
    for (auto& [i, future] : listing)
        if (auto tools = future.get()) basis[i].listing = std::make_shared<const std::vector<json>>(std::move(*tools));
    if (note) {
        std::string names;
        for (auto& [i, start] : starting)
            if (!basis[i].listing && start.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                names += (names.empty() ? "" : "、") + servers[i].name;
        if (!names.empty()) note("正在启动工具服务器 " + names + "…");
    }
    auto deadline = std::chrono::steady_clock::now() + TURN_LISTING_WAIT;
    for (auto& [i, start] : starting) {
        if (start.wait_until(deadline) != std::future_status::ready) continue;
        // A failed refresh keeps what was offered; a failed start offers nothing.
        if (server_failure(servers[i])) continue;
        if (auto known = known_listing(servers[i], basis[i].signature); known.listing)
            basis[i].listing = known.listing;
    }

    std::lock_guard lock(offer_mutex);
    // The offer is built again only when a server's configuration or listing
    // changed: every turn asks, and the offer seldom changes. Closing the
    // servers forgets it and its names together.
    if (!offer_cache || offer_cache->basis != basis) offer_cache = build_offer(servers, std::move(basis));
    set_offered(offer_cache->names, offer_cache->hints);
    return offer_cache->tools;
}

std::optional<SplitName> offered_tool(const std::string& name) {
    std::lock_guard lock(offered_mutex);
    if (!offered_names) return std::nullopt;
    if (auto found = offered_names->find(name); found != offered_names->end()) return found->second;
    return std::nullopt;
}

std::optional<ToolHints> offered_tool_hints(const std::string& name) {
    std::lock_guard lock(offered_mutex);
    if (!offered_hints) return std::nullopt;
    if (auto found = offered_hints->find(name); found != offered_hints->end()) return found->second;
    return std::nullopt;
}

std::optional<SplitName> resolve_tool_name(const std::string& name) {
    if (auto offered = offered_tool(name)) return offered;
    return split_tool_name(name);
}

void forget_offer() {
    // The offer and its names go together, so no turn keeps one without the other.
    std::lock_guard lock(offer_mutex);
    offer_cache.reset();
    set_offered(nullptr, nullptr);
}
