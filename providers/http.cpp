#include "providers/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "base/home.h"

namespace {

// While waiting, the stop flag is looked at this often.
constexpr std::chrono::milliseconds STOP_CHECK{50};

void ensure_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Clock = std::chrono::steady_clock;

}  // namespace

size_t http_on_body(char* data, size_t size, size_t count, void* user) {
    auto* stream = static_cast<HttpStream*>(user);
    stream->headers_done_ = true;
    stream->pending_.append(data, size * count);
    return size * count;
}

size_t http_on_header(char* data, size_t size, size_t count, void* user) {
    auto* stream = static_cast<HttpStream*>(user);
    std::string_view line(data, size * count);
    // The blank line ends a header block; an interim 1xx block is followed by the real one.
    if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(static_cast<CURL*>(stream->easy_), CURLINFO_RESPONSE_CODE, &code);
        if (code >= 200) {
            stream->status_ = code;
            stream->headers_done_ = true;
        }
    }
    return size * count;
}

HttpStream::~HttpStream() {
    if (multi_ && easy_) curl_multi_remove_handle(static_cast<CURLM*>(multi_), static_cast<CURL*>(easy_));
    if (easy_) curl_easy_cleanup(static_cast<CURL*>(easy_));
    if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
    if (header_list_) curl_slist_free_all(static_cast<curl_slist*>(header_list_));
}

Result<std::unique_ptr<HttpStream>> HttpStream::open(const HttpRequest& request, const std::atomic<bool>* stop) {
    ensure_curl();
    std::unique_ptr<HttpStream> s(new HttpStream());
    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    s->easy_ = easy;
    s->multi_ = multi;
    if (!easy || !multi) return fail("无法初始化 HTTP 客户端");

    curl_slist* list = nullptr;
    for (const auto& header : request.headers) list = curl_slist_append(list, header.c_str());
    // Without this libcurl may hold a large body back waiting for "100 Continue".
    list = curl_slist_append(list, "Expect:");
    s->header_list_ = list;
    s->request_body_ = request.body;

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, (std::string("Kelvo/") + APP_VERSION).c_str());
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, s->error_buffer_);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, http_on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, s.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, http_on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, s.get());
    if (request.method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, s->request_body_.c_str());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s->request_body_.size()));
    }
    curl_multi_add_handle(multi, easy);

    while (!s->headers_done_ && !s->finished_) {
        if (stop && stop->load()) return fail("已停止");
        s->pump(STOP_CHECK);
    }
    if (!s->headers_done_) return fail(s->error_text());
    if (!s->status_) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &s->status_);
    return s;
}

// Lets libcurl move data, waiting at most `wait` for the socket. Returns whether
// anything happened (body bytes or the end of the transfer).
bool HttpStream::pump(std::chrono::milliseconds wait) {
    auto* multi = static_cast<CURLM*>(multi_);
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
            finished_ = true;
            result_ = msg->data.result;
        }
    }
    if (!pending_.empty() || finished_) return true;
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    return false;
}

std::string HttpStream::error_text() const {
    if (error_buffer_[0]) return error_buffer_;
    return curl_easy_strerror(static_cast<CURLcode>(result_));
}

HttpStream::Next HttpStream::next(std::string& chunk, std::chrono::milliseconds idle, const std::atomic<bool>* stop) {
    auto deadline = Clock::now() + idle;
    chunk.clear();
    for (;;) {
        if (stop && stop->load()) return Next::Stopped;
        if (!pending_.empty()) {
            chunk.swap(pending_);
            return Next::Data;
        }
        if (finished_) {
            if (result_ == CURLE_OK) return Next::End;
            chunk = error_text();
            return Next::Failed;
        }
        auto now = Clock::now();
        if (now >= deadline) return Next::Idle;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        pump(std::clamp(left, std::chrono::milliseconds(1), STOP_CHECK));
    }
}

std::string HttpStream::read_rest(const std::atomic<bool>* stop) {
    std::string body;
    for (;;) {
        body += pending_;
        pending_.clear();
        if (finished_ || (stop && stop->load())) return body;
        pump(STOP_CHECK);
    }
}

Result<HttpResponse> http_fetch(const HttpRequest& request) {
    auto stream = TRY(HttpStream::open(request, nullptr));
    return HttpResponse{stream->status(), stream->read_rest()};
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
