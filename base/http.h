// The one HTTP client of Kelvo, on libcurl; nothing else in Kelvo calls libcurl.
// Every request keeps one policy: only http and https, for the first address and
// for every redirect (https alone where the caller asks); a bound on connecting
// and, when given, on the whole exchange; redirects only when the caller asks, at
// most ten; the proxy the environment names, but loopback always reached
// directly; certificates and host names always verified.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/result.h"

namespace http {

enum class Redirects { Refuse, Follow };
// The schemes a request may use, on its first address and on every redirect.
enum class Schemes { Web, HttpsOnly };

struct Credentials {
    std::string user;
    std::string password;
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"; "Name;" sends the header with no value
    std::string body;                  // sent with every method but GET
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds total_timeout{0};  // the whole exchange, body included; 0 sets no bound
    Redirects redirects = Redirects::Refuse;
    Schemes schemes = Schemes::Web;
    std::string user_agent;  // empty sends none
    // Offers every encoding libcurl can decode; the body arrives decoded.
    bool compressed = false;
    std::optional<Credentials> basic;  // HTTP Basic authentication
};

// What a caller does with an answer while it arrives. Any member may be empty.
struct Receiver {
    // A response begins; a redirect or an interim 1xx is followed by another.
    std::function<void(long status)> response;
    // One header of the current response: the name in lower case, the value trimmed.
    std::function<void(const std::string& name, const std::string& value)> header;
    // A piece of the body; false ends the transfer.
    std::function<bool(std::string_view chunk)> body;
    // Asked while the transfer runs, at least once a second; false ends it.
    std::function<bool()> proceed;
};

// How one exchange went.
struct Outcome {
    long status = 0;           // of the last response; 0 when none came
    std::string content_type;  // of the last response, as sent
    // The headers of the answer arrived; those of a redirect being followed are no answer.
    bool answered = false;
    bool cut = false;    // the receiver ended the transfer
    std::string error;   // libcurl's short text for a failed transfer; empty when it completed
    std::string detail;  // libcurl's longer text for the same failure, when it has one

    bool ok() const { return error.empty(); }
    const std::string& error_text() const { return detail.empty() ? error : detail; }
};

// Idle connections kept between exchanges: a caller that speaks to one server
// many times holds one of these, so the next request reuses the connection.
class Connections {
public:
    Connections() = default;
    ~Connections();
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;

    Outcome perform(const Request& request, const Receiver& receiver);

private:
    void* take();
    void give_back(void* handle);

    std::mutex mutex_;
    std::vector<void*> idle_;
};

// One exchange on a connection of its own.
Outcome perform(const Request& request, const Receiver& receiver);

struct Response {
    long status = 0;
    std::string content_type;
    std::string body;
};

// One exchange with the whole body in memory. A failed transfer is the error,
// in libcurl's longer text, as is a body over `max_body` (0 sets no bound);
// any status is a response.
Result<Response> fetch(const Request& request, size_t max_body = 0);

// One transfer under way, as libcurl's callbacks see it.
struct Transfer;

// A response whose body is taken piece by piece as it arrives, on the calling
// thread, with a bound on every wait and a stop flag looked at while waiting.
class Stream {
public:
    enum class End { None, Complete, Idle, Failed, Stopped };

    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Sends the request and waits for the status and headers of the answer.
    // Fails with the transport's error text when no answer arrives, or with
    // "已停止" when `stop` is set meanwhile.
    static Result<std::unique_ptr<Stream>> open(const Request& request, const std::atomic<bool>* stop);

    long status() const { return status_; }
    // The next piece of the body into `chunk`. False when none comes: the body
    // is complete, the transfer failed (`chunk` holds the error text), `stop`
    // was set, or nothing arrived for `idle`; end() says which.
    bool next(std::string& chunk, std::chrono::milliseconds idle, const std::atomic<bool>* stop);
    End end() const { return end_; }
    // The rest of the body, whatever arrives before the end or the request's
    // time-out; what has arrived as soon as `stop` is set.
    std::string read_rest(const std::atomic<bool>* stop = nullptr);

private:
    Stream() = default;
    bool pump(std::chrono::milliseconds wait);
    std::string error_text() const;

    std::unique_ptr<Transfer> transfer_;
    void* multi_ = nullptr;
    std::string pending_;
    long status_ = 0;
    bool headers_done_ = false;
    bool finished_ = false;
    int result_ = 0;
    End end_ = End::None;
};

}  // namespace http
