// Test doubles for the turn: a model client that plays a script of replies and
// records every request, and an event recorder that checks the turn's closing
// contract (one "done", then one "idle").
#pragma once
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent/turn.h"
#include "app/kelvo.h"
#include "providers/model_client.h"

namespace scripted {

struct Request {
    AppConfig config;
    std::vector<Msg> messages;
    bool with_tools = false;
};

using Step = std::function<Result<StreamReply>(const std::vector<Msg>& messages, const std::atomic<bool>& stop,
                                               const EventSink* emitter)>;
// Answers the side calls (summary and title), which come without tools.
using SideAnswer = std::function<Result<StreamReply>(const std::string& system, const std::string& user)>;

class Client : public ModelClient {
public:
    Result<StreamReply> stream_chat(const AppConfig& config, const std::vector<Msg>& messages,
                                    const std::vector<ToolDef>& tools, const std::vector<ToolDef>& extra_tools,
                                    const std::atomic<bool>& stop, const EventSink* emitter) override;

    void then(Step step);
    // A reply streamed as two "delta" pieces.
    void then_text(const std::string& text);
    void then_calls(std::vector<ToolCallOut> calls, const std::string& text = "");
    void then_error(const std::string& error);

    std::vector<Request> requests();     // turn steps, in order
    std::vector<Request> side_requests();  // summaries and titles
    size_t steps_left();

    SideAnswer side = [](const std::string&, const std::string&) -> Result<StreamReply> {
        return StreamReply{"测试标题", {}, "stop"};
    };
    // Played when the script has run out.
    Step fallback;

private:
    std::mutex mutex_;
    std::deque<Step> steps_;
    std::vector<Request> requests_;
    std::vector<Request> side_requests_;
};

ToolCallOut call(const std::string& id, const std::string& name, const json& args);

class Recorder {
public:
    EventSink sink();
    std::vector<json> events();
    std::vector<json> of_type(const std::string& type);
    std::vector<std::string> types();
    void clear();
    // Called with every event as it is emitted, on the emitting thread.
    std::function<void(const json&)> on_event;

private:
    std::mutex mutex_;
    std::vector<json> events_;
};

// Runs one turn synchronously with `busy` claimed first, the way send_message does.
void run(Kelvo& kelvo, const TurnEnv& env, TurnRequest request, Recorder& recorder);

// A turn environment with the scripted client, tools that answer "ok: <name>",
// no external tools, a fixed model list and no pauses.
TurnEnv test_env(std::shared_ptr<Client> client);

AppConfig config_for(const std::string& provider, const std::string& model);
TurnRequest request(const std::string& session_id, const std::string& text, AccessMode mode = AccessMode::Ask,
                    AppConfig config = config_for("deepseek", "deepseek-chat"));

}  // namespace scripted
