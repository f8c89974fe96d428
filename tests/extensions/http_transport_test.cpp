// Remote tool servers over Streamable HTTP against small fakes on 127.0.0.1:
// the protocol revisions accepted and refused, the session and revision headers,
// a session the server forgot, error replies, and the event-stream reader.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "extensions/mcp_client.h"
#include "extensions/registry.h"
#include "extensions/server_commands.h"
#include "extensions/sse_events.h"
#include "tests/extensions/ext_helpers.h"
#include "tests/testkit/serve.h"

using namespace ext_test;
using testkit::TempHome;

namespace {

// A remote server of the handshake era that answers initialize with `version`,
// keeps one session at a time and records what every request carried. Like
// such servers it refuses a request outside a session (the stateless
// revision's discovery) with HTTP 400.
struct FakeRemote {
    httplib::Server server;
    int port = 0;
    std::mutex mutex;
    std::string version = "2025-11-25";
    std::string session = "s-1";
    bool forget_session = false;   // the next request with the session gets 404
    bool fail_calls = false;       // tools/call answers HTTP 500
    bool stream_replies = false;   // answers come as an event stream
    bool require_sign_in = false;  // every request is refused with 401
    bool stateless = false;        // answers the discovery as a server of the stateless revision
    int mismatches = 0;            // this many next tools/calls are refused as if their headers did not match
    int discover_status = 400;     // the refusal of the stateless revision's discovery
    std::string discover_body = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Bad Request: No valid session ID provided"}})";
    std::vector<json> requests;    // each: method, the offered version, and the headers
    std::vector<std::string> deleted;
    std::vector<json> cancelled;   // params of every notifications/cancelled
    std::condition_variable released_cv;
    bool released = false;         // a call of "hang" answers only once this is set

    FakeRemote() {
        server.Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) { post(req, res); });
        server.Get("/mcp", [](const httplib::Request&, httplib::Response& res) { res.status = 405; });
        server.Delete("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            deleted.push_back(req.get_header_value("Mcp-Session-Id"));
            res.status = 200;
        });
        port = server.bind_to_any_port("127.0.0.1");
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }

    void post(const httplib::Request& req, httplib::Response& res) {
        json message = json::parse(req.body);
        std::string method = message.value("method", "");
        std::unique_lock lock(mutex);
        requests.push_back({{"method", method},
                            {"session", req.get_header_value("Mcp-Session-Id")},
                            {"revision", req.get_header_value("MCP-Protocol-Version")},
                            {"accept", req.get_header_value("Accept")},
                            {"api_key", req.get_header_value("X-Api-Key")},
                            {"method_header", req.get_header_value("Mcp-Method")},
                            {"meta_revision", message.contains("params") && message["params"].contains("_meta")
                                                  ? message["params"]["_meta"].value("io.modelcontextprotocol/protocolVersion", "")
                                                  : ""},
                            {"offered", method == "initialize" ? message["params"]["protocolVersion"] : json()}});
        if (require_sign_in) {
            res.status = 401;
            res.set_header("WWW-Authenticate", "Bearer resource_metadata=\"" + url() + "/meta\"");
            return;
        }
        if (method != "initialize" && forget_session && req.get_header_value("Mcp-Session-Id") == session) {
            forget_session = false;
            session = "s-2";
            res.status = 404;
            return;
        }
        if (method == "server/discover" && stateless) {
            json result = {{"supportedVersions", {"2026-07-28"}}, {"capabilities", {{"tools", json::object()}}}};
            // A session header from a server that serves both eras is not taken up.
            res.set_header("Mcp-Session-Id", session);
            res.set_content(json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}}.dump(), "application/json");
            return;
        }
        if (method == "server/discover") {
            res.status = discover_status;
            res.set_content(discover_body, discover_body.starts_with("{") ? "application/json" : "text/plain");
            return;
        }
        if (method == "notifications/cancelled") cancelled.push_back(message["params"]);
        if (!message.contains("id")) {
            res.status = 202;
            return;
        }
        json result;
        if (method == "initialize") {
            result = {{"protocolVersion", version}, {"capabilities", {{"tools", json::object()}}},
                      {"serverInfo", {{"name", "fake-remote"}, {"version", "1"}}}};
            res.set_header("Mcp-Session-Id", session);
        } else if (method == "tools/list") {
            result = {{"tools", json::array({{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}}})}};
        } else if (method == "tools/call") {
            if (mismatches > 0) {
                --mismatches;
                res.status = 400;
                res.set_content(json{{"jsonrpc", "2.0"}, {"id", message["id"]},
                                     {"error", {{"code", -32020}, {"message", "Header mismatch"}}}}.dump(),
                                "application/json");
                return;
            }
            if (message["params"]["name"] == "hang")
                released_cv.wait_for(lock, std::chrono::seconds(30), [this] { return released; });
            if (fail_calls) {
                res.status = 500;
                res.set_content("database down", "text/plain");
                return;
            }
            result = {{"content", json::array({{{"type", "text"}, {"text", message["params"]["arguments"].dump()}}})}};
        }
        // Written as text: the fake shares the test's memory, which the test measures.
        std::string reply_text = json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}}.dump();
        if (method == "tools/call" && message["params"]["name"] == "blocks") {
            reply_text = R"({"jsonrpc":"2.0","id":)" + message["id"].dump() + R"(,"result":{"content":[)";
            for (int i = 0; i < message["params"]["arguments"]["count"].get<int>(); ++i)
                reply_text += (i ? "," : "") + std::string(R"({"type":"text","text":"b)") + std::to_string(i) + "\"}";
            reply_text += "]}}";
        }
        if (stream_replies)
            res.set_content("id: e1\nretry: 10\ndata: \n\n: comment\nevent: message\ndata: " + reply_text + "\n\n",
                            "text/event-stream");
        else
            res.set_content(reply_text, "application/json");
    }
    std::vector<json> seen() {
        std::lock_guard lock(mutex);
        return requests;
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        released_cv.notify_all();
    }
};

class RemoteServers : public ::testing::Test {
protected:
    void SetUp() override { set_mcp_timings(fast_timings(std::chrono::milliseconds(20000))); }
    void TearDown() override {
        close_all_servers();
        set_mcp_timings(McpTimings{});
    }
    void add(const std::string& url, json headers = nullptr) {
        ServerEdit edit{"Remote", "", "", "trusted", url, headers};
        auto saved = mcp_save(edit);
        ASSERT_TRUE(saved) << saved.error();
    }
    TempHome home;
};

}  // namespace

TEST_F(RemoteServers, AcceptOnlyTheRevisionsKelvoSpeaks) {
    struct Case {
        std::string answered;
        bool accepted;
    };
    for (const Case& c : std::vector<Case>{{"2025-11-25", true}, {"2025-06-18", true}, {"2025-03-26", true},
                                           {"2024-11-05", false}, {"2099-01-01", false}}) {
        FakeRemote fake;
        fake.version = c.answered;
        testkit::Serving serving(fake.server);
        add(fake.url());
        json tested = mcp_test("Remote");
        EXPECT_EQ(tested["ok"], c.accepted) << c.answered << " " << tested.dump();
        auto seen = fake.seen();
        ASSERT_GE(seen.size(), 2u);
        // The stateless revision is tried first; the refusal sends Kelvo to the handshake.
        EXPECT_EQ(seen[0]["method"], "server/discover");
        EXPECT_EQ(seen[0]["revision"], "2026-07-28");
        seen.erase(seen.begin());
        EXPECT_EQ(seen[0]["offered"], "2025-11-25") << "the newest handshake revision is offered";
        EXPECT_EQ(seen[0]["revision"], "") << "the handshake names no revision yet";
        if (c.accepted) {
            // Every request after the handshake names the agreed revision and the session.
            ASSERT_GE(seen.size(), 3u);
            for (size_t i = 1; i < seen.size(); ++i) {
                EXPECT_EQ(seen[i]["revision"], c.answered) << seen[i].dump();
                EXPECT_EQ(seen[i]["session"], "s-1") << seen[i].dump();
            }
            EXPECT_EQ(seen[0]["accept"], "application/json, text/event-stream");
        } else {
            std::string error = tested["error"];
            EXPECT_NE(error.find("协议版本 " + c.answered + " 不受支持"), std::string::npos) << error;
            for (const auto& request : seen) EXPECT_NE(request["method"], "tools/list") << "no use of a refused revision";
        }
        close_all_servers();
    }
}

TEST_F(RemoteServers, ARefusedDiscoveryLeadsToTheHandshakeUnlessItsBodyIsAStatelessError) {
    struct Case {
        const char* what;
        int status;
        std::string body;
        bool handshake;
    };
    const Case cases[] = {
        {"a JSON-RPC error of the older revisions", 400, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"bad"}})", true},
        {"a page that is no JSON at all", 404, "Not Found", true},
        {"a refusal for want of a scope", 403, "", true},
        {"a stateless refusal listing an older revision", 400,
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32022,"message":"Unsupported","data":{"supported":["2025-06-18"]}}})", true},
        {"a stateless refusal listing nothing Kelvo speaks", 400,
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32022,"message":"Unsupported","data":{"supported":["2099-01-01"]}}})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeRemote fake;
        fake.discover_status = c.status;
        fake.discover_body = c.body;
        testkit::Serving serving(fake.server);
        add(fake.url());
        json tested = mcp_test("Remote");
        EXPECT_EQ(tested["ok"], c.handshake) << tested.dump();
        size_t handshakes = 0;
        for (const auto& request : fake.seen()) handshakes += request["method"] == "initialize";
        EXPECT_EQ(handshakes, c.handshake ? 1u : 0u);
        if (!c.handshake) {
            EXPECT_NE(tested["error"].get<std::string>().find("不受支持"), std::string::npos) << tested.dump();
        }
        close_all_servers();
    }
}

TEST_F(RemoteServers, CallsAnswerInJsonOrAStreamAndTheSessionEndsWithADelete) {
    for (bool stream : {false, true}) {
        FakeRemote fake;
        fake.stream_replies = stream;
        testkit::Serving serving(fake.server);
        add(fake.url(), json{{"X-Api-Key", "k-123"}});
        auto called = call_mcp_tool("mcp__remote__echo", {{"text", "你好"}});
        ASSERT_TRUE(called) << called.error();
        EXPECT_EQ(*called, "MCP 结果(status=ok;server=Remote;tool=echo):\n{\"text\":\"你好\"}");
        for (const auto& request : fake.seen()) EXPECT_EQ(request["api_key"], "k-123") << request.dump();
        // The key goes to the server and nowhere else Kelvo writes.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
            if (entry.is_regular_file() && entry.path().filename() != "mcp.json") {
                EXPECT_EQ(testkit::read_text(entry.path().string()).find("k-123"), std::string::npos) << entry.path();
            }
        }
        close_all_servers();
        std::lock_guard lock(fake.mutex);
        EXPECT_EQ(fake.deleted, std::vector<std::string>{"s-1"});
    }
}

// Half a million blocks, as one JSON reply or one event: the first blocks and a
// note of the rest, and the blocks dropped are never built.
TEST_F(RemoteServers, CountlessBlocksStayBoundedInEitherKindOfReply) {
    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "event stream" : "JSON");
        FakeRemote fake;
        fake.stream_replies = stream;
        testkit::Serving serving(fake.server);
        add(fake.url());
        ASSERT_EQ(mcp_test("Remote")["ok"], true);
        Result<std::string> many = fail("");
        size_t growth = peak_memory_growth([&] { many = call_mcp_tool("mcp__remote__blocks", {{"count", 500000}}); });
        ASSERT_TRUE(many) << many.error().substr(0, 300);
        EXPECT_NE(many->find("\nb999\n"), std::string::npos);
        EXPECT_EQ(many->find("\nb1000\n"), std::string::npos);
        EXPECT_TRUE(many->ends_with("另有 499000 个内容块未显示)")) << many->substr(many->size() - 200);
        // The reply (about 17 MB) is held while it is read, and copied once by the fake itself.
        EXPECT_LT(growth, size_t{120} << 20) << "peak memory rose by " << (growth >> 20) << " MiB";
        close_all_servers();
    }
}

TEST_F(RemoteServers, AForgottenSessionStartsANewOne) {
    FakeRemote fake;
    testkit::Serving serving(fake.server);
    add(fake.url());
    ASSERT_EQ(mcp_test("Remote")["ok"], true);
    {
        std::lock_guard lock(fake.mutex);
        fake.forget_session = true;
    }
    // The server refused the call unread, so it is sent again on a new session.
    auto called = call_mcp_tool("mcp__remote__echo", {{"n", 1}});
    ASSERT_TRUE(called) << called.error();
    std::vector<json> initializes;
    for (const auto& request : fake.seen())
        if (request["method"] == "initialize") initializes.push_back(request);
    ASSERT_EQ(initializes.size(), 2u);
    EXPECT_EQ(initializes[1]["session"], "") << "a new session starts without the old id";
    EXPECT_EQ(fake.seen().back()["session"], "s-2");
}

TEST_F(RemoteServers, ErrorRepliesAndUnreachableServersFailWithTheirReason) {
    FakeRemote fake;
    fake.fail_calls = true;
    testkit::Serving serving(fake.server);
    add(fake.url());
    auto called = call_mcp_tool("mcp__remote__echo", json::object());
    ASSERT_FALSE(called);
    EXPECT_NE(called.error().find("HTTP 500: database down"), std::string::npos) << called.error();

    {
        std::lock_guard lock(fake.mutex);
        fake.require_sign_in = true;
    }
    close_all_servers();
    json refused = mcp_test("Remote");
    EXPECT_EQ(refused["ok"], false);
    EXPECT_NE(refused["error"].get<std::string>().find("要求登录"), std::string::npos) << refused.dump();

    serving.stop();
    close_all_servers();
    json tested = mcp_test("Remote");
    EXPECT_EQ(tested["ok"], false);
    EXPECT_NE(tested["error"].get<std::string>().find("http:"), std::string::npos) << tested.dump();
}

TEST(SseEvents, ReadWholeEventsWhateverTheChunks) {
    struct Case {
        std::string stream;
        std::vector<std::string> data;
        std::string last_id;
        std::optional<long> retry;
    };
    std::vector<Case> cases = {
        {"data: a\n\n", {"a"}, "", std::nullopt},
        {"data: a\ndata: b\n\n", {"a\nb"}, "", std::nullopt},
        {"id: 7\r\nretry: 500\r\ndata: {}\r\n\r\n", {"{}"}, "7", 500},
        {"id: p\nretry: 20\ndata: \n\n", {""}, "p", 20},
        {"id: 1\ndata: x\n\n: keep-alive\n\nid: 2\ndata:y\n\n", {"x", "y"}, "2", std::nullopt},
        {"retry: soon\ndata: z\n\n", {"z"}, "", std::nullopt},
        {"data: unfinished", {}, "", std::nullopt},
    };
    for (const auto& c : cases) {
        // Fed whole and a byte at a time, the stream gives the same events.
        for (size_t step : {c.stream.size(), size_t{1}}) {
            std::vector<std::string> got;
            SseEvents events([&](const SseEvent& event) { got.push_back(event.data); }, 1024);
            for (size_t at = 0; at < c.stream.size(); at += step) ASSERT_TRUE(events.feed(c.stream.substr(at, step)));
            EXPECT_EQ(got, c.data) << c.stream;
            EXPECT_EQ(events.last_id(), c.last_id) << c.stream;
            EXPECT_EQ(events.retry_ms(), c.retry) << c.stream;
        }
    }
    SseEvents bounded([](const SseEvent&) {}, 8);
    EXPECT_FALSE(bounded.feed("data: 0123456789"));
    // Short data lines that never end their event add up to the same bound.
    int delivered = 0;
    SseEvents many_lines([&](const SseEvent&) { ++delivered; }, 64);
    bool fed = true;
    for (int i = 0; i < 100 && fed; ++i) fed = many_lines.feed("data: abc\n");
    EXPECT_FALSE(fed);
    EXPECT_FALSE(many_lines.feed("\n")) << "a reader past its bound takes nothing more";
    EXPECT_EQ(delivered, 0);
}

TEST_F(RemoteServers, AreSavedByAddressAndTheirHeadersStayInTheFile) {
    struct Case {
        ServerEdit edit;
        std::string error;  // empty: saved
    };
    std::vector<Case> cases = {
        {{"web", "", "", "ask", "ftp://example.com/mcp", nullptr}, "远程地址要以 http:// 或 https:// 开头,例如 https://example.com/mcp"},
        {{"web", "", "", "ask", "https://", nullptr}, "远程地址要以 http:// 或 https:// 开头,例如 https://example.com/mcp"},
        {{"web", "node x.js", "", "ask", "https://example.com/mcp", nullptr}, "启动命令和远程地址只能填一个"},
        {{"web", "", "", "ask", "https://example.com/mcp", json{{"X-Key", "a\r\nEvil: 1"}}},
         "请求头「X-Key」不合法;名字不能含冒号或换行,值只能是一行文字"},
        {{"web", "", "", "ask", "https://example.com/mcp", json{{"Bad:Name", "v"}}},
         "请求头「Bad:Name」不合法;名字不能含冒号或换行,值只能是一行文字"},
    };
    for (const auto& c : cases) {
        auto saved = mcp_save(c.edit);
        ASSERT_FALSE(saved) << c.edit.url;
        EXPECT_EQ(saved.error(), c.error);
    }
    EXPECT_FALSE(std::filesystem::exists(home.file("mcp.json"))) << "a refused edit writes nothing";

    // A program's entry that becomes remote loses its program fields and keeps the rest.
    write_servers(home, {json{{"name", "web"}, {"command", "node"}, {"args", {"x.js"}}, {"env", {{"A", "1"}}},
                              {"timeout", 30}, {"trust", "ask"}}});
    auto saved = mcp_save(ServerEdit{" web ", "", "", "trusted", " https://example.com/mcp ", json{{"X-Key", "secret-1"}}});
    ASSERT_TRUE(saved) << saved.error();
    json file = json::parse(testkit::read_text(home.file("mcp.json")));
    EXPECT_EQ(file["servers"][0], (json{{"name", "web"}, {"transport", "http"}, {"url", "https://example.com/mcp"},
                                        {"headers", {{"X-Key", "secret-1"}}}, {"timeout", 30}, {"trust", "trusted"}}));
    EXPECT_EQ((*saved)["servers"][0]["url"], "https://example.com/mcp");
    EXPECT_EQ(mcp_list().dump().find("secret-1"), std::string::npos) << "the page never sees a header's value";
    auto servers = load_servers();
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].url, "https://example.com/mcp");
    EXPECT_TRUE(servers[0].command.empty());
}

TEST_F(RemoteServers, AStoppedCallEndsAtOnceAndIsCancelledAtTheServer) {
    FakeRemote fake;
    testkit::Serving serving(fake.server);
    add(fake.url());
    ASSERT_EQ(mcp_test("Remote")["ok"], true);
    std::atomic<bool> stop{false};
    Result<std::string> called = fail("not run");
    std::thread caller([&] {
        ExternalCallScope scope({&stop, {}, {}});
        called = call_mcp_tool("mcp__remote__hang", json::object());
    });
    auto seen_call = [&] {
        for (const auto& request : fake.seen())
            if (request["method"] == "tools/call") return true;
        return false;
    };
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!seen_call() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(seen_call());
    stop = true;
    caller.join();
    fake.release();
    ASSERT_FALSE(called);
    EXPECT_NE(called.error().find(MCP_STOPPED), std::string::npos) << called.error();
    std::lock_guard lock(fake.mutex);
    ASSERT_EQ(fake.cancelled.size(), 1u) << "the cancel is taken before the call returns";
    EXPECT_EQ(fake.cancelled[0]["reason"], "用户停止了任务");
    EXPECT_TRUE(fake.cancelled[0]["requestId"].is_number());
}

TEST_F(RemoteServers, AStatelessServerGetsNoSessionAndAStoppedCallOnlyClosesItsReply) {
    FakeRemote fake;
    fake.stateless = true;
    testkit::Serving serving(fake.server);
    add(fake.url());
    ASSERT_EQ(mcp_test("Remote")["ok"], true);
    std::atomic<bool> stop{false};
    Result<std::string> called = fail("not run");
    std::thread caller([&] {
        ExternalCallScope scope({&stop, {}, {}});
        called = call_mcp_tool("mcp__remote__hang", json::object());
    });
    auto seen_call = [&] {
        for (const auto& request : fake.seen())
            if (request["method"] == "tools/call") return true;
        return false;
    };
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!seen_call() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(seen_call());
    stop = true;
    caller.join();
    ASSERT_FALSE(called);
    EXPECT_NE(called.error().find(MCP_STOPPED), std::string::npos) << called.error();
    // The abandoned reply is no fault of the connection: the next call goes out on it.
    auto next = call_mcp_tool("mcp__remote__echo", {{"n", 1}});
    ASSERT_TRUE(next) << next.error();
    fake.release();
    close_all_servers();
    std::lock_guard lock(fake.mutex);
    EXPECT_TRUE(fake.cancelled.empty()) << "a stateless server hears of a cancel by its reply closing";
    EXPECT_TRUE(fake.deleted.empty()) << "there is no session to end";
    size_t discoveries = 0;
    for (const auto& request : fake.requests) {
        SCOPED_TRACE(request.dump());
        discoveries += request["method"] == "server/discover";
        EXPECT_NE(request["method"], "initialize");
        EXPECT_EQ(request["session"], "");
        EXPECT_EQ(request["revision"], "2026-07-28");
        EXPECT_EQ(request["meta_revision"], "2026-07-28");
        EXPECT_EQ(request["method_header"], request["method"]);
    }
    EXPECT_EQ(discoveries, 1u) << "the era is found once for the connection";
}

TEST_F(RemoteServers, ACallRefusedForMismatchedHeadersIsSentOnceMoreAfterANewListing) {
    FakeRemote fake;
    fake.stateless = true;
    testkit::Serving serving(fake.server);
    add(fake.url());
    ASSERT_EQ(mcp_test("Remote")["ok"], true);
    auto count = [&fake](const char* method) {
        size_t n = 0;
        for (const auto& request : fake.seen()) n += request["method"] == method;
        return n;
    };
    size_t listings = count("tools/list");
    for (bool mismatches_again : {false, true}) {
        SCOPED_TRACE(mismatches_again ? "refused twice" : "refused once");
        size_t calls = count("tools/call");
        {
            std::lock_guard lock(fake.mutex);
            // A second refusal comes from the retry itself: it is the answer.
            fake.mismatches = mismatches_again ? 2 : 1;
        }
        auto called = call_mcp_tool("mcp__remote__echo", {{"n", 1}});
        EXPECT_EQ(called.has_value(), !mismatches_again) << (called ? *called : called.error());
        EXPECT_EQ(count("tools/call"), calls + 2) << "sent once more, never more";
        EXPECT_EQ(count("tools/list"), ++listings) << "after a new listing";
    }
}
