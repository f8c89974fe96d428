// Commands: send_message, which claims the one turn slot and starts the turn.
#include "agent/turn.h"
#include "app/commands.h"
#include "base/config.h"
#include "store/session_store.h"
#include "store/trace.h"

namespace {

std::optional<std::string> optional_text(const json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::vector<std::string> images_of(const json& args) {
    std::vector<std::string> images;
    auto it = args.find("images");
    if (it == args.end() || !it->is_array()) return images;
    for (const auto& item : *it)
        if (item.is_string()) images.push_back(item.get<std::string>());
    return images;
}

Result<json> send_message(Kelvo& kelvo, const json& args) {
    auto config = load_config();
    if (!config) return fail("还没激活:先粘贴 API Key");
    // A turn under an id that names no session file would run, and answer, but
    // never be saved; refuse it before anything happens.
    if (!is_valid_session_id(jsonx::str_or(args, "sessionId")))
        return fail("对话 id 不合法,无法保存这段对话:请点「新对话」后再发送");
    bool idle = false;
    if (!kelvo.busy.compare_exchange_strong(idle, true)) return fail("上一个任务还在进行,先等它完成或点停止");

    TurnRequest request{*config, jsonx::str_or(args, "sessionId"), jsonx::str_or(args, "text"),
                        parse_mode(optional_text(args, "mode")), images_of(args)};
    // A model named for this message only (a terminal run's --model); the saved choice stays.
    if (auto model = optional_text(args, "model"); model && !model->empty()) request.config.model = *model;
    try {
        kelvo.tasks.spawn([&kelvo, request = std::move(request), sink = kelvo.make_sink()]() mutable {
            // The turn must run (and end with "done" and "idle") even when a part
            // of its environment cannot be built; it then fails its model call.
            TurnEnv env;
            try {
                env = real_turn_env(kelvo.model_client);
            } catch (...) {
                trace_exception("turn_env_error");
            }
            run_turn(kelvo.turn_controls(), env, std::move(request), std::move(sink));
        });
    } catch (const std::exception& e) {
        kelvo.busy = false;
        return fail(std::string("无法启动任务: ") + e.what());
    }
    return nullptr;
}

}  // namespace

void bind_agent_commands(Backend& backend) { backend.bind("send_message", send_message); }
