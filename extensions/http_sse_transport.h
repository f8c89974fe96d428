// The older HTTP+SSE transport of a remote tool server (protocol revision
// 2024-11-05), still spoken by many deployed servers: Kelvo opens one event
// stream with a GET on the server's address; the server's first event,
// `endpoint`, names where messages go; every message Kelvo sends is a POST
// there, and every answer, request and notification of the server arrives on
// the stream. The stream is the session: when it ends, the connection has
// ended. Messages go only to the server's own origin; an `endpoint` event that
// names another ends the connection before anything is sent.
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/http.h"
#include "extensions/http_transport.h"
#include "extensions/transport.h"

// Where the messages announced by an `endpoint` event go: `given` resolved
// against the stream's address `base` (an absolute address, one from the
// root, a relative path or a query alone), without its fragment. Nothing when
// the result is of another origin (scheme, host or port) than `base`, or when
// `given` is no usable address (user name or password in it, spaces or control characters).
std::optional<std::string> resolve_message_endpoint(const std::string& base, const std::string& given);

class HttpSseTransport : public McpTransport {
public:
    // Opens the event stream at once; a message sent before the server named
    // its address waits for it (up to the message's deadline). `bearer` gives
    // the access token for every request (empty: none).
    static std::unique_ptr<HttpSseTransport> open(HttpEndpoint endpoint, MessageFilter filter,
                                                  std::function<std::string()> bearer);
    ~HttpSseTransport() override;

    bool exited() override;
    // One POST to the announced address, done before it returns. A request the
    // server refuses gets the refusal as its answer; a refusal for want of
    // authorization ends the connection with the challenge.
    McpStatus send(const OutgoingMessage& out) override;
    Wait next_message(json& out, std::chrono::steady_clock::time_point deadline) override;
    McpError fault() override;
    // The text of the last error reply, so a failed start shows what the server said.
    std::string stderr_tail() override;
    void terminate(std::chrono::milliseconds input_grace, std::chrono::milliseconds term_grace) override;

private:
    HttpSseTransport() = default;
    void listen();
    void deliver(const json& message);
    void on_event(const std::string& type, const std::string& data);
    void close_with(McpError fault);
    McpError refusal(long status, const std::string& challenge, const std::string& token, const std::string& text);
    std::vector<std::string> headers(const char* accept, std::string* token);

    HttpEndpoint endpoint_;
    MessageFilter filter_;
    std::function<std::string()> bearer_;
    std::atomic<bool> ending_{false};
    std::thread listener_;
    http::Connections connections_;

    std::mutex state_mutex_;  // the announced address and the error text
    std::string messages_url_;
    std::string error_text_;

    std::mutex inbox_mutex_;
    std::condition_variable inbox_cv_;  // also wakes senders waiting for the address
    std::deque<json> inbox_;
    bool closed_ = false;
    McpError fault_;
};
