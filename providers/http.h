// The model clients' requests on the one HTTP client (base/http.h). It only
// moves bytes: a request goes out, the status comes back, and the body is handed
// over chunk by chunk as it arrives, with a bound on every wait and a stop flag
// checked while waiting. Redirects are not followed, so a key header never
// reaches another host.
#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/http.h"
#include "text/result.h"

struct HttpRequest {
    std::string method = "GET";  // "GET" or "POST"
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;
    std::chrono::milliseconds connect_timeout{8'000};
    std::chrono::milliseconds total_timeout{600'000};  // the whole exchange, body included
};

using HttpResponse = http::Response;

// Opens the streamed answer to `request` (see http::Stream::open).
Result<std::unique_ptr<http::Stream>> open_stream(const HttpRequest& request, const std::atomic<bool>* stop);

// One whole exchange: the status and the complete body, or the transport's error text.
Result<HttpResponse> http_fetch(const HttpRequest& request);

// "429 Too Many Requests"; the bare number for a status without a standard phrase.
std::string status_with_reason(long status);

// `text` with every occurrence of `secret` masked: a provider may echo the key
// in an error body, and error texts are shown and may be stored.
std::string without_secret(std::string text, const std::string& secret);
