#include "providers/http.h"

#include "base/home.h"

namespace {

// The one client's request for a model provider: no redirects (a key header must
// not reach another host), compressed bodies welcome.
http::Request provider_request(const HttpRequest& request) {
    http::Request out;
    out.method = request.method;
    out.url = request.url;
    out.headers = request.headers;
    out.body = request.body;
    out.connect_timeout = request.connect_timeout;
    out.total_timeout = request.total_timeout;
    out.redirects = http::Redirects::Refuse;
    out.user_agent = std::string("Kelvo/") + APP_VERSION;
    out.compressed = true;
    return out;
}

}  // namespace

Result<std::unique_ptr<http::Stream>> open_stream(const HttpRequest& request, const std::atomic<bool>* stop) {
    return http::Stream::open(provider_request(request), stop);
}

Result<HttpResponse> http_fetch(const HttpRequest& request) {
    auto stream = TRY(open_stream(request, nullptr));
    return HttpResponse{stream->status(), "", stream->read_rest()};
}

std::string status_with_reason(long status) {
    static const std::pair<long, const char*> phrases[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
        {204, "No Content"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
        {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
        {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
        {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
        {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
        {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
        {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
        {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
        {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
        {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
        {511, "Network Authentication Required"},
    };
    for (const auto& [code, phrase] : phrases)
        if (code == status) return std::to_string(status) + " " + phrase;
    return std::to_string(status);
}

std::string without_secret(std::string text, const std::string& secret) {
    if (secret.empty()) return text;
    // The search goes on after each mask, so a secret found inside "***" cannot loop.
    for (size_t at = 0; (at = text.find(secret, at)) != std::string::npos; at += 3) text.replace(at, secret.size(), "***");
    return text;
}
