#include "extensions/mcp_client.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "base/home.h"
#include "extensions/leftover_servers.h"
#include "extensions/registry.h"
#include "extensions/server_process.h"
#include "text/clock.h"
#include "text/files.h"
#include "text/utf8.h"

namespace {

std::mutex timings_mutex;
McpTimings timings_value;

struct McpConnection {
    std::unique_ptr<ServerProcess> process;
    std::mutex lock;  // held by one listing or one call for its whole request
    uint64_t next_id = 1;
    std::string signature;
    std::optional<std::vector<json>> tools;

    ~McpConnection() {
        McpTimings t = mcp_timings();
        if (process) process->terminate(t.input_grace, t.term_grace);
    }
};
using ConnectionPtr = std::shared_ptr<McpConnection>;

std::mutex pool_mutex;
std::map<std::string, ConnectionPtr> pool;
// Every connection still alive, pooled or held by a call, so closing the window
// can end servers that are busy too.
std::vector<std::weak_ptr<McpConnection>> live;

std::string signature_of(const McpServer& server) {
    json env = json::object();
    for (const auto& [name, value] : server.env) env[name] = value;
    return jsonx::dump(json{{"args", server.args}, {"command", server.command}, {"env", env}, {"trust", server.trust}});
}

bool is_transient(const std::string& error) {
    for (const char* mark : {"server exited", "write failed", "flush failed", "timed out", "disconnected"})
        if (error.find(mark) != std::string::npos) return true;
    return false;
}

// Removes `key` only while it still names `connection`; a newer one stays.
void forget_if_current(const std::string& key, const ConnectionPtr& connection) {
    ConnectionPtr dropped;
    std::lock_guard lock(pool_mutex);
    auto found = pool.find(key);
    if (found != pool.end() && found->second == connection) {
        dropped = std::move(found->second);
        pool.erase(found);
    }
}

Result<json> rpc_request(McpConnection& connection, const std::string& method, const json& params,
                         bool* written = nullptr) {
    if (written) *written = false;
    if (connection.process->exited()) return fail("server exited");
    uint64_t id = connection.next_id++;
    json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
    auto wait = mcp_timings().message_wait;
    TRY(connection.process->write_line(jsonx::dump(request), std::chrono::steady_clock::now() + wait));
    if (written) *written = true;
    for (;;) {
        json message;
        auto state = connection.process->next_message(message, std::chrono::steady_clock::now() + wait);
        if (state == ServerProcess::Wait::TimedOut) return fail(method + " timed out");
        if (state == ServerProcess::Wait::Closed) return fail(method + " disconnected");
        if (!message.is_object()) continue;
        auto got = message.find("id");
        if (got == message.end() || !got->is_number_unsigned() || got->get<uint64_t>() != id) continue;
        if (auto error = message.find("error"); error != message.end()) return fail("jsonrpc error:" + jsonx::dump(*error));
        auto result = message.find("result");
        return result == message.end() ? json(nullptr) : *result;
    }
}

Result<ConnectionPtr> connect_server(const McpServer& server) {
    std::string signature = signature_of(server);
    {
        std::lock_guard lock(pool_mutex);
        auto found = pool.find(server.key);
        if (found != pool.end() && found->second->signature == signature && !found->second->process->exited())
            return found->second;
    }
    forget_connection(server.key);

    auto connection = std::make_shared<McpConnection>();
    connection->signature = signature;
    connection->process =
        TRY(ServerProcess::start({server.command, server.args, leftover_marked_env(server.env)}));
    pid_t pid = connection->process->pid();
    (void)files::append_line(home_path("mcp.pids"), std::to_string(pid));
    mcp_log({{"event", "mcp_server_spawned"}, {"server", server.name}, {"pid", pid}});
    {
        std::lock_guard lock(pool_mutex);
        std::erase_if(live, [](const auto& weak) { return weak.expired(); });
        live.push_back(connection);
    }

    {
        std::lock_guard lock(connection->lock);
        json init_params = {{"protocolVersion", "2025-06-18"},
                            {"capabilities", json::object()},
                            {"clientInfo", {{"name", "Kelvo"}, {"version", APP_VERSION}}}};
        json info = TRY(rpc_request(*connection, "initialize", init_params));
        json server_name = nullptr, version = nullptr;
        if (info.is_object()) {
            if (auto si = info.find("serverInfo"); si != info.end() && si->is_object() && si->contains("name"))
                server_name = (*si)["name"];
            if (auto pv = info.find("protocolVersion"); pv != info.end()) version = *pv;
        }
        mcp_log({{"event", "mcp_server_initialized"}, {"server", server_name}, {"protocolVersion", version}});
        json note = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}, {"params", json::object()}};
        TRY(connection->process->write_line(jsonx::dump(note),
                                            std::chrono::steady_clock::now() + mcp_timings().message_wait));
    }

    // The entry this one replaces (another caller's, started meanwhile) ends
    // after the pool lock is let go.
    ConnectionPtr replaced;
    {
        std::lock_guard pool_lock(pool_mutex);
        replaced = std::exchange(pool[server.key], connection);
    }
    return connection;
}

// Pages through tools/list; at most four requests.
Result<std::vector<json>> fetch_tools(McpConnection& connection) {
    std::vector<json> tools;
    json params = json::object();
    for (int page = 0; page < 4; ++page) {
        json result = TRY(rpc_request(connection, "tools/list", params));
        if (result.is_object()) {
            if (auto list = result.find("tools"); list != result.end() && list->is_array())
                for (const auto& tool : *list) tools.push_back(tool);
        }
        if (!result.is_object() || !result.contains("nextCursor") || result["nextCursor"].is_null()) break;
        params = {{"cursor", result["nextCursor"]}};
    }
    return tools;
}

// The server's own name for the tool part the model used: the first listed tool
// whose sanitised name it is, the same tool that the listing offered under it.
std::string server_tool_name(McpConnection& connection, const std::string& tool_part) {
    if (!connection.tools) {
        auto fetched = fetch_tools(connection);
        if (!fetched) return tool_part;
        connection.tools = std::move(*fetched);
    }
    for (const auto& tool : *connection.tools) {
        if (!tool.is_object() || !tool.value("name", json()).is_string()) continue;
        std::string own = tool["name"].get<std::string>();
        if (sanitize_tool_name(own) == tool_part) return own;
    }
    return tool_part;
}

std::string result_body(const json& result) {
    std::string body;
    bool any = false;
    if (result.is_object()) {
        if (auto content = result.find("content"); content != result.end() && content->is_array()) {
            for (const auto& item : *content) {
                if (any) body += "\n";
                any = true;
                if (item.is_object() && item.contains("text") && item["text"].is_string())
                    body += item["text"].get<std::string>();
                else
                    body += jsonx::dump(item);
            }
        }
    }
    return any ? body : jsonx::dump(result);
}

}  // namespace

McpTimings mcp_timings() {
    std::lock_guard lock(timings_mutex);
    return timings_value;
}

void set_mcp_timings(const McpTimings& timings) {
    std::lock_guard lock(timings_mutex);
    timings_value = timings;
}

void mcp_log(const json& event) {
    json record = {{"entry", event}, {"ts", local_timestamp()}};
    (void)files::append_line(home_path("mcp.log.jsonl"), jsonx::dump(record));
}

void forget_connection(const std::string& key) {
    ConnectionPtr dropped;
    std::lock_guard lock(pool_mutex);
    auto found = pool.find(key);
    if (found != pool.end()) {
        dropped = std::move(found->second);
        pool.erase(found);
    }
}

Result<std::vector<json>> list_server_tools(const McpServer& server) {
    std::string error;
    for (int attempt = 0; attempt < 2; ++attempt) {
        ConnectionPtr connection = TRY(connect_server(server));
        {
            std::lock_guard lock(connection->lock);
            if (connection->process->exited()) {
                error = "server exited";
            } else if (connection->tools) {
                return *connection->tools;
            } else {
                auto tools = fetch_tools(*connection);
                if (tools) {
                    connection->tools = *tools;
                    return std::move(*tools);
                }
                error = tools.error();
            }
        }
        if (!is_transient(error)) break;
        forget_if_current(server.key, connection);
    }
    return fail(error);
}

std::vector<json> mcp_tools_for_model() {
    std::vector<json> entries;
    // Providers refuse a request that names one function twice ("a.b" and "a_b"
    // both read a_b): the first tool keeps the name, the later one is left out.
    std::set<std::string> offered;
    for (const auto& server : load_servers()) {
        if (server.trust == "deny") continue;
        auto tools = list_server_tools(server);
        if (!tools) {
            mcp_log({{"event", "mcp_server_unavailable"}, {"server", server.name}, {"error", tools.error()}});
            continue;
        }
        for (const auto& tool : *tools) {
            if (!tool.is_object() || !tool.contains("name") || !tool["name"].is_string()) continue;
            std::string description = jsonx::str_or(tool, "description", "外部 MCP 工具");
            json schema = tool.contains("inputSchema") && tool["inputSchema"].is_object()
                              ? tool["inputSchema"]
                              : json{{"type", "object"}, {"properties", json::object()}};
            std::string exposed = "mcp__" + server.key + "__" + sanitize_tool_name(tool["name"].get<std::string>());
            if (!offered.insert(exposed).second) continue;
            entries.push_back({{"type", "function"},
                               {"function",
                                {{"name", exposed},
                                 {"description",
                                  "[外部 MCP:" + server.name + " trust=" + server.trust + "] " + description},
                                 {"parameters", schema}}}});
        }
    }
    return entries;
}

Result<std::string> call_mcp_tool(const std::string& name, const json& args) {
    auto split = split_tool_name(name);
    if (!split) return fail("MCP 工具名不合法:" + name);
    std::optional<McpServer> server;
    for (auto& candidate : load_servers())
        if (candidate.key == split->key) {
            server = std::move(candidate);
            break;
        }
    if (!server) return fail("找不到 MCP server:" + split->key + "(可能已被删除)");
    if (server->trust == "deny") return fail("MCP server「" + server->name + "」被设为拒绝,不执行。");

    Result<json> result = fail("");
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto connection = connect_server(*server);
        if (!connection) {
            result = fail(connection.error());
            break;
        }
        bool written = false;
        {
            std::lock_guard lock((*connection)->lock);
            if ((*connection)->process->exited()) {
                result = fail("server exited");
            } else {
                std::string own = server_tool_name(**connection, split->tool);
                result = rpc_request(**connection, "tools/call", {{"name", own}, {"arguments", args}}, &written);
            }
        }
        if (result || !is_transient(result.error())) break;
        forget_if_current(server->key, *connection);
        // A request the server may have received is never sent again: its side
        // effect (a mail, a payment) could happen twice.
        if (written) break;
    }
    if (!result) {
        mcp_log({{"event", "mcp_tool_call_failed"}, {"server", server->name}, {"tool", split->tool},
                 {"error", result.error()}});
        return fail("MCP 工具失败:server=" + server->name + ";tool=" + split->tool + ";error=" + result.error());
    }
    bool is_error = result->is_object() && result->contains("isError") && (*result)["isError"] == true;
    std::string text = "MCP 结果(status=" + std::string(is_error ? "error" : "ok") + ";server=" + server->name +
                       ";tool=" + split->tool + "):\n" + result_body(*result);
    if (is_error) return fail(text);
    return text;
}

void close_all_servers() {
    std::map<std::string, ConnectionPtr> dropped;
    std::vector<ConnectionPtr> running;
    {
        std::lock_guard lock(pool_mutex);
        dropped.swap(pool);
        for (const auto& weak : live)
            if (auto connection = weak.lock()) running.push_back(connection);
        live.clear();
    }
    // Servers end side by side, so a slow one does not add up with the others.
    McpTimings t = mcp_timings();
    std::vector<std::thread> enders;
    for (const auto& connection : running) {
        try {
            enders.emplace_back([connection, t] { connection->process->terminate(t.input_grace, t.term_grace); });
        } catch (const std::exception&) {
            connection->process->terminate(t.input_grace, t.term_grace);
        }
    }
    for (auto& ender : enders) ender.join();
    running.clear();
    dropped.clear();
    ::unlink(home_path("mcp.pids").c_str());
}

void kill_leftover_servers() { end_leftover_servers(home_path("mcp.pids"), load_servers()); }
