#include "extensions/mcp_pool.h"

#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "base/home.h"
#include "extensions/http_transport.h"
#include "extensions/leftover_servers.h"
#include "extensions/mcp_era.h"
#include "extensions/mcp_listings.h"
#include "extensions/mcp_session.h"
#include "extensions/server_auth.h"
#include "extensions/server_process.h"
#include "text/files.h"

namespace {

using ConnectionPtr = std::shared_ptr<McpConnection>;

std::mutex pool_mutex;
std::map<std::string, ConnectionPtr> pool;
// Every connection still alive, pooled or held by a call, so closing the window
// can end servers that are busy too.
std::vector<std::weak_ptr<McpConnection>> live;

// The last good listing of every server this process listed, by key, with the
// configuration it was made with. It outlives the connection, so a turn offers
// a server whose process ended or whose refresh failed as it was last known.
struct Published {
    std::string signature;
    std::shared_ptr<const std::vector<json>> tools;
};
std::map<std::string, Published> published;

void publish(const std::string& key, const std::string& signature, std::shared_ptr<const std::vector<json>> tools) {
    std::lock_guard lock(pool_mutex);
    published[key] = {signature, std::move(tools)};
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

// A server that failed to start or list is left alone for a cool-down period;
// its failure (and the end of its standard error) is kept for the page.
std::mutex failures_mutex;
std::map<std::string, ServerFailure> failures;
// Remote servers (by key) that wait for the user to sign in.
std::set<std::string> awaiting_sign_in;

void note_failure(const McpServer& server, const std::string& error, const std::string& stderr_tail) {
    mcp_log({{"event", "mcp_server_unavailable"}, {"server", server.name}, {"error", error}, {"stderr", stderr_tail}});
    std::lock_guard lock(failures_mutex);
    failures[server.key] = {signature_of(server), std::chrono::steady_clock::now(), error, stderr_tail};
}

void clear_failure(const std::string& key) {
    std::lock_guard lock(failures_mutex);
    failures.erase(key);
    awaiting_sign_in.erase(key);
}

// How many times one request signs in again before it gives up: a server that
// keeps refusing fresh tokens must not send the user to the browser forever.
constexpr int MAX_SIGN_INS = 2;

bool needs_sign_in(const McpServer& server, const McpError& error) { return !server.url.empty() && is_refusal(error); }

// Signs in to `server` after it refused a request with `refusal`; the token is
// stored for the next connection.
McpStatus sign_in_after(const McpServer& server, const McpError& refusal) {
    const ExternalCallHooks& hooks = call_hooks();
    SignInOptions options;
    bool declined = false;
    // Work nobody asked for may still refresh a token, but never opens the browser.
    SignInConsent ask = hooks.confirm_sign_in;
    if (hooks.no_sign_in) ask = [](const std::string&) { return false; };
    if (ask)
        options.consent = [&declined, ask](const std::string& name) {
            declined = !ask(name);
            return !declined;
        };
    options.stop = hooks.stop;
    const json& challenge = refusal.data;
    auto token = sign_in_server(server, jsonx::str_or(challenge, "token"), challenge.value("status", 0L),
                                jsonx::str_or(challenge, "www_authenticate"), options);
    if (token) {
        mcp_log({{"event", "mcp_signed_in"}, {"server", server.name}});
        return {};
    }
    mcp_log({{"event", "mcp_sign_in_failed"}, {"server", server.name}, {"error", token.error()}});
    json waiting = {{"awaits_user", true}};
    if (hooks.no_sign_in)
        return mcp_fail(McpError::Kind::Unauthorized, "sign-in needed: 工具服务器「" + server.name + "」需要登录,调用它的工具时会请你登录。",
                        waiting);
    if (declined) return mcp_fail(McpError::Kind::Unauthorized, token.error(), waiting);
    if (hooks.stop && hooks.stop->load()) return std::unexpected(McpError::stopped());
    return mcp_fail(McpError::Kind::Unauthorized, "unauthorized: 工具服务器「" + server.name + "」要求登录,但登录没有成功:" + token.error());
}

McpResult<std::unique_ptr<McpTransport>> open_transport(const McpServer& server, McpTransport::MessageFilter filter) {
    if (!server.url.empty()) {
        auto http = HttpTransport::open({server.url, server.headers}, std::move(filter));
        http->set_bearer_source([server] { return fresh_access_token(server); });
        return std::unique_ptr<McpTransport>(std::move(http));
    }
    auto process = ServerProcess::start({server.command, server.args, leftover_marked_env(server.env)}, std::move(filter));
    if (!process) return mcp_fail(McpError::Kind::Transport, process.error());
    pid_t pid = (*process)->pid();
    (void)files::append_line(home_path("mcp.pids"), std::to_string(pid));
    mcp_log({{"event", "mcp_server_spawned"}, {"server", server.name}, {"pid", pid}});
    return std::unique_ptr<McpTransport>(std::move(*process));
}

// The pooled connection of `server`, started (and its era agreed) when there is
// none of its configuration. A failed start leaves the end of the server's
// standard error in `stderr_tail`.
McpResult<ConnectionPtr> connect_server(const McpServer& server, std::string* stderr_tail = nullptr,
                                        int sign_ins = MAX_SIGN_INS) {
    std::string signature = signature_of(server);
    {
        std::lock_guard lock(pool_mutex);
        auto found = pool.find(server.key);
        if (found != pool.end() && found->second->signature == signature && !found->second->transport->exited())
            return found->second;
    }
    forget_connection(server.key);

    auto connection = std::make_shared<McpConnection>();
    connection->signature = signature;
    connection->self = connection;
    connection->server_name = server.name;
    connection->remote = !server.url.empty();
    McpConnection* raw = connection.get();
    connection->transport = TRY(open_transport(server, [raw](McpTransport& transport, const json& message) {
        return handle_server_message(*raw, transport, message);
    }));
    {
        std::lock_guard lock(pool_mutex);
        std::erase_if(live, [](const auto& weak) { return weak.expired(); });
        live.push_back(connection);
    }

    {
        std::lock_guard lock(connection->lock);
        auto agreed = agree_on_revision(*connection, connection->remote);
        if (!agreed) {
            if (stderr_tail) *stderr_tail = connection->transport->stderr_tail();
            if (needs_sign_in(server, agreed.error())) {
                if (sign_ins <= 0)
                    return mcp_fail(McpError::Kind::Unauthorized,
                                    "unauthorized: 工具服务器「" + server.name +
                                        "」登录后仍然拒绝访问;请在「技能与工具」里点「测试」重新登录,或检查账号的权限。");
                TRY(sign_in_after(server, agreed.error()));
                return connect_server(server, stderr_tail, sign_ins - 1);
            }
            return std::unexpected(std::move(agreed.error()));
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

// Listings being fetched in the background, one at most per server, so turns
// that come meanwhile never start a second process; `waited` once a turn has
// waited for it, so no later turn waits for the same start again.
struct BackgroundStart {
    std::shared_future<void> done;
    bool waited = false;
};
std::mutex starts_mutex;
std::map<std::string, BackgroundStart> starts;

// Starts the background listing of `server` unless one is under way; gives the
// start to wait for when `claim` and no caller has claimed it before.
std::optional<std::shared_future<void>> start_listing(const McpServer& server, bool claim) {
    std::lock_guard lock(starts_mutex);
    auto found = starts.find(server.key);
    if (found != starts.end() && found->second.done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (!claim || found->second.waited) return std::nullopt;
        found->second.waited = true;
        return found->second.done;
    }
    try {
        BackgroundStart start{std::async(std::launch::async,
                                         [server] {
                                             // Nobody is there to agree to a sign-in on this thread: a
                                             // server that needs one waits for a call.
                                             ExternalCallScope quiet({.no_sign_in = true});
                                             (void)list_server_tools(server);
                                         })
                                  .share(),
                              claim};
        starts[server.key] = start;
        if (claim) return start.done;
    } catch (const std::system_error&) {
        // No thread to spare: the server starts when one of its tools is called.
    }
    return std::nullopt;
}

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
            enders.emplace_back([connection, t] { connection->end_transport(t.input_grace, t.term_grace); });
        } catch (const std::exception&) {
            connection->end_transport(t.input_grace, t.term_grace);
        }
    }
    for (auto& ender : enders) ender.join();
}

}  // namespace

void forget_connection(const std::string& key) {
    ConnectionPtr dropped;
    std::lock_guard lock(pool_mutex);
    auto found = pool.find(key);
    if (found != pool.end()) {
        dropped = std::move(found->second);
        pool.erase(found);
    }
}

McpResult<std::vector<json>> list_server_tools(const McpServer& server) {
    McpError error;
    std::string stderr_tail;
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto connected = connect_server(server, &stderr_tail);
        if (!connected) {
            error = connected.error();
            break;
        }
        ConnectionPtr connection = *connected;
        {
            std::lock_guard lock(connection->lock);
            if (connection->transport->exited()) {
                error = {McpError::Kind::Transport, 0, nullptr, "server exited"};
            } else if (connection->tools && !connection->tools_stale) {
                publish(server.key, connection->signature, connection->tools);
                return *connection->tools;
            } else {
                bool refresh = connection->tools != nullptr;
                auto tools = fetch_tools(*connection);
                if (tools) {
                    connection->tools = std::make_shared<const std::vector<json>>(*tools);
                    publish(server.key, connection->signature, connection->tools);
                    clear_failure(server.key);
                    store_listing(server, *tools);
                    return std::move(*tools);
                }
                error = tools.error();
                // The server answered its listing before and said it changed: a
                // refresh that fails keeps the last good listing and is no failure
                // of the server's; it lists again when it says so again.
                if (refresh) {
                    mcp_log({{"event", "mcp_refresh_failed"}, {"server", server.name}, {"error", error.text}});
                    bool ended = connection->transport->exited();
                    if (ended) forget_if_current(server.key, connection);
                    return std::unexpected(std::move(error));
                }
            }
            stderr_tail = connection->transport->stderr_tail();
        }
        if (needs_sign_in(server, error) && attempt == 0) {
            forget_if_current(server.key, connection);
            if (auto signed_in = sign_in_after(server, error); !signed_in) {
                error = signed_in.error();
                break;
            }
            continue;
        }
        if (!is_transient(error)) break;
        forget_if_current(server.key, connection);
    }
    // A sign-in that failed or waits for the user (not a bare refusal, which a new connection may overcome).
    if (!server.url.empty() && error.kind == McpError::Kind::Unauthorized && !is_refusal(error)) {
        std::lock_guard lock(failures_mutex);
        awaiting_sign_in.insert(server.key);
    }
    // A server waiting for the user to sign in has not failed: the next call asks.
    if (awaits_user(error)) return std::unexpected(std::move(error));
    note_failure(server, error.text, stderr_tail);
    return std::unexpected(std::move(error));
}

void list_in_background(const McpServer& server) { (void)start_listing(server, false); }

std::optional<std::shared_future<void>> listing_to_wait_for(const McpServer& server) { return start_listing(server, true); }

bool await_background_listing(const std::string& key, const std::atomic<bool>* stop) {
    std::shared_future<void> done;
    {
        std::lock_guard lock(starts_mutex);
        auto found = starts.find(key);
        if (found == starts.end()) return true;
        done = found->second.done;
    }
    while (done.wait_for(STOP_CHECK) != std::future_status::ready)
        if (stop && stop->load()) return false;
    return true;
}

RunningListing running_listing(const std::string& key, const std::string& signature) {
    RunningListing known;
    std::lock_guard lock(pool_mutex);
    auto found = pool.find(key);
    if (found != pool.end() && found->second->signature == signature) {
        known.stale = found->second->tools_stale;
        // A call may have listed again meanwhile (a name it did not know, a
        // stateless server's changed headers): the connection's own listing is
        // the newest when it is not busy.
        std::unique_lock connection_lock(found->second->lock, std::try_to_lock);
        if (connection_lock && found->second->tools) {
            published[key] = {signature, found->second->tools};
            known.tools = found->second->tools;
            return known;
        }
    }
    if (auto listed = published.find(key); listed != published.end() && listed->second.signature == signature)
        known.tools = listed->second.tools;
    return known;
}

McpResult<json> call_server_tool(const McpServer& server, const std::string& tool_part, bool own_name, const json& args) {
    // A start under way (the program's own, or a turn's) is the one the call
    // uses, not a second process of the same server.
    if (!await_background_listing(server.key, call_hooks().stop)) return std::unexpected(McpError::stopped());
    if (auto failure = server_failure(server)) return mcp_fail(McpError::Kind::Transport, failure->error);
    McpResult<json> result = mcp_fail(McpError::Kind::Transport, "");
    int sign_ins = MAX_SIGN_INS;
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string stderr_tail;
        auto connection = connect_server(server, &stderr_tail);
        if (!connection) {
            // A declined sign-in is the user's answer, not a fault: the next call
            // asks again. A start the user stopped says nothing of the server either.
            const McpError& error = connection.error();
            if (!awaits_user(error) && error.kind != McpError::Kind::Stopped) note_failure(server, error.text, stderr_tail);
            return std::unexpected(std::move(connection.error()));
        }
        bool written = false;
        {
            std::lock_guard lock((*connection)->lock);
            if ((*connection)->transport->exited()) {
                result = mcp_fail(McpError::Kind::Transport, "server exited");
            } else {
                std::string own = own_name ? tool_part : server_tool_name(**connection, tool_part);
                McpTimings t = mcp_timings();
                WaitRule rule{server.timeout.count() > 0 ? server.timeout : t.call_wait, t.call_max, true};
                result = call_tool(**connection, own, args, rule, &written);
            }
        }
        if (!result && needs_sign_in(server, result.error()) && sign_ins-- > 0) {
            // The server refused the call unread (an expired token, a scope the
            // call needs): sign in again and send it once more.
            forget_if_current(server.key, *connection);
            TRY(sign_in_after(server, result.error()));
            attempt--;
            continue;
        }
        // A call that ran out of time was cancelled; the server is still there
        // and keeps its process (and whatever it holds) for the next call.
        if (result || !is_transient(result.error()) || is_timeout(result.error())) break;
        forget_if_current(server.key, *connection);
        // A request the server may have received is never sent again: its side
        // effect (a mail, a payment) could happen twice. A remote server that no
        // longer knew the session refused the request unread, so that one may go again.
        if (written && result.error().kind != McpError::Kind::SessionExpired) break;
    }
    return result;
}

McpResult<json> request_server(const McpServer& server, const std::string& method, const json& params) {
    std::string feature = method.substr(0, method.find('/'));
    McpError error;
    for (int attempt = 0; attempt < 2; ++attempt) {
        ConnectionPtr connection = TRY(connect_server(server));
        {
            std::lock_guard lock(connection->lock);
            const json& offered = connection->capabilities;
            if (!offered.is_object() || !offered.contains(feature))
                return mcp_fail(McpError::Kind::Unsupported, MCP_UNSUPPORTED, {{"feature", feature}});
            auto answer = send_request(*connection, method, params, listing_wait());
            if (answer) return answer;
            error = answer.error();
        }
        if (!is_transient(error)) break;
        forget_if_current(server.key, connection);
    }
    return std::unexpected(std::move(error));
}

std::optional<ServerFailure> server_failure(const McpServer& server) {
    std::lock_guard lock(failures_mutex);
    auto found = failures.find(server.key);
    if (found == failures.end() || found->second.signature != signature_of(server)) return std::nullopt;
    if (std::chrono::steady_clock::now() - found->second.at >= mcp_timings().cool_down) return std::nullopt;
    return found->second;
}

bool awaits_sign_in(const McpServer& server) {
    std::lock_guard lock(failures_mutex);
    return !server.url.empty() && awaiting_sign_in.contains(server.key);
}

void close_pool() {
    std::map<std::string, BackgroundStart> starting;
    {
        std::lock_guard lock(starts_mutex);
        starting.swap(starts);
    }
    // A background start may spawn its process after a round has ended the
    // others, so rounds go on until every start has given up.
    end_running_servers();
    for (auto& [key, start] : starting)
        while (start.done.wait_for(STOP_CHECK) != std::future_status::ready) end_running_servers();
    end_running_servers();
    {
        std::lock_guard lock(pool_mutex);
        published.clear();
    }
    std::lock_guard lock(failures_mutex);
    failures.clear();
    awaiting_sign_in.clear();
}
