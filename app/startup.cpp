/*
 * wire_extensions gives the tool layer a table of callbacks into the extension modules: server
 * tool calls, trust, skills, resources, the list of secret values and per-tool hints. setup_app
 * and shutdown_app start and stop the configured servers around the window's life.
 */
#include "app/startup.h"

#include "app/kelvo.h"
#include "extensions/mcp_client.h"
#include "extensions/registry.h"
#include "extensions/server_auth.h"
#include "extensions/server_commands.h"
#include "extensions/server_resources.h"
#include "extensions/skills.h"
#include "tools/external.h"

void wire_extensions() {
    set_external_tools({
        .call_server_tool = call_mcp_tool,
        .server_trust = trust_of_tool,
        .use_skill = tool_use_skill,
        .read_resource = tool_read_resource,
        .server_secrets =
            [] {
                // The list is built fresh on each call, with no deduplication. Example: a header
                // "Bearer abc" adds both "Bearer abc" and "abc", while a header without a space
                // adds only itself.
                std::vector<std::string> values;
                for (const auto& server : load_servers()) {
                    for (const auto& [name, value] : server.env) values.push_back(value);
                    // A header carries its secret whole ("Bearer abc…") or as its last word.
                    for (const auto& [name, value] : server.headers) {
                        values.push_back(value);
                        if (size_t space = value.rfind(' '); space != std::string::npos)
                            values.push_back(value.substr(space + 1));
                    }
                    values.push_back(server.oauth_client_secret);
                }
                for (auto& value : stored_token_secrets()) values.push_back(std::move(value));
                return values;
            },
        .tool_hints =
            [](const std::string& name) {
                ExternalToolHints hints;
                // A tool with no known hints gets a default-constructed ExternalToolHints.
                if (auto told = hints_of_tool(name)) hints = {told->read_only, told->destructive};
                return hints;
            },
    });
}

void setup_app(Kelvo&) {
    seed_builtin_skills();
    // Leftover servers are killed before the configured ones start, so the old processes do not
    // run alongside the new ones.
    kill_leftover_servers();
    start_configured_servers();
}

void shutdown_app(Kelvo&) { close_all_servers(); }
