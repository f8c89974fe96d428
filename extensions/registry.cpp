#include "extensions/registry.h"

#include <sys/stat.h>

#include <time.h>

#include <mutex>
#include <optional>
#include <set>

#include "app/home.h"
#include "text/files.h"
#include "text/utf8.h"

namespace {

std::vector<json> entries_of(const json& document) {
    const json* list = nullptr;
    if (document.is_object() && document.contains("servers") && document["servers"].is_array())
        list = &document["servers"];
    else if (document.is_array())
        list = &document;
    if (!list) return {};
    return std::vector<json>(list->begin(), list->end());
}

std::string trimmed_string(const json& entry, const char* key) { return text::trim(jsonx::str_or(entry, key)); }

bool is_valid_entry(const json& entry) {
    return !trimmed_string(entry, "name").empty() && !trimmed_string(entry, "command").empty();
}

std::string normal_trust(const std::string& trust) {
    return trust == "trusted" || trust == "deny" ? trust : "ask";
}

std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    for (char c : line) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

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

std::string mcp_config_path() { return home_path("mcp.json"); }

namespace {

// Every call re-reads the list so hand edits count at once; parsing it again is
// most of a tool call's own cost, so the parsed list is kept while the file's
// identity, size and times stay the same (a save replaces the file: a new inode).
// File times are coarse (a few milliseconds), so a file changed within the last
// second is never kept: an edit in the same tick would look unchanged.
struct FileStamp {
    dev_t dev;
    ino_t ino;
    off_t size;
    long long mtime_ns, ctime_ns;
    bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp_of(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    auto ns = [](const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; };
    return FileStamp{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

std::mutex parsed_mutex;
std::string parsed_path;
std::optional<FileStamp> parsed_stamp;
std::vector<McpServer> parsed_servers;

std::vector<McpServer> parse_servers(const std::string& data);

}  // namespace

std::vector<McpServer> load_servers() {
    std::string path = mcp_config_path();
    auto stamp = stamp_of(path);
    if (!stamp) return {};
    {
        std::lock_guard lock(parsed_mutex);
        if (parsed_stamp == stamp && parsed_path == path) return parsed_servers;
    }
    auto data = files::read_all(path);
    if (!data) return {};
    auto servers = parse_servers(*data);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    long long now_ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    bool settled = now_ns - stamp->mtime_ns > 1000000000LL && now_ns - stamp->ctime_ns > 1000000000LL;
    std::lock_guard lock(parsed_mutex);
    parsed_path = path;
    parsed_stamp = settled ? stamp : std::nullopt;
    parsed_servers = servers;
    return servers;
}

namespace {

std::vector<McpServer> parse_servers(const std::string& data) {
    std::vector<McpServer> servers;
    std::set<std::string> taken;
    for (const auto& entry : entries_of(jsonx::parse_or_null(data))) {
        if (!is_valid_entry(entry)) continue;
        McpServer server;
        server.name = trimmed_string(entry, "name");
        server.command = trimmed_string(entry, "command");
        if (entry.contains("args") && entry["args"].is_array())
            for (const auto& arg : entry["args"])
                if (arg.is_string()) server.args.push_back(arg.get<std::string>());
        if (entry.contains("env") && entry["env"].is_object())
            for (const auto& [name, value] : entry["env"].items())
                if (value.is_string()) server.env.emplace_back(name, value.get<std::string>());
        server.trust = normal_trust(jsonx::str_or(entry, "trust"));
        // Two names can give one key ("My Files" and "my-files"); the later server
        // gets its own so neither takes the other's tools or process.
        std::string key = server_key(server.name);
        for (int n = 2; taken.contains(key); ++n) key = server_key(server.name) + "_" + std::to_string(n);
        taken.insert(key);
        server.key = key;
        servers.push_back(std::move(server));
    }
    return servers;
}

}  // namespace

ServerEntries load_server_entries() {
    auto data = files::read_all(mcp_config_path());
    if (!data) return {};
    if (auto deep = jsonx::check_depth(*data); !deep) return {{}, "mcp.json 解析失败:" + deep.error()};
    try {
        return {entries_of(json::parse(*data)), ""};
    } catch (const json::exception& e) {
        return {{}, std::string("mcp.json 解析失败:") + e.what()};
    }
}

Status save_server_entries(const std::vector<json>& entries) {
    std::string text;
    try {
        text = json{{"servers", entries}}.dump(2);
    } catch (const json::exception& e) {
        return fail(std::string("序列化失败:") + e.what());
    }
    if (auto written = files::write_atomic(mcp_config_path(), text + "\n"); !written)
        return fail("写 mcp.json 失败:" + written.error());
    return {};
}

std::string trust_of_tool(const std::string& tool_name) {
    auto split = split_tool_name(tool_name);
    if (!split) return "unknown";
    for (const auto& server : load_servers())
        if (server.key == split->key) return server.trust;
    return "unknown";
}

json mcp_list() {
    ServerEntries loaded = load_server_entries();
    json servers = json::array();
    for (const auto& entry : loaded.entries) {
        servers.push_back({{"name", jsonx::str_or(entry, "name")},
                           {"command", jsonx::str_or(entry, "command")},
                           {"args", entry.is_object() && entry.contains("args") ? entry["args"] : json(nullptr)},
                           {"trust", jsonx::str_or(entry, "trust", "ask")},
                           {"valid", is_valid_entry(entry)}});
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
    std::vector<std::string> words = split_words(command);
    for (auto& extra : split_words(args_arg)) words.push_back(std::move(extra));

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
