/*
 * Holds the entry points for external server tools and skills in one guarded global. Each call
 * forwards to the matching member, or gives a fixed answer when that member is empty.
 */
#include "tools/external.h"

#include <mutex>
#include <shared_mutex>

namespace {

// Taken shared by the readers and exclusive by set_external_tools.
std::shared_mutex wiring_mutex;
ExternalTools wiring;

// A copy taken under the lock, so a late `set_external_tools` never races a call in flight.
ExternalTools current() {
    std::shared_lock lock(wiring_mutex);
    return wiring;
}

}  // namespace

void set_external_tools(ExternalTools tools) {
    std::unique_lock lock(wiring_mutex);
    wiring = std::move(tools);
}

Result<std::string> external_call(const std::string& name, const json& args) {
    auto tools = current();
    // An empty function means nothing was wired for server tools, so the call reads as an unknown
    // tool.
    if (!tools.call_server_tool) return fail("未知工具: " + name);
    return tools.call_server_tool(name, args);
}

std::string external_trust(const std::string& name) {
    auto tools = current();
    // Without a trust function, every name is reported as unknown.
    return tools.server_trust ? tools.server_trust(name) : "unknown";
}

ExternalToolHints external_tool_hints(const std::string& name) {
    auto tools = current();
    return tools.tool_hints ? tools.tool_hints(name) : ExternalToolHints{};
}

Result<std::string> external_use_skill(const json& args) {
    auto tools = current();
    if (!tools.use_skill) return fail("未知工具: use_skill");
    return tools.use_skill(args);
}

Result<std::string> external_read_resource(const json& args) {
    auto tools = current();
    if (!tools.read_resource) return fail("未知工具: read_resource");
    return tools.read_resource(args);
}

std::vector<std::string> external_server_secrets() {
    auto tools = current();
    return tools.server_secrets ? tools.server_secrets() : std::vector<std::string>{};
}
