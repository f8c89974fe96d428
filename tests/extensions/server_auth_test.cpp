// Sign-in to a remote tool server against a fake authorization server on
// 127.0.0.1 that checks what a careful client must send: discovery through the
// server's challenge and metadata, registration with a loopback redirect, PKCE
// (the fake verifies the verifier against the challenge), the state, the
// resource, refresh before a second sign-in, and where the tokens end up. It
// can also play a hostile or moved authorization server: one that claims
// another issuer, a redirect that names the wrong issuer, a tool server that
// moved to a second authorization server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "extensions/registry.h"
#include "extensions/server_auth.h"
#include "extensions/server_commands.h"
#include "tests/extensions/ext_helpers.h"
#include "text/files.h"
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
        EXPECT_EQ(fake.registrations[0]["application_type"], "native");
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

namespace {

// Signs in to a fresh fake set up by `adjust`; the outcome of the user's test of the server.
struct SignInRun {
    json tested;
    std::vector<httplib::Params> authorizations, token_requests;
    std::vector<json> registrations;
    bool token_file;
    bool registered_file;
};

SignInRun sign_in_with(const std::function<void(FakeSignIn&)>& adjust, const json& oauth = nullptr) {
    TempHome home;
    CurlOpener opener;
    set_mcp_timings(fast_timings());
    FakeSignIn fake;
    adjust(fake);
    testkit::Serving serving(fake.server);
    json entry = {{"name", "Docs"}, {"url", fake.url()}, {"trust", "ask"}};
    if (!oauth.is_null()) entry["oauth"] = oauth;
    write_servers(home, {entry});
    SignInRun run;
    run.registered_file = false;
    run.tested = mcp_test("Docs");
    close_all_servers();
    std::lock_guard lock(fake.mutex);
    run.authorizations = fake.authorizations;
    run.token_requests = fake.token_requests;
    run.registrations = fake.registrations;
    run.token_file = std::filesystem::exists(home.file("mcp_tokens/docs.json"));
    run.registered_file = std::filesystem::exists(home.file("mcp_tokens/registered-clients.json"));
    return run;
}

std::string param(const httplib::Params& params, const std::string& name) {
    auto found = params.find(name);
    return found == params.end() ? "(absent)" : found->second;
}

}  // namespace

// The redirect names the authorization server that sent it: a present "iss"
// must equal the issuer the sign-in began at, character for character; a
// missing one is refused only where the server said it sends one. A refused
// redirect's code never reaches a token endpoint.
TEST(ServerSignIn, ChecksTheIssuerTheRedirectNames) {
    struct Case {
        json advertised;
        std::string iss;
        bool signs_in;
    };
    std::vector<Case> cases = {
        {true, "correct", true},   {nullptr, "omit", true},   {false, "omit", true},  {nullptr, "correct", true},
        {true, "omit", false},     {true, "wrong", false},    {nullptr, "wrong", false}, {false, "wrong", false},
        {true, "slash", false},
    };
    for (const auto& c : cases) {
        SignInRun run = sign_in_with([&](FakeSignIn& fake) {
            fake.iss_supported = c.advertised;
            fake.iss_in_redirect = c.iss;
        });
        std::string label = c.advertised.dump() + "/" + c.iss;
        EXPECT_EQ(run.tested["ok"], c.signs_in) << label << " " << run.tested.dump();
        EXPECT_EQ(run.authorizations.size(), 1u) << label;
        EXPECT_EQ(run.token_requests.size(), c.signs_in ? 1u : 0u) << label;
        EXPECT_EQ(run.token_file, c.signs_in) << label;
        if (!c.signs_in) {
            EXPECT_NE(run.tested["error"].get<std::string>().find("授权服务器标识不符"), std::string::npos) << label << run.tested.dump();
        }
    }
}

// The resource asked for is the one the metadata publishes, as it publishes
// it: a pathless identifier gets no "/" added, nor loses one it has. Metadata
// for another address, also one that only shares the first letters of the
// path, ends the sign-in before anything is asked. "offline_access" joins the
// scope exactly when the authorization server offers it.
TEST(ServerSignIn, AsksForTheResourceAndScopeTheMetadataPublishes) {
    struct Case {
        std::string resource_path;  // appended to the origin; "(url)" publishes the server's own address
        json as_scopes;
        bool signs_in;
        std::string scope;
    };
    std::vector<Case> cases = {
        {"(url)", nullptr, true, "files search"},
        {"", nullptr, true, "files search"},
        {"/", json::array({"files", "offline_access"}), true, "files search offline_access"},
        {"(url)", json::array({"files", "search"}), true, "files search"},
        {"/mc", nullptr, false, ""},
        {"/other", nullptr, false, ""},
    };
    for (const auto& c : cases) {
        std::string published;
        SignInRun run = sign_in_with([&](FakeSignIn& fake) {
            published = c.resource_path == "(url)" ? fake.url() : fake.origin() + c.resource_path;
            fake.resource = published;
            fake.as_scopes_supported = c.as_scopes;
        });
        EXPECT_EQ(run.tested["ok"], c.signs_in) << published << " " << run.tested.dump();
        if (!c.signs_in) {
            EXPECT_TRUE(run.authorizations.empty()) << published;
            EXPECT_TRUE(run.registrations.empty()) << published;
            continue;
        }
        ASSERT_EQ(run.authorizations.size(), 1u) << published;
        ASSERT_EQ(run.token_requests.size(), 1u) << published;
        EXPECT_EQ(param(run.authorizations[0], "resource"), published);
        EXPECT_EQ(param(run.token_requests[0], "resource"), published);
        EXPECT_EQ(param(run.authorizations[0], "scope"), c.scope) << published;
    }
}

// A tool server that moves to another authorization server: the old one's
// tokens are dropped instead of refreshed there, Kelvo registers at the new
// one and never shows it the old client id. Registrations are kept per
// authorization server, so moving back reuses the first one's.
TEST(ServerSignIn, RegistersAgainWhenTheServerMovesToAnotherAuthorizationServer) {
    TempHome home;
    CurlOpener opener;
    set_mcp_timings(fast_timings());
    FakeSignIn fake;
    FakeSignIn moved;
    moved.client_id = "moved-client";
    moved.client_secret = "moved-client-secret";
    moved.token_prefix = "moved-secret-";
    testkit::Serving serving(fake.server);
    testkit::Serving moved_serving(moved.server);
    write_servers(home, {{{"name", "Docs"}, {"url", fake.url()}, {"trust", "ask"}}});
    ASSERT_EQ(mcp_test("Docs")["ok"], true);
    std::string first_redirect;
    {
        std::lock_guard lock(fake.mutex);
        ASSERT_EQ(fake.registrations.size(), 1u);
        first_redirect = fake.registrations[0]["redirect_uris"][0];
        fake.authorization_server = moved.origin();
        fake.valid_tokens.clear();
        fake.accept_prefix = "moved-secret-";
    }
    close_all_servers();
    json after_move = mcp_test("Docs");
    ASSERT_EQ(after_move["ok"], true) << after_move.dump();
    {
        std::lock_guard lock(moved.mutex);
        EXPECT_EQ(moved.registrations.size(), 1u);
        ASSERT_EQ(moved.authorizations.size(), 1u);
        EXPECT_EQ(param(moved.authorizations[0], "client_id"), "moved-client");
        ASSERT_EQ(moved.token_requests.size(), 1u);
        EXPECT_EQ(param(moved.token_requests[0], "client_id"), "moved-client");
    }
    {
        std::lock_guard lock(fake.mutex);
        EXPECT_EQ(fake.token_requests.size(), 1u);  // no refresh at the server it left
    }
    std::string token_file = home.file("mcp_tokens/docs.json");
    json stored = json::parse(testkit::read_text(token_file));
    EXPECT_EQ(stored["issuer"], moved.origin());
    EXPECT_EQ(stored["access_token"], "moved-secret-1");

    // Back to the first: its registration is still good where the redirect port could be had again.
    {
        std::lock_guard lock(fake.mutex);
        fake.authorization_server.clear();
        fake.accept_prefix.clear();
    }
    close_all_servers();
    json back = mcp_test("Docs");
    ASSERT_EQ(back["ok"], true) << back.dump();
    {
        std::lock_guard lock(fake.mutex);
        ASSERT_EQ(fake.authorizations.size(), 2u);
        EXPECT_EQ(param(fake.authorizations[1], "client_id"), "kelvo-client");
        bool same_port = param(fake.authorizations[1], "redirect_uri") == first_redirect;
        EXPECT_EQ(fake.registrations.size(), same_port ? 1u : 2u);
    }
    std::string registered = home.file("mcp_tokens/registered-clients.json");
    EXPECT_EQ(testkit::file_mode(registered) & 0777, 0600u);
    json clients = json::parse(testkit::read_text(registered));
    EXPECT_EQ(clients[fake.origin()]["client_id"], "kelvo-client");
    EXPECT_EQ(clients[moved.origin()]["client_id"], "moved-client");
    EXPECT_EQ(clients[moved.origin()]["client_secret"], "moved-client-secret");
    // The client secret and the tokens stay in those two files: no log or listing cache holds them.
    EXPECT_EQ(fake_sign_in::files_with_secrets_outside(home.path(), {token_file, registered},
                                                       {"moved-client-secret", "moved-secret-1", "access-secret-2", "refresh-secret-1"}),
              std::vector<std::string>{});
    close_all_servers();
}

// A step up asks for the scope the server now names together with what the
// first sign-in asked for, so the rights the other tools need are kept.
TEST(ServerSignIn, StepUpKeepsTheScopeAskedBefore) {
    SignInRun run = sign_in_with([](FakeSignIn& fake) {
        fake.list_needs_scope = "admin";
        fake.as_scopes_supported = json::array({"files", "search", "admin", "offline_access"});
    });
    EXPECT_EQ(run.tested["ok"], true) << run.tested.dump();
    ASSERT_EQ(run.authorizations.size(), 2u);
    EXPECT_EQ(param(run.authorizations[0], "scope"), "files search offline_access");
    EXPECT_EQ(param(run.authorizations[1], "scope"), "files search admin offline_access");
}

// A token that expires within the minute is refreshed before the request that
// would carry it, so the server never refuses it; work nobody asked for may
// refresh too, as that never opens the browser.
TEST(ServerSignIn, RefreshesATokenAheadOfItsExpiry) {
    TempHome home;
    CurlOpener opener;
    set_mcp_timings(fast_timings());
    FakeSignIn fake;
    fake.first_expires_in = 30;
    testkit::Serving serving(fake.server);
    write_servers(home, {{{"name", "Docs"}, {"url", fake.url()}, {"trust", "ask"}}});
    json tested = mcp_test("Docs");
    ASSERT_EQ(tested["ok"], true) << tested.dump();
    {
        std::lock_guard lock(fake.mutex);
        ASSERT_EQ(fake.token_requests.size(), 2u);
        EXPECT_EQ(param(fake.token_requests[1], "grant_type"), "refresh_token");
        EXPECT_EQ(fake.refused_bearers, 0);
        ASSERT_FALSE(fake.bearers.empty());
        for (const auto& bearer : fake.bearers) EXPECT_EQ(bearer, "Bearer access-secret-2");
    }
    close_all_servers();

    // Time passes: the stored token's expiry is behind it. A background listing renews it.
    std::string token_file = home.file("mcp_tokens/docs.json");
    json stored = json::parse(testkit::read_text(token_file));
    stored["expires_at"] = stored["expires_at"].get<long long>() - 7200;
    ASSERT_TRUE(files::write_atomic(token_file, stored.dump(), 0600));
    {
        ExternalCallScope quiet({.no_sign_in = true});
        auto listed = list_server_tools(load_servers().front());
        EXPECT_TRUE(listed.has_value()) << (listed ? "" : listed.error().text);
    }
    {
        std::lock_guard lock(fake.mutex);
        EXPECT_EQ(fake.authorizations.size(), 1u);
        ASSERT_EQ(fake.token_requests.size(), 3u);
        EXPECT_EQ(param(fake.token_requests[2], "grant_type"), "refresh_token");
        EXPECT_EQ(fake.refused_bearers, 0);
        EXPECT_EQ(fake.bearers.back(), "Bearer access-secret-3");
    }
    EXPECT_EQ(testkit::file_mode(token_file) & 0777, 0600u);
    close_all_servers();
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
        std::string metadata_issuer;
        size_t authorizations;
        std::string said;
    };
    std::vector<Case> cases = {
        {true, json::array({"S256"}), "", 1, "状态不符"},
        {false, json::array({"plain"}), "", 0, "PKCE"},
        // Metadata that claims another issuer than the one its address was built from is not used at all.
        {false, json::array({"S256"}), "https://elsewhere.example", 0, "自称是另一个授权服务器"},
    };
    for (const auto& c : cases) {
        TempHome home;
        CurlOpener opener;
        set_mcp_timings(fast_timings());
        FakeSignIn fake;
        fake.wrong_state = c.wrong_state;
        fake.pkce_methods = c.methods;
        fake.metadata_issuer = c.metadata_issuer;
        testkit::Serving serving(fake.server);
        write_servers(home, {{{"name", "Docs"}, {"url", fake.url()}, {"trust", "ask"}}});
        json tested = mcp_test("Docs");
        EXPECT_EQ(tested["ok"], false);
        EXPECT_NE(tested["error"].get<std::string>().find(c.said), std::string::npos) << tested.dump();
        std::lock_guard lock(fake.mutex);
        EXPECT_EQ(fake.authorizations.size(), c.authorizations);
        EXPECT_TRUE(fake.token_requests.empty());
        if (!c.metadata_issuer.empty()) {
            EXPECT_TRUE(fake.registrations.empty());
        }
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

// An authorization server that reads client metadata documents gets the address
// of the one the user published as the client ID, with nothing registered and
// no secret; without either half (no document configured, or a server that does
// not say it reads them) Kelvo registers itself as before. An address that
// cannot name a document stops the sign-in with what to mend.
TEST(ServerSignIn, UsesThePublishedClientDocumentWhereTheServerReadsThem) {
    const std::string document = "https://kelvo.example/oauth/client.json";
    struct Case {
        const char* what;
        json advertised;
        std::string configured;
        std::string client_id;  // empty: the sign-in fails before the browser
        bool registers;
    };
    const Case cases[] = {
        {"document and support", true, document, document, false},
        {"support, no document", true, "", "kelvo-client", true},
        {"document, no support", nullptr, document, "kelvo-client", true},
        {"document, support refused", false, document, "kelvo-client", true},
        {"plain http document", true, "http://kelvo.example/oauth/client.json", "", false},
        {"document without a path", true, "https://kelvo.example/", "", false},
        {"document with a query", true, "https://kelvo.example/client.json?v=2", "", false},
        {"document with a fragment", true, "https://kelvo.example/client.json#x", "", false},
        {"document with a user", true, "https://me@kelvo.example/client.json", "", false},
        {"document with dot segments", true, "https://kelvo.example/a/../client.json", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json oauth = c.configured.empty() ? json() : json{{"client_id_metadata_document", c.configured}};
        SignInRun run = sign_in_with([&](FakeSignIn& fake) { fake.cimd_supported = c.advertised; }, oauth);
        EXPECT_EQ(run.registrations.size(), c.registers ? 1u : 0u);
        EXPECT_EQ(run.registered_file, c.registers);
        if (c.client_id.empty()) {
            EXPECT_EQ(run.tested["ok"], false) << run.tested;
            EXPECT_NE(run.tested.dump().find("client_id_metadata_document"), std::string::npos) << run.tested;
            EXPECT_TRUE(run.authorizations.empty());
            continue;
        }
        ASSERT_EQ(run.tested["ok"], true) << run.tested;
        ASSERT_EQ(run.authorizations.size(), 1u);
        EXPECT_EQ(param(run.authorizations[0], "client_id"), c.client_id);
        ASSERT_FALSE(run.token_requests.empty());
        EXPECT_EQ(param(run.token_requests[0], "client_id"), c.client_id);
        EXPECT_TRUE(run.token_file);
    }
}
