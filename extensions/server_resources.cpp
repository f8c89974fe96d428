/*
 * Lists and reads what configured tool servers offer besides tools, and expands their prompts into
 * message text. Every entry point first resolves the server by display name or key through
 * find_server, which refuses a denied server, then sends requests through request_server.
 * page_through follows nextCursor for listings, and content_line turns each returned content item
 * into one line the model can read. Prompt lists are kept per server name in kept_prompts, guarded
 * by kept_mutex, and reused only while the server's configuration, its change count and the
 * lifetime all still match. all_server_prompts asks every usable server at once and merges the
 * answers.
 */
#include "extensions/server_resources.h"

#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "extensions/mcp_client.h"
#include "extensions/mcp_protocol.h"
#include "extensions/registry.h"
#include "extensions/uri_template.h"

namespace {

// A server is named by its display name or its key (the model sees keys in tool names).
Result<McpServer> find_server(const std::string& name) {
    // Servers are checked in the order load_servers gives them, and the first whose display name
    // or key matches wins.
    for (auto& server : load_servers())
        if (server.name == name || server.key == name) {
            // A denied server is refused here, even when named by its key, so every caller that
            // goes through find_server inherits the refusal.
            if (server.trust == "deny") return fail("MCP server「" + server.name + "」被设为拒绝,不读取。");
            return std::move(server);
        }
    return fail("找不到 MCP server:" + name + "(请在「技能与工具」里查看已配置的服务器)");
}

// Pages through a listing to the end, at most MAX_TOOL_PAGES requests; a server
// that does not offer the feature has an empty list.
Result<std::vector<json>> page_through(const McpServer& server, const std::string& method, const char* field) {
    std::vector<json> items;
    json params = json::object();
    // A server that keeps sending a cursor stops after MAX_TOOL_PAGES requests, and the items
    // gathered so far count as success.
    for (int page = 0; page < MAX_TOOL_PAGES; ++page) {
        auto answer = request_server(server, method, params);
        // A missing feature on a later page also returns the items already gathered rather than
        // failing.
        if (!answer && is_missing_feature(answer.error())) return items;
        if (!answer) return fail(answer.error().text);
        auto list = answer->find(field);
        if (list == answer->end() || !list->is_array()) return fail(method + ": the answer holds no list");
        for (const auto& item : *list)
            if (item.is_object()) items.push_back(item);
        auto cursor = answer->find("nextCursor");
        // Only an absent or null cursor ends the listing; any other value is passed back unchanged
        // as the next request's cursor.
        if (cursor == answer->end() || cursor->is_null()) break;
        params = {{"cursor", *cursor}};
    }
    return items;
}

// Copies only the named keys that are present and not null, so an entry leaves a key out rather
// than holding null.
json pick(const json& item, std::initializer_list<const char*> keys) {
    json picked = json::object();
    for (const char* key : keys)
        if (auto value = item.find(key); value != item.end() && !value->is_null()) picked[key] = *value;
    return picked;
}

std::string size_note(const json& item, const char* key) {
    auto data = item.find(key);
    if (data == item.end() || !data->is_string()) return "";
    // Base64 text is about four characters per three bytes, rounded up to whole KB: a
    // 4096-character blob gives 3072 bytes, and (3072 + 1023) / 1024 = 3 KB; a 100-character blob
    // gives 75 bytes, shown as 1 KB.
    return ",约 " + std::to_string((data->get<std::string>().size() * 3 / 4 + 1023) / 1024) + " KB";
}

// One content of a resource or a prompt message as text: text as it is, binary
// data as a one-line mention the model can read.
std::string content_line(const json& item) {
    // Text wins over everything else; blob is checked before the typed kinds, so a resource's
    // binary body is caught whichever shape wraps it.
    if (auto text = item.find("text"); text != item.end() && text->is_string()) return text->get<std::string>();
    if (item.contains("blob"))
        return "[二进制资源 " + jsonx::str_or(item, "uri") + " " + jsonx::str_or(item, "mimeType") + size_note(item, "blob") +
               ",未转给模型]";
    std::string type = jsonx::str_or(item, "type");
    // An embedded resource recurses into its inner object, which then lands in the text or blob
    // case above.
    if (type == "resource" && item.contains("resource") && item["resource"].is_object()) return content_line(item["resource"]);
    if (type == "image" || type == "audio")
        return std::string(type == "image" ? "[图片" : "[音频") + " " + jsonx::str_or(item, "mimeType") +
               size_note(item, "data") + ",未展开]";
    if (type == "resource_link") return "[资源链接 " + jsonx::str_or(item, "uri") + " " + jsonx::str_or(item, "name") + "]";
    // Any other shape goes to the model as its JSON text.
    return jsonx::dump(item);
}

}  // namespace

Result<json> server_resources(const std::string& name) {
    McpServer server = TRY(find_server(name));
    json resources = json::array(), templates = json::array();
    // A failed resource listing fails the whole call, unlike the template listing below.
    for (const auto& item : TRY(page_through(server, "resources/list", "resources")))
        resources.push_back(pick(item, {"uri", "name", "title", "description", "mimeType"}));
    // Templates are offered as a listing too; a server that fails only them still shows its resources.
    if (auto listed = page_through(server, "resources/templates/list", "resourceTemplates"))
        for (const auto& item : *listed) {
            json entry = pick(item, {"uriTemplate", "name", "title", "description"});
            auto variables = template_variables(jsonx::str_or(item, "uriTemplate"));
            // When template_variables gives nothing, variables is null, which the page treats as
            // an address to be typed whole.
            entry["variables"] = variables ? json(*variables) : json(nullptr);
            templates.push_back(std::move(entry));
        }
    return json{{"server", server.name}, {"resources", resources}, {"templates", templates}};
}

Result<std::string> tool_read_resource(const json& args) {
    std::string name = jsonx::str_or(args, "server"), uri = jsonx::str_or(args, "uri");
    if (name.empty() || uri.empty()) return fail("read_resource 需要 server 和 uri");
    McpServer server = TRY(find_server(name));
    auto answer = request_server(server, "resources/read", {{"uri", uri}});
    if (!answer && is_missing_feature(answer.error())) return fail("MCP server「" + server.name + "」不提供资源");
    if (!answer) return fail("读取资源失败:server=" + server.name + ";uri=" + uri + ";error=" + answer.error().text);
    std::string text = "MCP 资源(server=" + server.name + ";uri=" + uri + "):";
    auto contents = answer->find("contents");
    // A missing, non-array or empty contents list still succeeds, with the header followed by
    // "(空)".
    if (contents == answer->end() || !contents->is_array() || contents->empty()) return text + "\n(空)";
    for (const auto& item : *contents)
        if (item.is_object()) text += "\n" + content_line(item);
    return text;
}

Result<json> read_server_resource(const std::string& name, const std::string& uri_arg, const std::string& uri_template,
                                  const json& values) {
    // An explicit uri wins; the template is expanded only when uri_arg is empty, and a failed
    // expansion fails the call.
    std::string uri = uri_arg.empty() ? TRY(expand_uri_template(uri_template, values)) : uri_arg;
    if (uri.empty()) return fail("请填写资源地址");
    // Going through tool_read_resource gives the page exactly the text the model would read.
    std::string text = TRY(tool_read_resource({{"server", name}, {"uri", uri}}));
    return json{{"uri", uri}, {"text", text}};
}

namespace {

// The prompt lists asked for lately, by server name, with what they were asked
// under: the server's configuration, its count of change notices, and when.
struct KeptPrompts {
    // Compared whole against configuration_of; any difference makes the kept list stale.
    std::string configuration;
    // The server's change count read before the listing was requested, not after.
    uint64_t changes = 0;
    std::chrono::steady_clock::time_point at;
    std::vector<json> prompts;
};
std::mutex kept_mutex;
std::map<std::string, KeptPrompts> kept_prompts;
// Age is checked when a list is read, so changing it through set_prompts_lifetime also affects
// lists already kept.
std::chrono::milliseconds prompts_lifetime = std::chrono::minutes(5);

std::string configuration_of(const McpServer& server) {
    // The display name is left out because it is already the map key; a change to any of these
    // seven values stales the kept list.
    return json{server.key, server.command, server.args, server.env, server.url, server.headers, server.trust}.dump();
}

std::optional<std::vector<json>> kept_list(const McpServer& server) {
    std::lock_guard lock(kept_mutex);
    auto found = kept_prompts.find(server.name);
    if (found == kept_prompts.end()) return std::nullopt;
    const KeptPrompts& kept = found->second;
    // A stale entry is not erased; the next successful listing overwrites it.
    if (kept.configuration != configuration_of(server) || kept.changes != prompt_list_changes(server.name) ||
        std::chrono::steady_clock::now() - kept.at >= prompts_lifetime)
        return std::nullopt;
    return kept.prompts;
}

Result<std::vector<json>> list_prompts(const McpServer& server) {
    if (auto kept = kept_list(server)) return *kept;
    // A change notice that comes while the list is asked for leaves it unkept.
    uint64_t changes = prompt_list_changes(server.name);
    auto listed = page_through(server, "prompts/list", "prompts");
    // Only successful listings are kept, so a failing server is asked again next time. The lock is
    // not held during the request, so two callers can fetch at once; the later one's entry stays.
    if (listed) {
        std::lock_guard lock(kept_mutex);
        kept_prompts[server.name] = {configuration_of(server), changes, std::chrono::steady_clock::now(), *listed};
    }
    return listed;
}

}  // namespace

void set_prompts_lifetime(std::chrono::milliseconds lifetime) {
    std::lock_guard lock(kept_mutex);
    prompts_lifetime = lifetime;
}

void forget_server_prompts(const std::string& name) {
    std::lock_guard lock(kept_mutex);
    // Erasing a name with nothing kept does nothing.
    kept_prompts.erase(name);
}

json all_server_prompts() {
    std::vector<McpServer> servers;
    for (auto& server : load_servers())
        if (server.trust != "deny" && !server_failure(server)) servers.push_back(std::move(server));
    // Servers answer side by side, so one slow to start does not add up with the others.
    std::vector<std::future<Result<std::vector<json>>>> listings;
    for (const auto& server : servers)
        listings.push_back(std::async(std::launch::async, [&server] { return list_prompts(server); }));
    json prompts = json::array();
    for (size_t i = 0; i < servers.size(); ++i) {
        auto listed = listings[i].get();
        // A failed server is left out without a mark; the others still appear.
        if (!listed) continue;
        for (const auto& item : *listed) {
            // A prompt, or an argument, without a string name cannot be asked for and is skipped.
            if (!item.value("name", json()).is_string()) continue;
            json entry = pick(item, {"name", "title", "description"});
            entry["server"] = servers[i].name;
            entry["arguments"] = json::array();
            if (auto arguments = item.find("arguments"); arguments != item.end() && arguments->is_array())
                for (const auto& argument : *arguments)
                    if (argument.is_object() && argument.value("name", json()).is_string())
                        entry["arguments"].push_back(pick(argument, {"name", "title", "description", "required"}));
            prompts.push_back(std::move(entry));
        }
    }
    return prompts;
}

Result<std::string> expand_server_prompt(const std::string& name, const std::string& prompt, const json& arguments) {
    McpServer server = TRY(find_server(name));
    json given = json::object();
    // Arguments that are not an object are ignored and the prompt is asked with none; a non-string
    // value fails the whole call.
    if (arguments.is_object())
        for (const auto& [key, value] : arguments.items()) {
            if (!value.is_string()) return fail("提示词参数「" + key + "」应为文字");
            // Empty strings are left out, so the server sees the argument as not given rather than
            // given empty.
            if (!value.get<std::string>().empty()) given[key] = value;
        }
    auto answer = request_server(server, "prompts/get", {{"name", prompt}, {"arguments", given}});
    if (!answer && is_missing_feature(answer.error())) return fail("MCP server「" + server.name + "」不提供提示词");
    if (!answer) return fail("展开提示词失败:" + answer.error().text);
    std::string text;
    auto messages = answer->find("messages");
    if (messages == answer->end() || !messages->is_array()) return fail("展开提示词失败:服务器的回答里没有消息");
    for (const auto& message : *messages) {
        if (!message.is_object() || !message.contains("content")) continue;
        const json& content = message["content"];
        // content may be one object or an array of them; both become a list of parts.
        std::vector<json> parts = content.is_array() ? std::vector<json>(content.begin(), content.end()) : std::vector<json>{content};
        for (const auto& part : parts) {
            if (!part.is_object()) continue;
            // Parts, across all messages, are joined with a blank line between them and none
            // before the first.
            if (!text.empty()) text += "\n\n";
            text += content_line(part);
        }
    }
    // A message list with no usable parts gives an empty text as success.
    return text;
}
