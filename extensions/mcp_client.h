// Client of external tool servers (Model Context Protocol over stdio or
// Streamable HTTP): the face the rest of the program calls. Servers start in
// the background when the program starts (or on first use) and stay in a
// process-wide pool so the handshake and the tool list are paid once per
// process; every started process is noted in mcp.pids so a crash never leaves
// one running past the next start. Every request a server sends is answered
// (roots/list, as Kelvo declares no roots, with method-not-found), calls have a
// deadline that progress extends up to a hard maximum, and a stopped or
// timed-out call is cancelled.
//
// The wing reads top to bottom: mcp_types.h (timings, hooks, revisions, the
// typed error) → transport.h (server_process.h, http_transport.h) →
// mcp_protocol.h (JSON-RPC on one connection) → mcp_era.h (which revision) →
// mcp_session.h (one request as the era wants it, the listing) → mcp_pool.h
// (connections, sign-in, cool-down) → mcp_offer.h (the tools the model sees)
// and mcp_render.h (results as text) → this face.
#pragma once
#include <string>

#include "extensions/mcp_offer.h"
#include "extensions/mcp_pool.h"
#include "extensions/mcp_types.h"
#include "text/json.h"
#include "text/result.h"

// Calls an external tool ("mcp__<server>__<tool>"). Success gives the result text;
// a failure (bad name, missing or denied server, the call failed, a result with
// isError) gives its text as the error.
Result<std::string> call_mcp_tool(const std::string& name, const json& args);

// Ends server processes that an earlier run left behind (from mcp.pids).
void kill_leftover_servers();
// Starts every configured server that is not denied in the background and
// lists its tools, so the first turn finds them listed (or waits a little).
void start_configured_servers();
// Ends every running server, removes mcp.pids and forgets failures and offered names.
void close_all_servers();
