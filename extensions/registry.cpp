#include "extensions/registry.h"

#include <sys/stat.h>

#include <time.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/home.h"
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

}  // namespace

std::string normal_trust(const std::string& trust) {
    return trust == "trusted" || trust == "deny" ? trust : "ask";
}

bool is_valid_server_entry(const json& entry) {
    if (trimmed_string(entry, "name").empty()) return false;
    // A url names a remote server only when it is HTTP; a command wins when both are there.
    return !trimmed_string(entry, "command").empty() || is_http_url(trimmed_string(entry, "url"));
}

bool is_http_url(const std::string& url) {
    std::string lowered = text::lower(url);
    return (lowered.starts_with("http://") && lowered.size() > 7) || (lowered.starts_with("https://") && lowered.size() > 8);
}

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

// One parsed list per home (tests and benchmarks switch homes within one process).
struct Parsed {
    std::optional<FileStamp> stamp;
    std::vector<McpServer> servers;
};
constexpr size_t MAX_PARSED_HOMES = 8;
std::mutex parsed_mutex;
std::map<std::string, Parsed> parsed;

std::vector<McpServer> parse_servers(const std::string& data);

}  // namespace

std::vector<McpServer> load_servers() {
    std::string path = mcp_config_path();
    auto stamp = stamp_of(path);
    if (!stamp) return {};
    {
        std::lock_guard lock(parsed_mutex);
        if (auto found = parsed.find(path); found != parsed.end() && found->second.stamp == stamp)
            return found->second.servers;
    }
    auto data = files::read_all(path);
    if (!data) return {};
    auto servers = parse_servers(*data);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    long long now_ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    bool settled = now_ns - stamp->mtime_ns > 1000000000LL && now_ns - stamp->ctime_ns > 1000000000LL;
    std::lock_guard lock(parsed_mutex);
    if (parsed.size() >= MAX_PARSED_HOMES && !parsed.contains(path)) parsed.clear();
    parsed[path] = {settled ? stamp : std::nullopt, servers};
    return servers;
}

namespace {

std::vector<McpServer> parse_servers(const std::string& data) {
    std::vector<McpServer> servers;
    std::set<std::string> taken;
    for (const auto& entry : entries_of(jsonx::parse_or_null(data))) {
        if (!is_valid_server_entry(entry)) continue;
        McpServer server;
        server.name = trimmed_string(entry, "name");
        server.command = trimmed_string(entry, "command");
        if (entry.contains("args") && entry["args"].is_array())
            for (const auto& arg : entry["args"])
                if (arg.is_string()) server.args.push_back(arg.get<std::string>());
        if (entry.contains("env") && entry["env"].is_object())
            for (const auto& [name, value] : entry["env"].items())
                if (value.is_string()) server.env.emplace_back(name, value.get<std::string>());
        if (server.command.empty()) {
            server.url = trimmed_string(entry, "url");
            if (entry.contains("headers") && entry["headers"].is_object())
                for (const auto& [name, value] : entry["headers"].items())
                    if (value.is_string() && !name.empty()) server.headers.emplace_back(name, value.get<std::string>());
            if (auto oauth = entry.find("oauth"); oauth != entry.end() && oauth->is_object()) {
                server.oauth_client_id = jsonx::str_or(*oauth, "client_id");
                server.oauth_client_secret = jsonx::str_or(*oauth, "client_secret");
                server.oauth_client_document = text::trim(jsonx::str_or(*oauth, "client_id_metadata_document"));
            }
        }
        server.trust = normal_trust(jsonx::str_or(entry, "trust"));
        if (auto timeout = entry.find("timeout"); timeout != entry.end() && timeout->is_number() && *timeout > 0)
            server.timeout = std::chrono::milliseconds(
                static_cast<long long>(std::min(timeout->get<double>(), 600.0) * 1000));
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

