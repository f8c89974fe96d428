// The list of external tool servers in mcp.json: read tolerantly for running
// servers, edited strictly for the page. Hand-added keys of entries survive edits.
#pragma once
#include <string>
#include <vector>

#include "extensions/mcp_client.h"
#include "text/json.h"
#include "text/result.h"

// "trusted", "ask", "deny", or "unknown" when the name does not split or no server has its key.
std::string trust_of_tool(const std::string& tool_name);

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

// The page's commands.
json mcp_list();
// Saves one server: `command` and `args` (a list, or one line where quotes keep
// spaces inside an argument) give its program and arguments; an existing entry
// of that name keeps every field the page does not edit.
Result<json> mcp_save(const std::string& name, const std::string& command, const json& args,
                      const std::string& trust);
Result<json> mcp_remove(const std::string& name);
json mcp_test(const std::string& name);
