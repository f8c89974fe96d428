/*
 * Handles the stateless protocol revision's side of each request. Every request's params carry the
 * revision, capabilities and client info in _meta. Errors are checked for this era's codes, and a
 * refusal's supported list picks the revision to retry with. A result's resultType tells a
 * finished answer from a round that wants input, and the next round's params are built from the
 * original params plus the answers gathered.
 */
#include "extensions/protocol_era.h"

#include "base/home.h"
#include "extensions/mcp_types.h"

namespace {

constexpr int UNSUPPORTED_VERSION = -32022;
constexpr int MISSING_CAPABILITY = -32021;
constexpr int HEADER_MISMATCH = -32020;

// Returns 0 for a non-object or a missing or non-integer code; 0 matches none of the constants
// above, so callers compare without further checks.
int error_code(const json& error) {
    if (!error.is_object()) return 0;
    auto code = error.find("code");
    return code != error.end() && code->is_number_integer() ? code->get<int>() : 0;
}

}  // namespace

json client_capabilities() { return {{"elicitation", {{"form", json::object()}, {"url", json::object()}}}}; }

json client_info() { return {{"name", "Kelvo"}, {"version", APP_VERSION}}; }

json with_request_meta(json params, const std::string& version) {
    // Params that are not an object are replaced by an empty one. Other keys already in _meta are
    // kept; these three are overwritten.
    if (!params.is_object()) params = json::object();
    json& meta = params["_meta"];
    if (!meta.is_object()) meta = json::object();
    meta["io.modelcontextprotocol/protocolVersion"] = version;
    meta["io.modelcontextprotocol/clientCapabilities"] = client_capabilities();
    meta["io.modelcontextprotocol/clientInfo"] = client_info();
    return params;
}

bool is_stateless_error(const json& error) {
    int code = error_code(error);
    // A bare UNSUPPORTED_VERSION error without a data.supported array counts as not of this era.
    if (code == UNSUPPORTED_VERSION) {
        // The unsupported-revision error of this era lists what the server speaks.
        auto data = error.find("data");
        return data != error.end() && data->is_object() && data->contains("supported") && (*data)["supported"].is_array();
    }
    return code == MISSING_CAPABILITY || code == HEADER_MISMATCH;
}

std::optional<std::string> version_after_refusal(const json& error) {
    if (error_code(error) != UNSUPPORTED_VERSION || !is_stateless_error(error)) return std::nullopt;
    // is_stateless_error has already confirmed that data.supported exists and is an array.
    const json& supported = error["data"]["supported"];
    auto listed = [&supported](const char* version) {
        for (const auto& item : supported)
            if (item.is_string() && item.get<std::string>() == version) return true;
        return false;
    };
    // The stateless revision is preferred, then handshake revisions newest first; for example,
    // supported ["2025-03-26","2025-06-18"] yields "2025-06-18". Non-string entries are ignored,
    // and an empty list gives nullopt.
    if (listed(MCP_STATELESS_VERSION)) return MCP_STATELESS_VERSION;
    for (const char* version : MCP_PROTOCOL_VERSIONS)
        if (listed(version)) return version;
    return std::nullopt;
}

bool allows_input_rounds(const std::string& method) {
    return method == "tools/call" || method == "resources/read" || method == "prompts/get";
}

Result<ResultKind> result_kind(const json& result, const std::string& method) {
    if (!result.is_object()) return ResultKind::Complete;
    auto type = result.find("resultType");
    // A non-object result, a missing or null resultType, or "complete" all count as finished.
    if (type == result.end() || type->is_null() || *type == "complete") return ResultKind::Complete;
    // input_required is accepted only for the three methods of allows_input_rounds; on any other
    // method, such as tools/list, it is reported as an unknown type below.
    if (*type == "input_required" && allows_input_rounds(method)) return ResultKind::InputRequired;
    std::string named = type->is_string() ? type->get<std::string>() : jsonx::dump(*type);
    return fail("工具服务器返回了 Kelvo 不认识的结果类型「" + named + "」(请求 " + method +
                ");请升级 Kelvo,或请服务器的维护者确认它遵守的协议版本。");
}

json next_round_params(const json& original, const json& input_required, const json& responses) {
    json params = original.is_object() ? original : json::object();
    // Clears the previous round's fields so that only this round's answers and state go out.
    params.erase("inputResponses");
    params.erase("requestState");
    // Responses are attached only when the server asked for input; requestState is echoed verbatim
    // when present.
    if (input_required.contains("inputRequests")) params["inputResponses"] = responses;
    if (auto state = input_required.find("requestState"); state != input_required.end())
        params["requestState"] = *state;
    return params;
}
