/*
 * Turns a model's tool call into a server call: the name is resolved (offered names first), the
 * configured server is looked up and refused if denied or recently failed, the pool runs the call,
 * and the result becomes text, with user-only text and pictures going to the call hooks. Starting
 * and closing servers and ending leftovers all go through mcp.pids under the home directory.
 */
#include "extensions/mcp_client.h"

#include <unistd.h>

#include <optional>
#include <utility>

#include "base/home.h"
#include "extensions/leftover_servers.h"
#include "extensions/mcp_render.h"
#include "extensions/registry.h"

namespace {

// Reads load_servers() on each lookup; the first entry whose key matches wins.
std::optional<McpServer> configured_server(const std::string& key) {
    for (auto& candidate : load_servers())
        if (candidate.key == key) return std::move(candidate);
    return std::nullopt;
}

}  // namespace

Result<std::string> call_mcp_tool(const std::string& name, const json& args) {
    std::optional<SplitName> offered = offered_tool(name);
    // An offered name wins over parsing; whether one was found is passed on at the call below.
    auto split = offered ? offered : split_tool_name(name);
    // Messages name the tool as the model called it.
    auto called = split_tool_name(name);
    // The model's own split comes first, then the resolved one, and the raw name when neither
    // parses.
    std::string shown_tool = called ? called->tool : split ? split->tool : name;
    if (!split) return fail("MCP 工具名不合法:" + name);
    std::optional<McpServer> server = configured_server(split->key);
    if (!server) return fail("找不到 MCP server:" + split->key + "(可能已被删除)");
    if (server->trust == "deny") return fail("MCP server「" + server->name + "」被设为拒绝,不执行。");
    if (auto failure = server_failure(*server))
        return fail("MCP server「" + server->name + "」刚才启动失败(" + failure->error +
                    "),暂不重试;请在「技能与工具」里点「测试」查看原因。");

    auto result = call_server_tool(*server, split->tool, offered.has_value(), args);
    if (!result) {
        mcp_log({{"event", "mcp_tool_call_failed"}, {"server", server->name}, {"tool", shown_tool},
                 {"error", result.error().text}});
        return fail("MCP 工具失败:server=" + server->name + ";tool=" + shown_tool + ";error=" + result.error().text);
    }
    const ExternalCallHooks& hooks = call_hooks();
    if (std::string shown = user_only_text(*result, server->name); !shown.empty() && hooks.for_user) hooks.for_user(shown);
    // Only a boolean true counts; such a result is still rendered in full and returned as the
    // error text.
    bool is_error = result->is_object() && result->contains("isError") && (*result)["isError"] == true;
    std::vector<std::string> pictures;
    std::string text = "MCP 结果(status=" + std::string(is_error ? "error" : "ok") + ";server=" + server->name +
                       ";tool=" + shown_tool + "):\n" + result_body(*result, server->name, pictures);
    for (auto& picture : pictures) hooks.picture(std::move(picture));
    if (is_error) return fail(text);
    return text;
}

void close_all_servers() {
    close_pool();
    forget_offer();
    ::unlink(home_path("mcp.pids").c_str());
}

void start_configured_servers() {
    for (const auto& server : load_servers())
        if (server.trust != "deny" && !server_failure(server)) list_in_background(server);
}

void kill_leftover_servers() { end_leftover_servers(home_path("mcp.pids"), load_servers()); }
