/*
 * Implements the older HTTP+SSE transport. open starts a listener thread whose GET stream feeds
 * on_event. on_event records the announced message address once and passes every other message to
 * deliver, which queues it in the inbox that next_message drains. send waits on the same condition
 * variable until the address is known or the connection closes, then makes one POST through
 * connections_. Answers arrive on the stream; an HTTP error becomes a synthesized JSON-RPC error,
 * or for 401/403 closes the connection with the challenge. close_with keeps only the first fault,
 * and terminate sets ending_, joins the listener and closes.
 */
#include "extensions/http_sse_transport.h"

#include <cctype>

#include "extensions/server_process.h"
#include "extensions/server_questions.h"
#include "extensions/sse_events.h"
#include "text/utf8.h"

namespace {

// Bytes kept from a non-stream reply; a quarter of it, sanitized, becomes the stored error text.
constexpr size_t ERROR_TEXT_BYTES = 4096;

struct Address {
    std::string scheme, host, port, rest;  // scheme and host in lower case; rest: path and query
};

// Splits an absolute http(s) address; nothing for another scheme, an empty
// host, or a user name or password before the host.
std::optional<Address> split_address(const std::string& url) {
    size_t colon = url.find("://");
    if (colon == std::string::npos) return std::nullopt;
    Address address;
    address.scheme = text::lower(url.substr(0, colon));
    if (address.scheme != "http" && address.scheme != "https") return std::nullopt;
    size_t start = colon + 3;
    // The authority ends at the first '/', '?' or '#' after "://".
    size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An '@' anywhere in the authority means user info and rejects the address.
    if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
    // Last colon: for "[::1]:8080" no ']' follows it, so the port is "8080"; for "[::1]" a ']'
    // follows, so the host stays "[::1]" with no port split.
    size_t port = authority.rfind(':');
    // A colon inside brackets belongs to an IPv6 host, not to a port.
    if (port != std::string::npos && authority.find(']', port) == std::string::npos) {
        address.port = authority.substr(port + 1);
        authority.resize(port);
        // "h:" leaves an empty port, which passes this loop and then takes the scheme's default.
        for (char c : address.port)
            if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    if (authority.empty()) return std::nullopt;
    address.host = text::lower(authority);
    if (address.port.empty()) address.port = address.scheme == "https" ? "443" : "80";
    address.rest = end == std::string::npos ? "/" : url.substr(end);
    if (address.rest.front() != '/') address.rest = "/" + address.rest;
    address.rest = address.rest.substr(0, address.rest.find('#'));
    return address;
}

// True only for a letter followed by letters, digits, '+', '-' or '.' up to a colon: "mailto:x" is
// true, "a/b:c" false ('/' comes before the colon), and "abc" false (no colon).
bool has_scheme(const std::string& text) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    for (char c : text) {
        if (c == ':') return true;
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    return false;
}

}  // namespace

std::optional<std::string> resolve_message_endpoint(const std::string& base, const std::string& given_raw) {
    auto from = split_address(base);
    if (!from) return std::nullopt;
    std::string given = text::trim(given_raw);
    if (given.empty()) return std::nullopt;
    // Any space, control character, DEL or backslash in the trimmed text rejects it.
    for (unsigned char c : given)
        if (c <= 0x20 || c == 0x7f || c == '\\') return std::nullopt;
    given = given.substr(0, given.find('#'));
    // base has already parsed, so "://" is present; origin keeps scheme, host and port exactly as
    // written in base.
    size_t authority = base.find("://") + 3;
    std::string origin = base.substr(0, base.find_first_of("/?#", authority));
    std::string absolute;
    // A network-path reference takes base's scheme.
    if (given.starts_with("//")) {
        absolute = from->scheme + ":" + given;
    } else if (has_scheme(given)) {
        absolute = given;
    } else if (given.starts_with("/")) {
        absolute = origin + given;
    } else {
        std::string path = from->rest.substr(0, from->rest.find('?'));
        if (given.starts_with("?")) absolute = origin + path + given;
        else absolute = origin + path.substr(0, path.rfind('/') + 1) + given;
    }
    auto to = split_address(absolute);
    if (!to || to->scheme != from->scheme || to->host != from->host || to->port != from->port) return std::nullopt;
    return absolute;
}

std::unique_ptr<HttpSseTransport> HttpSseTransport::open(HttpEndpoint endpoint, MessageFilter filter,
                                                         std::function<std::string()> bearer) {
    std::unique_ptr<HttpSseTransport> transport(new HttpSseTransport());
    transport->endpoint_ = std::move(endpoint);
    transport->filter_ = std::move(filter);
    transport->bearer_ = std::move(bearer);
    // When no thread can be made, the transport comes back already closed with a Transport fault.
    try {
        // The raw pointer stays valid because the destructor's terminate joins this thread first.
        transport->listener_ = std::thread([raw = transport.get()] { raw->listen(); });
    } catch (const std::system_error& e) {
        transport->close_with({McpError::Kind::Transport, 0, nullptr, std::string("no thread for the event stream: ") + e.what()});
    }
    return transport;
}

// The grace periods are unused by terminate; zero is passed.
HttpSseTransport::~HttpSseTransport() { terminate(std::chrono::milliseconds(0), std::chrono::milliseconds(0)); }

// Accept first, then the endpoint's configured headers, then Authorization when the bearer source
// gives a non-empty token. The source is asked on every call, and token reports the value used so
// a refusal can name it.
std::vector<std::string> HttpSseTransport::headers(const char* accept, std::string* token) {
    std::vector<std::string> lines = {std::string("Accept: ") + accept};
    for (const auto& [name, value] : endpoint_.headers) lines.push_back(name + ": " + value);
    std::string bearer = bearer_ ? bearer_() : std::string();
    if (!bearer.empty()) lines.push_back("Authorization: Bearer " + bearer);
    if (token) *token = bearer;
    return lines;
}

McpError HttpSseTransport::refusal(long status, const std::string& challenge, const std::string& token,
                                   const std::string& text) {
    json data = {{"status", status}, {"www_authenticate", challenge}, {"token", token}};
    return {McpError::Kind::Unauthorized, static_cast<int>(status), std::move(data), text};
}

// The first fault wins; later calls only keep closed_ set. notify_all wakes next_message and any
// sender waiting for the address.
void HttpSseTransport::close_with(McpError fault) {
    {
        std::lock_guard lock(inbox_mutex_);
        if (!closed_) fault_ = std::move(fault);
        closed_ = true;
    }
    inbox_cv_.notify_all();
}

// Batches are flattened recursively and non-objects dropped; a filter that returns true takes the
// message, so it is never queued.
void HttpSseTransport::deliver(const json& message) {
    if (message.is_array()) {
        for (const auto& item : message) deliver(item);
        return;
    }
    if (!message.is_object()) return;
    if (filter_ && filter_(*this, message)) return;
    {
        std::lock_guard lock(inbox_mutex_);
        inbox_.push_back(message);
    }
    inbox_cv_.notify_all();
}

void HttpSseTransport::on_event(const std::string& type, const std::string& data) {
    if (type == "endpoint") {
        auto resolved = resolve_message_endpoint(endpoint_.url, data);
        if (!resolved) {
            mcp_log({{"event", "mcp_endpoint_refused"}, {"url", endpoint_.url}, {"endpoint", text::take_chars(data, 300)}});
            close_with({McpError::Kind::Transport, 0, {{"refused_endpoint", text::take_chars(data, 300)}},
                        "消息地址被拒绝:服务器让 Kelvo 把消息发到「" + text::take_chars(text::sanitize(data), 200) +
                            "」,不在服务器自己的地址之下;Kelvo 只把消息发往所配置地址的同一来源。请检查服务器的配置。"});
            return;
        }
        {
            std::lock_guard lock(state_mutex_);
            // The address is named once; a later event cannot move the session elsewhere.
            if (!messages_url_.empty()) return;
            messages_url_ = *resolved;
        }
        // Wakes senders blocked in send waiting for the address.
        inbox_cv_.notify_all();
        return;
    }
    // Events without a type or of type "message" carry messages; other types are ignored, and
    // unparseable data is dropped.
    if (!type.empty() && type != "message") return;
    json message = parse_server_message(data);
    if (message.is_discarded()) return;
    deliver(message);
}

void HttpSseTransport::listen() {
    std::string token;
    http::Request request{.method = "GET", .url = endpoint_.url, .headers = headers("text/event-stream", &token)};
    std::string content_type, challenge, body;
    bool streaming = false;
    // Calls on_event once per complete event; feed returns false when an event exceeds
    // MAX_MESSAGE_BYTES.
    SseEvents events([this](const SseEvent& event) { on_event(event.event, event.data); }, MAX_MESSAGE_BYTES);
    bool too_long = false;
    http::Receiver receiver;
    // A new status line, as after a redirect, resets what the earlier headers set.
    receiver.response = [&](long) {
        content_type.clear();
        streaming = false;
    };
    receiver.header = [&](const std::string& name, const std::string& value) {
        if (name == "content-type") content_type = text::lower(value);
        else if (name == "www-authenticate") challenge = value;
    };
    receiver.body = [&](std::string_view chunk) {
        // A non-stream body is kept up to ERROR_TEXT_BYTES; the rest is discarded while the
        // transfer goes on.
        streaming = content_type.starts_with("text/event-stream");
        if (!streaming) {
            if (body.size() < ERROR_TEXT_BYTES) body.append(chunk.substr(0, ERROR_TEXT_BYTES - body.size()));
            return true;
        }
        if (!events.feed(chunk)) {
            too_long = true;
            return false;
        }
        // Stops the transfer once the connection has closed, for example after a refused endpoint.
        return !exited();
    };
    receiver.proceed = [this] { return !ending_ && !exited(); };
    http::Outcome outcome = http::perform(request, receiver);
    // An ending transport closes with an empty fault and records no error text.
    if (ending_) return close_with({});
    auto broken = [](std::string text) { return McpError{McpError::Kind::Transport, 0, nullptr, std::move(text)}; };
    // Body text is only collected for non-stream replies, so a stream leaves this empty. The
    // checks below run in order, and each path closes, since the stream is the session.
    std::string said = text::take_chars(text::sanitize(body), ERROR_TEXT_BYTES / 4);
    if (!said.empty()) {
        std::lock_guard lock(state_mutex_);
        error_text_ = said;
    }
    if (too_long) return close_with(broken("message longer than " + std::to_string(MAX_MESSAGE_BYTES) + " bytes"));
    if (outcome.status == 401 || outcome.status == 403)
        return close_with(refusal(outcome.status, challenge, token, "unauthorized: HTTP " + std::to_string(outcome.status)));
    if (outcome.status >= 400) return close_with(broken("HTTP " + std::to_string(outcome.status) + (said.empty() ? "" : ": " + said)));
    // Status 0 means no HTTP reply came at all.
    if (!outcome.ok() && outcome.status == 0) return close_with(broken("http: " + outcome.error_text()));
    if (!content_type.starts_with("text/event-stream"))
        return close_with(broken("the server opened no event stream (HTTP " + std::to_string(outcome.status) + ")"));
    // Even a cleanly ended stream ends the connection.
    close_with(broken("the server closed the event stream"));
}

bool HttpSseTransport::exited() {
    std::lock_guard lock(inbox_mutex_);
    return closed_;
}

McpError HttpSseTransport::fault() {
    std::lock_guard lock(inbox_mutex_);
    return fault_;
}

std::string HttpSseTransport::stderr_tail() {
    std::lock_guard lock(state_mutex_);
    return error_text_;
}

McpStatus HttpSseTransport::send(const OutgoingMessage& out) {
    std::string url;
    {
        std::unique_lock lock(inbox_mutex_);
        // The predicate reads the address under state_mutex_; if the deadline passes with neither
        // address nor close, url stays empty.
        inbox_cv_.wait_until(lock, out.deadline, [this, &url] {
            std::lock_guard state(state_mutex_);
            url = messages_url_;
            return closed_ || !url.empty();
        });
        if (closed_) {
            McpError ended = fault_;
            // Only Transport faults get the "write failed:" prefix; an Unauthorized fault keeps
            // its challenge text unchanged.
            if (ended.kind == McpError::Kind::Transport) ended.text = "write failed:" + ended.text;
            return std::unexpected(std::move(ended));
        }
    }
    if (url.empty()) return mcp_fail(McpError::Kind::Transport, "write failed:the server named no address for messages in time");
    std::string token;
    std::vector<std::string> lines = headers("application/json, text/event-stream", &token);
    lines.push_back("Content-Type: application/json");
    // Time left may be small or negative; the POST still gets at least 1000 ms, so 300 ms left
    // becomes 1000 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(out.deadline - std::chrono::steady_clock::now());
    http::Request request{.method = "POST",
                          .url = url,
                          .headers = std::move(lines),
                          .body = jsonx::dump(out.message),
                          .total_timeout = std::max(left, std::chrono::milliseconds(1000))};
    std::string body, challenge;
    http::Receiver receiver;
    receiver.header = [&challenge](const std::string& name, const std::string& value) {
        if (name == "www-authenticate") challenge = value;
    };
    receiver.body = [&body](std::string_view chunk) {
        if (body.size() < ERROR_TEXT_BYTES) body.append(chunk.substr(0, ERROR_TEXT_BYTES - body.size()));
        return true;
    };
    // Only ending_ stops a POST; a closed stream does not.
    receiver.proceed = [this] { return !ending_.load(); };
    http::Outcome outcome = connections_.perform(request, receiver);
    if (outcome.status == 0) return mcp_fail(McpError::Kind::Transport, "write failed:" + outcome.error_text());
    // Success: the answer comes on the stream, and the reply body is ignored.
    if (outcome.status < 400) return {};
    std::string said = text::take_chars(text::sanitize(body), ERROR_TEXT_BYTES / 4);
    {
        std::lock_guard lock(state_mutex_);
        error_text_ = said;
    }
    std::string text = "HTTP " + std::to_string(outcome.status);
    if (outcome.status == 401 || outcome.status == 403) {
        // The waiting caller finds the connection ended, with the challenge to sign in by.
        close_with(refusal(outcome.status, challenge, token, "unauthorized: " + text));
        return {};
    }
    // Only a request has an awaited id; it gets a -32000 error carrying the HTTP status and server
    // text, so its waiter is answered. A notification gets nothing.
    json awaited = out.awaited();
    if (!awaited.is_null())
        deliver({{"jsonrpc", "2.0"}, {"id", awaited}, {"error", {{"code", -32000}, {"message", text + (said.empty() ? "" : ": " + said)}}}});
    return {};
}

McpTransport::Wait HttpSseTransport::next_message(json& out, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(inbox_mutex_);
    inbox_cv_.wait_until(lock, deadline, [this] { return !inbox_.empty() || closed_; });
    // Queued messages are handed out before Closed is reported, so what arrived before closing is
    // still read.
    if (!inbox_.empty()) {
        out = std::move(inbox_.front());
        inbox_.pop_front();
        return Wait::Message;
    }
    return closed_ ? Wait::Closed : Wait::TimedOut;
}

void HttpSseTransport::terminate(std::chrono::milliseconds, std::chrono::milliseconds) {
    // exchange makes any later call return at once.
    if (ending_.exchange(true)) return;
    inbox_cv_.notify_all();
    // The stream's transfer notices within a second that the transport ends.
    if (listener_.joinable()) {
        // Called from the listener thread itself, where a join would fail, the thread is detached
        // instead.
        if (listener_.get_id() == std::this_thread::get_id()) listener_.detach();
        else listener_.join();
    }
    // If listen already closed with a fault, that fault stays.
    close_with({});
}
