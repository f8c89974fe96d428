// The shared words of the tool-server client: its timings, the hooks a running
// call hears from its turn, the protocol revisions it speaks, the log, and the
// typed error every layer gives back. Nothing here talks to a server; every
// other room of the wing builds on this one.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "text/json.h"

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
// The hooks installed on this thread (empty ones when none are).
const ExternalCallHooks& call_hooks();

// The text of a call ended by the stop flag, and of a request for a feature the
// server did not offer.
inline constexpr const char* MCP_STOPPED = "stopped";
inline constexpr const char* MCP_UNSUPPORTED = "unsupported";

// Why a request to a tool server failed. `text` is what the user and the log
// read; the kind and its data are what callers decide by.
struct McpError {
    enum class Kind {
        Rpc,             // the server answered with an error, or with something no tool server sends
        Unauthorized,    // the server wants a sign-in (see `challenge` and `awaits_user`)
        SessionExpired,  // a remote server no longer knows the session: it read nothing
        Stopped,         // the user stopped the call
        Unsupported,     // a feature or revision Kelvo and the server do not share
        Transport,       // the connection failed, ended or timed out
    };
    Kind kind = Kind::Transport;
    // Rpc: the JSON-RPC error code (0 when the answer was no error object);
    // Unauthorized: the HTTP status of the server's refusal, 0 when the sign-in itself failed.
    int code = 0;
    // Rpc: the error object as the server sent it. Unauthorized: the challenge
    // ({"status", "www_authenticate", "token"}: the token the refused request
    // carried) or {"awaits_user": true}. Unsupported: {"feature"} or {"version"}.
    // Transport: {"refused_endpoint"} when the server named a message address of another origin.
    // Transport: {"timed_out": true} when the server sent no answer in time.
    // Never logged: it may hold a token.
    json data;
    std::string text;

    static McpError rpc(const json& error);
    static McpError stopped();
};
template <typename T>
using McpResult = std::expected<T, McpError>;
using McpStatus = std::expected<void, McpError>;

inline std::unexpected<McpError> mcp_fail(McpError::Kind kind, std::string text, json data = nullptr, int code = 0) {
    return std::unexpected(McpError{kind, code, std::move(data), std::move(text)});
}
// Failures of the connection (it ended, a message could not go out, no answer
// in time, a session the server forgot, a refusal the transport ended on): the
// request may go once more on a new connection.
bool is_transient(const McpError& error);
// The connection is fine but the answer did not come in time (the request was cancelled).
bool is_timeout(const McpError& error);
// The server refused a request for want of authorization; the error carries its challenge.
bool is_refusal(const McpError& error);
// A sign-in that waits for the user (declined, or nobody there to agree): not a fault of the server.
bool awaits_user(const McpError& error);
// The server does not offer the feature a request belongs to.
bool is_missing_feature(const McpError& error);
// The JSON-RPC error object the server answered with; null for every other failure.
json server_error_of(const McpError& error);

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

// The handshake-era protocol revisions this client speaks, newest first; the
// newest is offered and a server may answer with any of them. The stateless
// revision (protocol_era.h) is tried before them.
inline constexpr std::array<const char*, 3> MCP_PROTOCOL_VERSIONS = {"2025-11-25", "2025-06-18", "2025-03-26"};
bool is_supported_protocol_version(const std::string& version);

// Appends one event to mcp.log.jsonl; failures are ignored. Past
// MCP_LOG_ROTATE_BYTES the file becomes mcp.log.jsonl.1 (replacing the one
// before), so the log with its standard-error tails stays bounded as a whole.
inline constexpr long long MCP_LOG_ROTATE_BYTES = 2000000;
void mcp_log(const json& event);
