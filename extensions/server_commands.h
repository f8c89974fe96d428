// The page's commands for external tool servers: list, save, remove and test.
// They sit above both the registry (mcp.json) and the client (running servers),
// because saving a changed entry must also drop the connection it replaced.
#pragma once
#include <string>

#include "text/json.h"
#include "text/result.h"

json mcp_list();
Result<json> mcp_save(const std::string& name, const std::string& command, const std::string& args,
                      const std::string& trust);
Result<json> mcp_remove(const std::string& name);
json mcp_test(const std::string& name);
