#include "extensions/server_commands.h"

#include <cctype>
#include <set>

#include "extensions/mcp_client.h"
#include "extensions/registry.h"
#include "extensions/server_auth.h"
#include "extensions/server_resources.h"
#include "text/utf8.h"

namespace {

// Splits a command line as a shell would split plain words: white space between
// arguments, "…" and '…' keep spaces inside one argument, and a backslash takes
// the next character as it is (inside '…' it is an ordinary character).
std::vector<std::string> split_command_line(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    char quote = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quote) {
            if (c == quote) quote = 0;
            else if (c == '\\' && quote == '"' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\'))
                word.push_back(line[++i]);
            else word.push_back(c);
        } else if (c == '"' || c == '\'') {
            quote = c;
            in_word = true;
        } else if (c == '\\' && i + 1 < line.size()) {
            word.push_back(line[++i]);
            in_word = true;
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
        } else {
            word.push_back(c);
            in_word = true;
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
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
    auto running = load_servers();
    for (const auto& entry : loaded.entries) {
        json row = {{"name", jsonx::str_or(entry, "name")},
                    {"command", jsonx::str_or(entry, "command")},
                    {"args", entry.is_object() && entry.contains("args") ? entry["args"] : json(nullptr)},
                    {"trust", jsonx::str_or(entry, "trust", "ask")},
                    {"valid", is_valid_server_entry(entry)}};
        // A remote server shows its address; its headers (keys, tokens) never leave the file.
        if (std::string url = jsonx::str_or(entry, "url"); !url.empty()) row["url"] = url;
        // A server that failed lately shows why, with the end of its standard error;
        // one that waits for the user to sign in says so.
        for (const auto& server : running) {
            if (server.name != text::trim(jsonx::str_or(entry, "name"))) continue;
            if (auto failure = server_failure(server))
                row["failure"] = {{"error", failure->error}, {"stderr", failure->stderr_tail}};
            if (awaits_sign_in(server)) row["sign_in"] = true;
        }
        servers.push_back(std::move(row));
    }
    return {{"servers", servers},
            {"config_path", mcp_config_path()},
            {"config_error", loaded.error.empty() ? json(nullptr) : json(loaded.error)}};
}

namespace {

// The fields of a remote server's entry, or why the edit cannot be saved.
Result<json> remote_fields(const ServerEdit& edit) {
    std::string url = text::trim(edit.url);
    if (!text::trim(edit.command).empty()) return fail("启动命令和远程地址只能填一个");
    if (!is_http_url(url)) return fail("远程地址要以 http:// 或 https:// 开头,例如 https://example.com/mcp");
    json fields = {{"transport", "http"}, {"url", url}};
    if (edit.headers.is_object()) {
        for (const auto& [name, value] : edit.headers.items()) {
            bool plain = !name.empty() && name.find_first_of(":\r\n") == std::string::npos;
            if (!plain || !value.is_string() || value.get<std::string>().find_first_of("\r\n") != std::string::npos)
                return fail("请求头「" + name + "」不合法;名字不能含冒号或换行,值只能是一行文字");
        }
        fields["headers"] = edit.headers;
    }
    return fields;
}

// The fields of a program's entry, or why the edit cannot be saved.
Result<json> program_fields(const ServerEdit& edit) {
    std::vector<std::string> words = split_command_line(text::trim(edit.command));
    if (words.empty()) return fail("启动命令不能为空");
    if (edit.args.is_array()) {
        for (const auto& extra : edit.args) {
            if (!extra.is_string()) return fail("参数列表只能是文字;请检查后再保存");
            words.push_back(extra.get<std::string>());
        }
    } else if (edit.args.is_string()) {
        for (auto& extra : split_command_line(edit.args.get<std::string>())) words.push_back(std::move(extra));
    }
    return json{{"transport", "stdio"},
                {"command", words[0]},
                {"args", std::vector<std::string>(words.begin() + 1, words.end())}};
}

}  // namespace

Result<json> mcp_save(const ServerEdit& edit_arg) {
    std::string name = text::trim(edit_arg.name);
    if (name.empty()) return fail("名字不能为空");
    std::string trust = normal_trust(text::trim(edit_arg.trust));
    bool remote = !text::trim(edit_arg.url).empty();
    json fields = TRY(remote ? remote_fields(edit_arg) : program_fields(edit_arg));

    ServerEntries loaded = load_server_entries();
    if (!loaded.error.empty()) return fail(loaded.error + ";请先修复或删除 mcp.json");
    // The page edits these fields only; the entry's others (env, timeout, hand-added keys) stay,
    // but a server that changes kind loses the fields of the kind it was.
    json edited = fields;
    edited["name"] = name;
    edited["trust"] = trust;
    bool replaced = false;
    for (auto& existing : loaded.entries) {
        if (existing.is_object() && existing.contains("name") && existing["name"] == name) {
            for (const char* other : remote ? std::vector<const char*>{"command", "args", "env"}
                                            : std::vector<const char*>{"url", "headers"})
                existing.erase(other);
            existing.update(edited);
            replaced = true;
            break;
        }
    }
    if (!replaced) {
        if (!remote) edited["env"] = json::object();
        loaded.entries.push_back(edited);
    }
    auto before = load_servers();
    TRY(save_server_entries(loaded.entries));
    forget_changed(before, load_servers(), name);
    forget_server_prompts(name);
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
    // The removed server's sign-in goes with it.
    for (const auto& server : before)
        if (server.name == name) forget_server_tokens(server.key);
    forget_changed(before, load_servers(), name);
    forget_server_prompts(name);
    return mcp_list();
}

json mcp_test(const std::string& name_arg) {
    std::string name = text::trim(name_arg);
    for (const auto& server : load_servers()) {
        if (server.name != name) continue;
        forget_server_prompts(name);
        // A start under way (Kelvo's own, or a turn's) is the one tested: no second process.
        await_background_listing(server.key);
        auto tools = list_server_tools(server);
        if (!tools) {
            json answer = {{"ok", false}, {"name", name}, {"error", tools.error().text}};
            if (awaits_sign_in(server)) answer["sign_in"] = true;
            if (auto failure = server_failure(server); failure && !failure->stderr_tail.empty())
                answer["stderr"] = failure->stderr_tail;
            return answer;
        }
        json names = json::array();
        for (const auto& tool : *tools) {
            if (names.size() >= 10) break;
            if (tool.is_object() && tool.contains("name") && tool["name"].is_string()) names.push_back(tool["name"]);
        }
        return {{"ok", true}, {"name", name}, {"tool_count", tools->size()}, {"tools", names}};
    }
    return {{"ok", false}, {"error", "配置里没有这个 server(或条目缺 name/command)"}};
}

std::optional<ToolHints> hints_of_tool(const std::string& tool_name) {
    if (trust_of_tool(tool_name) != "trusted") return std::nullopt;
    return offered_tool_hints(tool_name);
}

std::string trust_of_tool(const std::string& tool_name) {
    auto split = resolve_tool_name(tool_name);
    if (!split) return "unknown";
    for (const auto& server : load_servers())
        if (server.key == split->key) return server.trust;
    return "unknown";
}
