// What identifies a server's configuration, and the last good tool listing of
// every server kept in the home (mcp_tools.json) with a fingerprint of that
// configuration, so a turn can offer a server's tools without starting it.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/server_names.h"
#include "text/json.h"

// Every field that decides how the server is reached, each with its length in
// front so no two configurations give one signature; cheap enough for every turn.
std::string signature_of(const McpServer& server);

uint64_t fnv1a(std::string_view data);
// `value` as `digits` lower-case hex digits.
std::string hex_of(uint64_t value, int digits);

// The stored listings, read whole (an empty object when there are none).
json read_listings();
// The listing of `server` in `stored`, when it was made with the same configuration.
std::optional<std::vector<json>> stored_listing(const json& stored, const McpServer& server);
// The listing of `server` stored in the home for its configuration, as one
// shared list: the file is read again only when it changed, and the same list
// comes back while it did not, so whatever was built from it can be kept.
std::shared_ptr<const std::vector<json>> kept_listing(const McpServer& server);
// Keeps `tools` as the last good listing of `server`.
void store_listing(const McpServer& server, const std::vector<json>& tools);
