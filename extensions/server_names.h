// What the registry and the client of external tool servers share: the record
// of one configured server and the rules that turn names into keys and tool
// names. Kept apart from both, so neither has to include the other's header.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

// One configured server (built from mcp.json by the registry).
struct McpServer {
    std::string name;     // display name, trimmed, never empty
    std::string key;      // names the server in tool names and in the pool; distinct per server
    // A server is either a program Kelvo starts (command, args, env) or a remote
    // one reached over HTTP (url, headers); exactly one of command and url is set.
    std::string command;  // program to start, trimmed
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;  // sorted by name
    std::string url;      // the remote server's endpoint, trimmed
    std::vector<std::pair<std::string, std::string>> headers;  // sent with every request, sorted by name
    // A client the user registered with the server's sign-in ("oauth" in mcp.json); empty: Kelvo registers itself.
    std::string oauth_client_id, oauth_client_secret;
    // The https address where the user published Kelvo's client metadata document
    // ("oauth": {"client_id_metadata_document": …}); used as the client ID by
    // authorization servers that accept such documents. Empty: none.
    std::string oauth_client_document;
    std::string trust;    // "trusted", "ask" or "deny"
    std::chrono::milliseconds timeout{0};  // a call's wait without progress; 0: the default
};

// The fields a connection to the server is made from, as one list: the pool, the
// failure memory and the stored listings tell configurations apart by these, the
// registry by these with the key and the name. Every field of the record is named
// below, so a new one does not compile until it is placed in or out of the list.
inline auto connection_fields(const McpServer& server) {
    [[maybe_unused]] const auto& [name, key, command, args, env, url, headers, oauth_client_id, oauth_client_secret,
                                  oauth_client_document, trust, timeout] = server;
    return std::tie(command, args, env, url, headers, oauth_client_id, oauth_client_secret, oauth_client_document, trust,
                    timeout);
}
// The connection fields as one text, each with its length in front, so no two
// configurations give one signature; a turn computes it for every server, so it
// stays cheap.
std::string connection_signature(const McpServer& server);
// The same server in the registry's eyes: key, name and every connection field.
bool same_server(const McpServer& a, const McpServer& b);

// The key a server name gives before duplicates are told apart: lower case,
// ASCII letters and digits, "_" between words; "server" when nothing is left.
std::string server_key(const std::string& name);
// The tool name as the model sees it: characters other than ASCII letters,
// digits, "-" and "_" become "_"; an empty name becomes "tool".
std::string sanitize_tool_name(const std::string& name);
// "mcp__<key>__<tool>" taken apart; nothing when the name is not of that form.
struct SplitName {
    std::string key, tool;
};
std::optional<SplitName> split_tool_name(const std::string& name);
