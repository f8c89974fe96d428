// The page's commands for external tool servers: list, save, remove and test.
// They sit above both the registry (mcp.json) and the client (running servers),
// because saving a changed entry must also drop the connection it replaced.
#pragma once
#include <string>

#include "text/json.h"
#include "text/result.h"

json mcp_list();
// Saves one server: `command` and `args` (a list, or one line where quotes keep
// spaces inside an argument) give its program and arguments; an existing entry
// of that name keeps every field the page does not edit.
Result<json> mcp_save(const std::string& name, const std::string& command, const json& args,
                      const std::string& trust);
Result<json> mcp_remove(const std::string& name);
json mcp_test(const std::string& name);

// "trusted", "ask", "deny", or "unknown" when the name does not split or no server has its key.
// A shortened name the model was offered resolves to its server too.
std::string trust_of_tool(const std::string& tool_name);
