// The HTTP headers that describe a request of the stateless tool-server revision
// (2026-07-28), so that gateways between Kelvo and a remote server can route on
// them without reading the body: the revision, the method, the tool, prompt or
// resource it names, and the tool arguments the server asked to see as headers
// (the `x-mcp-header` annotations of a tool's inputSchema). Pure functions, no
// I/O. Whatever a server or a model put into a name or a value, no header line
// built here can carry CR, LF or another control character, and no header name
// leaves token syntax: an unsafe value travels Base64-encoded, an unsafe name is
// never sent.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/json.h"
#include "text/result.h"

// One header field: its name and its value, without the colon.
using HeaderField = std::pair<std::string, std::string>;

// The error a stateless server answers when the headers do not match the body.
inline constexpr int HEADER_MISMATCH_CODE = -32020;
// The key of the revision inside a request's params._meta.
inline constexpr const char* PROTOCOL_VERSION_META = "io.modelcontextprotocol/protocolVersion";

// True for text that may stand in a header value as it is: printable ASCII
// (space included, tab not), no space at either end, and not looking like the
// Base64 marker "=?base64?…?=" (that would be decoded by the receiver).
bool is_plain_header_value(std::string_view value);
// The value as a header carries it: unchanged when plain, otherwise
// "=?base64?<standard Base64 of the bytes>?=".
std::string header_value(std::string_view value);
// True for a non-empty RFC 9110 token (the characters a header name may hold).
bool is_header_token(std::string_view name);

// One `x-mcp-header` annotation that may be mirrored: the header it names
// (without the "Mcp-Param-" prefix) and the chain of `properties` keys from the
// schema's root to the annotated property.
struct HeaderParam {
    std::string header;
    std::vector<std::string> path;
};
// Every annotation of an inputSchema, in schema order, or the first reason the
// annotations make the tool unusable (empty or non-token name, duplicate name
// ignoring case, a property that is not integer, string or boolean, or an
// annotation reached through anything but a chain of `properties`).
Result<std::vector<HeaderParam>> header_params(const json& input_schema);
// Why a tool definition from tools/list must be left out of the listing
// ("tool `x`: …"); nothing when its annotations are sound or absent.
std::optional<std::string> x_mcp_header_problem(const json& tool);

// The headers of one outgoing JSON-RPC message of the stateless revision:
// MCP-Protocol-Version (from params._meta), Mcp-Method, Mcp-Name (params.name of
// tools/call and prompts/get, params.uri of resources/read) and, for tools/call
// with the tool's inputSchema, one Mcp-Param-{Name} per annotated argument that
// is present and not null (strings as they are, integers in decimal, booleans
// as true/false, all through header_value). Fails, and the request must not be
// sent, when an annotated argument is of another type or an integer outside
// ±(2^53−1), which the receiving side could not compare with the body. A schema
// whose annotations are invalid contributes no Mcp-Param header at all.
Result<std::vector<HeaderField>> modern_request_headers(const json& message, const json* tool_input_schema);

// True for a JSON-RPC error object (the "error" member of an answer) that says
// the headers did not match the body: the tool's schema may have changed, so the
// caller lists the tools again and retries the request once.
bool is_header_mismatch(const json& error);

// The field as libcurl takes it: "Name: value", or "Name;" for an empty value
// (libcurl drops "Name:" instead of sending it empty).
std::string curl_header_line(const HeaderField& field);
