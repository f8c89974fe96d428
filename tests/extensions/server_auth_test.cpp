// Sign-in to a remote tool server against a fake authorization server on
// 127.0.0.1 that checks what a careful client must send: discovery through the
// server's challenge and metadata, registration with a loopback redirect, PKCE
// (the fake verifies the verifier against the challenge), the state, the
// resource, refresh before a second sign-in, and where the tokens end up.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "extensions/registry.h"
#include "extensions/server_auth.h"
#include "extensions/server_commands.h"
#include "tests/extensions/ext_helpers.h"
#include "tests/fakes/fake_sign_in.h"
#include "tests/testkit/serve.h"

using namespace ext_test;
using testkit::TempHome;
using fake_sign_in::FakeSignIn;

namespace {

// Stands in for the browser: follows the authorization page's redirect back to Kelvo.
struct CurlOpener {
    testkit::ScopedEnv opener{"KELVO_OPENER", fake_sign_in::curl_opener()};
};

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
    EXPECT_EQ(fake_sign_in::files_with_secrets(home.path(), token_file, {"access-secret-1", "access-secret-2", "refresh-secret-1", "the-code"}),
              std::vector<std::string>{});

    // The user points "Docs" at another server: the old server's tokens are not sent there.
    FakeSignIn other;
    other.token_prefix = "other-secret-";
    testkit::Serving other_serving(other.server);
    write_servers(home, {{{"name", "Docs"}, {"url", other.url()}, {"trust", "ask"}}});
    json moved = mcp_test("Docs");
    ASSERT_EQ(moved["ok"], true) << moved.dump();
    {
        std::lock_guard lock(other.mutex);
        EXPECT_EQ(other.authorizations.size(), 1u);
        EXPECT_FALSE(other.bearers.empty());
        for (const auto& bearer : other.bearers) EXPECT_EQ(bearer, "Bearer other-secret-1");
        for (const auto& request : other.token_requests) EXPECT_NE(request.find("grant_type")->second, "refresh_token");
    }
    close_all_servers();

    ASSERT_TRUE(mcp_remove("Docs"));
    EXPECT_FALSE(std::filesystem::exists(token_file));
}

// Two listings refused side by side sign in once: the second waits for the
// first and uses its token instead of opening the browser again.
TEST(ServerSignIn, SideBySideRefusalsSignInOnce) {
    TempHome home;
    CurlOpener opener;
    set_mcp_timings(fast_timings());
    FakeSignIn fake;
    testkit::Serving serving(fake.server);
    write_servers(home, {{{"name", "Docs"}, {"url", fake.url()}, {"trust", "ask"}}});
    McpServer server = load_servers().front();
    std::vector<std::thread> callers;
    std::vector<int> listed(2, 0);
    for (int i = 0; i < 2; ++i)
        callers.emplace_back([&, i] { listed[i] = list_server_tools(server).has_value() ? 1 : 0; });
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(listed, (std::vector<int>{1, 1}));
    std::lock_guard lock(fake.mutex);
    EXPECT_EQ(fake.authorizations.size(), 1u);
    EXPECT_EQ(fake.token_requests.size(), 1u);  // no refresh of the token just issued either
    close_all_servers();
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

// Through the real program, as the dialog does it: a remote server is saved and
// tested at once. Without a browser the sign-in cannot happen and the list says
// the server waits for it; with one, the test signs in and lists the tools.
TEST(ServerSignIn, ASavedRemoteServerIsTestedAndShowsWhetherItWaitsForSignIn) {
    TempHome home;
    FakeSignIn fake;
    testkit::Serving serving(fake.server);
    auto command = [](int id, const std::string& name, const json& args) {
        return json{{"id", id}, {"cmd", name}, {"args", args}}.dump();
    };
    auto is_reply = [](int id) {
        return [id](const json& line) { return line.is_object() && line.value("id", json()) == id && !line.contains("event"); };
    };
    struct Case {
        const char* what;
        std::string opener;
        bool signed_in;
    };
    const Case cases[] = {
        {"no browser to open", home.file("no-such-browser"), false},
        {"the browser signs in", fake_sign_in::curl_opener(), true},
    };
    for (const auto& c : cases) {
        // The test runs on a worker: the list is asked for once it has answered, as the page does.
        testkit::LiveProgram bridge(KELVO_BINARY, {"bridge"}, {"KELVO_OPENER=" + c.opener});
        bridge.send(command(1, "mcp_save", {{"name", "Docs"}, {"url", fake.url()}, {"trust", "ask"}}));
        json saved = bridge.wait_for(is_reply(1));
        bridge.send(command(2, "mcp_test", {{"name", "Docs"}}));
        json tested = bridge.wait_for(is_reply(2));
        bridge.send(command(3, "mcp_list", json::object()));
        json listed = bridge.wait_for(is_reply(3));
        ASSERT_TRUE(saved.contains("result")) << c.what << ": " << saved;
        ASSERT_TRUE(tested.contains("result")) << c.what << ": " << tested;
        EXPECT_EQ(tested["result"]["ok"], c.signed_in) << c.what << ": " << tested;
        EXPECT_EQ(tested["result"].value("sign_in", false), !c.signed_in) << c.what << ": " << tested;
        ASSERT_EQ(listed["result"]["servers"].size(), 1u) << c.what << ": " << listed;
        EXPECT_EQ(listed["result"]["servers"][0].value("sign_in", false), !c.signed_in) << c.what << ": " << listed;
        if (c.signed_in) {
            EXPECT_EQ(tested["result"]["tools"], json::array({"lookup"})) << tested;
            std::lock_guard lock(fake.mutex);
            EXPECT_TRUE(fake.pkce_ok);
        }
    }
}
