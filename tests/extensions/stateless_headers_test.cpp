// A remote server of the stateless revision, faked on 127.0.0.1, that checks
// the describing headers of every request as such a server must: what reaches
// it on the wire, the tools left out of a listing for unsound annotations, and
// the listing and single retry after a header mismatch.
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>

#include "extensions/mcp_client.h"
#include "extensions/registry.h"
#include "extensions/server_commands.h"
#include "tests/extensions/ext_helpers.h"
#include "tests/testkit/serve.h"

using namespace ext_test;
using testkit::TempHome;

namespace {

// Runs the client against an httplib server on a loopback port that behaves like a remote server
// of the stateless revision. StatelessServer records the method and mcp- headers of every POST and
// refuses any request whose Mcp-Method header differs from the body's method. On tools/call it
// also checks Mcp-Name and, for echo, that the Mcp-Param header named by the current annotation
// decodes to the region argument. Its flags turn on a one-time rename of that annotation,
// permanent refusal, or an extra tool with a rich schema. Each test saves the server as Remote,
// lists tools or calls one, then inspects what the server saw and what was written to the home.
json annotated(const std::string& header) {
    return {{"type", "object"},
            {"properties", {{"region", {{"type", "string"}, {"x-mcp-header", header}}},
                            {"note", {{"type", "string"}, {"x-mcp-header", "Note"}}},
                            {"text", {{"type", "string"}}}}}};
}

// A schema with the keywords a careless copy loses: its dialect, definitions and
// references, closed objects, composition and conditions, and the annotation.
json rich_schema() {
    // Compared whole against what the client offers and stores, so any keyword that is dropped or
    // rewritten fails the test.
    return json::parse(R"({
      "$schema": "https://json-schema.org/draft/2020-12/schema",
      "type": "object",
      "$defs": {"userId": {"type": "string", "pattern": "^[a-z0-9-]+$"}},
      "properties": {
        "id": {"$ref": "#/$defs/userId"},
        "tenant": {"type": "string", "x-mcp-header": "Tenant", "minLength": 1},
        "mode": {"oneOf": [{"const": "fast"}, {"const": "safe"}]},
        "limit": {"anyOf": [{"type": "integer", "minimum": 1}, {"type": "null"}]},
        "filter": {"allOf": [{"type": "object"}], "not": {"required": ["bad"]}},
        "items": {"type": "array", "items": {"type": "string"}, "prefixItems": [{"type": "string"}]}
      },
      "if": {"properties": {"mode": {"const": "safe"}}},
      "then": {"required": ["limit"]},
      "else": {"required": []},
      "required": ["id", "tenant"],
      "additionalProperties": false
    })");
}

struct StatelessServer {
    httplib::Server server;
    // Stays 0 until the constructor binds; bind_to_any_port returns the free port it chose.
    int port = 0;
    // Guards requests and region_header, which the handlers touch from httplib's worker threads
    // while the test reads them.
    std::mutex mutex;
    std::string region_header = "Region";  // the annotation the listing names now
    bool renames_once = false;             // at the first call, region's header becomes "Zone"
    bool always_mismatch = false;          // every call is refused as mismatched
    bool offers_rich = false;              // the listing also offers a tool with rich_schema()
    std::vector<json> requests;            // each: method and every header of interest

    StatelessServer() {
        server.Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) { post(req, res); });
        port = server.bind_to_any_port("127.0.0.1");
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }

    void post(const httplib::Request& req, httplib::Response& res) {
        json message = json::parse(req.body);
        std::string method = message.value("method", "");
        std::lock_guard lock(mutex);
        json seen = {{"method", method}};
        // Header names are lowercased before use as keys, so the tests' lookups do not depend on
        // the case the client sent.
        for (const auto& [name, value] : req.headers) {
            std::string lower = name;
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (lower.starts_with("mcp-") || lower == "mcp-protocol-version") seen["headers"][lower] = value;
        }
        requests.push_back(seen);
        // Refusals use HTTP 400 with a JSON-RPC error that echoes the request id; -32020 is the
        // mismatch code.
        auto refuse = [&](int code, const std::string& text) {
            res.status = 400;
            json error = {{"jsonrpc", "2.0"}, {"id", message["id"]}, {"error", {{"code", code}, {"message", text}}}};
            res.set_content(error.dump(), "application/json");
        };
        // Checked for every method, notifications included, which is why the header test can
        // expect the right Mcp-Method on every request.
        if (req.get_header_value("Mcp-Method") != method) return refuse(-32020, "Mcp-Method does not match");
        json result;
        if (method == "server/discover") {
            result = {{"supportedVersions", {"2026-07-28"}}, {"capabilities", {{"tools", json::object()}}}};
        } else if (method == "tools/list") {
            // score is a number property annotated for a header. The client leaves such a tool
            // out, and the log names the allowed types, which the first test looks for.
            json bad = {{"type", "object"}, {"properties", {{"score", {{"type", "number"}, {"x-mcp-header", "Score"}}}}}};
            result = {{"tools", {{{"name", "echo"}, {"inputSchema", annotated(region_header)}},
                                 {{"name", "scored"}, {"inputSchema", bad}}}}};
            if (offers_rich) result["tools"].push_back({{"name", "lookup"}, {"inputSchema", rich_schema()}});
        } else if (method == "tools/call") {
            // With renames_once, the first call switches the annotation to Zone before checking.
            // That call fails on its Region header, and the client must list again to learn Zone.
            if (renames_once && region_header == "Region") region_header = "Zone";
            const json& args = message["params"]["arguments"];
            std::string expected = args.value("region", "");
            // A call matches when Mcp-Name equals the tool name and, for echo only, the header
            // named by the current annotation exists and decodes to the region argument. A missing
            // region argument compares as empty.
            bool matches = req.get_header_value("Mcp-Name") == message["params"]["name"] &&
                           (message["params"]["name"] != "echo" ||
                            (req.has_header("Mcp-Param-" + region_header) &&
                             ext_test::sentinel_decoded(req.get_header_value("Mcp-Param-" + region_header)) == expected));
            if (always_mismatch || !matches) return refuse(-32020, "Header mismatch: Mcp-Param-" + region_header);
            result = {{"content", {{{"type", "text"}, {"text", "ok " + expected}}}}};
        } else {
            // Any other method, such as a notification, gets 202 with no body.
            res.status = 202;
            return;
        }
        res.set_content(json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}}.dump(), "application/json");
    }
    std::vector<json> seen() {
        // Returns a copy taken under the lock, so tests can read while handlers still run.
        std::lock_guard lock(mutex);
        return requests;
    }
    std::vector<std::string> methods() {
        std::vector<std::string> out;
        for (const auto& request : seen()) out.push_back(request["method"]);
        return out;
    }
};

class StatelessRemote : public ::testing::Test {
protected:
    void SetUp() override { set_mcp_timings(fast_timings(std::chrono::milliseconds(20000))); }
    void TearDown() override {
        close_all_servers();
        // Restores a default McpTimings so later tests do not inherit the timings set in SetUp.
        set_mcp_timings(McpTimings{});
    }
    void add(const std::string& url) {
        // Saves a remote entry named Remote, trusted, with the given URL; the name gives tools
        // their mcp__remote__ prefix.
        ServerEdit edit{"Remote", "", "", "trusted", url, nullptr};
        auto saved = mcp_save(edit);
        ASSERT_TRUE(saved) << saved.error();
    }
    TempHome home;
};

}  // namespace

TEST_F(StatelessRemote, AToolWithAnUnsoundAnnotationIsLeftOutAndLogged) {
    StatelessServer fake;
    testkit::Serving serving(fake.server);
    add(fake.url());
    std::vector<std::string> names;
    // UntilListed waits for the server's listing before returning the tools offered to the model.
    for (const auto& tool : mcp_tools_for_model(ListingWait::UntilListed)) names.push_back(tool.name);
    EXPECT_EQ(names, std::vector<std::string>{"mcp__remote__echo"});
    std::string log = testkit::read_text(home.file("mcp.log.jsonl"));
    size_t at = log.find("mcp_tool_left_out");
    ASSERT_NE(at, std::string::npos) << log;
    // Cuts out the one log line holding the left-out event, from the newline before it to the
    // newline after it, so both checks apply to that entry.
    std::string line = log.substr(log.rfind('\n', at) + 1, log.find('\n', at) - log.rfind('\n', at) - 1);
    EXPECT_NE(line.find("scored"), std::string::npos) << line;
    EXPECT_NE(line.find("integer、string 或 boolean"), std::string::npos) << line;
    close_all_servers();
}

TEST_F(StatelessRemote, EveryRequestCarriesItsHeadersAndACallItsAnnotatedArguments) {
    StatelessServer fake;
    testkit::Serving serving(fake.server);
    add(fake.url());
    // region holds a comma and non-ASCII text, and text holds a CRLF followed by a header-like
    // line. The checks below show text never becomes a header and region arrives encoded.
    auto called = call_mcp_tool("mcp__remote__echo", {{"region", "Hello, 世界"}, {"text", "a\r\nX-Evil: 1"}});
    ASSERT_TRUE(called) << called.error();
    EXPECT_NE(called->find("ok Hello, 世界"), std::string::npos) << *called;
    auto seen = fake.seen();
    ASSERT_FALSE(seen.empty());
    for (const auto& request : seen) {
        json headers = request.value("headers", json::object());
        // Every request, discovery and listing included, carries the revision and its own method,
        // and none carries a session id.
        EXPECT_EQ(headers.value("mcp-protocol-version", ""), "2026-07-28") << request.dump();
        EXPECT_EQ(headers.value("mcp-method", ""), request["method"]) << request.dump();
        EXPECT_FALSE(headers.contains("mcp-session-id")) << request.dump();
        EXPECT_FALSE(headers.contains("x-evil")) << request.dump();
    }
    const json& call = seen.back();
    ASSERT_EQ(call["method"], "tools/call");
    EXPECT_EQ(call["headers"].value("mcp-name", ""), "echo");
    // The value is sent in an encoded-word form, which the fake decodes back to the original
    // argument before comparing.
    EXPECT_EQ(call["headers"].value("mcp-param-region", ""), "=?base64?SGVsbG8sIOS4lueVjA==?=");
    // An argument without annotation is not mirrored.
    EXPECT_FALSE(call["headers"].contains("mcp-param-text")) << call.dump();
    close_all_servers();
}

TEST_F(StatelessRemote, AHeaderMismatchListsTheToolsAgainAndRetriesOnce) {
    struct Case {
        bool renames_once;
        bool always_mismatch;
        bool succeeds;
    };
    // First case: the annotation is renamed once, so the retry after relisting succeeds with the
    // new header. Second case: every call is refused, so the single retry fails too and the
    // server's message reaches the caller.
    for (const Case& c : {Case{true, false, true}, Case{false, true, false}}) {
        StatelessServer fake;
        fake.renames_once = c.renames_once;
        fake.always_mismatch = c.always_mismatch;
        testkit::Serving serving(fake.server);
        add(fake.url());
        ASSERT_FALSE(mcp_tools_for_model(ListingWait::UntilListed).empty());
        // Counting from here keeps the initial listing out of the checks below.
        size_t before = fake.seen().size();
        auto called = call_mcp_tool("mcp__remote__echo", {{"region", "us-west1"}});
        EXPECT_EQ(called.has_value(), c.succeeds) << (called ? *called : called.error());
        if (!called) {
            EXPECT_NE(called.error().find("Header mismatch"), std::string::npos) << called.error();
        }
        // Exactly two attempts, with a listing of the tools between them.
        auto methods = fake.methods();
        std::vector<size_t> calls;
        for (size_t i = before; i < methods.size(); ++i)
            if (methods[i] == "tools/call") calls.push_back(i);
        ASSERT_EQ(calls.size(), 2u) << testing::PrintToString(methods);
        // A tools/list must lie between the two calls, showing the client relists after the first
        // mismatch before retrying.
        EXPECT_NE(std::find(methods.begin() + static_cast<long>(calls[0]), methods.begin() + static_cast<long>(calls[1]), "tools/list"),
                  methods.begin() + static_cast<long>(calls[1]));
        auto seen = fake.seen();
        if (c.renames_once) {
            // The retry mirrors region under Zone and no longer under Region.
            EXPECT_EQ(seen.back()["headers"].value("mcp-param-zone", ""), "us-west1") << seen.back().dump();
            EXPECT_FALSE(seen.back()["headers"].contains("mcp-param-region")) << seen.back().dump();
        }
        close_all_servers();
    }
}

TEST_F(StatelessRemote, TheSchemaKeptAndOfferedIsTheServersOwn) {
    StatelessServer fake;
    fake.offers_rich = true;
    testkit::Serving serving(fake.server);
    add(fake.url());
    json offered;
    for (const auto& tool : mcp_tools_for_model(ListingWait::UntilListed))
        if (tool.name == "mcp__remote__lookup") offered = tool.parameters;
    // The parameters offered to the model equal the server's schema exactly, x-mcp-header
    // included.
    EXPECT_EQ(offered, rich_schema());
    // The listing kept for later turns holds it unchanged as well.
    json stored = json::parse(testkit::read_text(home.file("mcp_tools.json")));
    bool found = false;
    for (const auto& [key, entry] : stored.items())
        for (const auto& tool : entry.value("tools", json::array()))
            if (tool.value("name", "") == "lookup") {
                found = true;
                EXPECT_EQ(tool["inputSchema"], rich_schema());
            }
    EXPECT_TRUE(found) << stored.dump();
    // And the kept schema still drives the headers of a call.
    auto called = call_mcp_tool("mcp__remote__lookup", {{"id", "u-1"}, {"tenant", "acme"}});
    ASSERT_TRUE(called) << called.error();
    auto seen = fake.seen();
    ASSERT_EQ(seen.back()["method"], "tools/call");
    EXPECT_EQ(seen.back()["headers"].value("mcp-param-tenant", ""), "acme") << seen.back().dump();
    close_all_servers();
}

TEST_F(StatelessRemote, AFirstCallOnANewConnectionAlreadyCarriesItsArguments) {
    StatelessServer fake;
    testkit::Serving serving(fake.server);
    add(fake.url());
    ASSERT_FALSE(mcp_tools_for_model(ListingWait::UntilListed).empty());
    // A new connection, as a turn makes it: the tool is offered from the stored
    // listing while the server starts in the background, and called at once.
    close_all_servers();
    // Requests before this point belong to the first connection.
    size_t before = fake.seen().size();
    ASSERT_FALSE(mcp_tools_for_model(ListingWait::Background).empty());
    auto called = call_mcp_tool("mcp__remote__echo", {{"region", "eu-1"}});
    ASSERT_TRUE(called) << called.error();
    auto seen = fake.seen();
    std::vector<json> calls;
    for (size_t i = before; i < seen.size(); ++i)
        if (seen[i]["method"] == "tools/call") calls.push_back(seen[i]);
    ASSERT_EQ(calls.size(), 1u) << "sent once, not refused first for missing headers";
    // The region header is already on that single attempt.
    EXPECT_EQ(calls[0]["headers"].value("mcp-param-region", ""), "eu-1") << calls[0].dump();
    close_all_servers();
}
