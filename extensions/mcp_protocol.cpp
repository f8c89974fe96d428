#include "extensions/mcp_protocol.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/events.h"
#include "extensions/protocol_era.h"
#include "extensions/request_headers.h"
#include "extensions/server_questions.h"

namespace {

constexpr auto REPLY_WAIT = std::chrono::seconds(2);

// Sends by the transport at hand: a server may ask before its connection is fully set up.
void send_to(McpTransport& transport, const json& message) {
    (void)transport.send({message, {}, std::chrono::steady_clock::now() + REPLY_WAIT});
}

// JSON-RPC wants an answer to every request, also one Kelvo does not serve.
// Kelvo declares no roots, so `roots/list` is such a request: a server learns no
// folder of the user's unless a tool call names it.
void answer_request(McpTransport& transport, const json& id, const std::string& method) {
    json reply = {{"jsonrpc", "2.0"}, {"id", id}};
    if (method == "ping") {
        reply["result"] = json::object();
    } else {
        reply["error"] = {{"code", -32601}, {"message", "Method not found: " + method}};
    }
    send_to(transport, reply);
}

// Change notices of prompt lists, by server name.
std::mutex prompt_changes_mutex;
std::map<std::string, uint64_t> prompt_changes;

void note_progress(McpConnection& connection, const json& params) {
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
    if (method == "notifications/progress" && params.is_object()) note_progress(connection, params);
}

void send_result(McpTransport& transport, const json& id, const json& result) {
    send_to(transport, {{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
}

// A server's question becomes a card; the answer is sent when the page gives it,
// from the page's thread, so the thread that read the question goes on at once.
// Without a call of a turn to show it (a test of the server, a listing) the
// question is declined.
void ask_user(McpConnection& connection, McpTransport& transport, const json& id, const json& params) {
    std::lock_guard lock(connection.asking_mutex);
    const ExternalCallHooks& hooks = connection.asking;
    if (!hooks.show) {
        mcp_log({{"event", "mcp_question_declined"}, {"server", connection.server_name}, {"reason", "no turn"}});
        send_result(transport, id, {{"action", "decline"}});
        return;
    }
    auto question = read_question(connection.server_name, params);
    if (!question) {
        mcp_log({{"event", "mcp_question_declined"}, {"server", connection.server_name}, {"reason", question.error()}});
        if (hooks.for_user) hooks.for_user(question.error());
        send_result(transport, id, {{"action", "decline"}});
        return;
    }
    question->request_id = id;
    std::weak_ptr<McpConnection> weak = connection.self;
    std::string card = open_question(*question, &connection, [weak, id](const json& result) {
        if (auto alive = weak.lock()) send_result(*alive->transport, id, result);
    });
    hooks.show(question->mode == "url" ? event::elicit_url(card, question->server, question->message, question->url)
                                       : event::elicit_form(card, question->server, question->message, question->schema));
}

bool answers(const json& message, uint64_t id) {
    auto got = message.find("id");
    return got != message.end() && got->is_number_unsigned() && got->get<uint64_t>() == id &&
           (message.contains("result") || message.contains("error"));
}

void cancel_request(McpConnection& connection, uint64_t id, const std::string& reason) {
    if (connection.transport->abandon(id)) return;
    send_to(*connection.transport, {{"jsonrpc", "2.0"},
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

// The inputSchema of the listed tool `name`, from the listing the connection holds.
const json* listed_schema(const McpConnection& connection, const json& name) {
    if (!connection.tools) return nullptr;
    for (const auto& entry : *connection.tools)
        if (entry.is_object() && entry.value("name", json()) == name)
            if (auto schema = entry.find("inputSchema"); schema != entry.end() && schema->is_object()) return &*schema;
    return nullptr;
}

// The request as it goes out: a request of the stateless revision to a remote
// server carries the headers that describe it, its tool arguments read by the
// listed schema. Fails, and nothing is sent, when an argument cannot go in one.
McpResult<OutgoingMessage> outgoing_request(const McpConnection& connection, json request,
                                            std::chrono::steady_clock::time_point deadline) {
    OutgoingMessage out{std::move(request), {}, deadline};
    if (!connection.remote || connection.stateless_version.empty()) return out;
    const json* schema = nullptr;
    if (out.message["method"] == "tools/call") schema = listed_schema(connection, out.message["params"].value("name", json()));
    auto fields = modern_request_headers(out.message, schema);
    if (!fields) return mcp_fail(McpError::Kind::Unsupported, fields.error());
    out.headers = std::move(*fields);
    return out;
}

}  // namespace

void McpConnection::end_transport(std::chrono::milliseconds input_grace, std::chrono::milliseconds term_grace) {
    McpTransport* current = nullptr;
    {
        std::lock_guard guard(transport_mutex);
        ending = true;
        current = transport.get();
    }
    if (current) current->terminate(input_grace, term_grace);
}

McpConnection::~McpConnection() {
    McpTimings t = mcp_timings();
    if (!transport) return;
    transport->terminate(t.input_grace, t.term_grace);
    // The reader thread uses this connection's members: it ends before they do.
    transport.reset();
}

bool handle_server_message(McpConnection& connection, McpTransport& transport, const json& message) {
    if (!message.is_object()) return true;
    auto method = message.find("method");
    if (method == message.end()) return !message.contains("id");
    if (!method->is_string()) return true;
    auto id = message.find("id");
    json params = message.value("params", json());
    if (id != message.end() && !id->is_null() && *method == "elicitation/create") ask_user(connection, transport, *id, params);
    else if (id != message.end() && !id->is_null()) answer_request(transport, *id, method->get<std::string>());
    else note_notification(connection, method->get<std::string>(), params);
    return true;
}

WaitRule listing_wait() { return {mcp_timings().message_wait}; }

McpStatus send_message(McpConnection& connection, const json& message, std::chrono::steady_clock::time_point deadline) {
    return connection.transport->send({message, {}, deadline});
}

McpResult<json> rpc_request(McpConnection& connection, const std::string& method, json params, const WaitRule& rule,
                            bool* written) {
    using clock = std::chrono::steady_clock;
    if (written) *written = false;
    if (connection.transport->exited()) return mcp_fail(McpError::Kind::Transport, "server exited");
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
    auto started = clock::now();
    json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
    OutgoingMessage out = TRY(outgoing_request(connection, std::move(request), started + rule.wait));
    TRY(connection.transport->send(out));
    if (written) *written = true;
    auto deadline = started + rule.wait;
    auto hard_end = started + std::max(rule.wait, rule.hard_max);
    uint64_t seen = 0;
    std::string last_text;
    const ExternalCallHooks& hooks = call_hooks();
    for (;;) {
        if (hooks.stop && hooks.stop->load()) {
            cancel_request(connection, id, "用户停止了任务");
            return std::unexpected(McpError::stopped());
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
            return mcp_fail(McpError::Kind::Transport, method + " timed out", {{"timed_out", true}});
        }
        // Stop and progress are looked at between short waits; an answer ends any wait at once.
        auto until = (hooks.stop || rule.follow_progress) ? std::min(deadline, now + STOP_CHECK) : deadline;
        json message;
        auto state = connection.transport->next_message(message, until);
        if (state == McpTransport::Wait::TimedOut) continue;
        if (state == McpTransport::Wait::Closed) {
            McpError fault = connection.transport->fault();
            fault.text = method + " disconnected" + (fault.text.empty() ? "" : ": " + fault.text);
            return std::unexpected(std::move(fault));
        }
        if (!answers(message, id)) continue;
        if (auto error = message.find("error"); error != message.end()) return std::unexpected(McpError::rpc(*error));
        return std::move(message["result"]);
    }
}

AskingScope::AskingScope(McpConnection& connection) : connection_(connection) {
    std::lock_guard lock(connection_.asking_mutex);
    connection_.asking = call_hooks();
}

AskingScope::~AskingScope() {
    ExternalCallHooks hooks;
    {
        std::lock_guard lock(connection_.asking_mutex);
        hooks = std::exchange(connection_.asking, {});
    }
    for (const auto& id : cancel_questions_of(&connection_))
        if (hooks.show) hooks.show(event::elicit_end(id));
}

uint64_t prompt_list_changes(const std::string& server_name) {
    std::lock_guard lock(prompt_changes_mutex);
    auto found = prompt_changes.find(server_name);
    return found == prompt_changes.end() ? 0 : found->second;
}
