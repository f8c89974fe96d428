// The older HTTP+SSE transport against small fakes on 127.0.0.1: where the
// announced message address resolves and which addresses are refused, and what
// the user reads when a server refuses the newer transport without speaking
// the older one either.
#include <gtest/gtest.h>
#include <httplib.h>

#include "extensions/http_sse_transport.h"
#include "extensions/mcp_client.h"
#include "extensions/server_commands.h"
#include "extensions/sse_events.h"
#include "tests/extensions/ext_helpers.h"
#include "tests/testkit/serve.h"

using namespace ext_test;
using testkit::TempHome;

TEST(OlderHttpTransport, ResolvesTheAnnouncedAddressOnlyWithinTheServersOrigin) {
    const std::string base = "http://127.0.0.1:8080/v1/sse?team=a";
    struct Case {
        const char* given;
        const char* resolved;  // null: refused
    };
    const Case cases[] = {
        {"/messages?sessionId=1", "http://127.0.0.1:8080/messages?sessionId=1"},
        {"messages?sessionId=1", "http://127.0.0.1:8080/v1/messages?sessionId=1"},
        {"?sessionId=1", "http://127.0.0.1:8080/v1/sse?sessionId=1"},
        {"  /messages  ", "http://127.0.0.1:8080/messages"},
        {"/messages#part", "http://127.0.0.1:8080/messages"},
        {"http://127.0.0.1:8080/messages", "http://127.0.0.1:8080/messages"},
        {"HTTP://127.0.0.1:8080/m", "HTTP://127.0.0.1:8080/m"},
        {"//127.0.0.1:8080/m", "http://127.0.0.1:8080/m"},
        // Another host, port or scheme is another origin.
        {"http://127.0.0.2:8080/messages", nullptr},
        {"http://127.0.0.1:8081/messages", nullptr},
        {"http://127.0.0.1/messages", nullptr},
        {"https://127.0.0.1:8080/messages", nullptr},
        {"//evil.example/messages", nullptr},
        {"http://evil.example/messages", nullptr},
        // A user name before the host hides where the request goes.
        {"http://127.0.0.1:8080@evil.example/messages", nullptr},
        {"//127.0.0.1:8080@evil.example/m", nullptr},
        {"ftp://127.0.0.1:8080/messages", nullptr},
        {"javascript:alert(1)", nullptr},
        {"", nullptr},
        {"/mess ages", nullptr},
        {"/messages\r\nX-Evil: 1", nullptr},
        {"\\\\evil.example/messages", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        auto resolved = resolve_message_endpoint(base, c.given);
        if (!c.resolved) {
            EXPECT_FALSE(resolved.has_value()) << *resolved;
            continue;
        }
        ASSERT_TRUE(resolved.has_value());
        EXPECT_EQ(*resolved, c.resolved);
    }
    // The default port is the same origin written either way.
    EXPECT_EQ(resolve_message_endpoint("http://example.org/sse", "http://example.org:80/m"), "http://example.org:80/m");
    EXPECT_EQ(resolve_message_endpoint("https://Example.org/sse", "https://example.ORG/m"), "https://example.ORG/m");
    EXPECT_FALSE(resolve_message_endpoint("https://example.org/sse", "http://example.org:443/m"));
}

TEST(OlderHttpTransport, TheEventReaderKeepsTheEventType) {
    std::vector<SseEvent> seen;
    SseEvents reader([&seen](const SseEvent& event) { seen.push_back(event); }, 1 << 20);
    ASSERT_TRUE(reader.feed("event: endpoint\ndata: /messages?s=1\n\ndata: {\"a\":1}\n\nevent: message\r\ndata: {}\r\n\r\n"));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].event, "endpoint");
    EXPECT_EQ(seen[0].data, "/messages?s=1");
    EXPECT_EQ(seen[1].event, "");  // the type does not carry over to the next event
    EXPECT_EQ(seen[2].event, "message");
}

// A server that refuses the newer transport's POST and offers no event stream
// either: its test fails with the first refusal, and says the older form was
// tried. A server that answers the handshake is never asked the older way.
TEST(OlderHttpTransport, AServerOfNeitherFormFailsWithItsFirstRefusal) {
    TempHome home;
    set_mcp_timings(fast_timings());
    httplib::Server server;
    std::atomic<int> gets{0};
    server.Post("/mcp", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("no such route", "text/plain");
    });
    server.Get("/mcp", [&gets](const httplib::Request&, httplib::Response& res) {
        gets++;
        res.status = 405;
    });
    int port = server.bind_to_any_port("127.0.0.1");
    testkit::Serving serving(server);
    write_servers(home, {{{"name", "Gone"}, {"url", "http://127.0.0.1:" + std::to_string(port) + "/mcp"}, {"trust", "ask"}}});
    json tested = mcp_test("Gone");
    close_all_servers();
    EXPECT_EQ(tested["ok"], false) << tested;
    std::string said = tested.dump();
    EXPECT_NE(said.find("HTTP 404"), std::string::npos) << said;
    EXPECT_NE(said.find("HTTP+SSE"), std::string::npos) << said;
    EXPECT_NE(said.find("HTTP 405"), std::string::npos) << said;
    EXPECT_GE(gets.load(), 1);
    set_mcp_timings(McpTimings{});
}
