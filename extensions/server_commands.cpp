#include "extensions/server_commands.h"

#include <set>

#include "extensions/mcp_client.h"
#include "extensions/registry.h"
#include "text/split.h"
#include "text/utf8.h"

namespace {

bool same_server(const McpServer& a, const McpServer& b) {
    return a.key == b.key && a.name == b.name && a.command == b.command && a.args == b.args && a.env == b.env &&
           a.trust == b.trust;
}

// A change of the file can move keys between servers (a removed duplicate frees
// "server" for the next one); every key whose server changed loses its process.
void forget_changed(const std::vector<McpServer>& before, const std::vector<McpServer>& after,
                    const std::string& name) {
    std::set<std::string> keys{server_key(name)};
    for (const auto& old : before) {
        bool kept = false;
        for (const auto& now : after)
            if (same_server(old, now)) kept = true;
        if (!kept) keys.insert(old.key);
    }
    for (const auto& key : keys) forget_connection(key);
}

}  // namespace

json mcp_list() {
    ServerEntries loaded = load_server_entries();
    json servers = json::array();
    for (const auto& entry : loaded.entries) {
        servers.push_back({{"name", jsonx::str_or(entry, "name")},
                           {"command", jsonx::str_or(entry, "command")},
                           {"args", entry.is_object() && entry.contains("args") ? entry["args"] : json(nullptr)},
                           {"trust", jsonx::str_or(entry, "trust", "ask")},
                           {"valid", is_valid_server_entry(entry)}});
    }
    return {{"servers", servers},
            {"config_path", mcp_config_path()},
            {"config_error", loaded.error.empty() ? json(nullptr) : json(loaded.error)}};
}

Result<json> mcp_save(const std::string& name_arg, const std::string& command_arg, const std::string& args_arg,
                      const std::string& trust_arg) {
    std::string name = text::trim(name_arg);
    std::string command = text::trim(command_arg);
    if (name.empty()) return fail("名字不能为空");
    if (command.empty()) return fail("启动命令不能为空");
    std::string trust = normal_trust(text::trim(trust_arg));
    std::vector<std::string> words;
    for (auto word : text::split_words(command)) words.emplace_back(word);
    for (auto word : text::split_words(args_arg)) words.emplace_back(word);

    ServerEntries loaded = load_server_entries();
    if (!loaded.error.empty()) return fail(loaded.error + ";请先修复或删除 mcp.json");
    json entry = {{"name", name},
                  {"transport", "stdio"},
                  {"command", words[0]},
                  {"args", std::vector<std::string>(words.begin() + 1, words.end())},
                  {"env", json::object()},
                  {"trust", trust}};
    bool replaced = false;
    for (auto& existing : loaded.entries) {
        if (existing.is_object() && existing.contains("name") && existing["name"] == name) {
            existing = entry;
            replaced = true;
            break;
        }
    }
    if (!replaced) loaded.entries.push_back(entry);
    auto before = load_servers();
    TRY(save_server_entries(loaded.entries));
    forget_changed(before, load_servers(), name);
    return mcp_list();
}

Result<json> mcp_remove(const std::string& name_arg) {
    std::string name = text::trim(name_arg);
    ServerEntries loaded = load_server_entries();
    if (!loaded.error.empty()) return fail(loaded.error + ";请先修复或删除 mcp.json");
    size_t count = loaded.entries.size();
    std::erase_if(loaded.entries,
                  [&](const json& e) { return e.is_object() && e.contains("name") && e["name"] == name; });
    if (loaded.entries.size() == count) return fail("没有这个 MCP server");
    auto before = load_servers();
    TRY(save_server_entries(loaded.entries));
    forget_changed(before, load_servers(), name);
    return mcp_list();
}

json mcp_test(const std::string& name_arg) {
    std::string name = text::trim(name_arg);
    for (const auto& server : load_servers()) {
        if (server.name != name) continue;
        auto tools = list_server_tools(server);
        if (!tools) return {{"ok", false}, {"name", name}, {"error", tools.error()}};
        json names = json::array();
        for (const auto& tool : *tools) {
            if (names.size() >= 10) break;
            if (tool.is_object() && tool.contains("name") && tool["name"].is_string()) names.push_back(tool["name"]);
        }
        return {{"ok", true}, {"name", name}, {"tool_count", tools->size()}, {"tools", names}};
    }
    return {{"ok", false}, {"error", "配置里没有这个 server(或条目缺 name/command)"}};
}
