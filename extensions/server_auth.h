// Sign-in to remote tool servers that answer 401: OAuth 2.1 with PKCE. The
// server's challenge points at its protected-resource metadata, that names the
// authorization server, whose metadata gives the endpoints; Kelvo registers
// itself when the server allows it (or uses the client the user configured, or
// the client metadata document the user published, where the authorization
// server accepts those),
// opens the browser on the authorization page with a one-shot listener on
// 127.0.0.1 for the redirect, and trades the code for tokens. Tokens are kept
// per server in mcp_tokens/<key>.json (0600), bound to the server's address
// and to the authorization server that issued them, and refreshed ahead of
// their expiry and before the user is asked again; clients registered with an
// authorization server are kept per issuer in mcp_tokens/registered-clients.json
// (0600).
// No token or client secret is ever logged or sent to the page.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "extensions/server_names.h"
#include "text/json.h"
#include "text/result.h"

// Whether `url` may serve as a client ID that names a client metadata document:
// https, a host without user name or password, a path to the document, and no
// query, fragment or "." and ".." segments.
bool is_client_document_address(const std::string& url);

// The parameters of a "Bearer" challenge (resource_metadata, scope, error), lower-case names.
json parse_bearer_challenge(const std::string& www_authenticate);

// The access token to send to `server` now (empty: none is stored): the
// stored one, refreshed first when it expires within a minute, so the request
// is not refused on the way. Never opens the browser; a failed refresh leaves
// the stored token.
std::string fresh_access_token(const McpServer& server);
// Forgets the tokens of the server with key `key` (the server was removed).
void forget_server_tokens(const std::string& key);
// Every token and client secret kept in the token files (for redaction).
std::vector<std::string> stored_token_secrets();
// The folder the token files live in.
std::string server_tokens_dir();

// Whether the user agrees to sign in to the server named `server_name`; asked
// before the browser opens. Unset: the sign-in goes ahead (the user started it).
using SignInConsent = std::function<bool(const std::string& server_name)>;

struct SignInOptions {
    SignInConsent consent;
    const std::atomic<bool>* stop = nullptr;              // set: the wait for the browser ends
    std::chrono::milliseconds browser_wait{300000};       // longest wait for the redirect
};

// Gets an access token for `server` after it refused `refused_token` (empty:
// none was sent) with `status` (401 or 403) and `www_authenticate`: a refresh
// when a refresh token is stored and the refusal does not ask for a wider
// scope, else the browser sign-in. One sign-in per server runs at a time; a
// caller that waited for another's gets the token that one stored. The tokens
// are stored; the access token is returned.
Result<std::string> sign_in_server(const McpServer& server, const std::string& refused_token, long status,
                                   const std::string& www_authenticate, const SignInOptions& options);
