// The Streamable HTTP transport of a remote tool server: every message Kelvo
// sends is one POST on its own worker, and what comes back (a JSON body or an
// event stream) is read into the same inbox the stdio transport fills. The
// session the server names is sent back on every request, the agreed protocol
// revision too; an event stream that breaks before its answer is resumed with
// Last-Event-ID after the wait the server asked for, and closing the
// transport ends the session with a DELETE. A server of the stateless
// revision keeps no session: requests name the revision, nothing else is
// opened or ended, and a request is cancelled by closing its reply.
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/http.h"
#include "extensions/transport.h"

struct HttpEndpoint {
    std::string url;
    // Sent with every request (an API key the user configured, say).
    std::vector<std::pair<std::string, std::string>> headers;
};

// What the server said when it refused a request for want of authorization.
struct HttpChallenge {
    long status = 0;                // 401 or 403; 0 when there was none
    std::string www_authenticate;   // the header as the server sent it
};

class HttpTransport : public McpTransport {
public:
    static std::unique_ptr<HttpTransport> open(HttpEndpoint endpoint, MessageFilter filter = {});
    ~HttpTransport() override;

    bool exited() override;
    // A request goes out on a worker of its own; a notification or an answer is
    // waited for until it was taken.
    McpStatus send(const OutgoingMessage& out) override;
    Wait next_message(json& out, std::chrono::steady_clock::time_point deadline) override;
    // An Unauthorized fault carries the challenge of the refusal and the token the refused request carried.
    McpError fault() override;
    // The text of the last error reply, so a failed start shows what the server said.
    std::string stderr_tail() override;
    void terminate(std::chrono::milliseconds input_grace, std::chrono::milliseconds term_grace) override;
    // Names the revision on every later request and opens the stream on which
    // the server sends what belongs to no request of Kelvo's.
    void handshake_done(const std::string& version) override;
    void set_stateless(const std::string& version) override;
    bool abandon(const json& id) override;
    // The older HTTP+SSE form at the same address, with the same headers and
    // token, once the handshake's POST was refused with a 4xx other than 401 and 403.
    std::unique_ptr<McpTransport> older_form() override;
    // Whether the wait for `id` was given up (its transfer stops at once).
    bool abandoned(const json& id);

    // The access token sent as "Authorization: Bearer"; empty sends none.
    void set_bearer(std::string token);
    // Set before the first request: asked for the token before every request,
    // so one near its expiry is renewed before it is sent.
    void set_bearer_source(std::function<std::string()> source);

    // For the transfer callbacks: one exchange of messages, a header of a
    // reply, a message's text, and whether the transport is ending.
    struct Exchange;
    void note_header(const std::string& name, const std::string& value);
    void deliver_text(std::string_view text, Exchange* exchange);
    bool ending() const { return ending_; }

private:
    HttpTransport() = default;
    void run_post(std::string body, json awaited, std::string method, std::vector<std::string> described);
    // `opened` is told once the stream has its status line, or has ended.
    void listen(std::function<void()> opened);
    McpStatus start_worker(std::function<void()> work);
    // Waits `ms` milliseconds; true when the transport ended meanwhile.
    bool wait_or_end(long ms);
    void resume(Exchange& exchange);
    void perform(Exchange& exchange, const char* method, const std::string& body, const std::string& last_event_id);
    void deliver(const json& message, Exchange* exchange);
    void reply_error(const json& id, const std::string& text);
    // Delivers the JSON-RPC error of a refused stateless request as its answer; false when `body` holds none.
    bool stateless_error(const std::string& body, const json& awaited);
    void close_with(McpError fault);
    // The fault of a refusal for want of authorization: its challenge and the token refused.
    McpError refusal(const std::string& text);
    std::vector<std::string> request_headers(const char* method, const std::string& last_event_id,
                                             const std::vector<std::string>& described);
    void reap_workers();

    HttpEndpoint endpoint_;
    MessageFilter filter_;
    std::atomic<bool> ending_{false};

    std::mutex state_mutex_;  // the session, the revision, the token, the challenge, the error text
    std::string session_id_;
    std::string protocol_version_;
    bool stateless_ = false;
    std::vector<json> abandoned_;  // requests whose replies are being closed
    std::string bearer_;
    std::function<std::string()> bearer_source_;
    HttpChallenge challenge_;
    std::string error_text_;
    long refused_status_ = 0;  // the 4xx the handshake's POST got

    std::mutex inbox_mutex_;
    std::condition_variable inbox_cv_;
    std::deque<json> inbox_;
    bool closed_ = false;
    McpError fault_;

    http::Connections connections_;  // idle connections, kept so the next request reuses one

    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex workers_mutex_;
    std::list<Worker> workers_;
    std::condition_variable end_cv_;  // wakes a worker waiting to resume a stream when the transport ends
    std::mutex end_mutex_;
};
