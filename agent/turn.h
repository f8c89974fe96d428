// One turn of the agent: from the user's message to idle. It alternates model
// steps and tool calls (at most 40 steps), keeps the session file current after
// every change, asks for confirmations on the confirmation board, applies
// the guards, and always ends with exactly one "done" followed by one "idle",
// releasing `busy` in between; a new conversation then gets its title.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/confirmations.h"
#include "agent/prompt.h"
#include "base/config.h"
#include "base/events.h"
#include "providers/model_client.h"
#include "tools/access.h"
#include "base/tool_types.h"

inline constexpr const char* STOPPED_RESULT = "(用户已停止任务,未执行)";
inline constexpr const char* NO_VISION_STATUS =
    "当前模型不支持读图,已忽略图片。换 Claude / GPT-4o / 通义千问 VL 等可读图的模型再试。";
// Every tool result is cut to this many characters (head and tail kept) before
// it enters the conversation, so one large result cannot crowd out the rest.
inline constexpr size_t TOOL_RESULT_CHARS = 40000;
inline constexpr const char* RETRY_STATUS = "连接抖了一下,重试中…";

struct TurnRequest {
    AppConfig config;
    std::string session_id;
    std::string text;
    AccessMode mode = AccessMode::Ask;
    std::vector<std::string> images;
};

// What a turn reaches outside itself. `real_turn_env` gives the production
// parts; tests replace the model, the tools or the pauses.
struct TurnEnv {
    std::shared_ptr<ModelClient> client;
    std::function<ToolOutcome(const std::string& name, const json& args)> execute;
    // The tool servers' tools; `note` shows the user a line while it waits for them.
    std::function<std::vector<ToolDef>(const std::function<void(const std::string&)>& note)> external_tools;
    ModelLister list_models;
    std::chrono::milliseconds retry_pause{800};
};

// The production parts; the model client is `client` when one is given (a test
// scripts it), else the HTTP client.
TurnEnv real_turn_env(std::shared_ptr<ModelClient> client);

// What a turn shares with the commands that run beside it: `stop` (set by
// stop_task), `busy` (the one turn slot, released between "done" and "idle") and
// the confirmation board that resolve_confirm answers.
struct TurnControls {
    std::atomic<bool>& stop;
    std::atomic<bool>& busy;
    ConfirmationBoard& confirmations;
};

// Runs the whole turn on the calling thread. `busy` must already be claimed.
void run_turn(TurnControls controls, const TurnEnv& env, TurnRequest request, EventSink sink);
