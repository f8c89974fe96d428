// Sign-in to a remote tool server against a fake authorization server on
// 127.0.0.1 that checks what a careful client must send: discovery through the
// server's challenge and metadata, registration with a loopback redirect, PKCE
// (the fake verifies the verifier against the challenge), the state, the
// resource, refresh before a second sign-in, and where the tokens end up.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "extensions/server_auth.h"
#include "extensions/server_commands.h"
#include "tests/extensions/ext_helpers.h"
#include "tests/testkit/serve.h"

using namespace ext_test;
using testkit::TempHome;

namespace {

std::string base64url_sha256(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char encoded[64];
    int size = EVP_EncodeBlock(encoded, digest, sizeof digest);
    std::string b64(reinterpret_cast<char*>(encoded), static_cast<size_t>(size));
    for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    return b64;
}

// A tool server and its authorization server on one port.
struct FakeSignIn {
    httplib::Server server;
    int port = 0;
    std::mutex mutex;
    // What the test changes.
    json pkce_methods = json::array({"S256"});
    bool wrong_state = false;             // the redirect carries another state
    std::set<std::string> valid_tokens;   // access tokens /mcp accepts
    // What the fake saw.
    std::vector<json> registrations;
    std::vector<httplib::Params> authorizations;
    std::vector<httplib::Params> token_requests;
    bool pkce_ok = false;
    int issued = 0;

    FakeSignIn() {
        server.Get("/.well-known/oauth-protected-resource/mcp", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(json{{"resource", url()}, {"authorization_servers", {origin()}}, {"scopes_supported", {"files", "search"}}}.dump(),
                            "application/json");
        });
        server.Get("/.well-known/oauth-authorization-server", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex);
            res.set_content(json{{"issuer", origin()}, {"authorization_endpoint", origin() + "/authorize"},
                                 {"token_endpoint", origin() + "/token"}, {"registration_endpoint", origin() + "/register"},
                                 {"code_challenge_methods_supported", pkce_methods}}.dump(),
                            "application/json");
        });
        server.Post("/register", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            registrations.push_back(json::parse(req.body));
            res.status = 201;
            res.set_content(json{{"client_id", "kelvo-client"}}.dump(), "application/json");
        });
        server.Get("/authorize", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            authorizations.push_back(req.params);
            std::string state = wrong_state ? "forged" : req.get_param_value("state");
            res.set_redirect(req.get_param_value("redirect_uri") + "?code=the-code&state=" + state);
        });
        server.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            token_requests.push_back(req.params);
            if (req.get_param_value("grant_type") == "authorization_code") {
                const auto& asked = authorizations.back();
                pkce_ok = base64url_sha256(req.get_param_value("code_verifier")) == asked.find("code_challenge")->second;
                if (!pkce_ok || req.get_param_value("code") != "the-code") {
                    res.status = 400;
                    res.set_content(R"({"error":"invalid_grant"})", "application/json");
                    return;
                }
            } else if (req.get_param_value("refresh_token") != "refresh-secret-1") {
                res.status = 400;
                res.set_content(R"({"error":"invalid_grant"})", "application/json");
                return;
            }
            std::string token = "access-secret-" + std::to_string(++issued);
            valid_tokens.insert(token);
            json answer = {{"access_token", token}, {"token_type", "Bearer"}, {"expires_in", 3600}};
            if (req.get_param_value("grant_type") == "authorization_code") answer["refresh_token"] = "refresh-secret-1";
            res.set_content(answer.dump(), "application/json");
        });
        server.Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
            std::string auth = req.get_header_value("Authorization");
            {
                std::lock_guard lock(mutex);
                if (!auth.starts_with("Bearer ") || !valid_tokens.contains(auth.substr(7))) {
                    res.status = 401;
                    res.set_header("WWW-Authenticate", "Bearer resource_metadata=\"" + origin() +
                                                           "/.well-known/oauth-protected-resource/mcp\"");
                    return;
                }
            }
            json message = json::parse(req.body);
            std::string method = message.value("method", "");
            if (!message.contains("id")) {
                res.status = 202;
                return;
            }
            json result = method == "initialize"
                              ? json{{"protocolVersion", "2025-11-25"}, {"capabilities", {{"tools", json::object()}}},
                                     {"serverInfo", {{"name", "fake"}, {"version", "1"}}}}
                              : json{{"tools", json::array({{{"name", "lookup"}, {"inputSchema", {{"type", "object"}}}}})}};
            res.set_content(json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}}.dump(), "application/json");
        });
        server.Get("/mcp", [](const httplib::Request&, httplib::Response& res) { res.status = 405; });
        port = server.bind_to_any_port("127.0.0.1");
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
    std::string url() const { return origin() + "/mcp"; }
};

// Stands in for the browser: follows the authorization page's redirect back to Kelvo.
struct CurlOpener {
    testkit::ScopedEnv opener{"KELVO_OPENER", std::string(KELVO_SOURCE_DIR) + "/tests/conformance/follow_redirect.sh"};
};

// Every file of the home but the token file that holds one of `secrets`.
std::vector<std::string> files_with_secrets(const std::string& home, const std::string& token_file,
                                            const std::vector<std::string>& secrets) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
        if (!entry.is_regular_file() || entry.path() == token_file) continue;
        std::string text = testkit::read_text(entry.path().string());
        for (const auto& secret : secrets)
            if (text.find(secret) != std::string::npos) found.push_back(entry.path().string() + " has " + secret);
    }
    return found;
}

}  // namespace

TEST(ServerSignIn, SignsInThroughTheBrowserThenRefreshesAndKeepsTokensInTheirOwnFile) {
    TempHome home;
    CurlOpener opener;
    set_mcp_timings(fast_timings());
    FakeSignIn fake;
    testkit::Serving serving(fake.server);
    write_servers(home, {{{"name", "Docs"}, {"url", fake.url()}, {"trust", "ask"}}});

    json first = mcp_test("Docs");
    ASSERT_EQ(first["ok"], true) << first.dump();
    {
        std::lock_guard lock(fake.mutex);
        ASSERT_EQ(fake.registrations.size(), 1u);
        std::string redirect = fake.registrations[0]["redirect_uris"][0];
        EXPECT_TRUE(redirect.starts_with("http://127.0.0.1:")) << redirect;
        ASSERT_EQ(fake.authorizations.size(), 1u);
        auto& asked = fake.authorizations[0];
        EXPECT_EQ(asked.find("code_challenge_method")->second, "S256");
        EXPECT_EQ(asked.find("resource")->second, fake.url());
        EXPECT_EQ(asked.find("scope")->second, "files search");  // from the resource's metadata
        EXPECT_EQ(asked.find("client_id")->second, "kelvo-client");
        EXPECT_EQ(asked.find("redirect_uri")->second, redirect);
        EXPECT_GE(asked.find("state")->second.size(), 16u);
        EXPECT_TRUE(fake.pkce_ok);
        EXPECT_EQ(fake.token_requests[0].find("resource")->second, fake.url());
    }
    std::string token_file = home.file("mcp_tokens/docs.json");
    struct stat info {};
    ASSERT_EQ(::stat(token_file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_NE(testkit::read_text(token_file).find("access-secret-1"), std::string::npos);

    // The access token expires: the next connection refreshes it without the browser.
    {
        std::lock_guard lock(fake.mutex);
        fake.valid_tokens.clear();
    }
    close_all_servers();
    json second = mcp_test("Docs");
    ASSERT_EQ(second["ok"], true) << second.dump();
    {
        std::lock_guard lock(fake.mutex);
        EXPECT_EQ(fake.authorizations.size(), 1u);
        ASSERT_EQ(fake.token_requests.size(), 2u);
        EXPECT_EQ(fake.token_requests[1].find("grant_type")->second, "refresh_token");
        EXPECT_EQ(fake.token_requests[1].find("resource")->second, fake.url());
    }
    std::string stored = testkit::read_text(token_file);
    EXPECT_NE(stored.find("access-secret-2"), std::string::npos);
    EXPECT_NE(stored.find("refresh-secret-1"), std::string::npos);  // kept: the refresh gave no new one

    close_all_servers();
    EXPECT_EQ(files_with_secrets(home.path(), token_file, {"access-secret-1", "access-secret-2", "refresh-secret-1", "the-code"}),
              std::vector<std::string>{});

    ASSERT_TRUE(mcp_remove("Docs"));
    EXPECT_FALSE(std::filesystem::exists(token_file));
}

// A redirect that does not carry this sign-in's state, and an authorization
// server without S256, end the sign-in before any code is traded for a token.
TEST(ServerSignIn, RefusesAForgedRedirectAndAServerWithoutS256) {
    struct Case {
        bool wrong_state;
        json methods;
        size_t authorizations;
        std::string said;
    };
    std::vector<Case> cases = {
        {true, json::array({"S256"}), 1, "状态不符"},
        {false, json::array({"plain"}), 0, "PKCE"},
    };
    for (const auto& c : cases) {
        TempHome home;
        CurlOpener opener;
        set_mcp_timings(fast_timings());
        FakeSignIn fake;
        fake.wrong_state = c.wrong_state;
        fake.pkce_methods = c.methods;
        testkit::Serving serving(fake.server);
        write_servers(home, {{{"name", "Docs"}, {"url", fake.url()}, {"trust", "ask"}}});
        json tested = mcp_test("Docs");
        EXPECT_EQ(tested["ok"], false);
        EXPECT_NE(tested["error"].get<std::string>().find(c.said), std::string::npos) << tested.dump();
        std::lock_guard lock(fake.mutex);
        EXPECT_EQ(fake.authorizations.size(), c.authorizations);
        EXPECT_TRUE(fake.token_requests.empty());
        EXPECT_FALSE(std::filesystem::exists(home.file("mcp_tokens/docs.json")));
        close_all_servers();
    }
}

TEST(ServerSignIn, ReadsTheBearerChallenge) {
    struct Case {
        std::string header;
        json expected;
    };
    std::vector<Case> cases = {
        {R"(Bearer resource_metadata="https://a/.well-known/x", scope="files search")",
         {{"resource_metadata", "https://a/.well-known/x"}, {"scope", "files search"}}},
        {R"(Bearer error="insufficient_scope", scope="admin")", {{"error", "insufficient_scope"}, {"scope", "admin"}}},
        {R"(Basic realm="x", Bearer scope=read)", {{"scope", "read"}}},
        {R"(Bearer realm="say \"hi\"")", {{"realm", "say \"hi\""}}},
        {"Basic realm=\"only\"", json::object()},
        {"", json::object()},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_bearer_challenge(c.header), c.expected) << c.header;
}
