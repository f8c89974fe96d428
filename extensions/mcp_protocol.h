// JSON-RPC with one tool server: a request and the wait for its answer (ids,
// deadlines that progress extends, cancel when stopped or out of time), the
// requests the server sends (answered at once, its questions turned into
// cards) and its notifications (progress, changed lists, withdrawn questions).
// It knows one connection and nothing of the pool, the era or the listing's use.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "extensions/mcp_types.h"
#include "extensions/transport.h"
#include "text/json.h"

// One started server and what Kelvo knows of it while the connection lasts.
struct McpConnection {
    std::unique_ptr<McpTransport> transport;
    // The transport `transport` took over from (the newer HTTP one a server of
    // the older form refused), kept until the connection ends: a thread that
    // ends every server may hold it meanwhile.
    std::unique_ptr<McpTransport> replaced_transport;
    // Guards the pointer `transport` while the handshake may swap it for the
    // older form and a thread ending every server reads it; `ending` once that
    // thread has, so no other form is taken up after.
    std::mutex transport_mutex;
    bool ending = false;
    std::mutex lock;  // held by one listing or one call for its whole request
    uint64_t next_id = 1;
    std::string signature;    // the configuration it was started with
    std::string server_name;  // as the user named it, for the question cards
    bool remote = false;      // reached over HTTP: stateless requests carry headers
    // Shared so a turn can tell by identity that the listing it built entries from is unchanged.
    std::shared_ptr<const std::vector<json>> tools;
    std::atomic<bool> tools_stale{false};  // the server said its list changed
    std::weak_ptr<McpConnection> self;     // for answers sent after the reading thread moved on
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

    // Ends the transport as it stands now and marks the connection as ending.
    void end_transport(std::chrono::milliseconds input_grace, std::chrono::milliseconds term_grace);

    ~McpConnection();
};

// Answers the server's requests and notes its notifications as they arrive;
// false for responses, which go on to the waiting caller. The transport's filter.
bool handle_server_message(McpConnection& connection, McpTransport& transport, const json& message);

// How long a request may wait: `wait` without news; with `follow_progress`,
// each progress message starts the wait again, up to `hard_max` in all.
struct WaitRule {
    std::chrono::milliseconds wait;
    std::chrono::milliseconds hard_max{0};
    bool follow_progress = false;
};
// The wait of a handshake or a listing.
WaitRule listing_wait();

// Sends one request and waits for its answer by `rule`, watching the calling
// thread's stop flag. `written` tells whether the request went out.
McpResult<json> rpc_request(McpConnection& connection, const std::string& method, json params, const WaitRule& rule,
                            bool* written = nullptr);
// Sends a notification or an answer, failing when it cannot go out by `deadline`.
McpStatus send_message(McpConnection& connection, const json& message, std::chrono::steady_clock::time_point deadline);

// Lends the calling thread's hooks to the connection for one call, so a question
// the server asks meanwhile reaches this call's page; at the end, questions still
// open are cancelled and their cards closed.
class AskingScope {
public:
    explicit AskingScope(McpConnection& connection);
    ~AskingScope();
    AskingScope(const AskingScope&) = delete;
    AskingScope& operator=(const AskingScope&) = delete;

private:
    McpConnection& connection_;
};

// How many times the server named `server_name` said its prompt list changed,
// in this process; a kept list is stale once the count moved.
uint64_t prompt_list_changes(const std::string& server_name);

// Looked at between short waits: how soon a stop or progress is noticed.
inline constexpr auto STOP_CHECK = std::chrono::milliseconds(50);
