// One request as the server's era wants it, and the listing a connection holds.
// A stateless server may refuse the revision, ask for input in rounds, or find
// that a call's headers no longer match its tool; a server may refuse a call
// until the user has opened some addresses. The session goes through all of
// that on one connection; starting, retrying and pooling connections is the
// pool's work (mcp_pool.h).
#pragma once
#include <string>
#include <vector>

#include "extensions/mcp_protocol.h"

// Sends `method` with `params` on `connection` (its era agreed) until it is
// complete. `written` tells whether any round went out.
McpResult<json> send_request(McpConnection& connection, const std::string& method, const json& params,
                             const WaitRule& rule, bool* written = nullptr);
// Pages through tools/list to the end, at most MAX_TOOL_PAGES requests; a
// stateless server's tool whose header annotations are unusable is left out.
McpResult<std::vector<json>> fetch_tools(McpConnection& connection);
// The server's own name for the tool part the model used: the first listed tool
// whose sanitised name it is, the same tool that the listing offered under it.
// Lists the tools first when the connection holds no current listing.
std::string server_tool_name(McpConnection& connection, const std::string& tool_part);
// Calls the server's tool `tool` once by `rule`, with the hooks of the calling
// thread lent to the connection; a refusal until the user has opened some
// addresses walks the user through them and sends the call once more.
McpResult<json> call_tool(McpConnection& connection, const std::string& tool, const json& args, const WaitRule& rule,
                          bool* written);
