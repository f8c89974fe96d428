#include "extensions/http_transport.h"

#include <algorithm>
#include <cctype>
#include <future>

#include "extensions/http_sse_transport.h"
#include "extensions/protocol_era.h"
#include "extensions/request_headers.h"
#include "extensions/server_process.h"
#include "extensions/server_questions.h"
#include "extensions/sse_events.h"
#include "text/utf8.h"

namespace {

constexpr size_t ERROR_TEXT_BYTES = 4096;
constexpr int MAX_RESUMES = 10;
constexpr long DEFAULT_RETRY_MS = 1000;

}  // namespace

// One request and its reply, as the transfer's callbacks see it.
struct HttpTransport::Exchange {
    HttpTransport* transport = nullptr;
    json awaited;           // the id of the request whose answer this exchange waits for; null for others
    bool answered = false;
    long status = 0;
    std::string content_type;
    std::string body;       // a JSON reply, or the text of an error
    bool too_long = false;
    std::unique_ptr<SseEvents> events;
    std::string last_event_id;
    std::optional<long> retry_ms;
    bool stop_when_answered = false;  // a resumed stream has done its work once the answer came
    std::vector<std::string> described;  // a stateless request's own header lines (method, name, arguments)
    std::function<void()> on_status;  // told when a status line arrives
};

namespace {

// Takes a piece of a reply's body; false ends the transfer.
bool take_body(HttpTransport::Exchange* exchange, std::string_view chunk) {
    if (exchange->content_type.starts_with("text/event-stream")) {
        if (!exchange->events)
            exchange->events = std::make_unique<SseEvents>(
                [exchange](const SseEvent& event) { exchange->transport->deliver_text(event.data, exchange); },
                MAX_MESSAGE_BYTES);
        if (!exchange->events->feed(chunk)) {
            exchange->too_long = true;
            return false;
        }
        if (exchange->stop_when_answered && exchange->answered) return false;
        return !exchange->transport->abandoned(exchange->awaited);
    }
    if (exchange->body.size() + chunk.size() > MAX_MESSAGE_BYTES) {
        exchange->too_long = true;
        return false;
    }
    exchange->body.append(chunk);
    return true;
}

}  // namespace

std::unique_ptr<HttpTransport> HttpTransport::open(HttpEndpoint endpoint, MessageFilter filter) {
    std::unique_ptr<HttpTransport> transport(new HttpTransport());
    transport->endpoint_ = std::move(endpoint);
    transport->filter_ = std::move(filter);
    return transport;
}

HttpTransport::~HttpTransport() {
    terminate(std::chrono::milliseconds(200), std::chrono::milliseconds(0));
}

void HttpTransport::note_header(const std::string& name, const std::string& value) {
    std::lock_guard lock(state_mutex_);
    // A stateless server has no session, whatever a header says.
    if (name == "mcp-session-id" && !value.empty() && !stateless_) session_id_ = value;
    else if (name == "www-authenticate") challenge_.www_authenticate = value;
}

bool HttpTransport::exited() {
    std::lock_guard lock(inbox_mutex_);
    return closed_;
}

McpError HttpTransport::fault() {
    std::lock_guard lock(inbox_mutex_);
    return fault_;
}

std::string HttpTransport::stderr_tail() {
    std::lock_guard lock(state_mutex_);
    return error_text_;
}

void HttpTransport::set_bearer(std::string token) {
    std::lock_guard lock(state_mutex_);
    bearer_ = std::move(token);
}

void HttpTransport::set_bearer_source(std::function<std::string()> source) { bearer_source_ = std::move(source); }

McpError HttpTransport::refusal(const std::string& text) {
    std::lock_guard lock(state_mutex_);
    json challenge = {{"status", challenge_.status}, {"www_authenticate", challenge_.www_authenticate}, {"token", bearer_}};
    return {McpError::Kind::Unauthorized, static_cast<int>(challenge_.status), std::move(challenge), text};
}

void HttpTransport::close_with(McpError fault) {
    {
        std::lock_guard lock(inbox_mutex_);
        if (!closed_) fault_ = std::move(fault);
        closed_ = true;
    }
    inbox_cv_.notify_all();
}

void HttpTransport::deliver(const json& message, Exchange* exchange) {
    if (message.is_array()) {
        for (const auto& item : message) deliver(item, exchange);
        return;
    }
    if (!message.is_object()) return;
    if (exchange && !exchange->awaited.is_null() && !message.contains("method") &&
        message.value("id", json()) == exchange->awaited && (message.contains("result") || message.contains("error")))
        exchange->answered = true;
    if (filter_ && filter_(*this, message)) return;
    {
        std::lock_guard lock(inbox_mutex_);
        inbox_.push_back(message);
    }
    inbox_cv_.notify_all();
}

void HttpTransport::deliver_text(std::string_view text, Exchange* exchange) {
    json message = parse_server_message(text);
    if (message.is_discarded()) message = nullptr;
    deliver(message, exchange);
}

void HttpTransport::reply_error(const json& id, const std::string& text) {
    deliver({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32000}, {"message", text}}}}, nullptr);
}

std::vector<std::string> HttpTransport::request_headers(const char* method, const std::string& last_event_id,
                                                       const std::vector<std::string>& described) {
    std::vector<std::string> headers;
    std::string verb = method;
    if (verb == "POST") {
        headers.push_back("Content-Type: application/json");
        headers.push_back("Accept: application/json, text/event-stream");
    } else if (verb == "GET") {
        headers.push_back("Accept: text/event-stream");
    }
    if (!last_event_id.empty()) headers.push_back("Last-Event-ID: " + last_event_id);
    for (const auto& [name, value] : endpoint_.headers) headers.push_back(name + ": " + value);
    // Asked outside the lock: renewing the token may take a request to the authorization server.
    std::string fresh = bearer_source_ ? bearer_source_() : std::string();
    std::lock_guard lock(state_mutex_);
    if (bearer_source_) bearer_ = fresh;
    if (!session_id_.empty()) headers.push_back("Mcp-Session-Id: " + session_id_);
    // A described request names its revision among its own lines.
    if (!protocol_version_.empty() && described.empty()) headers.push_back("MCP-Protocol-Version: " + protocol_version_);
    headers.insert(headers.end(), described.begin(), described.end());
    if (!bearer_.empty()) headers.push_back("Authorization: Bearer " + bearer_);
    return headers;
}

void HttpTransport::perform(Exchange& exchange, const char* method, const std::string& body,
                            const std::string& last_event_id) {
    exchange.status = 0;
    exchange.body.clear();
    exchange.content_type.clear();
    exchange.events.reset();
    http::Request request{.method = method,
                          .url = endpoint_.url,
                          .headers = request_headers(method, last_event_id, exchange.described)};
    if (request.method == "POST") request.body = body;
    http::Receiver receiver;
    // A new status line (after a redirect or a 100 Continue) starts the headers again.
    receiver.response = [&exchange](long) {
        exchange.content_type.clear();
        if (exchange.on_status) exchange.on_status();
    };
    receiver.header = [&exchange](const std::string& name, const std::string& value) {
        if (name == "content-type") exchange.content_type = text::lower(value);
        else exchange.transport->note_header(name, value);
    };
    receiver.body = [&exchange](std::string_view chunk) { return take_body(&exchange, chunk); };
    receiver.proceed = [&exchange] {
        return !exchange.transport->ending() && !exchange.transport->abandoned(exchange.awaited);
    };
    http::Outcome outcome = connections_.perform(request, receiver);
    exchange.status = outcome.status;
    if (exchange.events) {
        if (!exchange.events->last_id().empty()) exchange.last_event_id = exchange.events->last_id();
        if (auto retry = exchange.events->retry_ms()) exchange.retry_ms = retry;
    }
    if (!outcome.ok() && !exchange.too_long) {
        exchange.status = exchange.status ? exchange.status : -1;
        exchange.body = outcome.error;
    }
}

void HttpTransport::run_post(std::string body, json awaited, std::string method, std::vector<std::string> described) {
    Exchange exchange;
    exchange.transport = this;
    exchange.awaited = std::move(awaited);
    exchange.described = std::move(described);
    bool had_session;
    {
        std::lock_guard lock(state_mutex_);
        had_session = !session_id_.empty();
    }
    perform(exchange, "POST", body, "");
    if (ending_) return;
    if (!exchange.awaited.is_null() && abandoned(exchange.awaited)) {
        // Kelvo gave up the wait: nobody reads the answer, and the ended transfer is no fault.
        std::lock_guard lock(state_mutex_);
        std::erase(abandoned_, exchange.awaited);
        return;
    }
    bool request = !exchange.awaited.is_null();
    auto broken = [](std::string text) { return McpError{McpError::Kind::Transport, 0, nullptr, std::move(text)}; };
    if (exchange.too_long) return close_with(broken(message_over_limit()));
    if (exchange.status < 0) return close_with(broken("http: " + exchange.body));
    if (exchange.status >= 400) {
        std::string text = "HTTP " + std::to_string(exchange.status);
        std::string said = text::take_chars(text::sanitize(exchange.body), ERROR_TEXT_BYTES / 4);
        {
            std::lock_guard lock(state_mutex_);
            error_text_ = said;
            if (exchange.status == 401 || exchange.status == 403) challenge_.status = exchange.status;
            if (method == "initialize" && exchange.status < 500) refused_status_ = exchange.status;
        }
        // A discovery refused for want of a scope only says that the handshake
        // decides the era; the server's challenge comes again on a request that needs it.
        bool discovery = request && method == "server/discover";
        if (exchange.status == 401 || (exchange.status == 403 && !discovery)) return close_with(refusal("unauthorized: " + text));
        // A session the server no longer knows: the next connection starts a new one.
        if (exchange.status == 404 && had_session)
            return close_with({McpError::Kind::SessionExpired, 0, nullptr, "session expired: " + text});
        // A stateless server refuses a request it cannot serve with a JSON-RPC
        // error in the body; that error is the answer (it tells the revisions
        // the server speaks), where another body only tells of an HTTP failure.
        if (request && stateless_error(exchange.body, exchange.awaited)) return;
        if (request) reply_error(exchange.awaited, text + (said.empty() ? "" : ": " + said));
        return;
    }
    if (!exchange.content_type.starts_with("text/event-stream") && !exchange.body.empty())
        deliver_text(exchange.body, &exchange);
    if (request && !exchange.answered) resume(exchange);
    if (request && !exchange.answered && !ending_)
        reply_error(exchange.awaited, "the server ended the reply without an answer");
}

// A stream that ended before its answer continues on a GET that names the last
// event seen, after the wait the server asked for.
void HttpTransport::resume(Exchange& exchange) {
    for (int attempt = 0; attempt < MAX_RESUMES && !exchange.answered && !exchange.last_event_id.empty(); ++attempt) {
        if (wait_or_end(exchange.retry_ms.value_or(DEFAULT_RETRY_MS))) return;
        std::string before = exchange.last_event_id;
        exchange.stop_when_answered = true;
        exchange.described.clear();
        perform(exchange, "GET", "", before);
        if (ending_ || exchange.answered) return;
        if (exchange.status < 0 || exchange.status >= 400) return;
        // A reply that moved the stream on earns another try; one that did not ends the attempts.
        if (exchange.last_event_id == before && !exchange.answered) return;
    }
}

bool HttpTransport::wait_or_end(long ms) {
    std::unique_lock lock(end_mutex_);
    return end_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return ending_.load(); });
}

constexpr auto GET_STREAM_OPEN_WAIT = std::chrono::seconds(2);

// The stream on which the server sends what belongs to no request of Kelvo's
// (its own requests, notifications). A server that offers none refuses the GET.
void HttpTransport::listen(std::function<void()> opened) {
    Exchange exchange;
    exchange.transport = this;
    exchange.on_status = opened;
    int failures = 0;
    while (!ending_) {
        perform(exchange, "GET", "", exchange.last_event_id);
        exchange.on_status = nullptr;
        opened();
        if (ending_) return;
        if (exchange.status >= 400 || !exchange.content_type.starts_with("text/event-stream")) return;
        if (exchange.status < 0 && ++failures > MAX_RESUMES) return;
        if (exchange.status > 0) failures = 0;
        if (wait_or_end(exchange.retry_ms.value_or(DEFAULT_RETRY_MS))) return;
    }
    opened();
}

void HttpTransport::set_stateless(const std::string& version) {
    std::lock_guard lock(state_mutex_);
    stateless_ = !version.empty();
    protocol_version_ = version;
    session_id_.clear();
}

bool HttpTransport::abandon(const json& id) {
    std::lock_guard lock(state_mutex_);
    if (!stateless_) return false;
    abandoned_.push_back(id);
    return true;
}

bool HttpTransport::abandoned(const json& id) {
    if (id.is_null()) return false;
    std::lock_guard lock(state_mutex_);
    return std::find(abandoned_.begin(), abandoned_.end(), id) != abandoned_.end();
}

bool HttpTransport::stateless_error(const std::string& body, const json& awaited) {
    json message = jsonx::parse_or_null(body);
    if (!message.is_object() || !message.contains("error") || !is_stateless_error(message["error"])) return false;
    deliver({{"jsonrpc", "2.0"}, {"id", awaited}, {"error", message["error"]}}, nullptr);
    return true;
}

void HttpTransport::handshake_done(const std::string& version) {
    {
        std::lock_guard lock(state_mutex_);
        protocol_version_ = version;
    }
    // The stream is open (or refused) before the next request goes out, so the
    // server never takes it for the resumption of a later request's stream.
    struct Opened {
        std::mutex mutex;
        std::condition_variable cv;
        bool told = false;
    };
    auto state = std::make_shared<Opened>();
    auto opened = [state] {
        std::lock_guard lock(state->mutex);
        state->told = true;
        state->cv.notify_all();
    };
    if (!start_worker([this, opened] { listen(opened); })) return;
    std::unique_lock lock(state->mutex);
    state->cv.wait_for(lock, GET_STREAM_OPEN_WAIT, [&state] { return state->told; });
}

McpStatus HttpTransport::start_worker(std::function<void()> work) {
    std::lock_guard lock(workers_mutex_);
    if (ending_ || exited()) return mcp_fail(McpError::Kind::Transport, "write failed:the connection has ended");
    reap_workers();
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        workers_.push_back({std::thread([work = std::move(work), done] {
                                work();
                                *done = true;
                            }),
                            done});
    } catch (const std::system_error& e) {
        return mcp_fail(McpError::Kind::Transport, std::string("write failed:") + e.what());
    }
    return {};
}

McpStatus HttpTransport::send(const OutgoingMessage& out) {
    std::string body = jsonx::dump(out.message);
    json awaited = out.awaited();
    std::vector<std::string> described;
    for (const auto& field : out.headers) described.push_back(curl_header_line(field));
    if (!awaited.is_null())
        return start_worker([this, body = std::move(body), awaited, method = out.method(), described = std::move(described)] {
            run_post(body, awaited, method, described);
        });
    // A notification or an answer is taken at once (202), so it is waited for:
    // what Kelvo sends next must not overtake it (the initialized notification
    // before the first listing). A server that does not take it keeps the caller
    // no longer than `deadline`.
    auto sent = std::make_shared<std::promise<void>>();
    std::future<void> taken = sent->get_future();
    TRY(start_worker([this, body = std::move(body), method = out.method(), sent] {
        run_post(body, json(), method, {});
        sent->set_value();
    }));
    if (taken.wait_until(out.deadline) != std::future_status::ready)
        return mcp_fail(McpError::Kind::Transport, "write failed:the server did not take the message in time");
    return {};
}

void HttpTransport::reap_workers() {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (*it->done) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

McpTransport::Wait HttpTransport::next_message(json& out, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(inbox_mutex_);
    inbox_cv_.wait_until(lock, deadline, [this] { return !inbox_.empty() || closed_; });
    if (!inbox_.empty()) {
        out = std::move(inbox_.front());
        inbox_.pop_front();
        return Wait::Message;
    }
    return closed_ ? Wait::Closed : Wait::TimedOut;
}

void HttpTransport::terminate(std::chrono::milliseconds input_grace, std::chrono::milliseconds term_grace) {
    std::list<Worker> running;
    {
        std::lock_guard lock(workers_mutex_);
        if (ending_.exchange(true)) return;
        running.swap(workers_);
    }
    {
        std::lock_guard lock(end_mutex_);
    }
    end_cv_.notify_all();
    for (auto& worker : running) worker.thread.join();
    bool had_session;
    {
        std::lock_guard lock(state_mutex_);
        had_session = !session_id_.empty();
    }
    close_with({});
    if (!had_session) return;
    // The server may keep state for the session; telling it the session is over
    // lets it free that at once. A server that does not allow it answers 405.
    long limit = std::max<long>(100, (input_grace + term_grace).count());
    (void)http::perform({.method = "DELETE",
                         .url = endpoint_.url,
                         .headers = request_headers("DELETE", "", {}),
                         .total_timeout = std::chrono::milliseconds(limit)},
                        {});
}

std::unique_ptr<McpTransport> HttpTransport::older_form() {
    std::function<std::string()> bearer;
    {
        std::lock_guard lock(state_mutex_);
        if (refused_status_ < 400 || refused_status_ == 401 || refused_status_ == 403) return nullptr;
        if (bearer_source_) bearer = bearer_source_;
        else bearer = [token = bearer_] { return token; };
    }
    return HttpSseTransport::open(endpoint_, filter_, std::move(bearer));
}
