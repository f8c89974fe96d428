#include "extensions/mcp_client.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "base/events.h"
#include "base/home.h"
#include "extensions/leftover_servers.h"
#include "extensions/http_transport.h"
#include "extensions/protocol_era.h"
#include "extensions/registry.h"
#include "extensions/request_headers.h"
#include "extensions/server_auth.h"
#include "extensions/server_process.h"
#include "extensions/server_questions.h"
#include "text/clock.h"
#include "text/files.h"
#include "text/utf8.h"

namespace {

std::mutex timings_mutex;
McpTimings timings_value;

struct McpConnection {
    std::unique_ptr<McpTransport> process;
    std::mutex lock;  // held by one listing or one call for its whole request
    uint64_t next_id = 1;
    std::string signature;
    // Shared so a turn can tell by identity that the listing it built entries from is unchanged.
    std::shared_ptr<const std::vector<json>> tools;
    std::atomic<bool> tools_stale{false};  // the server said its list changed
    std::weak_ptr<McpConnection> self;     // for answers sent after the reading thread moved on
    std::string server_name;               // as the user named it, for the question cards
    json capabilities;                     // what the server offered in its handshake or discovery
    // The stateless revision the server speaks, named in every request; empty
    // for a server of the handshake era. Decided once per process or address.
    std::string stateless_version;

    // The hooks of the call running now (empty between calls): a question the
    // server asks reaches the page through them. Held while they are used, so a
    // call cannot end meanwhile.
    std::mutex asking_mutex;
    ExternalCallHooks asking;

    // Progress of the running call, noted by whichever thread read it.
    std::mutex progress_mutex;
    json progress_token;  // null while no call waits for progress
    uint64_t progress_count = 0;
    std::string progress_text;

    ~McpConnection() {
        McpTimings t = mcp_timings();
        if (!process) return;
        process->terminate(t.input_grace, t.term_grace);
        // The reader thread uses this connection's members: it ends before they do.
        process.reset();
    }
};
using ConnectionPtr = std::shared_ptr<McpConnection>;

std::mutex pool_mutex;
std::map<std::string, ConnectionPtr> pool;
// Every connection still alive, pooled or held by a call, so closing the window
// can end servers that are busy too.
std::vector<std::weak_ptr<McpConnection>> live;

thread_local ExternalCallHooks call_hooks;

constexpr auto REPLY_WAIT = std::chrono::seconds(2);
constexpr auto STOP_CHECK = std::chrono::milliseconds(50);

std::string signature_of(const McpServer& server) { return connection_signature(server); }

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

void send_to(McpTransport& process, const json& message) {
    (void)process.write_line(jsonx::dump(message), std::chrono::steady_clock::now() + REPLY_WAIT);
}

// A file URI of `path`: bytes other than unreserved ones and "/" percent-encoded.
std::string file_uri(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string uri = "file://";
    for (unsigned char c : path) {
        if (std::isalnum(c) && c < 0x80) uri.push_back(static_cast<char>(c));
        else if (c == '/' || c == '-' || c == '.' || c == '_' || c == '~') uri.push_back(static_cast<char>(c));
        else uri += std::string{'%', hex[c >> 4], hex[c & 15]};
    }
    return uri;
}

// The one root Kelvo names when a server asks: the user's home.
json roots_result() { return {{"roots", json::array({{{"uri", file_uri(user_home())}, {"name", "主目录"}}})}}; }

// JSON-RPC wants an answer to every request, also one Kelvo does not serve.
void answer_request(McpTransport& process, const json& id, const std::string& method) {
    json reply = {{"jsonrpc", "2.0"}, {"id", id}};
    if (method == "ping") {
        reply["result"] = json::object();
    } else if (method == "roots/list") {
        reply["result"] = roots_result();
    } else {
        reply["error"] = {{"code", -32601}, {"message", "Method not found: " + method}};
    }
    send_to(process, reply);
}

// Change notices of prompt lists, by server name.
std::mutex prompt_changes_mutex;
std::map<std::string, uint64_t> prompt_changes;

void note_notification(McpConnection& connection, const std::string& method, const json& params) {
    if (method == "notifications/tools/list_changed") {
        connection.tools_stale = true;
        return;
    }
    if (method == "notifications/prompts/list_changed") {
        std::lock_guard lock(prompt_changes_mutex);
        ++prompt_changes[connection.server_name];
        return;
    }
    // The server no longer waits for its question: the card closes, nothing is answered.
    if (method == "notifications/cancelled" && params.is_object()) {
        std::lock_guard lock(connection.asking_mutex);
        if (auto card = withdraw_question(&connection, params.value("requestId", json()))) {
            mcp_log({{"event", "mcp_question_withdrawn"}, {"server", connection.server_name}});
            if (connection.asking.show) connection.asking.show(event::elicit_end(*card));
        }
        return;
    }
    if (method == "notifications/elicitation/complete" && params.is_object()) {
        complete_url_question(&connection, jsonx::str_or(params, "elicitationId"));
        return;
    }
    if (method != "notifications/progress" || !params.is_object()) return;
    std::lock_guard lock(connection.progress_mutex);
    if (connection.progress_token.is_null() || params.value("progressToken", json()) != connection.progress_token)
        return;
    ++connection.progress_count;
    if (auto message = params.find("message"); message != params.end() && message->is_string()) {
        connection.progress_text = message->get<std::string>();
    } else if (auto done = params.find("progress"); done != params.end() && done->is_number()) {
        std::string text = jsonx::dump(*done);
        if (auto total = params.find("total"); total != params.end() && total->is_number()) text += "/" + jsonx::dump(*total);
        connection.progress_text = text;
    }
}

void send_result(McpTransport& process, const json& id, const json& result) {
    send_to(process, {{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
}

// A server's question becomes a card; the answer is sent when the page gives it,
// from the page's thread, so the thread that read the question goes on at once.
// Without a call of a turn to show it (a test of the server, a listing) the
// question is declined.
void ask_user(McpConnection& connection, McpTransport& process, const json& id, const json& params) {
    std::lock_guard lock(connection.asking_mutex);
    const ExternalCallHooks& hooks = connection.asking;
    if (!hooks.show) {
        mcp_log({{"event", "mcp_question_declined"}, {"server", connection.server_name}, {"reason", "no turn"}});
        send_result(process, id, {{"action", "decline"}});
        return;
    }
    auto question = read_question(connection.server_name, params);
    if (!question) {
        mcp_log({{"event", "mcp_question_declined"}, {"server", connection.server_name}, {"reason", question.error()}});
        if (hooks.for_user) hooks.for_user(question.error());
        send_result(process, id, {{"action", "decline"}});
        return;
    }
    question->request_id = id;
    std::weak_ptr<McpConnection> weak = connection.self;
    std::string card = open_question(*question, &connection, [weak, id](const json& result) {
        if (auto alive = weak.lock()) send_result(*alive->process, id, result);
    });
    hooks.show(question->mode == "url" ? event::elicit_url(card, question->server, question->message, question->url)
                                       : event::elicit_form(card, question->server, question->message, question->schema));
}

// Requests from the server are answered and notifications noted here, as they
// arrive; only responses go on to the waiting caller.
bool handle_server_message(McpConnection& connection, McpTransport& process, const json& message) {
    if (!message.is_object()) return true;
    auto method = message.find("method");
    if (method == message.end()) return !message.contains("id");
    if (!method->is_string()) return true;
    auto id = message.find("id");
    json params = message.value("params", json());
    if (id != message.end() && !id->is_null() && *method == "elicitation/create") ask_user(connection, process, *id, params);
    else if (id != message.end() && !id->is_null()) answer_request(process, *id, method->get<std::string>());
    else note_notification(connection, method->get<std::string>(), params);
    return true;
}

bool answers(const json& message, uint64_t id) {
    auto got = message.find("id");
    return got != message.end() && got->is_number_unsigned() && got->get<uint64_t>() == id &&
           (message.contains("result") || message.contains("error"));
}

// How long a request may wait: `wait` without news; with `follow_progress`,
// each progress message starts the wait again, up to `hard_max` in all.
struct WaitRule {
    std::chrono::milliseconds wait;
    std::chrono::milliseconds hard_max{0};
    bool follow_progress = false;
};

void cancel_request(McpConnection& connection, uint64_t id, const std::string& reason) {
    if (connection.process->abandon(id)) return;
    send_to(*connection.process, {{"jsonrpc", "2.0"},
                                  {"method", "notifications/cancelled"},
                                  {"params", {{"requestId", id}, {"reason", reason}}}});
}

// Picks up progress noted since `seen`; true when there was some.
bool take_progress(McpConnection& connection, uint64_t& seen, std::string& text) {
    std::lock_guard lock(connection.progress_mutex);
    if (connection.progress_count == seen) return false;
    seen = connection.progress_count;
    text = connection.progress_text;
    return true;
}

Result<json> rpc_request(McpConnection& connection, const std::string& method, json params, const WaitRule& rule,
                         bool* written = nullptr) {
    using clock = std::chrono::steady_clock;
    if (written) *written = false;
    if (connection.process->exited()) return fail("server exited");
    uint64_t id = connection.next_id++;
    if (rule.follow_progress) {
        json token = "kelvo-" + std::to_string(id);
        params["_meta"]["progressToken"] = token;
        std::lock_guard lock(connection.progress_mutex);
        connection.progress_token = token;
    }
    if (!connection.stateless_version.empty()) params = with_request_meta(std::move(params), connection.stateless_version);
    struct ProgressEnd {
        McpConnection& c;
        ~ProgressEnd() {
            std::lock_guard lock(c.progress_mutex);
            c.progress_token = nullptr;
        }
    } progress_end{connection};
    json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
    auto started = clock::now();
    TRY(connection.process->write_line(jsonx::dump(request), started + rule.wait));
    if (written) *written = true;
    auto deadline = started + rule.wait;
    auto hard_end = started + std::max(rule.wait, rule.hard_max);
    uint64_t seen = 0;
    std::string last_text;
    const ExternalCallHooks& hooks = call_hooks;
    for (;;) {
        if (hooks.stop && hooks.stop->load()) {
            cancel_request(connection, id, "用户停止了任务");
            return fail(MCP_STOPPED);
        }
        std::string text;
        if (rule.follow_progress && take_progress(connection, seen, text)) {
            deadline = std::min(clock::now() + rule.wait, hard_end);
            if (hooks.progress && !text.empty() && text != last_text) hooks.progress(text);
            last_text = text;
        }
        auto now = clock::now();
        // The user may take long over a server's question: the call's time runs
        // again from when the question is answered.
        if (open_questions_of(&connection) > 0) {
            deadline = now + rule.wait;
            hard_end = std::max(hard_end, deadline);
        }
        if (now >= deadline) {
            cancel_request(connection, id, "等待超时");
            return fail(method + " timed out");
        }
        // Stop and progress are looked at between short waits; an answer ends any wait at once.
        auto until = (hooks.stop || rule.follow_progress) ? std::min(deadline, now + STOP_CHECK) : deadline;
        json message;
        auto state = connection.process->next_message(message, until);
        if (state == McpTransport::Wait::TimedOut) continue;
        if (state == McpTransport::Wait::Closed) {
            std::string fault = connection.process->fault();
            return fail(method + " disconnected" + (fault.empty() ? "" : ": " + fault));
        }
        if (!answers(message, id)) continue;
        if (auto error = message.find("error"); error != message.end()) return fail("jsonrpc error:" + jsonx::dump(*error));
        return message["result"];
    }
}

WaitRule listing_wait() { return {mcp_timings().message_wait}; }

// The addresses of a "URL elicitation required" refusal (-32042), when `result` is one.
std::optional<json> url_questions_needed(const Result<json>& result) {
    constexpr std::string_view prefix = "jsonrpc error:";
    if (result || !result.error().starts_with(prefix)) return std::nullopt;
    json error = jsonx::parse_or_null(result.error().substr(prefix.size()));
    if (!error.is_object() || error.value("code", json()) != -32042) return std::nullopt;
    json data = error.value("data", json());
    return data.is_object() ? data.value("elicitations", json()) : json();
}

std::string unsupported_version_text(const json& version) {
    std::string offered = MCP_STATELESS_VERSION;
    for (const auto& known : MCP_PROTOCOL_VERSIONS) offered += (offered.empty() ? "" : "、") + std::string(known);
    return "protocol version unsupported: 服务器要求的协议版本 " + (version.is_string() ? version.get<std::string>() : jsonx::dump(version)) +
           " 不受支持(Kelvo 支持 " + offered + ");请升级该 MCP server 或换用支持这些版本的地址。";
}

// Lends the calling thread's hooks to the connection for one call, so a question
// the server asks meanwhile reaches this call's page; at the end, questions still
// open are cancelled and their cards closed.
class AskingScope {
public:
    explicit AskingScope(McpConnection& connection) : connection_(connection) {
        std::lock_guard lock(connection_.asking_mutex);
        connection_.asking = call_hooks;
    }
    ~AskingScope() {
        ExternalCallHooks hooks;
        {
            std::lock_guard lock(connection_.asking_mutex);
            hooks = std::exchange(connection_.asking, {});
        }
        for (const auto& id : cancel_questions_of(&connection_))
            if (hooks.show) hooks.show(event::elicit_end(id));
    }
    AskingScope(const AskingScope&) = delete;
    AskingScope& operator=(const AskingScope&) = delete;

private:
    McpConnection& connection_;
};

// The JSON-RPC error object inside an rpc_request failure; null for other failures.
json rpc_error_of(const std::string& error) {
    constexpr std::string_view mark = "jsonrpc error:";
    if (!error.starts_with(mark)) return nullptr;
    return jsonx::parse_or_null(error.substr(mark.size()));
}

// Answers that a stateless server's request for input is waiting for: filled in
// from the page's thread as the user answers the cards.
struct InputAnswers {
    std::mutex mutex;
    std::condition_variable answered;
    json responses = json::object();
    size_t awaited = 0;
};

// Gathers the answers to a stateless server's `requests` the way a server's
// question of the handshake era is answered: a form or an address becomes a
// card (declined when no turn can show it or it asks for a secret), roots are
// named as ever. What Kelvo did not declare is left unanswered. Waits for the
// user without a deadline; the stop flag cancels the open cards.
Result<json> gather_inputs(const McpConnection& connection, const json& requests) {
    const ExternalCallHooks& hooks = call_hooks;
    auto answers = std::make_shared<InputAnswers>();
    json responses = json::object();
    if (!requests.is_object()) return responses;
    auto decline = [&](const std::string& key, const std::string& reason) {
        mcp_log({{"event", "mcp_question_declined"}, {"server", connection.server_name}, {"reason", reason}});
        responses[key] = {{"action", "decline"}};
    };
    for (const auto& [key, request] : requests.items()) {
        std::string method = request.is_object() ? jsonx::str_or(request, "method") : "";
        json params = request.is_object() ? request.value("params", json::object()) : json::object();
        if (method == "roots/list") {
            responses[key] = roots_result();
        } else if (method != "elicitation/create") {
            mcp_log({{"event", "mcp_input_unanswered"}, {"server", connection.server_name}, {"method", method}});
        } else if (!hooks.show) {
            decline(key, "no turn");
        } else if (auto question = read_question(connection.server_name, params); !question) {
            decline(key, question.error());
            if (hooks.for_user) hooks.for_user(question.error());
        } else {
            {
                std::lock_guard lock(answers->mutex);
                ++answers->awaited;
            }
            // The page may answer before `show` returns: the lock is not held here.
            std::string card = open_question(*question, answers.get(), [answers, key](const json& result) {
                std::lock_guard lock(answers->mutex);
                answers->responses[key] = result;
                answers->answered.notify_all();
            });
            hooks.show(question->mode == "url" ? event::elicit_url(card, question->server, question->message, question->url)
                                               : event::elicit_form(card, question->server, question->message, question->schema));
        }
    }
    std::unique_lock lock(answers->mutex);
    while (answers->responses.size() < answers->awaited) {
        if (hooks.stop && hooks.stop->load()) {
            lock.unlock();
            for (const auto& id : cancel_questions_of(answers.get())) hooks.show(event::elicit_end(id));
            return fail(MCP_STOPPED);
        }
        answers->answered.wait_for(lock, STOP_CHECK);
    }
    for (const auto& [key, result] : answers->responses.items()) responses[key] = result;
    return responses;
}

Result<std::vector<json>> fetch_tools(McpConnection& connection, const std::string& server_name);

// Lists the tools of a stateless remote server again, for the headers of a
// call: its arguments marked for headers are read from the listed schema.
void relist_tools(McpConnection& connection) {
    if (auto fetched = fetch_tools(connection, connection.server_name))
        connection.tools = std::make_shared<const std::vector<json>>(std::move(*fetched));
}

// One request as the server's era wants it. A stateless server may refuse the
// revision (the request goes once more with one it lists) or ask for input
// (the request goes again with the answers, a bounded number of times); every
// round has a new id and its own wait. `written` tells whether any round went out.
Result<json> send_request(McpConnection& connection, const std::string& method, const json& params, const WaitRule& rule,
                          bool* written = nullptr) {
    if (written) *written = false;
    json round_params = params;
    bool version_retried = false, relisted = false;
    // A call offered from the stored listing may come before this connection listed anything.
    bool remote = dynamic_cast<HttpTransport*>(connection.process.get()) != nullptr;
    if (method == "tools/call" && remote && !connection.stateless_version.empty() && !connection.tools) {
        relisted = true;
        relist_tools(connection);
    }
    for (int round = 0; round <= MAX_INPUT_ROUNDS;) {
        bool sent = false;
        auto answer = rpc_request(connection, method, round_params, rule, &sent);
        if (written) *written = *written || sent;
        if (connection.stateless_version.empty()) return answer;
        if (!answer) {
            // Headers that no longer match the tool: its schema changed since the listing.
            if (method == "tools/call" && !relisted && is_header_mismatch(rpc_error_of(answer.error()))) {
                relisted = true;
                mcp_log({{"event", "mcp_header_mismatch"}, {"server", connection.server_name}, {"tool", params.value("name", json())}});
                relist_tools(connection);
                continue;
            }
            auto version = version_after_refusal(rpc_error_of(answer.error()));
            if (!version || version_retried || *version != MCP_STATELESS_VERSION) return answer;
            version_retried = true;
            continue;
        }
        if (TRY(result_kind(*answer, method)) == ResultKind::Complete) return answer;
        if (++round > MAX_INPUT_ROUNDS) break;
        json responses = TRY(gather_inputs(connection, answer->value("inputRequests", json::object())));
        round_params = next_round_params(params, *answer, responses);
    }
    mcp_log({{"event", "mcp_input_rounds_cap"}, {"server", connection.server_name}, {"method", method}});
    return fail("工具服务器「" + connection.server_name + "」连续 " + std::to_string(MAX_INPUT_ROUNDS) +
                " 次要求补充信息仍未完成,Kelvo 已停止这次请求;请检查该服务器,或换一种方式再试。");
}

// How many times one request signs in again before it gives up: a server that
// keeps refusing fresh tokens must not send the user to the browser forever.
constexpr int MAX_SIGN_INS = 2;

bool needs_sign_in(const McpServer& server, const std::string& error) {
    return !server.url.empty() && error.find("unauthorized: HTTP") != std::string::npos;
}

// Signs in to `server` after `transport` was refused; the token is stored for the next connection.
Status sign_in_after(const McpServer& server, McpTransport& transport) {
    auto* http = dynamic_cast<HttpTransport*>(&transport);
    if (!http) return fail("unauthorized");
    HttpChallenge challenge = http->challenge();
    SignInOptions options;
    options.consent = call_hooks.confirm_sign_in;
    // Work nobody asked for may still refresh a token, but never opens the browser.
    if (call_hooks.no_sign_in) options.consent = [](const std::string&) { return false; };
    options.stop = call_hooks.stop;
    auto token = sign_in_server(server, http->bearer(), challenge.status, challenge.www_authenticate, options);
    if (!token) {
        mcp_log({{"event", "mcp_sign_in_failed"}, {"server", server.name}, {"error", token.error()}});
        if (call_hooks.no_sign_in) return fail("sign-in needed: 工具服务器「" + server.name + "」需要登录,调用它的工具时会请你登录。");
        if (token.error().starts_with("sign-in") || token.error() == MCP_STOPPED) return fail(token.error());
        return fail("unauthorized: 工具服务器「" + server.name + "」要求登录,但登录没有成功:" + token.error());
    }
    mcp_log({{"event", "mcp_signed_in"}, {"server", server.name}});
    return {};
}

// The handshake of the older revisions: `initialize`, then the notification
// that it is over. Gives the server's capabilities.
Result<json> handshake(McpConnection& connection) {
    json init_params = {{"protocolVersion", MCP_PROTOCOL_VERSIONS.front()},
                        {"capabilities", client_capabilities()},
                        {"clientInfo", client_info()}};
    json info = TRY(rpc_request(connection, "initialize", init_params, listing_wait()));
    // Anything but an object is not a tool server's answer (a program that echoes its input, say).
    if (!info.is_object() || !info.contains("protocolVersion")) return fail("initialize: the answer is not a tool server's");
    json version = info["protocolVersion"];
    if (!version.is_string() || !is_supported_protocol_version(version.get<std::string>()))
        return fail(unsupported_version_text(version));
    json server_name = nullptr;
    if (auto si = info.find("serverInfo"); si != info.end() && si->is_object() && si->contains("name")) server_name = (*si)["name"];
    mcp_log({{"event", "mcp_server_initialized"}, {"server", server_name}, {"protocolVersion", version}});
    connection.process->handshake_done(version.get<std::string>());
    json note = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}, {"params", json::object()}};
    TRY(connection.process->write_line(jsonx::dump(note), std::chrono::steady_clock::now() + mcp_timings().message_wait));
    return info.value("capabilities", json::object());
}

bool lists_version(const json& discovered, const std::string& version) {
    auto supported = discovered.find("supportedVersions");
    return supported != discovered.end() && supported->is_array() &&
           std::find(supported->begin(), supported->end(), version) != supported->end();
}

// Whether the server is of the stateless era: it answers `server/discover`
// listing the stateless revision, or refuses it with an error only that era
// sends. Gives its capabilities then; nothing for a server of the handshake
// era (any other answer or error, or none within the probe's wait on stdio;
// a remote server always answers). A failure is one that ends the connection
// (refused for want of sign-in, the program gone).
Result<std::optional<json>> discover(McpConnection& connection, bool remote) {
    McpTimings t = mcp_timings();
    WaitRule wait{remote ? t.message_wait : std::min(t.probe_wait, t.message_wait)};
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto answer = rpc_request(connection, "server/discover", json::object(), wait);
        if (answer && answer->is_object() && lists_version(*answer, MCP_STATELESS_VERSION)) {
            json info = answer->value("_meta", json::object()).value("io.modelcontextprotocol/serverInfo", json());
            if (!info.is_object()) info = answer->value("serverInfo", json());
            mcp_log({{"event", "mcp_server_discovered"}, {"server", info.is_object() ? info.value("name", json()) : json()},
                     {"protocolVersion", connection.stateless_version}});
            return answer->value("capabilities", json::object());
        }
        if (answer) return std::nullopt;
        json error = rpc_error_of(answer.error());
        if (!is_stateless_error(error)) {
            bool ended = connection.process->exited() || answer.error().find("unauthorized") != std::string::npos;
            if (ended) return fail(answer.error());
            return std::nullopt;
        }
        auto version = version_after_refusal(error);
        if (!version && error.value("code", 0) == -32022)
            return fail(unsupported_version_text(error["data"].value("supported", json())));
        if (!version) return fail("server/discover: " + jsonx::str_or(error, "message", jsonx::dump(error)));
        if (*version != MCP_STATELESS_VERSION) return std::nullopt;
    }
    return fail("server/discover: the server refused every revision Kelvo offered");
}

// Finds the server's era and, for the handshake era, shakes hands; the
// connection then speaks that era until it ends.
Status agree_on_revision(McpConnection& connection, bool remote) {
    connection.stateless_version = MCP_STATELESS_VERSION;
    connection.process->set_stateless(MCP_STATELESS_VERSION);
    if (auto discovered = TRY(discover(connection, remote))) {
        connection.capabilities = std::move(*discovered);
        return {};
    }
    connection.stateless_version.clear();
    connection.process->set_stateless("");
    auto shaken = handshake(connection);
    // A program slower to start than the probe's wait may still be of the
    // stateless era: it refuses the handshake naming that revision, and is
    // asked again now that it is known to be up.
    if (!shaken && !remote && version_after_refusal(rpc_error_of(shaken.error())) == MCP_STATELESS_VERSION) {
        connection.stateless_version = MCP_STATELESS_VERSION;
        connection.process->set_stateless(MCP_STATELESS_VERSION);
        if (auto discovered = TRY(discover(connection, true))) {
            connection.capabilities = std::move(*discovered);
            return {};
        }
    }
    connection.capabilities = TRY(std::move(shaken));
    return {};
}

// A failed start leaves the end of the server's standard error in `stderr_tail`.
Result<ConnectionPtr> connect_server(const McpServer& server, std::string* stderr_tail = nullptr, int sign_ins = MAX_SIGN_INS) {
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
    connection->self = connection;
    connection->server_name = server.name;
    McpConnection* raw = connection.get();
    auto filter = [raw](McpTransport& process, const json& message) {
        return handle_server_message(*raw, process, message);
    };
    if (!server.url.empty()) {
        auto http = HttpTransport::open({server.url, server.headers}, filter);
        http->set_bearer_source([server] { return fresh_access_token(server); });
        // The listing in hand, read by the thread that sends a call while it holds the connection.
        http->set_tool_schemas([raw](const std::string& tool) {
            if (raw->tools)
                for (const auto& entry : *raw->tools)
                    if (entry.is_object() && entry.value("name", json()) == tool) return entry.value("inputSchema", json());
            return json();
        });
        connection->process = std::move(http);
    } else {
        connection->process = TRY(ServerProcess::start({server.command, server.args, leftover_marked_env(server.env)}, filter));
        pid_t pid = connection->process->pid();
        (void)files::append_line(home_path("mcp.pids"), std::to_string(pid));
        mcp_log({{"event", "mcp_server_spawned"}, {"server", server.name}, {"pid", pid}});
    }
    {
        std::lock_guard lock(pool_mutex);
        std::erase_if(live, [](const auto& weak) { return weak.expired(); });
        live.push_back(connection);
    }

    {
        std::lock_guard lock(connection->lock);
        auto agreed = agree_on_revision(*connection, !server.url.empty());
        if (!agreed) {
            if (stderr_tail) *stderr_tail = connection->process->stderr_tail();
            if (needs_sign_in(server, agreed.error())) {
                if (sign_ins <= 0)
                    return fail("unauthorized: 工具服务器「" + server.name + "」登录后仍然拒绝访问;请在「技能与工具」里点「测试」重新登录,或检查账号的权限。");
                TRY(sign_in_after(server, *connection->process));
                return connect_server(server, stderr_tail, sign_ins - 1);
            }
            return fail(agreed.error());
        }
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

// Pages through tools/list to the end, at most MAX_TOOL_PAGES requests.
Result<std::vector<json>> fetch_tools(McpConnection& connection, const std::string& server_name = "") {
    connection.tools_stale = false;
    std::vector<json> tools;
    json params = json::object();
    for (int page = 0;; ++page) {
        if (page == MAX_TOOL_PAGES) {
            mcp_log({{"event", "mcp_tools_page_cap"}, {"server", server_name}, {"pages", MAX_TOOL_PAGES},
                     {"tools", tools.size()}});
            break;
        }
        json result = TRY(send_request(connection, "tools/list", params, listing_wait()));
        if (!result.is_object() || !result.contains("tools") || !result["tools"].is_array())
            return fail("tools/list: the answer holds no tool list");
        for (const auto& tool : result["tools"]) {
            // A stateless server's tool whose header annotations are unusable
            // could never be called as the server asked: it is left out.
            auto problem = connection.stateless_version.empty() ? std::nullopt : x_mcp_header_problem(tool);
            if (problem) mcp_log({{"event", "mcp_tool_left_out"}, {"server", server_name}, {"reason", *problem}});
            else tools.push_back(tool);
        }
        auto cursor = result.find("nextCursor");
        if (cursor == result.end() || cursor->is_null()) break;
        params = {{"cursor", *cursor}};
    }
    return tools;
}

// The server's own name for the tool part the model used: the first listed tool
// whose sanitised name it is, the same tool that the listing offered under it.
std::string server_tool_name(McpConnection& connection, const std::string& tool_part) {
    if (!connection.tools || connection.tools_stale) {
        auto fetched = fetch_tools(connection);
        if (!fetched) return tool_part;
        connection.tools = std::make_shared<const std::vector<json>>(std::move(*fetched));
    }
    for (const auto& tool : *connection.tools) {
        if (!tool.is_object() || !tool.value("name", json()).is_string()) continue;
        std::string own = tool["name"].get<std::string>();
        if (sanitize_tool_name(own) == tool_part) return own;
    }
    return tool_part;
}

uint64_t fnv1a(std::string_view data) {
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : data) hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

std::string hex_of(uint64_t value, int digits) {
    static const char* hex = "0123456789abcdef";
    std::string out(static_cast<size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, value >>= 4) out[static_cast<size_t>(i)] = hex[value & 15];
    return out;
}

// The name the model sees. Providers refuse function names over 64 characters:
// a longer one keeps the start of the key and of the tool and ends in a hash of
// the whole, so it is the same from turn to turn and distinct from the others.
std::string exposed_tool_name(const std::string& key, const std::string& tool) {
    constexpr size_t MAX_NAME = 64, KEY_PART = 24, HASH_DIGITS = 8;
    std::string tool_part = sanitize_tool_name(tool);
    std::string full = "mcp__" + key + "__" + tool_part;
    if (full.size() <= MAX_NAME) return full;
    std::string head = "mcp__" + key.substr(0, std::min(key.size(), KEY_PART)) + "__";
    size_t room = MAX_NAME - head.size() - 1 - HASH_DIGITS;
    return head + tool_part.substr(0, room) + "_" + hex_of(fnv1a(full), HASH_DIGITS);
}

// Names offered to the model -> the server key and the server's own tool name,
// so a shortened name finds its tool again.
std::mutex offered_mutex;
std::map<std::string, SplitName> offered_names;

// A server that failed to start or list is left alone for a cool-down period;
// its failure (and the end of its standard error) is kept for the page.
std::mutex failures_mutex;
std::map<std::string, ServerFailure> failures;

void note_failure(const McpServer& server, const std::string& error, const std::string& stderr_tail) {
    mcp_log({{"event", "mcp_server_unavailable"}, {"server", server.name}, {"error", error}, {"stderr", stderr_tail}});
    std::lock_guard lock(failures_mutex);
    failures[server.key] = {signature_of(server), std::chrono::steady_clock::now(), error, stderr_tail};
}

// Remote servers (by key) that wait for the user to sign in.
std::set<std::string> awaiting_sign_in;

void clear_failure(const std::string& key) {
    std::lock_guard lock(failures_mutex);
    failures.erase(key);
    awaiting_sign_in.erase(key);
}

// The last good listing of every server, kept in the home with a fingerprint of
// the server's configuration so a turn can offer its tools without starting it.
std::mutex listings_mutex;

std::string listings_path() { return home_path("mcp_tools.json"); }

std::string fingerprint_of(const McpServer& server) { return hex_of(fnv1a(signature_of(server)), 16); }

std::optional<std::vector<json>> stored_listing(const json& stored, const McpServer& server) {
    auto entry = stored.find(server.key);
    if (entry == stored.end() || !entry->is_object() || entry->value("fingerprint", "") != fingerprint_of(server))
        return std::nullopt;
    auto tools = entry->find("tools");
    if (tools == entry->end() || !tools->is_array()) return std::nullopt;
    return std::vector<json>(tools->begin(), tools->end());
}

json read_listings() {
    auto text = files::read_all(listings_path());
    if (!text) return json::object();
    json parsed = jsonx::parse_or_null(*text);
    return parsed.is_object() ? parsed : json::object();
}

void store_listing(const McpServer& server, const std::vector<json>& tools) {
    std::lock_guard lock(listings_mutex);
    json stored = read_listings();
    stored[server.key] = {{"fingerprint", fingerprint_of(server)}, {"tools", tools}};
    (void)files::write_atomic(listings_path(), jsonx::dump(stored));
}

bool for_user_only(const json& item) {
    auto annotations = item.find("annotations");
    if (annotations == item.end() || !annotations->is_object()) return false;
    auto audience = annotations->find("audience");
    return audience != annotations->end() && audience->is_array() && !audience->empty() &&
           std::find(audience->begin(), audience->end(), "assistant") == audience->end();
}

size_t decoded_bytes(const json& item, const char* key) {
    auto data = item.find(key);
    if (data == item.end() || !data->is_string()) return 0;
    return data->get_ref<const std::string&>().size() * 3 / 4;
}

std::string size_note(const json& item, const char* key) {
    if (!item.contains(key) || !item[key].is_string()) return "";
    return ",约 " + std::to_string((decoded_bytes(item, key) + 1023) / 1024) + " KB";
}

// A picture the turn can hand to a model that sees: a data address, or nothing
// when nobody takes pictures, the item is no picture or it is too large.
std::optional<std::string> picture_of(const json& item) {
    if (!call_hooks.picture || jsonx::str_or(item, "type") != "image") return std::nullopt;
    std::string mime = jsonx::str_or(item, "mimeType");
    auto data = item.find("data");
    if (!mime.starts_with("image/") || data == item.end() || !data->is_string() || data->get_ref<const std::string&>().empty())
        return std::nullopt;
    if (decoded_bytes(item, "data") > MAX_TOOL_PICTURE_BYTES) return std::nullopt;
    return "data:" + mime + ";base64," + data->get<std::string>();
}

// One content item as the model reads it: text as it is, a binary resource as
// a one-line mention (base64 would only be noise to it), a link to a resource
// as a mention that says how to read it. A picture is a
// mention too; when the turn takes it, it travels beside the text to a model
// that sees, and the mention then only says where it was.
std::string content_text(const json& item, const std::string& server, std::vector<std::string>* pictures = nullptr) {
    std::string type = jsonx::str_or(item, "type");
    if (type == "text" && item.contains("text") && item["text"].is_string()) return item["text"].get<std::string>();
    if (type == "image" && pictures) {
        std::string mention = "[图片 " + jsonx::str_or(item, "mimeType") + size_note(item, "data");
        if (auto picture = picture_of(item)) {
            pictures->push_back(std::move(*picture));
            return mention + "]";
        }
        if (decoded_bytes(item, "data") > MAX_TOOL_PICTURE_BYTES)
            return mention + ",超过 " + std::to_string(MAX_TOOL_PICTURE_BYTES / 1024 / 1024) + " MB,未转给模型]";
    }
    if (type == "image" || type == "audio")
        return std::string(type == "image" ? "[图片" : "[音频") + " " + jsonx::str_or(item, "mimeType") +
               size_note(item, "data") + ",未转给模型]";
    if (type == "resource_link")
        return "[资源链接 " + jsonx::str_or(item, "uri") + " " + jsonx::str_or(item, "name") +
               ",可用 read_resource 工具读取:server=" + json(server).dump() + ",uri=" + json(jsonx::str_or(item, "uri")).dump() + "]";
    if (type == "resource" && item.contains("resource") && item["resource"].is_object()) {
        const json& resource = item["resource"];
        if (resource.contains("text") && resource["text"].is_string()) return resource["text"].get<std::string>();
        return "[二进制资源 " + jsonx::str_or(resource, "uri") + " " + jsonx::str_or(resource, "mimeType") +
               size_note(resource, "blob") + "]";
    }
    return jsonx::dump(item);
}

// A result of countless blocks keeps its first ones and a note of the rest:
// every later copy (text, page, trace) would otherwise be as large.
void cap_content_blocks(json& result) {
    if (!result.is_object()) return;
    auto content = result.find("content");
    if (content == result.end() || !content->is_array() || content->size() <= MAX_CONTENT_BLOCKS) return;
    size_t dropped = content->size() - MAX_CONTENT_BLOCKS;
    content->erase(content->begin() + static_cast<long>(MAX_CONTENT_BLOCKS), content->end());
    content->push_back({{"type", "text"}, {"text", "…(另有 " + std::to_string(dropped) + " 个内容块未显示)"}});
}

// The result as text for the model; the pictures it carries for a model that
// sees are added to `pictures`.
std::string result_body(const json& result, const std::string& server, std::vector<std::string>& pictures) {
    std::string body;
    bool any = false;
    if (result.is_object()) {
        if (auto content = result.find("content"); content != result.end() && content->is_array()) {
            for (const auto& item : *content) {
                if (item.is_object() && for_user_only(item)) continue;
                if (any) body += "\n";
                any = true;
                body += item.is_object() ? content_text(item, server, &pictures) : jsonx::dump(item);
            }
        }
        // Structured output stands in for text the server did not give.
        if (!any && result.contains("structuredContent")) return jsonx::dump(result["structuredContent"]);
    }
    return any ? body : jsonx::dump(result);
}

// The content a server marked for the user alone: the page shows it, the
// model never reads it.
std::string user_only_text(const json& result, const std::string& server) {
    std::string text;
    if (!result.is_object()) return text;
    auto content = result.find("content");
    if (content == result.end() || !content->is_array()) return text;
    for (const auto& item : *content) {
        if (!item.is_object() || !for_user_only(item)) continue;
        if (!text.empty()) text += "\n";
        text += content_text(item, server);
    }
    return text;
}

}  // namespace

ExternalCallScope::ExternalCallScope(ExternalCallHooks hooks) : previous_(std::exchange(call_hooks, std::move(hooks))) {}

ExternalCallScope::~ExternalCallScope() { call_hooks = std::move(previous_); }

bool is_supported_protocol_version(const std::string& version) {
    return std::ranges::any_of(MCP_PROTOCOL_VERSIONS, [&](const char* known) { return version == known; });
}

McpTimings mcp_timings() {
    std::lock_guard lock(timings_mutex);
    return timings_value;
}

void set_mcp_timings(const McpTimings& timings) {
    std::lock_guard lock(timings_mutex);
    timings_value = timings;
}

void mcp_log(const json& event) {
    std::string path = home_path("mcp.log.jsonl");
    json record = {{"entry", event}, {"ts", local_timestamp()}};
    // Calls log from several threads: one rotation at a time, or a second
    // rename would put a nearly empty file over the kept one.
    static std::mutex log_mutex;
    std::lock_guard lock(log_mutex);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && st.st_size > MCP_LOG_ROTATE_BYTES)
        std::rename(path.c_str(), (path + ".1").c_str());
    (void)files::append_line(path, jsonx::dump_capped(record));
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
    std::string error, stderr_tail;
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto connected = connect_server(server, &stderr_tail);
        if (!connected) {
            error = connected.error();
            break;
        }
        ConnectionPtr connection = *connected;
        {
            std::lock_guard lock(connection->lock);
            if (connection->process->exited()) {
                error = "server exited";
            } else if (connection->tools && !connection->tools_stale) {
                return *connection->tools;
            } else {
                auto tools = fetch_tools(*connection, server.name);
                if (tools) {
                    connection->tools = std::make_shared<const std::vector<json>>(*tools);
                    clear_failure(server.key);
                    store_listing(server, *tools);
                    return std::move(*tools);
                }
                error = tools.error();
            }
            stderr_tail = connection->process->stderr_tail();
        }
        if (needs_sign_in(server, error) && attempt == 0) {
            forget_if_current(server.key, connection);
            if (auto signed_in = sign_in_after(server, *connection->process); !signed_in) {
                error = signed_in.error();
                break;
            }
            continue;
        }
        if (!is_transient(error)) break;
        forget_if_current(server.key, connection);
    }
    if (!server.url.empty() && (error.starts_with("unauthorized") || error.starts_with("sign-in"))) {
        std::lock_guard lock(failures_mutex);
        awaiting_sign_in.insert(server.key);
    }
    // A server waiting for the user to sign in has not failed: the next call asks.
    if (error.starts_with("sign-in")) return fail(error);
    note_failure(server, error, stderr_tail);
    return fail(error);
}

uint64_t prompt_list_changes(const std::string& server_name) {
    std::lock_guard lock(prompt_changes_mutex);
    auto found = prompt_changes.find(server_name);
    return found == prompt_changes.end() ? 0 : found->second;
}

bool awaits_sign_in(const McpServer& server) {
    std::lock_guard lock(failures_mutex);
    return !server.url.empty() && awaiting_sign_in.contains(server.key);
}

Result<json> request_server(const McpServer& server, const std::string& method, const json& params) {
    std::string feature = method.substr(0, method.find('/'));
    std::string error;
    for (int attempt = 0; attempt < 2; ++attempt) {
        ConnectionPtr connection = TRY(connect_server(server));
        {
            std::lock_guard lock(connection->lock);
            const json& offered = connection->capabilities;
            if (!offered.is_object() || !offered.contains(feature)) return fail(MCP_UNSUPPORTED);
            auto answer = send_request(*connection, method, params, listing_wait());
            if (answer) return answer;
            error = answer.error();
        }
        if (!is_transient(error)) break;
        forget_if_current(server.key, connection);
    }
    return fail(error);
}

std::optional<ServerFailure> server_failure(const McpServer& server) {
    std::lock_guard lock(failures_mutex);
    auto found = failures.find(server.key);
    if (found == failures.end() || found->second.signature != signature_of(server)) return std::nullopt;
    if (std::chrono::steady_clock::now() - found->second.at >= mcp_timings().cool_down) return std::nullopt;
    return found->second;
}

std::optional<SplitName> resolve_tool_name(const std::string& name) {
    {
        std::lock_guard lock(offered_mutex);
        if (auto found = offered_names.find(name); found != offered_names.end()) return found->second;
    }
    return split_tool_name(name);
}

namespace {

using Listing = std::shared_ptr<const std::vector<json>>;

// The listing a turn offers for `server` without waiting: the running server's
// own, else the stored one of the same configuration (the file is read once,
// and only when some server needs it).
Listing known_listing(const McpServer& server, const std::string& signature, std::optional<json>& stored) {
    {
        std::lock_guard lock(pool_mutex);
        auto found = pool.find(server.key);
        if (found != pool.end() && found->second->signature == signature) {
            // A list the server said changed is fetched again, not taken from the home.
            if (found->second->tools_stale) return nullptr;
            std::unique_lock connection_lock(found->second->lock, std::try_to_lock);
            if (connection_lock && found->second->tools) return found->second->tools;
        }
    }
    if (!stored) {
        std::lock_guard lock(listings_mutex);
        stored = read_listings();
    }
    auto tools = stored_listing(*stored, server);
    return tools ? std::make_shared<const std::vector<json>>(std::move(*tools)) : nullptr;
}

// Listings being fetched in the background, one at most per server, so turns
// that come meanwhile neither wait for them nor start a second process.
std::mutex starts_mutex;
std::map<std::string, std::future<void>> starts;

void start_in_background(const McpServer& server) {
    std::lock_guard lock(starts_mutex);
    auto found = starts.find(server.key);
    if (found != starts.end() && found->second.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
    try {
        starts[server.key] = std::async(std::launch::async, [server] {
            // Nobody is there to agree to a sign-in on this thread: a server that needs one waits for a call.
            ExternalCallScope quiet({.no_sign_in = true});
            (void)list_server_tools(server);
        });
    } catch (const std::system_error&) {
        // No thread to spare: the server starts when one of its tools is called.
    }
}

// The entries a turn offers only change when a server's configuration or
// listing does; they are kept with what they were built from, so a turn whose
// servers are all known costs a few comparisons.
struct OfferBasis {
    std::string key, name, signature;
    Listing listing;
    bool operator==(const OfferBasis& other) const {
        return key == other.key && name == other.name && signature == other.signature && listing == other.listing;
    }
};
struct Offer {
    std::vector<OfferBasis> basis;
    std::vector<json> entries;
    std::map<std::string, SplitName> names;
};
std::mutex offer_mutex;
std::optional<Offer> offer_cache;

Offer build_offer(const std::vector<McpServer>& servers, std::vector<OfferBasis> basis) {
    Offer offer;
    // Providers refuse a request that names one function twice ("a.b" and "a_b"
    // both read a_b): the first tool keeps the name, the later one is left out.
    std::set<std::string> offered;
    for (size_t i = 0; i < servers.size(); ++i) {
        if (!basis[i].listing) continue;
        const McpServer& server = servers[i];
        for (const auto& tool : *basis[i].listing) {
            if (!tool.is_object() || !tool.contains("name") || !tool["name"].is_string()) continue;
            std::string own = tool["name"].get<std::string>();
            std::string description = jsonx::str_or(tool, "description", "外部 MCP 工具");
            json schema = tool.contains("inputSchema") && tool["inputSchema"].is_object()
                              ? tool["inputSchema"]
                              : json{{"type", "object"}, {"properties", json::object()}};
            std::string exposed = exposed_tool_name(server.key, own);
            if (!offered.insert(exposed).second) continue;
            offer.names[exposed] = {server.key, own};
            offer.entries.push_back({{"type", "function"},
                                     {"function",
                                      {{"name", exposed},
                                       {"description",
                                        "[外部 MCP:" + server.name + " trust=" + server.trust + "] " + description},
                                       {"parameters", schema}}}});
        }
    }
    offer.basis = std::move(basis);
    return offer;
}

}  // namespace

std::vector<json> mcp_tools_for_model(ListingWait wait) {
    std::vector<McpServer> servers;
    for (auto& server : load_servers())
        if (server.trust != "deny" && !server_failure(server)) servers.push_back(std::move(server));
    std::optional<json> stored;
    std::vector<OfferBasis> basis(servers.size());
    std::vector<std::pair<size_t, std::future<Result<std::vector<json>>>>> listing;
    for (size_t i = 0; i < servers.size(); ++i) {
        basis[i] = {servers[i].key, servers[i].name, signature_of(servers[i]), nullptr};
        basis[i].listing = known_listing(servers[i], basis[i].signature, stored);
        if (basis[i].listing) continue;
        // Servers without a known listing start side by side.
        if (wait == ListingWait::Background) start_in_background(servers[i]);
        else listing.emplace_back(i, std::async(std::launch::async, [&server = servers[i]] { return list_server_tools(server); }));
    }
    for (auto& [i, future] : listing)
        if (auto tools = future.get()) basis[i].listing = std::make_shared<const std::vector<json>>(std::move(*tools));

    std::lock_guard lock(offer_mutex);
    // The names are copied only with a new offer: every turn asks, and the offer
    // seldom changes. Closing the servers forgets both together.
    if (!offer_cache || offer_cache->basis != basis) {
        offer_cache = build_offer(servers, std::move(basis));
        std::lock_guard names_lock(offered_mutex);
        offered_names = offer_cache->names;
    }
    return offer_cache->entries;
}

Result<std::string> call_mcp_tool(const std::string& name, const json& args) {
    std::optional<SplitName> offered;
    {
        std::lock_guard lock(offered_mutex);
        if (auto found = offered_names.find(name); found != offered_names.end()) offered = found->second;
    }
    auto split = offered ? offered : split_tool_name(name);
    // Messages name the tool as the model called it.
    auto called = split_tool_name(name);
    std::string shown_tool = called ? called->tool : split ? split->tool : name;
    if (!split) return fail("MCP 工具名不合法:" + name);
    std::optional<McpServer> server;
    for (auto& candidate : load_servers())
        if (candidate.key == split->key) {
            server = std::move(candidate);
            break;
        }
    if (!server) return fail("找不到 MCP server:" + split->key + "(可能已被删除)");
    if (server->trust == "deny") return fail("MCP server「" + server->name + "」被设为拒绝,不执行。");
    if (auto failure = server_failure(*server))
        return fail("MCP server「" + server->name + "」刚才启动失败(" + failure->error +
                    "),暂不重试;请在「技能与工具」里点「测试」查看原因。");

    Result<json> result = fail("");
    int sign_ins = MAX_SIGN_INS;
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string stderr_tail;
        auto connection = connect_server(*server, &stderr_tail);
        if (!connection) {
            result = fail(connection.error());
            // A declined sign-in is the user's answer, not a fault: the next call asks again.
            if (!connection.error().starts_with("sign-in")) note_failure(*server, connection.error(), stderr_tail);
            break;
        }
        bool written = false;
        {
            std::lock_guard lock((*connection)->lock);
            if ((*connection)->process->exited()) {
                result = fail("server exited");
            } else {
                std::string own = offered ? split->tool : server_tool_name(**connection, split->tool);
                McpTimings t = mcp_timings();
                WaitRule rule{server->timeout.count() > 0 ? server->timeout : t.call_wait, t.call_max, true};
                AskingScope asking(**connection);
                json call = {{"name", own}, {"arguments", args}};
                result = send_request(**connection, "tools/call", call, rule, &written);
                if (auto needed = url_questions_needed(result)) {
                    // The server refused the call unread until the user has opened its addresses.
                    UrlWalk walk{server->name, connection->get(), call_hooks.show, call_hooks.stop};
                    Status walked = walk_url_questions(walk, *needed);
                    result = walked ? send_request(**connection, "tools/call", call, rule, &written) : fail(walked.error());
                    if (url_questions_needed(result))
                        result = fail("工具服务器「" + server->name + "」仍要求先在网页上完成操作;请在浏览器里完成后再让我调用一次。");
                }
            }
        }
        if (!result && needs_sign_in(*server, result.error()) && sign_ins-- > 0) {
            // The server refused the call unread (an expired token, a scope the
            // call needs): sign in again and send it once more.
            forget_if_current(server->key, *connection);
            if (auto signed_in = sign_in_after(*server, *(*connection)->process); !signed_in) {
                result = fail(signed_in.error());
                break;
            }
            attempt--;
            continue;
        }
        if (result || !is_transient(result.error())) break;
        forget_if_current(server->key, *connection);
        // A request the server may have received is never sent again: its side
        // effect (a mail, a payment) could happen twice. A remote server that no
        // longer knew the session refused the request unread, so that one may go again.
        if (written && result.error().find("session expired") == std::string::npos) break;
    }
    if (!result) {
        mcp_log({{"event", "mcp_tool_call_failed"}, {"server", server->name}, {"tool", shown_tool},
                 {"error", result.error()}});
        return fail("MCP 工具失败:server=" + server->name + ";tool=" + shown_tool + ";error=" + result.error());
    }
    cap_content_blocks(*result);
    if (std::string shown = user_only_text(*result, server->name); !shown.empty() && call_hooks.for_user) call_hooks.for_user(shown);
    bool is_error = result->is_object() && result->contains("isError") && (*result)["isError"] == true;
    std::vector<std::string> pictures;
    std::string text = "MCP 结果(status=" + std::string(is_error ? "error" : "ok") + ";server=" + server->name +
                       ";tool=" + shown_tool + "):\n" + result_body(*result, server->name, pictures);
    for (auto& picture : pictures) call_hooks.picture(std::move(picture));
    if (is_error) return fail(text);
    return text;
}

namespace {

// Ends every server process known now, side by side so a slow one does not add
// up with the others.
void end_running_servers() {
    std::map<std::string, ConnectionPtr> dropped;
    std::vector<ConnectionPtr> running;
    {
        std::lock_guard lock(pool_mutex);
        dropped.swap(pool);
        for (const auto& weak : live)
            if (auto connection = weak.lock()) running.push_back(connection);
        live.clear();
    }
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
}

}  // namespace

void close_all_servers() {
    std::map<std::string, std::future<void>> starting;
    {
        std::lock_guard lock(starts_mutex);
        starting.swap(starts);
    }
    // A background start may spawn its process after a round has ended the
    // others, so rounds go on until every start has given up.
    end_running_servers();
    for (auto& [key, start] : starting)
        while (start.wait_for(STOP_CHECK) != std::future_status::ready) end_running_servers();
    end_running_servers();
    {
        // The offer and its names go together, so no turn keeps one without the other.
        std::lock_guard lock(offer_mutex);
        offer_cache.reset();
        std::lock_guard names_lock(offered_mutex);
        offered_names.clear();
    }
    {
        std::lock_guard lock(failures_mutex);
        failures.clear();
        awaiting_sign_in.clear();
    }
    ::unlink(home_path("mcp.pids").c_str());
}

void kill_leftover_servers() { end_leftover_servers(home_path("mcp.pids"), load_servers()); }
