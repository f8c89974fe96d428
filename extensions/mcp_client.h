// Client of external tool servers (Model Context Protocol over stdio or Streamable HTTP).
// Servers start on first use and stay in a process-wide pool so the handshake
// and the tool list are paid once per process; every started process is noted
// in mcp.pids so a crash never leaves one running past the next start. Every
// request a server sends is answered, calls have a deadline that progress
// extends up to a hard maximum, and a stopped or timed-out call is cancelled.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "extensions/server_names.h"
#include "text/json.h"
#include "text/result.h"

// What a running external call hears from, and tells, the turn that made it.
struct ExternalCallHooks {
    const std::atomic<bool>* stop = nullptr;               // set: the call is cancelled at once
    std::function<void(const std::string&)> progress;      // the server's progress message
    std::function<void(const std::string&)> for_user;      // result content meant for the user only
    // A page event of the call: a server's question to the user, or its card closing.
    // Without it a server's question is declined, as nobody could answer it.
    std::function<void(const json&)> show;
    // A picture of the result as a data address ("data:image/png;base64,…"), for
    // a model that sees; without it pictures stay one-line mentions.
    std::function<void(std::string)> picture;
    // Asked before a remote server's sign-in opens the browser, with the
    // server's name; false declines. Unset: the sign-in goes ahead.
    std::function<bool(const std::string&)> confirm_sign_in;
    bool no_sign_in = false;  // a server that needs sign-in fails at once (work nobody asked for)
};
// Larger pictures (decoded) are only mentioned: model providers refuse pictures
// of a few megabytes, and the conversation keeps every picture it carries.
inline constexpr size_t MAX_TOOL_PICTURE_BYTES = 3 * 1024 * 1024;
// The content blocks of one tool result that are kept; the rest are counted.
inline constexpr size_t MAX_CONTENT_BLOCKS = 1000;
// Installs `hooks` for the external calls made on this thread until it ends.
class ExternalCallScope {
public:
    explicit ExternalCallScope(ExternalCallHooks hooks);
    ~ExternalCallScope();
    ExternalCallScope(const ExternalCallScope&) = delete;
    ExternalCallScope& operator=(const ExternalCallScope&) = delete;

private:
    ExternalCallHooks previous_;
};
// The error of a call ended by the stop flag.
inline constexpr const char* MCP_STOPPED = "stopped";

// Whether asking for the tool entries waits for servers whose listing is not known yet.
enum class ListingWait {
    UntilListed,  // start them side by side and wait for their listings
    Background,   // start them in the background and offer the tools known now
};
// Tool entries of every configured server, in the chat-completions shape. A
// turn asks with ListingWait::Background so it never waits for a server it
// does not call; the server's tools are offered from the next turn on.
std::vector<json> mcp_tools_for_model(ListingWait wait = ListingWait::UntilListed);
// Calls an external tool ("mcp__<server>__<tool>"). Success gives the result text;
// a failure (bad name, missing or denied server, the call failed, a result with
// isError) gives its text as the error.
Result<std::string> call_mcp_tool(const std::string& name, const json& args);

// Sends one request to `server` (started when needed) and waits for its answer as
// long as a listing may. Fails with MCP_UNSUPPORTED when the server did not offer
// the feature the method belongs to ("resources/…" needs "resources"). Only for
// requests that change nothing: a broken connection is tried once more.
inline constexpr const char* MCP_UNSUPPORTED = "unsupported";
Result<json> request_server(const McpServer& server, const std::string& method, const json& params);

// Ends server processes that an earlier run left behind (from mcp.pids).
void kill_leftover_servers();
// Ends every running server, removes mcp.pids and forgets failures and offered names.
void close_all_servers();

// The server's tool list (paged to the end, cached per process and stored in the
// home); starts the server when needed. A failure is noted for the cool-down.
Result<std::vector<json>> list_server_tools(const McpServer& server);
// A name the model was offered, taken apart into the server key and the
// server's own tool name; other names as split_tool_name takes them apart.
std::optional<SplitName> resolve_tool_name(const std::string& name);
// A server whose start or listing failed within the cool-down period, with the
// error and the last lines of its standard error; nothing otherwise.
struct ServerFailure {
    std::string signature;
    std::chrono::steady_clock::time_point at;
    std::string error;
    std::string stderr_tail;
};
std::optional<ServerFailure> server_failure(const McpServer& server);
// How many times the server named `server_name` said its prompt list changed,
// in this process; a kept list is stale once the count moved.
uint64_t prompt_list_changes(const std::string& server_name);
// Whether the remote `server` was last refused until the user signs in: its
// listing waited for a sign-in nobody could agree to, or the sign-in failed.
// A listing that succeeds clears it.
bool awaits_sign_in(const McpServer& server);
// Drops the pooled connection of `key`; its process ends once no call uses it.
void forget_connection(const std::string& key);
// Appends one event to mcp.log.jsonl; failures are ignored. Past
// MCP_LOG_ROTATE_BYTES the file becomes mcp.log.jsonl.1 (replacing the one
// before), so the log with its standard-error tails stays bounded as a whole.
inline constexpr long long MCP_LOG_ROTATE_BYTES = 2000000;
void mcp_log(const json& event);

// The handshake-era protocol revisions this client speaks, newest first; the
// newest is offered and a server may answer with any of them. The stateless
// revision (protocol_era.h) is tried before them.
inline constexpr std::array<const char*, 3> MCP_PROTOCOL_VERSIONS = {"2025-11-25", "2025-06-18", "2025-03-26"};
bool is_supported_protocol_version(const std::string& version);

// Timing of the tool-server client; tests shorten these.
struct McpTimings {
    std::chrono::milliseconds message_wait{20000};  // longest wait for a handshake or listing answer
    std::chrono::milliseconds input_grace{500};     // after closing a server's input, before TERM
    std::chrono::milliseconds term_grace{1500};     // after TERM, before KILL
    std::chrono::milliseconds call_wait{60000};     // a call's wait without progress, unless mcp.json sets one
    std::chrono::milliseconds call_max{600000};     // no progress keeps a call past this
    std::chrono::milliseconds cool_down{300000};    // a server that failed is not started again before
    // How long a started program may take to answer the stateless revision's
    // discovery before it counts as a server of the handshake era.
    std::chrono::milliseconds probe_wait{5000};
};
// Most pages of one tool listing; a server with more is cut there and it is logged.
inline constexpr int MAX_TOOL_PAGES = 100;
void set_mcp_timings(const McpTimings& timings);
McpTimings mcp_timings();
