#include "extensions/mcp_era.h"

#include <algorithm>

#include "extensions/protocol_era.h"

namespace {

McpError unsupported_version(const json& version) {
    std::string offered = MCP_STATELESS_VERSION;
    for (const auto& known : MCP_PROTOCOL_VERSIONS) offered += (offered.empty() ? "" : "、") + std::string(known);
    return {McpError::Kind::Unsupported, 0, {{"version", version}},
            "protocol version unsupported: 服务器要求的协议版本 " +
                (version.is_string() ? version.get<std::string>() : jsonx::dump(version)) + " 不受支持(Kelvo 支持 " +
                offered + ");请升级该 MCP server 或换用支持这些版本的地址。"};
}

// The handshake of the older revisions: `initialize`, then the notification
// that it is over. Gives the server's capabilities.
McpResult<json> handshake(McpConnection& connection) {
    json init_params = {{"protocolVersion", MCP_PROTOCOL_VERSIONS.front()},
                        {"capabilities", client_capabilities()},
                        {"clientInfo", client_info()}};
    json info = TRY(rpc_request(connection, "initialize", init_params, listing_wait()));
    // Anything but an object is not a tool server's answer (a program that echoes its input, say).
    if (!info.is_object() || !info.contains("protocolVersion"))
        return mcp_fail(McpError::Kind::Rpc, "initialize: the answer is not a tool server's");
    json version = info["protocolVersion"];
    if (!version.is_string() || !is_supported_protocol_version(version.get<std::string>()))
        return std::unexpected(unsupported_version(version));
    json server_name = nullptr;
    if (auto si = info.find("serverInfo"); si != info.end() && si->is_object() && si->contains("name")) server_name = (*si)["name"];
    mcp_log({{"event", "mcp_server_initialized"}, {"server", server_name}, {"protocolVersion", version}});
    connection.transport->handshake_done(version.get<std::string>());
    json note = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}, {"params", json::object()}};
    TRY(send_message(connection, note, std::chrono::steady_clock::now() + mcp_timings().message_wait));
    return info.value("capabilities", json::object());
}

bool lists_version(const json& discovered, const std::string& version) {
    auto supported = discovered.find("supportedVersions");
    return supported != discovered.end() && supported->is_array() &&
           std::find(supported->begin(), supported->end(), version) != supported->end();
}

// Whether the server is of the stateless era: it answers `server/discover`
// listing the stateless revision, or refuses it with an error only that era
// sends. Gives its capabilities then; nothing for a server of the handshake
// era (any other answer or error, or none within the probe's wait on stdio;
// a remote server always answers). A failure is one that ends the connection
// (refused for want of sign-in, the program gone).
McpResult<std::optional<json>> discover(McpConnection& connection, bool remote) {
    McpTimings t = mcp_timings();
    WaitRule wait{remote ? t.message_wait : std::min(t.probe_wait, t.message_wait)};
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto answer = rpc_request(connection, "server/discover", json::object(), wait);
        if (answer && answer->is_object() && lists_version(*answer, MCP_STATELESS_VERSION)) {
            json info = answer->value("_meta", json::object()).value("io.modelcontextprotocol/serverInfo", json());
            if (!info.is_object()) info = answer->value("serverInfo", json());
            mcp_log({{"event", "mcp_server_discovered"}, {"server", info.is_object() ? info.value("name", json()) : json()},
                     {"protocolVersion", connection.stateless_version}});
            return answer->value("capabilities", json::object());
        }
        if (answer) return std::nullopt;
        json error = server_error_of(answer.error());
        if (!is_stateless_error(error)) {
            bool ended = connection.transport->exited() || answer.error().kind == McpError::Kind::Unauthorized;
            if (ended) return std::unexpected(std::move(answer.error()));
            return std::nullopt;
        }
        auto version = version_after_refusal(error);
        if (!version && answer.error().code == -32022)
            return std::unexpected(unsupported_version(error["data"].value("supported", json())));
        if (!version)
            return mcp_fail(McpError::Kind::Rpc, "server/discover: " + jsonx::str_or(error, "message", jsonx::dump(error)));
        if (*version != MCP_STATELESS_VERSION) return std::nullopt;
    }
    return mcp_fail(McpError::Kind::Rpc, "server/discover: the server refused every revision Kelvo offered");
}

// The older transport ended the connection over the message address the server named.
bool refused_endpoint(const McpError& error) { return error.data.is_object() && error.data.contains("refused_endpoint"); }

void speak_stateless(McpConnection& connection, bool stateless) {
    connection.stateless_version = stateless ? MCP_STATELESS_VERSION : "";
    connection.transport->set_stateless(connection.stateless_version);
}

}  // namespace

McpStatus agree_on_revision(McpConnection& connection, bool remote) {
    speak_stateless(connection, true);
    if (auto discovered = TRY(discover(connection, remote))) {
        connection.capabilities = std::move(*discovered);
        return {};
    }
    speak_stateless(connection, false);
    auto shaken = handshake(connection);
    // A program slower to start than the probe's wait may still be of the
    // stateless era: it refuses the handshake naming that revision, and is
    // asked again now that it is known to be up.
    if (!shaken && !remote && version_after_refusal(server_error_of(shaken.error())) == MCP_STATELESS_VERSION) {
        speak_stateless(connection, true);
        if (auto discovered = TRY(discover(connection, true))) {
            connection.capabilities = std::move(*discovered);
            return {};
        }
    }
    // A remote server that refused the handshake's POST with a 4xx may speak
    // the older HTTP+SSE form: its event stream is opened and the handshake
    // runs again there. When that fails too, the first refusal is what the
    // user reads, unless the older form itself has something to say (a sign-in,
    // a message address Kelvo refused).
    if (!shaken && remote && !is_refusal(shaken.error()))
        if (auto older = connection.transport->older_form()) {
            {
                std::lock_guard guard(connection.transport_mutex);
                // Kelvo is ending its servers: the older form is not started.
                if (connection.ending) return std::unexpected(std::move(shaken.error()));
                connection.transport->terminate(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
                std::swap(connection.transport, older);
                connection.replaced_transport = std::move(older);
            }
            auto again = handshake(connection);
            if (again) {
                mcp_log({{"event", "mcp_server_older_http"}, {"server", connection.server_name}});
            } else if (!is_refusal(again.error()) && !refused_endpoint(again.error())) {
                McpError first = std::move(shaken.error());
                first.text += "(也试过旧版 HTTP+SSE:" + again.error().text + ")";
                again = std::unexpected(std::move(first));
            }
            shaken = std::move(again);
        }
    connection.capabilities = TRY(std::move(shaken));
    return {};
}
