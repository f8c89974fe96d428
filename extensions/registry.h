// The list of external tool servers in mcp.json.
#pragma once
#include <string>

// "trusted", "ask", "deny", or "unknown" when the name does not split or no server has its key.
std::string trust_of_tool(const std::string& tool_name);
