#include "extensions/server_auth.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/home.h"
#include "base/http.h"
#include "text/clock.h"
#include "text/files.h"
#include "text/split.h"
#include "text/utf8.h"

extern char** environ;

namespace {

constexpr size_t MAX_REPLY_BYTES = 1 << 20;
constexpr long REQUEST_TIMEOUT_MS = 30000;

std::string base64url(const unsigned char* data, size_t size) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    for (size_t i = 0; i < size; i += 3) {
        uint32_t chunk = data[i] << 16;
        if (i + 1 < size) chunk |= data[i + 1] << 8;
        if (i + 2 < size) chunk |= data[i + 2];
        out += alphabet[(chunk >> 18) & 63];
        out += alphabet[(chunk >> 12) & 63];
        if (i + 1 < size) out += alphabet[(chunk >> 6) & 63];
        if (i + 2 < size) out += alphabet[chunk & 63];
    }
    return out;
}

Result<std::string> random_text(size_t bytes) {
    std::vector<unsigned char> buffer(bytes);
    if (RAND_bytes(buffer.data(), static_cast<int>(bytes)) != 1) return fail("no random bytes");
    return base64url(buffer.data(), bytes);
}

std::string pkce_challenge(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return base64url(digest, sizeof digest);
}

std::string escape(const std::string& value) {
    std::string out;
    for (unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string unescape(std::string_view value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '+') {
            out += ' ';
        } else if (value[i] == '%' && i + 2 < value.size() && std::isxdigit(static_cast<unsigned char>(value[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(value[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(value.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += value[i];
        }
    }
    return out;
}

std::string form_of(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [name, value] : fields) out += (out.empty() ? "" : "&") + escape(name) + "=" + escape(value);
    return out;
}

std::map<std::string, std::string> query_of(std::string_view query) {
    std::map<std::string, std::string> out;
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        size_t eq = pair.find('=');
        if (!pair.empty()) out[unescape(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : unescape(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

// "https://host:port" and "/path" of an address (no query or fragment).
struct UrlParts {
    std::string origin, path;
};
std::optional<UrlParts> split_url(const std::string& url) {
    size_t scheme = url.find("://");
    if (scheme == std::string::npos) return std::nullopt;
    size_t path = url.find_first_of("/?#", scheme + 3);
    UrlParts parts{text::lower(url.substr(0, path)), path == std::string::npos ? "" : url.substr(path)};
    parts.path = parts.path.substr(0, parts.path.find_first_of("?#"));
    if (parts.path == "/") parts.path.clear();
    return parts;
}

// The server's address as the tokens are bound to it: lower-case scheme and
// host, no fragment, no trailing slash.
std::string canonical_resource(const std::string& url) {
    auto parts = split_url(url);
    if (!parts) return url;
    while (!parts->path.empty() && parts->path.back() == '/') parts->path.pop_back();
    return parts->origin + parts->path;
}

struct Reply {
    long status = 0;
    std::string body;
    std::string error;  // the transfer failed
};

Reply http_request(const std::string& url, const std::string* form, const std::string* json_body,
                   const std::string& basic_user = "", const std::string& basic_password = "") {
    http::Request request{.url = url,
                          .headers = {"Accept: application/json"},
                          .total_timeout = std::chrono::milliseconds(REQUEST_TIMEOUT_MS)};
    if (form || json_body) {
        request.method = "POST";
        request.body = form ? *form : *json_body;
        request.headers.push_back(form ? "Content-Type: application/x-www-form-urlencoded" : "Content-Type: application/json");
    }
    // The client's credentials go form-encoded into the header, as token endpoints expect.
    if (!basic_user.empty()) request.basic = http::Credentials{escape(basic_user), escape(basic_password)};
    Reply reply;
    http::Receiver receiver;
    receiver.body = [&reply](std::string_view chunk) {
        if (reply.body.size() + chunk.size() > MAX_REPLY_BYTES) return false;
        reply.body.append(chunk);
        return true;
    };
    http::Outcome outcome = http::perform(request, receiver);
    reply.status = outcome.status;
    reply.error = outcome.error;
    return reply;
}

// The first of `urls` that answers 200 with a JSON object.
std::optional<json> first_metadata(const std::vector<std::string>& urls) {
    for (const auto& url : urls) {
        Reply reply = http_request(url, nullptr, nullptr);
        if (reply.status != 200) continue;
        json doc = jsonx::parse_or_null(reply.body);
        if (doc.is_object()) return doc;
    }
    return std::nullopt;
}

std::optional<json> resource_metadata(const std::string& server_url, const std::string& from_challenge) {
    std::vector<std::string> urls;
    if (!from_challenge.empty()) urls.push_back(from_challenge);
    if (auto parts = split_url(server_url)) {
        if (!parts->path.empty()) urls.push_back(parts->origin + "/.well-known/oauth-protected-resource" + parts->path);
        urls.push_back(parts->origin + "/.well-known/oauth-protected-resource");
    }
    return first_metadata(urls);
}

// Where the metadata of the authorization server `issuer` may be published, in the order they are tried.
std::vector<std::string> authorization_metadata_urls(const std::string& issuer) {
    auto parts = split_url(issuer);
    if (!parts) return {};
    if (parts->path.empty())
        return {parts->origin + "/.well-known/oauth-authorization-server", parts->origin + "/.well-known/openid-configuration"};
    std::string path = parts->path;
    while (!path.empty() && path.back() == '/') path.pop_back();
    return {parts->origin + "/.well-known/oauth-authorization-server" + path,
            parts->origin + "/.well-known/openid-configuration" + path,
            parts->origin + path + "/.well-known/openid-configuration"};
}

bool lists(const json& doc, const char* field, const std::string& value) {
    if (!doc.contains(field) || !(*doc.find(field)).is_array()) return false;
    for (const auto& item : doc[field])
        if (item == value) return true;
    return false;
}

// What the tool server's own metadata says about signing in to it.
struct Discovery {
    std::optional<json> resource_doc;
    // The resource the tokens are asked for: exactly as the metadata publishes
    // it (authorization servers compare it as a string), else the server's address.
    std::string resource;
    std::string issuer;  // the authorization server to use
    bool issuer_named = false;  // the metadata named it (not the fallback to the server's origin)
};

Result<Discovery> discover_resource(const McpServer& server, const json& challenge) {
    Discovery found;
    found.resource_doc = resource_metadata(server.url, jsonx::str_or(challenge, "resource_metadata"));
    std::string address = canonical_resource(server.url);
    found.resource = address;
    if (found.resource_doc) {
        std::string named = jsonx::str_or(*found.resource_doc, "resource");
        // Metadata that speaks for another resource could hand this server's
        // token to someone else; it is refused. A resource may name a prefix of
        // the address, but only at a path boundary.
        std::string bound = canonical_resource(named);
        if (!named.empty() && address != bound && !address.starts_with(bound + "/"))
            return fail("登录失败:工具服务器「" + server.name + "」的元数据属于另一个地址(" + text::take_chars(named, 200) + "),Kelvo 不会登录它。");
        if (!named.empty()) found.resource = named;
        if (auto servers = found.resource_doc->find("authorization_servers"); servers != found.resource_doc->end() &&
                                                                              servers->is_array() && !servers->empty() &&
                                                                              servers->front().is_string())
            found.issuer = servers->front().get<std::string>();
        found.issuer_named = !found.issuer.empty();
    }
    // Servers of the 2025-03-26 revision have no resource metadata: their own origin is the authorization server.
    if (found.issuer.empty())
        if (auto parts = split_url(server.url)) found.issuer = parts->origin;
    return found;
}

// The metadata of the authorization server `issuer`. A document whose own
// "issuer" differs from the one its address was built from is not used: it
// could send the user's code and credentials to someone else's endpoints.
Result<json> authorization_metadata(const std::string& issuer, const std::string& server_name) {
    bool mismatched = false;
    for (const auto& url : authorization_metadata_urls(issuer)) {
        Reply reply = http_request(url, nullptr, nullptr);
        if (reply.status != 200) continue;
        json doc = jsonx::parse_or_null(reply.body);
        if (!doc.is_object()) continue;
        if (jsonx::str_or(doc, "issuer") == issuer) return doc;
        mismatched = true;
    }
    if (mismatched)
        return fail("登录失败:工具服务器「" + server_name + "」的授权服务器元数据自称是另一个授权服务器,Kelvo 不会使用它;请联系服务器的提供者。");
    // Servers of the 2025-03-26 revision may publish no metadata: the endpoints sit at fixed paths of the origin.
    auto parts = split_url(issuer);
    std::string origin = parts ? parts->origin : issuer;
    return json{{"issuer", issuer}, {"authorization_endpoint", origin + "/authorize"}, {"token_endpoint", origin + "/token"},
                {"registration_endpoint", origin + "/register"}};
}

// Everything needed to ask the token endpoint, kept with the tokens.
struct Client {
    std::string id, secret, auth_method = "none", token_endpoint, resource, issuer;
    std::string scope;  // what the sign-in asked for, so the next one can ask for it again
};

std::mutex tokens_mutex;

std::string token_path(const std::string& key) { return server_tokens_dir() + "/" + key + ".json"; }

json read_json_file(const std::string& path) {
    auto data = files::read_all(path);
    json doc = data ? jsonx::parse_or_null(*data) : json();
    return doc.is_object() ? doc : json::object();
}

json read_tokens(const std::string& key) { return read_json_file(token_path(key)); }

Status save_tokens(const McpServer& server, const Client& client, const json& answer, const json& before) {
    json doc = {{"client_id", client.id}, {"token_endpoint", client.token_endpoint},
                {"auth_method", client.auth_method}, {"resource", client.resource},
                {"address", canonical_resource(server.url)}, {"access_token", answer["access_token"]}};
    if (!client.issuer.empty()) doc["issuer"] = client.issuer;
    if (!client.scope.empty()) doc["requested_scope"] = client.scope;
    if (!client.secret.empty()) doc["client_secret"] = client.secret;
    // A refresh that gives no new refresh token leaves the old one valid.
    if (answer.contains("refresh_token") && answer["refresh_token"].is_string()) doc["refresh_token"] = answer["refresh_token"];
    else if (before.contains("refresh_token")) doc["refresh_token"] = before["refresh_token"];
    if (answer.contains("scope") && answer["scope"].is_string()) doc["scope"] = answer["scope"];
    if (answer.contains("expires_in") && answer["expires_in"].is_number())
        doc["expires_at"] = clock_util::now_ms() / 1000 + answer["expires_in"].get<long long>();
    std::lock_guard lock(tokens_mutex);
    files::ensure_dir(server_tokens_dir());
    return files::write_atomic(token_path(server.key), doc.dump(), 0600);
}

// Clients registered with authorization servers, one per issuer: a client id
// is only valid at the server that issued it, and a second tool server behind
// the same authorization server reuses it instead of registering again. The
// "-" in the file's name keeps it apart from every server's token file.
std::string registrations_path() { return server_tokens_dir() + "/registered-clients.json"; }

json saved_registration(const std::string& issuer) {
    std::lock_guard lock(tokens_mutex);
    json all = read_json_file(registrations_path());
    json found = all.contains(issuer) ? all[issuer] : json();
    return found.is_object() ? found : json::object();
}

Status update_registrations(const std::function<void(json&)>& change) {
    std::lock_guard lock(tokens_mutex);
    json all = read_json_file(registrations_path());
    change(all);
    files::ensure_dir(server_tokens_dir());
    return files::write_atomic(registrations_path(), all.dump(), 0600);
}

Result<json> token_request(const Client& client, std::vector<std::pair<std::string, std::string>> fields) {
    if (!client.resource.empty()) fields.emplace_back("resource", client.resource);
    std::string user, password;
    if (client.auth_method == "client_secret_basic") {
        user = client.id;
        password = client.secret;
    } else {
        fields.emplace_back("client_id", client.id);
        if (client.auth_method == "client_secret_post") fields.emplace_back("client_secret", client.secret);
    }
    std::string form = form_of(fields);
    Reply reply = http_request(client.token_endpoint, &form, nullptr, user, password);
    json answer = jsonx::parse_or_null(reply.body);
    if (!reply.error.empty()) return fail("登录失败:无法连接授权服务器(" + reply.error + ")");
    if (reply.status != 200 || !answer.is_object() || !answer.contains("access_token") || !answer["access_token"].is_string()) {
        std::string said = answer.is_object() ? jsonx::str_or(answer, "error") : "";
        return fail("登录失败:授权服务器拒绝发放令牌(HTTP " + std::to_string(reply.status) +
                    (said.empty() ? "" : "," + text::take_chars(text::sanitize(said), 80)) + ")");
    }
    return answer;
}

using RedirectQuery = std::map<std::string, std::string>;

// A one-shot listener on 127.0.0.1 for the browser's redirect.
class Loopback {
public:
    ~Loopback() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Listens on `preferred_port` when it is free (the port a saved
    // registration names), else on any port.
    Status open(int preferred_port) {
        if (preferred_port > 0 && listen_on(preferred_port)) return {};
        if (!listen_on(0)) return fail("登录失败:无法在本机监听浏览器的回调");
        return {};
    }
    std::string redirect_uri() const { return "http://127.0.0.1:" + std::to_string(port_) + "/callback"; }

    // Waits for the request on /callback, judges its query with `check` and
    // tells the browser the outcome; the query when `check` accepts it.
    Result<RedirectQuery> wait(std::chrono::milliseconds limit, const std::atomic<bool>* stop,
                               const std::function<Status(const RedirectQuery&)>& check) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            if (stop && stop->load()) return fail("stopped");
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return fail("登录超时:浏览器里的登录没有在限定时间内完成,请重试。");
            pollfd watch{fd_, POLLIN, 0};
            if (::poll(&watch, 1, static_cast<int>(std::min<long long>(left.count(), 200))) <= 0) continue;
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::string request = read_request(client);
            // "GET /callback?code=…&state=… HTTP/1.1"
            std::string_view line(request);
            line = line.substr(0, line.find("\r\n"));
            bool ours = line.starts_with("GET /callback");
            if (!ours) {
                answer(client, "404 Not Found", "");
                continue;
            }
            std::string_view target = line.substr(4);
            target = target.substr(0, target.find(' '));
            size_t question = target.find('?');
            auto query = question == std::string_view::npos ? RedirectQuery{} : query_of(target.substr(question + 1));
            Status judged = check(query);
            answer(client, "200 OK", judged ? "登录完成,可以关闭此页面,回到 Kelvo。" : "登录没有完成,请回到 Kelvo 查看原因后重试。");
            if (!judged) return fail(judged.error());
            return query;
        }
    }

private:
    bool listen_on(int port) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        socklen_t size = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return false;
        port_ = ntohs(address.sin_port);
        return true;
    }
    static std::string read_request(int client) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            pollfd watch{client, POLLIN, 0};
            if (::poll(&watch, 1, 5000) <= 0) break;
            ssize_t got = ::read(client, buffer, sizeof buffer);
            if (got <= 0) break;
            request.append(buffer, static_cast<size_t>(got));
        }
        return request;
    }
    static void answer(int client, const char* status, const std::string& text) {
        std::string body = "<!doctype html><meta charset=\"utf-8\"><title>Kelvo</title><p>" + text + "</p>";
        std::string reply = std::string("HTTP/1.1 ") + status + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        (void)files::write_all(client, reply);
        ::close(client);
    }
    int fd_ = -1;
    int port_ = 0;
};

// The port of a loopback redirect address; 0 when it names none.
int redirect_port(const std::string& redirect_uri) {
    const std::string prefix = "http://127.0.0.1:";
    if (!redirect_uri.starts_with(prefix)) return 0;
    return std::atoi(redirect_uri.c_str() + prefix.size());
}

// Opens `url` in the browser: the program KELVO_OPENER names (tests), else the desktop's opener.
Status open_in_browser(const std::string& url) {
    const char* chosen = std::getenv("KELVO_OPENER");
    std::string program = chosen && *chosen ? chosen : "xdg-open";
    std::vector<char*> argv = {program.data(), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return fail("登录失败:无法打开浏览器(" + program + ");请确认系统装有默认浏览器。");
    // The opener may outlive the sign-in (a browser it starts); it is reaped on the side.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return {};
}

// The client Kelvo signs in as at the authorization server `meta` describes:
// the one the user configured, the address of the client metadata document the
// user published when that server accepts such documents, the one registered
// there before when it still fits, else a new registration, which is kept for next time.
Result<Client> client_for(const McpServer& server, const json& meta, const json& saved, const std::string& redirect_uri) {
    Client client;
    client.token_endpoint = jsonx::str_or(meta, "token_endpoint");
    client.issuer = jsonx::str_or(meta, "issuer");
    bool lists_methods = meta.contains("token_endpoint_auth_methods_supported");
    auto method_for_secret = [&] {
        if (!lists_methods || lists(meta, "token_endpoint_auth_methods_supported", "client_secret_basic")) return "client_secret_basic";
        return "client_secret_post";
    };
    if (!server.oauth_client_id.empty()) {
        client.id = server.oauth_client_id;
        client.secret = server.oauth_client_secret;
        client.auth_method = client.secret.empty() ? "none" : method_for_secret();
        return client;
    }
    // An authorization server that reads client metadata documents takes the
    // address of the one the user published as the client ID: nothing to
    // register, nothing kept, no secret (a program on a desktop keeps none).
    if (!server.oauth_client_document.empty() && meta.contains("client_id_metadata_document_supported") &&
        meta["client_id_metadata_document_supported"] == true) {
        if (!is_client_document_address(server.oauth_client_document))
            return fail("登录失败:工具服务器「" + server.name + "」在 mcp.json 里的 oauth.client_id_metadata_document(" +
                        text::take_chars(server.oauth_client_document, 200) +
                        ")不是可用的客户端元数据文档地址;它必须是 https 地址,带路径,不带账号、查询参数、片段或「.」「..」路径段。请改正或删掉这一项后重试。");
        client.id = server.oauth_client_document;
        client.auth_method = "none";
        return client;
    }
    if (!jsonx::str_or(saved, "client_id").empty() && jsonx::str_or(saved, "redirect_uri") == redirect_uri) {
        client.id = jsonx::str_or(saved, "client_id");
        client.secret = jsonx::str_or(saved, "client_secret");
        client.auth_method = jsonx::str_or(saved, "auth_method", "none");
        return client;
    }
    std::string endpoint = jsonx::str_or(meta, "registration_endpoint");
    if (endpoint.empty())
        return fail("工具服务器「" + server.name + "」不允许自动注册客户端;请向它的提供者申请 client_id,写进 mcp.json 里这个 server 的 "
                    "\"oauth\": {\"client_id\": \"…\"} 后重试。");
    std::string wanted = !lists_methods || lists(meta, "token_endpoint_auth_methods_supported", "none") ? "none" : method_for_secret();
    // Kelvo is a program on the user's machine that takes the redirect on a
    // loopback address: a native application, which authorization servers
    // treat differently from a web site when they check the redirect.
    json request = {{"client_name", "Kelvo"},
                    {"application_type", "native"},
                    {"redirect_uris", json::array({redirect_uri})},
                    {"grant_types", json::array({"authorization_code", "refresh_token"})},
                    {"response_types", json::array({"code"})},
                    {"token_endpoint_auth_method", wanted}};
    std::string body = request.dump();
    Reply reply = http_request(endpoint, nullptr, &body);
    json answer = jsonx::parse_or_null(reply.body);
    if ((reply.status != 200 && reply.status != 201) || !answer.is_object() || !answer.contains("client_id"))
        return fail("登录失败:工具服务器「" + server.name + "」的授权服务器拒绝了客户端注册(HTTP " + std::to_string(reply.status) + ")");
    client.id = jsonx::str_or(answer, "client_id");
    client.secret = jsonx::str_or(answer, "client_secret");
    client.auth_method = jsonx::str_or(answer, "token_endpoint_auth_method", wanted);
    if (client.secret.empty()) client.auth_method = "none";
    json record = {{"client_id", client.id}, {"auth_method", client.auth_method}, {"redirect_uri", redirect_uri}};
    if (!client.secret.empty()) record["client_secret"] = client.secret;
    TRY(update_registrations([&](json& all) { all[client.issuer] = record; }));
    return client;
}

Result<std::string> refresh(const McpServer& server, const json& stored) {
    Client client{jsonx::str_or(stored, "client_id"), jsonx::str_or(stored, "client_secret"),
                  jsonx::str_or(stored, "auth_method", "none"), jsonx::str_or(stored, "token_endpoint"),
                  jsonx::str_or(stored, "resource"), jsonx::str_or(stored, "issuer"),
                  jsonx::str_or(stored, "requested_scope")};
    if (client.id.empty() || client.token_endpoint.empty()) return fail("no client");
    auto answer = TRY(token_request(client, {{"grant_type", "refresh_token"}, {"refresh_token", jsonx::str_or(stored, "refresh_token")}}));
    TRY(save_tokens(server, client, answer, stored));
    return answer["access_token"].get<std::string>();
}

// The words of a scope, each once, in their first order.
std::vector<std::string> scope_words(const std::string& scope) {
    std::vector<std::string> words;
    for (auto word : text::split_words(scope))
        if (std::find(words.begin(), words.end(), word) == words.end()) words.emplace_back(word);
    return words;
}

// The scope asked for: the one the server's challenge names, else all the
// resource lists, joined with what the last sign-in asked for, so a step up
// for one tool does not lose the rights the others need. A desktop program
// wants a refresh token so the user does not sign in again each hour, so
// "offline_access" is added where the authorization server offers it; never
// where it does not, as an unknown scope can fail the whole sign-in. A
// sign-in that asks for no scope leaves the choice to the authorization server.
std::string scope_to_ask(const json& challenge, const Discovery& found, const json& meta, const std::string& asked_before) {
    std::string scope = jsonx::str_or(challenge, "scope");
    if (scope.empty() && found.resource_doc)
        if (auto supported = found.resource_doc->find("scopes_supported"); supported != found.resource_doc->end() && supported->is_array())
            for (const auto& item : *supported)
                if (item.is_string()) scope += " " + item.get<std::string>();
    std::vector<std::string> words = scope_words(asked_before + " " + scope);
    std::erase(words, "offline_access");
    if (!words.empty() && lists(meta, "scopes_supported", "offline_access")) words.push_back("offline_access");
    std::string joined;
    for (const auto& word : words) joined += (joined.empty() ? "" : " ") + word;
    return joined;
}

// Judges the browser's redirect before its code goes anywhere: it must carry
// this sign-in's state, and name the authorization server the sign-in began
// at (a present "iss" always; a missing one only where the server said it
// sends one). The issuer is compared as plain text: a variant that only
// matches after normalising could come from another server. An error a
// redirect of the wrong issuer carries is not shown, as that server is not
// the one the user signed in at.
Status check_redirect(const RedirectQuery& returned, const std::string& state, const json& meta) {
    auto said = [&](const char* name) {
        auto found = returned.find(name);
        return found == returned.end() ? std::string() : found->second;
    };
    if (said("state") != state) return fail("登录失败:浏览器带回的状态不符,可能不是这次登录;请重试。");
    bool advertised = meta.contains("authorization_response_iss_parameter_supported") &&
                      meta["authorization_response_iss_parameter_supported"] == true;
    if (returned.contains("iss") ? said("iss") != jsonx::str_or(meta, "issuer") : advertised)
        return fail("登录失败:浏览器带回的授权服务器标识不符,可能有人冒充授权服务器;Kelvo 没有使用这次的授权,请重试。");
    if (!returned.contains("code"))
        return fail("登录失败:授权服务器没有同意(" + text::take_chars(text::sanitize(said("error")), 80) + ");请重试。");
    return {};
}

Result<std::string> browser_sign_in(const McpServer& server, const json& challenge, const Discovery& found,
                                    const std::string& asked_before, const SignInOptions& options) {
    json meta = TRY(authorization_metadata(found.issuer, server.name));
    if (meta.contains("code_challenge_methods_supported") && !lists(meta, "code_challenge_methods_supported", "S256"))
        return fail("登录失败:工具服务器「" + server.name + "」的授权服务器不支持 PKCE(S256),Kelvo 不会用不安全的方式登录。");
    std::string authorize = jsonx::str_or(meta, "authorization_endpoint");
    if (authorize.empty() || jsonx::str_or(meta, "token_endpoint").empty())
        return fail("登录失败:找不到工具服务器「" + server.name + "」的授权服务器地址。");
    std::string scope = scope_to_ask(challenge, found, meta, asked_before);

    if (options.consent && !options.consent(server.name))
        return fail("sign-in declined: 工具服务器「" + server.name + "」需要登录,你没有同意登录;需要时请再试一次。");

    json saved = server.oauth_client_id.empty() ? saved_registration(found.issuer) : json::object();
    Loopback loopback;
    TRY(loopback.open(redirect_port(jsonx::str_or(saved, "redirect_uri"))));
    Client client = TRY(client_for(server, meta, saved, loopback.redirect_uri()));
    client.resource = found.resource;
    client.scope = scope;
    std::string verifier = TRY(random_text(48));
    std::string state = TRY(random_text(24));
    std::vector<std::pair<std::string, std::string>> query = {
        {"response_type", "code"}, {"client_id", client.id}, {"redirect_uri", loopback.redirect_uri()},
        {"code_challenge", pkce_challenge(verifier)}, {"code_challenge_method", "S256"}, {"state", state},
        {"resource", client.resource}};
    if (!scope.empty()) query.emplace_back("scope", scope);
    std::string url = authorize + (authorize.find('?') == std::string::npos ? "?" : "&") + form_of(query);
    TRY(open_in_browser(url));
    auto returned = TRY(loopback.wait(options.browser_wait, options.stop,
                                      [&](const RedirectQuery& got) { return check_redirect(got, state, meta); }));
    auto answer = token_request(client, {{"grant_type", "authorization_code"}, {"code", returned["code"]},
                                         {"redirect_uri", loopback.redirect_uri()}, {"code_verifier", verifier}});
    // A saved registration the authorization server no longer knows is
    // dropped, so the next sign-in registers again.
    if (!answer && answer.error().find("invalid_client") != std::string::npos && server.oauth_client_id.empty())
        (void)update_registrations([&](json& all) { all.erase(found.issuer); });
    if (!answer) return fail(answer.error());
    TRY(save_tokens(server, client, *answer, json::object()));
    return (*answer)["access_token"].get<std::string>();
}

}  // namespace

bool is_client_document_address(const std::string& url) {
    if (!text::lower(url).starts_with("https://")) return false;
    if (url.find_first_of("?# \t\r\n\\") != std::string::npos) return false;
    size_t authority_end = url.find('/', 8);
    if (authority_end == std::string::npos) return false;
    std::string_view authority(url.data() + 8, authority_end - 8);
    if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
    std::string_view path(url.data() + authority_end, url.size() - authority_end);
    if (path.size() < 2) return false;  // "/" alone names no document
    for (auto segment : text::split(path.substr(1), '/'))
        if (segment == "." || segment == ".." || text::lower(std::string(segment)) == "%2e" ||
            text::lower(std::string(segment)) == "%2e%2e")
            return false;
    return true;
}

json parse_bearer_challenge(const std::string& header) {
    json out = json::object();
    std::string_view rest = header;
    // Only the Bearer challenge counts; a header may carry others before it.
    std::string lowered = text::lower(header);
    size_t bearer = lowered.find("bearer");
    if (bearer == std::string::npos) return out;
    rest.remove_prefix(bearer + 6);
    while (!rest.empty()) {
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == ',')) rest.remove_prefix(1);
        size_t eq = rest.find('=');
        if (eq == std::string_view::npos) break;
        std::string name = text::lower(text::trim_view(rest.substr(0, eq)));
        rest.remove_prefix(eq + 1);
        std::string value;
        if (!rest.empty() && rest.front() == '"') {
            rest.remove_prefix(1);
            while (!rest.empty() && rest.front() != '"') {
                if (rest.front() == '\\' && rest.size() > 1) rest.remove_prefix(1);
                value += rest.front();
                rest.remove_prefix(1);
            }
            if (!rest.empty()) rest.remove_prefix(1);
        } else {
            size_t end = rest.find_first_of(", ");
            value = std::string(rest.substr(0, end));
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
        }
        // A name with a space in it is the next challenge's scheme: this one ends.
        if (name.find(' ') != std::string::npos) break;
        out[name] = value;
    }
    return out;
}

std::string server_tokens_dir() { return home_path("mcp_tokens"); }

namespace {

// Tokens are bound to the address they were issued for: a server whose address
// the user changed must not receive the old server's token. Files written
// before the resource was kept apart from the address bind it in "resource".
json tokens_for(const McpServer& server) {
    json stored = read_tokens(server.key);
    std::string bound = jsonx::str_or(stored, "address", jsonx::str_or(stored, "resource"));
    if (bound != canonical_resource(server.url)) return json::object();
    return stored;
}

json locked_tokens_for(const McpServer& server) {
    std::lock_guard lock(tokens_mutex);
    return tokens_for(server);
}

// How long before its stated expiry a token counts as spent: a request sent
// with it would otherwise risk a refusal on the way.
constexpr long long EXPIRY_MARGIN_S = 60;

bool nearly_expired(const json& stored) {
    if (!stored.contains("expires_at") || !stored["expires_at"].is_number()) return false;
    return stored["expires_at"].get<long long>() - clock_util::now_ms() / 1000 < EXPIRY_MARGIN_S;
}

// One sign-in or refresh per server at a time: calls refused side by side
// would each open the browser, and requests sent side by side would each
// spend the refresh token. The later ones wait and use what the first got.
std::shared_ptr<std::mutex> sign_in_lock(const std::string& key) {
    static std::mutex running_mutex;
    static std::map<std::string, std::shared_ptr<std::mutex>> running;
    std::lock_guard lock(running_mutex);
    auto& slot = running[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}

}  // namespace

std::string fresh_access_token(const McpServer& server) {
    json stored = locked_tokens_for(server);
    if (!nearly_expired(stored)) return jsonx::str_or(stored, "access_token");
    auto mine = sign_in_lock(server.key);
    std::lock_guard one_at_a_time(*mine);
    stored = locked_tokens_for(server);
    std::string current = jsonx::str_or(stored, "access_token");
    if (!nearly_expired(stored) || jsonx::str_or(stored, "refresh_token").empty()) return current;
    if (auto renewed = refresh(server, stored)) return *renewed;
    // The old token goes out; the server's refusal then leads to the sign-in.
    return current;
}

namespace {

void collect_secret_values(const json& node, std::vector<std::string>& out) {
    if (node.is_object()) {
        for (const auto& [name, value] : node.items()) {
            bool secret = name == "access_token" || name == "refresh_token" || name == "client_secret" ||
                          name == "id_token" || name == "registration_access_token";
            if (secret && value.is_string()) out.push_back(value.get<std::string>());
            else collect_secret_values(value, out);
        }
    } else if (node.is_array()) {
        for (const auto& value : node) collect_secret_values(value, out);
    }
}

}  // namespace

std::vector<std::string> stored_token_secrets() {
    std::vector<std::string> out;
    std::error_code ec;
    std::lock_guard lock(tokens_mutex);
    for (std::filesystem::directory_iterator it(server_tokens_dir(), ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".json") continue;
        collect_secret_values(read_json_file(it->path().string()), out);
    }
    return out;
}

void forget_server_tokens(const std::string& key) {
    std::lock_guard lock(tokens_mutex);
    std::error_code ignored;
    std::filesystem::remove(token_path(key), ignored);
}

Result<std::string> sign_in_server(const McpServer& server, const std::string& refused_token, long status,
                                   const std::string& www_authenticate, const SignInOptions& options) {
    auto mine = sign_in_lock(server.key);
    std::lock_guard one_at_a_time(*mine);
    json challenge = parse_bearer_challenge(www_authenticate);
    json stored = locked_tokens_for(server);
    std::string current = jsonx::str_or(stored, "access_token");
    if (!current.empty() && current != refused_token) return current;
    Discovery found = TRY(discover_resource(server, challenge));
    // The server moved to another authorization server: the old one's tokens
    // are worth nothing there and are dropped, and the sign-in starts afresh.
    // Metadata that could not be read says nothing about a move.
    std::string issued_by = jsonx::str_or(stored, "issuer");
    if (found.issuer_named && !issued_by.empty() && issued_by != found.issuer) {
        forget_server_tokens(server.key);
        stored = json::object();
    }
    bool wider_scope = status == 403 || jsonx::str_or(challenge, "error") == "insufficient_scope";
    // A refresh gives a new token of the same scope: enough when the old one
    // expired, not when the server asks for more.
    if (!wider_scope && !jsonx::str_or(stored, "refresh_token").empty())
        if (auto token = refresh(server, stored)) return token;
    return browser_sign_in(server, challenge, found, jsonx::str_or(stored, "requested_scope"), options);
}
