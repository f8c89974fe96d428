#include "extensions/mcp_session.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/events.h"
#include "extensions/protocol_era.h"
#include "extensions/request_headers.h"
#include "extensions/server_names.h"
#include "extensions/server_questions.h"

namespace {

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
// card (declined when no turn can show it or it asks for a secret). What Kelvo
// did not declare (roots, sampling) is left unanswered. Waits for the
// user without a deadline; the stop flag cancels the open cards.
McpResult<json> gather_inputs(const McpConnection& connection, const json& requests) {
    const ExternalCallHooks& hooks = call_hooks();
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
        if (method != "elicitation/create") {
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
            return std::unexpected(McpError::stopped());
        }
        answers->answered.wait_for(lock, STOP_CHECK);
    }
    for (const auto& [key, result] : answers->responses.items()) responses[key] = result;
    return responses;
}

// Lists the tools of a stateless remote server again, for the headers of a
// call: its arguments marked for headers are read from the listed schema.
void relist_tools(McpConnection& connection) {
    if (auto fetched = fetch_tools(connection))
        connection.tools = std::make_shared<const std::vector<json>>(std::move(*fetched));
}

// The addresses of a "URL elicitation required" refusal (-32042), when `result` is one.
std::optional<json> url_questions_needed(const McpResult<json>& result) {
    if (result || result.error().kind != McpError::Kind::Rpc || result.error().code != -32042) return std::nullopt;
    json data = result.error().data.value("data", json());
    return data.is_object() ? data.value("elicitations", json()) : json();
}

}  // namespace

McpResult<json> send_request(McpConnection& connection, const std::string& method, const json& params, const WaitRule& rule,
                             bool* written) {
    if (written) *written = false;
    json round_params = params;
    bool version_retried = false, relisted = false;
    // A call offered from the stored listing may come before this connection listed anything.
    if (method == "tools/call" && connection.remote && !connection.stateless_version.empty() && !connection.tools) {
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
            if (method == "tools/call" && !relisted && is_header_mismatch(server_error_of(answer.error()))) {
                relisted = true;
                mcp_log({{"event", "mcp_header_mismatch"}, {"server", connection.server_name}, {"tool", params.value("name", json())}});
                relist_tools(connection);
                continue;
            }
            auto version = version_after_refusal(server_error_of(answer.error()));
            if (!version || version_retried || *version != MCP_STATELESS_VERSION) return answer;
            version_retried = true;
            continue;
        }
        auto kind = result_kind(*answer, method);
        if (!kind) return mcp_fail(McpError::Kind::Rpc, kind.error());
        if (*kind == ResultKind::Complete) return answer;
        if (++round > MAX_INPUT_ROUNDS) break;
        json responses = TRY(gather_inputs(connection, answer->value("inputRequests", json::object())));
        round_params = next_round_params(params, *answer, responses);
    }
    mcp_log({{"event", "mcp_input_rounds_cap"}, {"server", connection.server_name}, {"method", method}});
    return mcp_fail(McpError::Kind::Rpc, "工具服务器「" + connection.server_name + "」连续 " + std::to_string(MAX_INPUT_ROUNDS) +
                                             " 次要求补充信息仍未完成,Kelvo 已停止这次请求;请检查该服务器,或换一种方式再试。");
}

McpResult<std::vector<json>> fetch_tools(McpConnection& connection) {
    connection.tools_stale = false;
    std::vector<json> tools;
    json params = json::object();
    for (int page = 0;; ++page) {
        if (page == MAX_TOOL_PAGES) {
            mcp_log({{"event", "mcp_tools_page_cap"}, {"server", connection.server_name}, {"pages", MAX_TOOL_PAGES},
                     {"tools", tools.size()}});
            break;
        }
        json result = TRY(send_request(connection, "tools/list", params, listing_wait()));
        if (!result.is_object() || !result.contains("tools") || !result["tools"].is_array())
            return mcp_fail(McpError::Kind::Rpc, "tools/list: the answer holds no tool list");
        for (const auto& tool : result["tools"]) {
            // A stateless server's tool whose header annotations are unusable
            // could never be called as the server asked: it is left out.
            auto problem = connection.stateless_version.empty() ? std::nullopt : x_mcp_header_problem(tool);
            if (problem) mcp_log({{"event", "mcp_tool_left_out"}, {"server", connection.server_name}, {"reason", *problem}});
            else tools.push_back(tool);
        }
        auto cursor = result.find("nextCursor");
        if (cursor == result.end() || cursor->is_null()) break;
        params = {{"cursor", *cursor}};
    }
    return tools;
}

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

McpResult<json> call_tool(McpConnection& connection, const std::string& tool, const json& args, const WaitRule& rule,
                          bool* written) {
    AskingScope asking(connection);
    json call = {{"name", tool}, {"arguments", args}};
    auto result = send_request(connection, "tools/call", call, rule, written);
    auto needed = url_questions_needed(result);
    if (!needed) return result;
    // The server refused the call unread until the user has opened its addresses.
    const ExternalCallHooks& hooks = call_hooks();
    UrlWalk walk{connection.server_name, &connection, hooks.show, hooks.stop};
    TRY(walk_url_questions(walk, *needed));
    result = send_request(connection, "tools/call", call, rule, written);
    if (url_questions_needed(result))
        return mcp_fail(McpError::Kind::Rpc, "工具服务器「" + connection.server_name +
                                                 "」仍要求先在网页上完成操作;请在浏览器里完成后再让我调用一次。");
    return result;
}
