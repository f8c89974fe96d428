// Client of external tool servers (Model Context Protocol over stdio).
#pragma once
#include <string>
#include <vector>

#include "text/json.h"
#include "text/result.h"

// Tool entries of every configured server, in the chat-completions shape.
std::vector<json> mcp_tools_for_model();
// Calls an external tool ("mcp__<server>__<tool>"). Success gives the result text;
// a failure (bad name, missing or denied server, the call failed, a result with
// isError) gives its text as the error.
Result<std::string> call_mcp_tool(const std::string& name, const json& args);

// Ends server processes that an earlier run left behind (from mcp.pids).
void kill_leftover_servers();
// Ends every running server and removes mcp.pids.
void close_all_servers();
