// The list of external tool servers in mcp.json: read tolerantly for running
// servers, edited strictly for the page. Hand-added keys of entries survive edits.
#pragma once
#include <string>
#include <vector>

#include "extensions/server_names.h"
#include "text/json.h"
#include "text/result.h"


// The valid servers of mcp.json in file order; a key that an earlier server already
// has gets "_2", "_3"… so every server keeps its own tools and process.
std::vector<McpServer> load_servers();

// The raw entries for editing, and the parse error when the file is not JSON.
struct ServerEntries {
    std::vector<json> entries;
    std::string error;  // empty when none
};
ServerEntries load_server_entries();
Status save_server_entries(const std::vector<json>& entries);
std::string mcp_config_path();
// "trusted" and "deny" as they are; anything else is "ask".
std::string normal_trust(const std::string& trust);
// Whether an entry has a name and either a command or an HTTP(S) url that are not blank.
bool is_valid_server_entry(const json& entry);
// Whether `url` is an http:// or https:// address with something after the scheme.
bool is_http_url(const std::string& url);

