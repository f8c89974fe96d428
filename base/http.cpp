/*
 * Wraps libcurl in three ways: a one-shot `perform` on a fresh easy handle, `Connections`, which
 * keeps reset handles so that later requests reuse their connections, and `Stream`, which drives
 * one handle through a multi handle so the caller pulls body pieces with a bound on every wait.
 * All three go through `configure`, which puts the request and the fixed policy on a handle and
 * points the callbacks at a `Transfer`. The callbacks turn libcurl events into `Receiver` calls
 * and record the status and the answered and cut flags. `fetch` builds on `perform` with a
 * receiver that collects the body.
 */
#include "base/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>

#include "text/utf8.h"

namespace http {

namespace {

// Given as CURLOPT_MAXREDIRS on every handle, but it only matters when FOLLOWLOCATION is on, that
// is for Redirects::Follow.
constexpr long MAX_REDIRECTS = 10;
// While a stream waits, the stop flag is looked at this often.
constexpr std::chrono::milliseconds STOP_CHECK{50};
// Loopback is never reached through a proxy: a proxy elsewhere cannot reach this
// machine's own servers (a local tool server, say).
constexpr const char* LOOPBACK = "localhost,127.0.0.0/8,::1";

// Global init runs at most once, even when threads race. Every path that creates an easy handle
// (take, perform, Stream::open) calls this before curl_easy_init.
void ensure_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The hosts reached directly: loopback and what the environment's no_proxy
// names, read as libcurl reads it.
std::string direct_hosts() {
    const char* named = std::getenv("no_proxy");
    if (!named || !*named) named = std::getenv("NO_PROXY");
    if (!named || !*named) return LOOPBACK;
    // "*" turns the proxy off for every host, but only as the whole list.
    if (std::string_view(named) == "*") return "*";
    return std::string(LOOPBACK) + "," + named;
}

}  // namespace

// One exchange as libcurl's callbacks see it. libcurl keeps pointers to the
// header list, the body and the error buffer, so they live here as long as the transfer.
struct Transfer {
    // Not owned here: the destructor frees only the header list, and the handle is freed by
    // whoever created it.
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    // A copy of the request body. CURLOPT_POSTFIELDS keeps only the pointer, so the bytes must
    // live as long as the transfer.
    std::string body;
    char error[CURL_ERROR_SIZE] = {};
    Receiver receiver;
    bool follow = false;
    long status = 0;  // of the response being received
    // Set at the blank line that ends a final response's headers, and cleared again by every new
    // status line.
    bool answered = false;
    // Set when the receiver's body or proceed callback asked to stop.
    bool cut = false;

    ~Transfer() { curl_slist_free_all(headers); }
};

namespace {

// libcurl calls this once per header line, including the status line and the closing blank line.
// Returning less than size * count would abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new status line begins another response (after a 1xx or a followed redirect), so any
        // earlier block no longer counts as the answer.
        t->answered = false;
        size_t space = line.find(' ');
        // Reads the three characters after the first space: "HTTP/1.1 404 Not Found" gives 404 and
        // "HTTP/2 200" gives 200. A status line with no space gives 0.
        t->status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
        if (t->receiver.response) t->receiver.response(t->status);
    } else if (line == "\r\n" || line == "\n") {
        // The blank line ends a header block; a followed redirect's block is not the answer.
        t->answered = t->status >= 200 && !(t->follow && t->status / 100 == 3);
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos && t->receiver.header) {
        // Only lines with a colon reach the receiver. Names are lower-cased and both sides are
        // trimmed, so "Content-Type:  text/html\r\n" arrives as ("content-type", "text/html").
        t->receiver.header(text::lower(text::trim_view(line.substr(0, colon))),
                           std::string(text::trim_view(line.substr(colon + 1))));
    }
    return size * count;
}

// Returning 0 makes libcurl fail the transfer with a write error, and `cut` tells that apart from
// a network failure. With no body callback, the data is accepted and dropped.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (t->receiver.body && !t->receiver.body(std::string_view(data, size * count))) {
        t->cut = true;
        return 0;
    }
    return size * count;
}

// Installed only when `proceed` is set (see configure), so calling it here is always valid. A
// nonzero return aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->receiver.proceed()) return 0;
    t->cut = true;
    return 1;
}

// Puts `request` and the policy on the transfer's handle.
void configure(Transfer& t, const Request& request) {
    CURL* easy = t.easy;
    // Caller headers go first, in their order; the list must stay alive while the transfer runs,
    // so it lives in the Transfer.
    for (const auto& header : request.headers) t.headers = curl_slist_append(t.headers, header.c_str());
    // Without this libcurl may hold a large body back waiting for "100 Continue".
    t.headers = curl_slist_append(t.headers, "Expect:");
    t.body = request.body;
    t.follow = request.redirects == Redirects::Follow;

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.headers);
    // GET keeps libcurl's default. HEAD uses NOBODY, and any other name (PUT, DELETE, PATCH) is
    // sent as a custom request string.
    if (request.method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // POST always gets POSTFIELDS, even when the body is empty. Other non-GET methods carry the
    // body only when there is one: PUT with body "x" sends the one byte and keeps the PUT method.
    // The size is given explicitly, so bytes after an embedded NUL are sent too.
    if (request.method == "POST" || (request.method != "GET" && !t.body.empty())) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t.body.c_str());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
    }
    if (!request.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, request.user_agent.c_str());
    // An empty string asks libcurl to offer every encoding it was built to decode.
    if (request.compressed) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    if (request.basic) {
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(easy, CURLOPT_USERNAME, request.basic->user.c_str());
        curl_easy_setopt(easy, CURLOPT_PASSWORD, request.basic->password.c_str());
    }

    // One list serves both the first URL and every redirect target.
    const char* schemes = request.schemes == Schemes::HttpsOnly ? "https" : "http,https";
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, schemes);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, schemes);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, t.follow ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    // A total timeout of 0 passes 0, which libcurl treats as no limit.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl copies string options, so the local `direct` may die when configure returns;
    // POSTFIELDS above is the exception that needs the stored copy.
    std::string direct = direct_hosts();
    curl_easy_setopt(easy, CURLOPT_NOPROXY, direct.c_str());
    // A proxy's answer to CONNECT is not the server's: it never reaches the receiver.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Keeps libcurl from using signals for its timeouts, which matters when handles run on several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);

    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    // The callbacks receive the Transfer's address, so it must not move after this point. `run`
    // keeps it on its stack and Stream keeps it on the heap.
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    if (t.receiver.proceed) {
        // Progress callbacks are off by default; NOPROGRESS 0 turns on the xferinfo callback.
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
    }
}

// Handles a null handle from a failed curl_easy_init, then performs the transfer on the calling
// thread until it ends.
Outcome run(CURL* easy, const Request& request, const Receiver& receiver) {
    Outcome outcome;
    if (!easy) {
        outcome.error = "无法初始化 HTTP 客户端";
        return outcome;
    }
    Transfer t;
    t.easy = easy;
    t.receiver = receiver;
    configure(t, request);
    CURLcode code = curl_easy_perform(easy);
    // Read even after a failure, so a transfer cut midway still reports the status it got; this is
    // 0 when no response arrived.
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &outcome.status);
    const char* type = nullptr;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type);
    // The content-type string belongs to the handle and is reset by give_back, so it is copied
    // now.
    if (type) outcome.content_type = type;
    outcome.answered = t.answered;
    outcome.cut = t.cut;
    if (code != CURLE_OK) {
        outcome.error = curl_easy_strerror(code);
        // `t.error` is filled only on failure and stays an empty string otherwise.
        outcome.detail = t.error;
    }
    return outcome;
}

}  // namespace

// Frees only the idle handles; a handle inside a running perform is not in the list.
Connections::~Connections() {
    for (void* handle : idle_) curl_easy_cleanup(static_cast<CURL*>(handle));
}

// Pops the most recently returned handle under the lock. A new handle is created outside the lock,
// so creating it never holds up other threads.
void* Connections::take() {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            void* handle = idle_.back();
            idle_.pop_back();
            return handle;
        }
    }
    ensure_curl();
    return curl_easy_init();
}

void Connections::give_back(void* handle) {
    // A null handle from a failed init is not kept.
    if (!handle) return;
    // A reset handle forgets every option but keeps its connections open.
    curl_easy_reset(static_cast<CURL*>(handle));
    std::lock_guard lock(mutex_);
    idle_.push_back(handle);
}

// Concurrent callers each take a different handle, so one Connections may be shared across
// threads.
Outcome Connections::perform(const Request& request, const Receiver& receiver) {
    CURL* easy = static_cast<CURL*>(take());
    Outcome outcome = run(easy, request, receiver);
    give_back(easy);
    return outcome;
}

Outcome perform(const Request& request, const Receiver& receiver) {
    ensure_curl();
    // The handle is freed when this returns, closing its connection; unique_ptr skips the deleter
    // when init gave null.
    std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
    return run(easy.get(), request, receiver);
}

Result<Response> fetch(const Request& request, size_t max_body) {
    Response response;
    Receiver receiver;
    receiver.body = [&](std::string_view chunk) {
        // 0 means no bound. With max_body 10, 8 bytes held and a 4-byte chunk, 12 > 10 returns
        // false. The transfer then fails with a write error, and the error is returned instead of
        // a truncated body.
        if (max_body && response.body.size() + chunk.size() > max_body) return false;
        response.body.append(chunk);
        return true;
    };
    Outcome outcome = perform(request, receiver);
    if (!outcome.ok()) return fail(outcome.error_text());
    response.status = outcome.status;
    response.content_type = outcome.content_type;
    return response;
}

// The easy handle is removed from the multi handle before either is freed. The Transfer (and its
// header list) goes after this body, when the members are destroyed.
Stream::~Stream() {
    if (!transfer_) return;
    if (multi_ && transfer_->easy) curl_multi_remove_handle(static_cast<CURLM*>(multi_), transfer_->easy);
    if (transfer_->easy) curl_easy_cleanup(transfer_->easy);
    if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

Result<std::unique_ptr<Stream>> Stream::open(const Request& request, const std::atomic<bool>* stop) {
    ensure_curl();
    // The Stream is heap-allocated, so the `self` captured below and the Transfer address given to
    // libcurl stay valid when the unique_ptr moves to the caller.
    std::unique_ptr<Stream> s(new Stream());
    s->transfer_ = std::make_unique<Transfer>();
    Transfer& t = *s->transfer_;
    t.easy = curl_easy_init();
    s->multi_ = curl_multi_init();
    if (!t.easy || !s->multi_) return fail("无法初始化 HTTP 客户端");
    Stream* self = s.get();
    t.receiver.body = [self](std::string_view chunk) {
        // The first body bytes also prove the headers are over, even when the body arrives inside
        // the same pump that ends the header block.
        self->headers_done_ = true;
        self->pending_.append(chunk);
        return true;
    };
    configure(t, request);
    curl_multi_add_handle(static_cast<CURLM*>(s->multi_), t.easy);

    // Each pump waits at most STOP_CHECK (50 ms), which bounds how late a stop is noticed.
    while (!s->headers_done_ && !s->finished_) {
        if (stop && stop->load()) return fail("已停止");
        s->pump(STOP_CHECK);
    }
    // The transfer ended before any answer, for instance on a refused connection, a timeout or a
    // followed redirect loop.
    if (!s->headers_done_) return fail(s->error_text());
    // When the body callback set headers_done_ first, pump skipped copying the status, so it is
    // read from the handle here.
    if (!s->status_) curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &s->status_);
    return s;
}

// Lets libcurl move data, waiting at most `wait` for the socket. Returns whether
// anything happened (body bytes or the end of the transfer).
bool Stream::pump(std::chrono::milliseconds wait) {
    auto* multi = static_cast<CURLM*>(multi_);
    int running = 0;
    // Moves whatever data is ready. Body bytes land in pending_ through on_body, and header lines
    // set status and answered.
    curl_multi_perform(multi, &running);
    if (transfer_->answered && !headers_done_) {
        status_ = transfer_->status;
        headers_done_ = true;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        // The only easy handle on this multi handle is the Transfer's, so DONE means the whole
        // transfer ended; result_ keeps its CURLcode.
        if (msg->msg == CURLMSG_DONE) {
            finished_ = true;
            result_ = msg->data.result;
        }
    }
    // Returns at once when there is something to deliver. Otherwise it sleeps in curl_multi_poll,
    // which wakes early on socket activity.
    if (!pending_.empty() || finished_) return true;
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    return false;
}

std::string Stream::error_text() const {
    // Prefers libcurl's detailed message, falling back to the short text for the recorded code.
    if (transfer_->error[0]) return transfer_->error;
    return curl_easy_strerror(static_cast<CURLcode>(result_));
}

bool Stream::next(std::string& chunk, std::chrono::milliseconds idle, const std::atomic<bool>* stop) {
    using Clock = std::chrono::steady_clock;
    // The idle bound counts from this call, and any delivered piece ends the call.
    auto deadline = Clock::now() + idle;
    chunk.clear();
    for (;;) {
        // Checked first, so a stop wins over buffered data.
        if (stop && stop->load()) {
            end_ = End::Stopped;
            return false;
        }
        if (!pending_.empty()) {
            // Buffered data is handed over before a finished transfer is reported, so no bytes are
            // lost at the end; the swap leaves pending_ empty because chunk was cleared.
            chunk.swap(pending_);
            return true;
        }
        if (finished_) {
            end_ = result_ == CURLE_OK ? End::Complete : End::Failed;
            if (end_ == End::Failed) chunk = error_text();
            return false;
        }
        auto now = Clock::now();
        if (now >= deadline) {
            end_ = End::Idle;
            return false;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        // The wait is the time left, kept between 1 ms and 50 ms. 120 ms left waits 50 ms, 3 ms
        // waits 3 ms, and a sub-millisecond rest rounds to 0 and becomes 1 ms.
        pump(std::clamp(left, std::chrono::milliseconds(1), STOP_CHECK));
    }
}

// Collects bytes until libcurl ends the transfer (complete, failed or timed out) or `stop` is set.
// It does not set end_ and does not tell failure from completion.
std::string Stream::read_rest(const std::atomic<bool>* stop) {
    std::string body;
    for (;;) {
        body += pending_;
        pending_.clear();
        if (finished_ || (stop && stop->load())) return body;
        pump(STOP_CHECK);
    }
}

}  // namespace http
