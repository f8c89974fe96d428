// The one HTTP client's policy against small servers on 127.0.0.1: which
// schemes a request and its redirects may use, the connect and total time-outs,
// the proxy from the environment, and the streamed body.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "base/http.h"
#include "tests/testkit/testkit.h"

namespace {

using namespace std::chrono_literals;

// The zero-initialised address leaves the port at 0, so the kernel picks a free one, and port_of()
// reads it back. Any failure throws rather than returning a bad descriptor.
int loopback_listener(int backlog) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0)
        throw std::runtime_error("no loopback listener");
    return fd;
}

int port_of(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// Whether `fd` became readable within 50 ms.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 50) > 0;
}

// A server on 127.0.0.1 that answers every connection with the same bytes and
// keeps the request heads it received. With `hold` it keeps each connection
// open after answering, until the server ends.
class RawServer {
public:
    // fd_ is set before the thread starts, because serve() uses it straight away.
    explicit RawServer(std::string reply, bool hold = false) : reply_(std::move(reply)), hold_(hold) {
        fd_ = loopback_listener(16);
        thread_ = std::thread([this] { serve(); });
    }
    // ending_ stops both the accept loop and any held connection within one poll interval. The
    // listener is closed only after join(), once the thread has stopped using it.
    ~RawServer() {
        ending_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_of(fd_)) + path;
    }
    int port() const { return port_of(fd_); }
    // Returns a copy under the lock, because serve() appends from its own thread.
    std::vector<std::string> heads() {
        std::lock_guard lock(mutex_);
        return heads_;
    }

private:
    // Connections are handled one at a time. Each one's head is recorded even if it is empty or
    // cut short, so an empty heads() proves that no connection was ever accepted.
    void serve() {
        while (!ending_) {
            if (!readable(fd_)) continue;
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::string head;
            char buffer[4096];
            // Only the head up to the blank line is awaited; any request body is never read.
            while (!ending_ && head.find("\r\n\r\n") == std::string::npos) {
                if (!readable(client)) continue;
                ssize_t n = ::read(client, buffer, sizeof buffer);
                if (n <= 0) break;
                head.append(buffer, static_cast<size_t>(n));
            }
            {
                std::lock_guard lock(mutex_);
                heads_.push_back(head);
            }
            (void)::write(client, reply_.data(), reply_.size());
            char c;
            // When the client closes, read returns 0 and the loop ends. When poll times out, the
            // loop simply checks ending_ again.
            while (hold_ && !ending_)
                if (readable(client) && ::read(client, &c, 1) <= 0) break;
            ::close(client);
        }
    }

    std::string reply_;
    bool hold_;
    int fd_ = -1;
    std::atomic<bool> ending_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> heads_;
};

// Connection: close and an exact Content-Length let the client finish without reusing the
// connection.
std::string answer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string redirect_to(const std::string& location) {
    return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// The environment's proxy variables, all unset for the scope, so a test sets only its own.
struct NoProxyEnvironment {
    testkit::ScopedEnv vars[8] = {{"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt},
                                  {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                                  {"all_proxy", std::nullopt},   {"ALL_PROXY", std::nullopt},
                                  {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt}};
};

struct Fetched {
    http::Outcome outcome;
    std::string body;
};

// The body callback appends every chunk and returns true each time. The Outcome is returned
// alongside whatever body arrived, even on failure.
Fetched get(http::Request request) {
    Fetched out;
    http::Receiver receiver;
    receiver.body = [&out](std::string_view chunk) {
        out.body.append(chunk);
        return true;
    };
    out.outcome = http::perform(request, receiver);
    return out;
}

// The file and ftp targets, given directly or through a redirect, must fail without an answer. The
// only http redirect must reach the target. "root:" guards against local file content showing up
// in the body.
TEST(HttpPolicy, OnlyHttpAndHttpsAreFollowed) {
    NoProxyEnvironment env;
    RawServer target(answer("arrived"));
    RawServer ftp_catcher("220 ready\r\n");
    RawServer to_file(redirect_to("file:///etc/passwd"));
    RawServer to_ftp(redirect_to("ftp://127.0.0.1:" + std::to_string(ftp_catcher.port()) + "/x"));
    RawServer to_web(redirect_to(target.url("/arrived")));

    struct Case {
        const char* name;
        std::string url;
        bool ok;
    };
    const Case cases[] = {
        {"a redirect to file://", to_file.url(), false},
        {"a redirect to ftp://", to_ftp.url(), false},
        {"a redirect to http://", to_web.url(), true},
        {"a file:// address", "file:///etc/passwd", false},
        {"an ftp:// address", "ftp://127.0.0.1:" + std::to_string(ftp_catcher.port()) + "/x", false},
    };
    for (const auto& c : cases) {
        auto got = get({.url = c.url, .redirects = http::Redirects::Follow});
        EXPECT_EQ(got.outcome.ok(), c.ok) << c.name << ": " << got.outcome.error_text();
        if (c.ok) {
            EXPECT_EQ(got.body, "arrived") << c.name;
        } else {
            EXPECT_FALSE(got.outcome.answered) << c.name;
            EXPECT_EQ(got.body.find("root:"), std::string::npos) << c.name;
        }
    }
    // The ftp server records even an empty head, so no heads means no connection was made. The
    // target count of 1 means only the http case reached it.
    EXPECT_TRUE(ftp_catcher.heads().empty()) << "the ftp server was reached";
    EXPECT_EQ(target.heads().size(), 1u);
}

// Without Redirects::Follow, the 302 itself is the successful outcome, and the target is never
// contacted.
TEST(HttpPolicy, RedirectsAreTheAnswerUnlessFollowingWasAsked) {
    NoProxyEnvironment env;
    RawServer target(answer("arrived"));
    RawServer hop(redirect_to(target.url()));
    auto got = get({.url = hop.url()});
    ASSERT_TRUE(got.outcome.ok()) << got.outcome.error_text();
    EXPECT_TRUE(got.outcome.answered);
    EXPECT_EQ(got.outcome.status, 302);
    EXPECT_TRUE(target.heads().empty());
}

// Any accepted connection would be recorded, so no heads means the plain http URL was refused
// before connecting.
TEST(HttpPolicy, HttpsOnlyRefusesPlainHttp) {
    NoProxyEnvironment env;
    RawServer server(answer("plain"));
    auto got = get({.url = server.url(), .schemes = http::Schemes::HttpsOnly});
    EXPECT_FALSE(got.outcome.ok());
    EXPECT_TRUE(server.heads().empty());
}

// A listener that never accepts and whose queue is full drops every further
// connection attempt unanswered, as a host behind a black hole does.
TEST(HttpPolicy, ConnectTimeOutEndsAnUnansweredConnect) {
    NoProxyEnvironment env;
    // Backlog 0 plus three non-blocking connects fills the accept queue. The connect results are
    // ignored, since only occupying the queue matters.
    int listener = loopback_listener(0);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port_of(listener)));
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(fd);
    }
    std::string url = "http://127.0.0.1:" + std::to_string(port_of(listener)) + "/";
    // The total bound only keeps a broken connect time-out from hanging the test.
    auto got = get({.url = url, .connect_timeout = 200ms, .total_timeout = 60s});
    EXPECT_FALSE(got.outcome.ok());
    EXPECT_FALSE(got.outcome.answered);
    // The detail must mention the connect phase, which separates this from the total time-out
    // case.
    EXPECT_EQ(got.outcome.error, "Timeout was reached");
    EXPECT_NE(got.outcome.detail.find("onnect"), std::string::npos) << got.outcome.detail;
    for (int fd : fillers) ::close(fd);
    ::close(listener);
}

TEST(HttpPolicy, TotalTimeOutEndsABodyThatNeverEnds) {
    NoProxyEnvironment env;
    // The head promises 1000 bytes but sends 7 and then holds the connection. Only the 300 ms
    // total time-out can end the request.
    RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial", true);
    auto got = get({.url = server.url(), .total_timeout = 300ms});
    EXPECT_FALSE(got.outcome.ok());
    EXPECT_EQ(got.outcome.error, "Timeout was reached");
    // The status and the partial body are kept even though the request failed.
    EXPECT_TRUE(got.outcome.answered);
    EXPECT_EQ(got.outcome.status, 200);
    EXPECT_EQ(got.body, "partial");
}

TEST(HttpPolicy, ProxyFromTheEnvironment) {
    // The proxy answers any request it receives. That is why each case compares its head count
    // before and after the request.
    RawServer proxy(answer("via proxy"));
    RawServer direct(answer("direct"));
    // 0.0.0.0 reaches this machine's listeners without being a loopback name.
    std::string elsewhere = "http://0.0.0.0:" + std::to_string(direct.port()) + "/page";
    struct Case {
        const char* name;
        std::optional<std::string> no_proxy;
        std::string url;
        const char* body;
    };
    const Case cases[] = {
        {"another host goes through the proxy", std::nullopt, elsewhere, "via proxy"},
        {"no_proxy naming the host", "0.0.0.0", elsewhere, "direct"},
        {"no_proxy naming everything", "*", elsewhere, "direct"},
        {"loopback is reached directly", std::nullopt, direct.url("/page"), "direct"},
        {"loopback beside another no_proxy entry", "example.test", direct.url("/page"), "direct"},
        {"localhost is reached directly", std::nullopt, "http://localhost:" + std::to_string(direct.port()) + "/",
         "direct"},
    };
    for (const auto& c : cases) {
        // The environment is cleared again for each case before http_proxy and that case's
        // no_proxy are set. Destruction runs in reverse, so every variable is restored.
        NoProxyEnvironment env;
        testkit::ScopedEnv http_proxy("http_proxy", proxy.url());
        // Loopback addresses and localhost go direct with no no_proxy at all, and also when
        // no_proxy lists only some other host.
        testkit::ScopedEnv no_proxy("no_proxy", c.no_proxy);
        size_t proxied = proxy.heads().size();
        auto got = get({.url = c.url});
        ASSERT_TRUE(got.outcome.ok()) << c.name << ": " << got.outcome.error_text();
        EXPECT_EQ(got.body, c.body) << c.name;
        bool via_proxy = std::string(c.body) == "via proxy";
        EXPECT_EQ(proxy.heads().size(), proxied + (via_proxy ? 1 : 0)) << c.name;
    }
    // The proxy was asked for the whole address, as a proxy is.
    ASSERT_FALSE(proxy.heads().empty());
    // The first head comes from the first case. Its request line must carry the absolute URL.
    EXPECT_TRUE(proxy.heads().front().starts_with("GET " + elsewhere + " HTTP/1.1\r\n")) << proxy.heads().front();
}

// next() waits up to 200 ms for each chunk. The stalled server's Content-Length of 100 can never
// be met, so that stream ends as Idle once the data stops.
TEST(HttpStream, NextHandsOverTheBodyAndSaysHowItEnded) {
    NoProxyEnvironment env;
    RawServer complete(answer("hello"));
    RawServer stalled("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello", true);
    struct Case {
        const char* name;
        std::string url;
        bool stop;
        http::Stream::End end;
    };
    const Case cases[] = {
        {"a complete body", complete.url(), false, http::Stream::End::Complete},
        {"a body that stalls", stalled.url(), false, http::Stream::End::Idle},
        {"a stop while it stalls", stalled.url(), true, http::Stream::End::Stopped},
    };
    for (const auto& c : cases) {
        std::atomic<bool> stop{false};
        auto stream = http::Stream::open({.url = c.url}, &stop);
        ASSERT_TRUE(stream) << c.name << ": " << stream.error();
        EXPECT_EQ((*stream)->status(), 200) << c.name;
        std::string body, chunk;
        while ((*stream)->next(chunk, 200ms, &stop)) {
            body += chunk;
            // The stop is raised after the first chunk, while the server is holding the
            // connection. The next call therefore ends as Stopped instead of Idle.
            if (c.stop) stop = true;
        }
        EXPECT_EQ(body, "hello") << c.name;
        EXPECT_EQ((*stream)->end(), c.end) << c.name;
    }
}

TEST(HttpStream, OpeningFailsWithTheTransportsText) {
    NoProxyEnvironment env;
    int listener = loopback_listener(1);
    std::string url = "http://127.0.0.1:" + std::to_string(port_of(listener)) + "/";
    ::close(listener);
    auto stream = http::Stream::open({.url = url}, nullptr);
    ASSERT_FALSE(stream);
    EXPECT_NE(stream.error().find("127.0.0.1"), std::string::npos) << stream.error();
}

}  // namespace
