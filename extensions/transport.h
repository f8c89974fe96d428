// The seam between the tool-server client and the way its messages travel: a
// child process over stdio (server_process.h) or a remote server over
// Streamable HTTP (http_transport.h) or the older HTTP+SSE (http_sse_transport.h). The client hands over one JSON-RPC
// message at a time, with what describes it, and waits for what comes back; a
// transport answers the same way whatever carries the bytes, so listing,
// calls, cancel and stop work alike.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "extensions/mcp_types.h"
#include "extensions/request_headers.h"
#include "text/json.h"

// One message on its way to a server.
struct OutgoingMessage {
    json message;  // the JSON-RPC message
    // The header fields that describe a request of the stateless revision to
    // the gateways on its way (request_headers.h); empty otherwise. A transport
    // that carries no headers ignores them.
    std::vector<HeaderField> headers;
    // It must have gone out by then; a transport that cannot send it fails.
    std::chrono::steady_clock::time_point deadline;

    // The id of the request whose answer is awaited; null for a notification or an answer.
    json awaited() const;
    // The method the message calls; empty for an answer.
    std::string method() const;
};

class McpTransport {
public:
    // Sees every message before it is queued, on whichever thread read it; true
    // means it was dealt with (a request answered, a notification noted) and is
    // not queued for next_message.
    using MessageFilter = std::function<bool(McpTransport&, const json&)>;
    enum class Wait { Message, TimedOut, Closed };

    virtual ~McpTransport() = default;

    // The started program's process id; -1 when there is none (a remote server).
    virtual pid_t pid() const { return -1; }
    // Whether the connection has ended (the program exited, the remote session is gone).
    virtual bool exited() = 0;
    // Sends one message; a Transport error ("write failed:{}") when it cannot go out by its deadline.
    virtual McpStatus send(const OutgoingMessage& out) = 0;
    // Waits for the next message until `deadline`.
    virtual Wait next_message(json& out, std::chrono::steady_clock::time_point deadline) = 0;
    // Why the connection ended when Kelvo or the transport ended it: a
    // Transport error, SessionExpired, or Unauthorized with the server's
    // challenge; a Transport error with empty text when nobody ended it.
    virtual McpError fault() = 0;
    // What the server said about itself on the side (a program's standard error).
    virtual std::string stderr_tail() = 0;
    // Ends the connection, giving the server the grace periods to finish. Safe to
    // call more than once and from another thread than a waiting caller.
    virtual void terminate(std::chrono::milliseconds input_grace, std::chrono::milliseconds term_grace) = 0;
    // The handshake is over and both sides agreed on `version`. A transport that
    // names the revision on every message, or opens more once a session exists, does it from here.
    virtual void handshake_done(const std::string&) {}
    // The server speaks the stateless revision `version`: no session is kept and
    // nothing is opened besides the requests. Empty returns to the handshake
    // era with nothing kept from before.
    virtual void set_stateless(const std::string&) {}
    // Ends the wait for request `id` by the transport's own means (closing the
    // reply that would carry its answer); false when it has none, and the
    // client tells the server with a cancellation instead.
    virtual bool abandon(const json&) { return false; }
    // The same server spoken to in the protocol's older HTTP+SSE form
    // (http_sse_transport.h), for a server that refused this transport's
    // requests the way a server of that form does (a 4xx to a POST); null when
    // there is none to try. The older one starts opening its stream at once.
    virtual std::unique_ptr<McpTransport> older_form() { return nullptr; }
};
