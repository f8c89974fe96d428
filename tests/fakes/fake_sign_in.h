// A remote tool server with its own authorization server on one port of
// 127.0.0.1, for the sign-in tests: it checks what a careful client must send
// (PKCE verified against the challenge, the state, the resource) and records it.
// Its switches make it misbehave the ways a hostile or moved authorization
// server would, and a second one can stand in as the authorization server the
// tool server moved to.
#pragma once
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "text/json.h"

namespace fake_sign_in {

inline std::string base64url_sha256(const std::string& text) {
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
    bool refuse_refresh = false;          // the refresh token was revoked
    std::set<std::string> valid_tokens;   // access tokens /mcp accepts
    std::string token_prefix = "access-secret-";  // the access tokens it issues, numbered
    std::string client_id = "kelvo-client";       // the client id a registration gets
    std::string client_secret;                    // and its secret (empty: none)
    long long first_expires_in = 3600;            // the lifetime of the first token it issues; later ones live an hour
    // The authorization server's metadata: whether it says it names itself in
    // the redirect (null: it does not say), its "scopes_supported" (null:
    // none), and the "issuer" it claims (empty: its own origin).
    json iss_supported = true;
    json as_scopes_supported = nullptr;
    std::string metadata_issuer;
    json cimd_supported = nullptr;  // its "client_id_metadata_document_supported" (null: it does not say)
    // What the redirect says in "iss": "correct", "omit", "wrong" (another
    // server), "slash" (its own issuer with a "/" appended).
    std::string iss_in_redirect = "correct";
    // The resource's metadata: the "resource" it publishes (empty: url()) and
    // the authorization server it names (empty: its own origin).
    std::string resource;
    std::string authorization_server;
    std::string accept_prefix;            // /mcp also accepts tokens that start with it (issued elsewhere)
    // A scope tools/list needs: a token signed in without it is refused with
    // 403 insufficient_scope naming only this scope (empty: none needed).
    std::string list_needs_scope;
    std::map<std::string, std::string> token_scopes;  // the scope each access token was asked for
    // What the fake saw.
    std::vector<json> registrations;
    std::vector<httplib::Params> authorizations;
    std::vector<httplib::Params> token_requests;
    std::vector<std::string> bearers;     // every Authorization header /mcp received
    int refused_bearers = 0;              // requests /mcp refused although they carried a token
    bool pkce_ok = false;
    int issued = 0;

    FakeSignIn() {
        server.Get("/.well-known/oauth-protected-resource/mcp", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex);
            res.set_content(json{{"resource", resource.empty() ? url() : resource},
                                 {"authorization_servers", {authorization_server.empty() ? origin() : authorization_server}},
                                 {"scopes_supported", {"files", "search"}}}.dump(),
                            "application/json");
        });
        server.Get("/.well-known/oauth-authorization-server", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex);
            json meta = {{"issuer", metadata_issuer.empty() ? origin() : metadata_issuer},
                         {"authorization_endpoint", origin() + "/authorize"}, {"token_endpoint", origin() + "/token"},
                         {"registration_endpoint", origin() + "/register"}, {"code_challenge_methods_supported", pkce_methods}};
            if (!iss_supported.is_null()) meta["authorization_response_iss_parameter_supported"] = iss_supported;
            if (!as_scopes_supported.is_null()) meta["scopes_supported"] = as_scopes_supported;
            if (!cimd_supported.is_null()) meta["client_id_metadata_document_supported"] = cimd_supported;
            res.set_content(meta.dump(), "application/json");
        });
        server.Post("/register", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            registrations.push_back(json::parse(req.body));
            res.status = 201;
            json client = {{"client_id", client_id}};
            if (!client_secret.empty()) client["client_secret"] = client_secret;
            res.set_content(client.dump(), "application/json");
        });
        server.Get("/authorize", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            authorizations.push_back(req.params);
            std::string state = wrong_state ? "forged" : req.get_param_value("state");
            std::string iss = iss_in_redirect == "correct" ? origin()
                              : iss_in_redirect == "wrong" ? "https://elsewhere.example"
                              : iss_in_redirect == "slash" ? origin() + "/"
                                                           : "";
            std::string redirect = req.get_param_value("redirect_uri") + "?code=the-code&state=" + state;
            if (!iss.empty()) redirect += "&iss=" + httplib::detail::encode_query_param(iss);
            res.set_redirect(redirect);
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
            } else if (refuse_refresh || req.get_param_value("refresh_token") != "refresh-secret-1") {
                res.status = 400;
                res.set_content(R"({"error":"invalid_grant"})", "application/json");
                return;
            }
            std::string token = token_prefix + std::to_string(++issued);
            valid_tokens.insert(token);
            if (req.get_param_value("grant_type") == "authorization_code")
                token_scopes[token] = authorizations.back().count("scope") ? authorizations.back().find("scope")->second : "";
            json answer = {{"access_token", token}, {"token_type", "Bearer"}, {"expires_in", issued == 1 ? first_expires_in : 3600}};
            if (req.get_param_value("grant_type") == "authorization_code") answer["refresh_token"] = "refresh-secret-1";
            res.set_content(answer.dump(), "application/json");
        });
        server.Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
            std::string auth = req.get_header_value("Authorization");
            {
                std::lock_guard lock(mutex);
                if (!auth.empty()) bearers.push_back(auth);
                std::string token = auth.starts_with("Bearer ") ? auth.substr(7) : "";
                bool accepted = valid_tokens.contains(token) || (!accept_prefix.empty() && token.starts_with(accept_prefix));
                if (!accepted) {
                    if (!token.empty()) refused_bearers++;
                    res.status = 401;
                    res.set_header("WWW-Authenticate", "Bearer resource_metadata=\"" + origin() +
                                                           "/.well-known/oauth-protected-resource/mcp\"");
                    return;
                }
            }
            json message = json::parse(req.body);
            std::string method = message.value("method", "");
            if (method == "tools/list" && !list_needs_scope.empty()) {
                std::lock_guard lock(mutex);
                std::string granted = " " + token_scopes[auth.substr(7)] + " ";
                if (granted.find(" " + list_needs_scope + " ") == std::string::npos) {
                    res.status = 403;
                    res.set_header("WWW-Authenticate", "Bearer error=\"insufficient_scope\", scope=\"" + list_needs_scope +
                                                           "\", resource_metadata=\"" + origin() + "/.well-known/oauth-protected-resource/mcp\"");
                    return;
                }
            }
            if (!message.contains("id")) {
                res.status = 202;
                return;
            }
            json result = method == "initialize"
                              ? json{{"protocolVersion", "2025-11-25"}, {"capabilities", {{"tools", json::object()}}},
                                     {"serverInfo", {{"name", "fake"}, {"version", "1"}}}}
                          : method == "tools/call"
                              ? json{{"content", json::array({{{"type", "text"}, {"text", "found it"}}})}}
                              : json{{"tools", json::array({{{"name", "lookup"}, {"inputSchema", {{"type", "object"}}}}})}};
            res.set_content(json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}}.dump(), "application/json");
        });
        server.Get("/mcp", [](const httplib::Request&, httplib::Response& res) { res.status = 405; });
        port = server.bind_to_any_port("127.0.0.1");
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
    std::string url() const { return origin() + "/mcp"; }
};

inline std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file of the home but the `allowed` ones that holds one of `secrets`.
inline std::vector<std::string> files_with_secrets_outside(const std::string& home, const std::vector<std::string>& allowed,
                                                    const std::vector<std::string>& secrets) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
        if (!entry.is_regular_file() || std::find(allowed.begin(), allowed.end(), entry.path().string()) != allowed.end()) continue;
        std::string text = read_whole(entry.path().string());
        for (const auto& secret : secrets)
            if (text.find(secret) != std::string::npos) found.push_back(entry.path().string() + " has " + secret);
    }
    return found;
}

// Every file of the home but the token file that holds one of `secrets`.
inline std::vector<std::string> files_with_secrets(const std::string& home, const std::string& token_file,
                                            const std::vector<std::string>& secrets) {
    return files_with_secrets_outside(home, {token_file}, secrets);
}


// The program that stands in for the browser: it follows the authorization
// page's redirect back to Kelvo's loopback address.
inline std::string curl_opener() { return std::string(KELVO_SOURCE_DIR) + "/tests/conformance/follow_redirect.sh"; }

}  // namespace fake_sign_in
