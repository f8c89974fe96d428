// The two eras of the tool-server protocol and what tells them apart. Servers
// of the handshake era ("legacy": 2025-11-25 and before) agree on a revision
// once with `initialize`; servers of the stateless era (2026-07-28) take the
// revision, Kelvo's capabilities and its name in every request's `_meta`, and
// ask the user for input by answering "input_required" so the request is sent
// again with the answers. These are pure functions on JSON; the client
// (mcp_client.cpp) decides when to use them.
#pragma once
#include <optional>
#include <string>

#include "text/json.h"
#include "text/result.h"

// The stateless revision Kelvo speaks; it is probed before the handshake era.
inline constexpr const char* MCP_STATELESS_VERSION = "2026-07-28";
// How many times one request is sent again with the user's answers before the
// server counts as asking forever.
inline constexpr int MAX_INPUT_ROUNDS = 8;

// What Kelvo declares about itself: questions as forms or as web addresses to
// open. No roots: a server that honours roots (a file server) would trade the
// folders the user configured for the one root Kelvo names; a roots request
// that comes anyway is still answered.
json client_capabilities();
json client_info();
// `params` with the stateless request metadata added to its `_meta` (what is
// there already, a progress token, stays).
json with_request_meta(json params, const std::string& version);

// The error object of a JSON-RPC error that only a stateless-era server sends
// (unsupported revision, missing capability, header mismatch); nothing for
// anything else, so a handshake-era server's error never counts as one.
bool is_stateless_error(const json& error);
// The revision to use after an unsupported-revision error: the stateless one
// when the server lists it, else the newest handshake-era revision it lists
// that Kelvo speaks. Nothing when the error names no revision Kelvo speaks.
std::optional<std::string> version_after_refusal(const json& error);

// What a stateless-era result is.
enum class ResultKind { Complete, InputRequired };
// Reads `resultType` (absent means complete); an unknown type is an error text
// for the user. `input_required` counts only where the method allows it.
Result<ResultKind> result_kind(const json& result, const std::string& method);
// Whether `method` may be answered with "input_required".
bool allows_input_rounds(const std::string& method);
// The parameters of the next round: the original parameters, plus the answers
// when the server asked for input, plus its request state exactly as it was
// given; what the server did not send is left out.
json next_round_params(const json& original, const json& input_required, const json& responses);
