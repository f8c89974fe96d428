// Client of external tool servers (Model Context Protocol over stdio).
// Servers start on first use and stay in a process-wide pool so the handshake
// and the tool list are paid once per process; every started process is noted
// in mcp.pids so a crash never leaves one running past the next start.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "extensions/server_names.h"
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

// The server's tool list (paged, cached per process); starts the server when needed.
Result<std::vector<json>> list_server_tools(const McpServer& server);
// Drops the pooled connection of `key`; its process ends once no call uses it.
void forget_connection(const std::string& key);
// Appends one event to mcp.log.jsonl; failures are ignored.
void mcp_log(const json& event);

// Timing of the tool-server client; tests shorten these.
struct McpTimings {
    std::chrono::milliseconds message_wait{20000};  // longest wait for one server message
    std::chrono::milliseconds input_grace{500};     // after closing a server's input, before TERM
    std::chrono::milliseconds term_grace{1500};     // after TERM, before KILL
};
void set_mcp_timings(const McpTimings& timings);
McpTimings mcp_timings();
