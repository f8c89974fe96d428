// The HTTP transport of the model clients, on libcurl. It only moves bytes: a
// request goes out, the status comes back, and the body is handed over chunk by
// chunk as it arrives, with a bound on every wait and a stop flag checked while
// waiting. Redirects are not followed, so a key header never reaches another host.
#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "text/result.h"

struct HttpRequest {
    std::string method = "GET";  // "GET" or "POST"
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;
    std::chrono::milliseconds connect_timeout{8'000};
    std::chrono::milliseconds total_timeout{600'000};  // the whole exchange, body included
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

class HttpStream {
public:
    enum class Next { Data, End, Idle, Failed, Stopped };

    ~HttpStream();
    HttpStream(const HttpStream&) = delete;
    HttpStream& operator=(const HttpStream&) = delete;

    // Sends the request and waits for the response's status and headers. Fails
    // with the transport's error text when no response arrives, or with "已停止"
    // when `stop` is set meanwhile.
    static Result<std::unique_ptr<HttpStream>> open(const HttpRequest& request, const std::atomic<bool>* stop);

    long status() const { return status_; }
    // Waits at most `idle` for more of the body. Data: `chunk` holds the bytes
    // received since the last call. Failed: `chunk` holds the error text.
    Next next(std::string& chunk, std::chrono::milliseconds idle, const std::atomic<bool>* stop);
    // The rest of the body, whatever arrives before the end or the request's time-out.
    // Returns what has arrived as soon as `stop` is set.
    std::string read_rest(const std::atomic<bool>* stop = nullptr);

private:
    HttpStream() = default;
    bool pump(std::chrono::milliseconds wait);
    std::string error_text() const;

    void* easy_ = nullptr;
    void* multi_ = nullptr;
    void* header_list_ = nullptr;
    std::string request_body_;
    std::string pending_;
    char error_buffer_[256] = {};
    long status_ = 0;
    bool headers_done_ = false;
    bool finished_ = false;
    int result_ = 0;

    friend size_t http_on_body(char*, size_t, size_t, void*);
    friend size_t http_on_header(char*, size_t, size_t, void*);
};

// One whole exchange: the status and the complete body, or the transport's error text.
Result<HttpResponse> http_fetch(const HttpRequest& request);

// "429 Too Many Requests"; the bare number for a status without a standard phrase.
std::string status_with_reason(long status);

// `text` with every occurrence of `secret` masked: a provider may echo the key
// in an error body, and error texts are shown and may be stored.
std::string without_secret(std::string text, const std::string& secret);
