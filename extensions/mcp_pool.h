// The process-wide pool of tool-server connections: a server starts in the
// background when the program starts (or on first use), its era is agreed once, a remote
// server is signed in to when it refuses, and the connection stays until its
// configuration changes or it breaks. A server whose start or listing failed
// is left alone for a cool-down period; a broken connection is tried once
// more, but never for a request the server may have received. A call the user
// stopped or that ran out of time is cancelled and the server stays: neither
// says the server is broken.
#pragma once
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "extensions/mcp_types.h"
#include "extensions/server_names.h"
#include "text/json.h"

// The server's tool list (paged to the end, cached per process and stored in the
// home); starts the server when needed. A failure is noted for the cool-down.
McpResult<std::vector<json>> list_server_tools(const McpServer& server);
// Starts `server` and lists its tools on a thread of its own, one at a time
// per server; a server that needs a sign-in waits for a call.
void list_in_background(const McpServer& server);
// As list_in_background, and gives the start for the caller to wait for, once:
// a start some caller already waited for (a slow or hanging server) gives
// nothing, so a hanging server delays one turn, not every turn.
std::optional<std::shared_future<void>> listing_to_wait_for(const McpServer& server);
// Waits for the background start of `key`, if one is under way; false when
// `stop` was set meanwhile.
bool await_background_listing(const std::string& key, const std::atomic<bool>* stop = nullptr);
// The last good listing of `key` with the configuration `signature` that this
// process fetched (it stays when the connection ends or a later refresh fails),
// and whether the running server said its list changed since: then the listing
// is still offered, but fetched again.
struct RunningListing {
    std::shared_ptr<const std::vector<json>> tools;
    bool stale = false;
};
RunningListing running_listing(const std::string& key, const std::string& signature);

// Calls the server's tool `tool_part` (the name the model used; `own_name`:
// already the server's own name) and gives the server's result.
McpResult<json> call_server_tool(const McpServer& server, const std::string& tool_part, bool own_name, const json& args);

// Sends one request to `server` (started when needed) and waits for its answer as
// long as a listing may. Fails with an Unsupported error (is_missing_feature)
// when the server did not offer the feature the method belongs to ("resources/…"
// needs "resources"). Only for requests that change nothing: a broken connection
// is tried once more.
McpResult<json> request_server(const McpServer& server, const std::string& method, const json& params);

// A server whose start or listing failed within the cool-down period, with the
// error and the last lines of its standard error; nothing otherwise.
struct ServerFailure {
    std::string signature;
    std::chrono::steady_clock::time_point at;
    std::string error;
    std::string stderr_tail;
};
std::optional<ServerFailure> server_failure(const McpServer& server);
// Whether the remote `server` was last refused until the user signs in: its
// listing waited for a sign-in nobody could agree to, or the sign-in failed.
// A listing that succeeds clears it.
bool awaits_sign_in(const McpServer& server);
// Drops the pooled connection of `key`; its process ends once no call uses it.
void forget_connection(const std::string& key);
// Ends every running server (waiting for background starts to give up) and
// forgets every failure.
void close_pool();
