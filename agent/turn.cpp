#include "agent/turn.h"

#include <thread>

#include "agent/artifacts.h"
#include "agent/compaction.h"
#include "agent/guards.h"
#include "agent/plan.h"
#include "extensions/mcp_client.h"
#include "providers/catalogue.h"
#include "providers/http_client.h"
#include "providers/models.h"
#include "store/trace.h"
#include "text/clock.h"
#include "text/utf8.h"
#include "tools/catalogue.h"
#include "tools/dispatch.h"

namespace {

constexpr size_t TITLE_FROM_TEXT_CHARS = 24;
constexpr size_t PREVIEW_CHARS = 500;
constexpr size_t DONE_TRACE_CHARS = 300;

std::string refused_result(const std::string& label) {
    return "【操作未执行】用户拒绝了「" + label +
           "」。这个操作没有发生。STOP:不要用其他工具或换个写法重试同一目标;要么提出一个明显不同的方案,要么直接询问用户想怎么做。";
}

std::string pretty(const json& args) { return args.dump(2, ' ', false, json::error_handler_t::replace); }

class Turn {
public:
    Turn(Kelvo& kelvo, const TurnEnv& env, TurnRequest request, EventSink sink)
        : kelvo_(kelvo), env_(env), req_(std::move(request)), sink_(std::move(sink)) {}

    void run() {
        try {
            start();
            loop();
        } catch (const std::exception& e) {
            trace("turn_error", json{{"err", text::sanitize(e.what())}});
            set_status(TurnStatus::Failed);
        } catch (...) {
            trace("turn_error", json{{"err", "unknown"}});
            set_status(TurnStatus::Failed);
        }
        finish();
    }

private:
    void emit(json event) { sink_(event); }
    void save() { save_session(session_); }
    bool plan_mode() const { return req_.mode == AccessMode::Plan; }

    // Only the first way a turn ends counts.
    void set_status(TurnStatus status) {
        if (status_ == TurnStatus::Running) status_ = status;
    }

    void start() {
        kelvo_.stop = false;
        if (req_.config.model == "auto")
            route_model(req_.config, req_.text, !req_.images.empty(), env_.list_models, sink_);

        if (auto loaded = load_session(req_.session_id)) {
            session_ = std::move(*loaded);
        } else {
            // An unreadable file is kept beside the fresh session rather than overwritten.
            set_aside_broken_session(req_.session_id);
            session_.id = req_.session_id;
            session_.created = local_timestamp();
        }
        if (session_.title.empty()) session_.title = text::take_chars(req_.text, TITLE_FROM_TEXT_CHARS);

        if (!req_.images.empty() && !supports_vision(req_.config.provider_id, req_.config.model)) {
            emit({{"type", "status"}, {"text", NO_VISION_STATUS}});
            req_.images.clear();
        }
        Msg user = Msg::make("user", req_.text);
        user.images = std::move(req_.images);
        session_.msgs.push_back(std::move(user));
        save();

        tools_ = tool_definitions();
        try {
            if (env_.external_tools) extra_tools_ = env_.external_tools();
        } catch (...) {
            extra_tools_.clear();
        }
        // The number of external tools rides on the turn's first record: one
        // append fewer at the start of every turn.
        json started = {{"session", req_.session_id}, {"text", req_.text}, {"mode", mode_id(req_.mode)}};
        if (!extra_tools_.empty()) started["mcp_tools"] = extra_tools_.size();
        trace("user", started);
    }

    void loop() {
        for (unsigned step = 0; step < MAX_STEPS; ++step) {
            if (kelvo_.stop) return set_status(TurnStatus::Stopped);
            try {
                if (env_.client) maybe_compact(*env_.client, session_, req_.config, sink_);
            } catch (...) {
            }
            auto reply = call_model(step, build_request_messages(req_.config, session_, req_.mode));
            if (!reply) return set_status(TurnStatus::Failed);

            Msg answer = Msg::make("assistant", reply->text);
            answer.tool_calls = reply->tool_calls;
            session_.msgs.push_back(std::move(answer));
            save();

            if (reply->tool_calls.empty()) {
                if (honesty_gate_fires(plan_mode(), static_cast<uint32_t>(tools_run_), gate_fired_, reply->text)) {
                    send_back(reply->text);
                    continue;
                }
                final_text_ = reply->text;
                return set_status(TurnStatus::Completed);
            }
            tool_phase(step, reply->tool_calls);
            if (refusals_.tripped()) return set_status(TurnStatus::Failed);
            if (kelvo_.stop) return set_status(TurnStatus::Stopped);
            if (step == MAX_STEPS - 1) set_status(TurnStatus::Failed);
        }
    }

    std::optional<StreamReply> call_model(unsigned step, const std::vector<Msg>& messages) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            Result<StreamReply> reply = fail("没有可用的模型客户端");
            try {
                if (env_.client)
                    reply = env_.client->stream_chat(req_.config, messages, tools_, extra_tools_, kelvo_.stop, &sink_);
            } catch (const std::exception& e) {
                reply = fail(text::sanitize(e.what()));
            }
            if (reply) return std::move(*reply);
            trace("stream_error", json{{"step", step}, {"attempt", attempt}, {"err", reply.error()}});
            if (attempt == 0 && !kelvo_.stop) {
                emit({{"type", "status"}, {"text", RETRY_STATUS}});
                std::this_thread::sleep_for(env_.retry_pause);
                continue;
            }
            emit({{"type", "error"}, {"text", "模型调用失败: " + reply.error()}});
            break;
        }
        return std::nullopt;
    }

    void send_back(const std::string& reply_text) {
        gate_fired_ = true;
        trace("honesty_gate", json{{"text", text::take_chars(reply_text, GATE_TRACE_CHARS)}});
        emit({{"type", "status"}, {"text", GATE_STATUS}});
        session_.msgs.push_back(Msg::make("user", GATE_MESSAGE));
        save();
    }

    void tool_phase(unsigned step, const std::vector<ToolCallOut>& calls) {
        for (const auto& call : calls) {
            if (kelvo_.stop) {
                emit({{"type", "tool_end"}, {"id", call.id}, {"ok", false}, {"denied", true}, {"preview", STOPPED_RESULT}});
                session_.msgs.push_back(Msg::tool(call.id, STOPPED_RESULT));
                continue;
            }
            json args = jsonx::object_or_empty(call.args_json);
            if (call.name == PLAN_TOOL) {
                plan_call(call, args);
                continue;
            }
            run_call(step, call, args);
            // The calls after the one that tripped the guard get nothing; the store
            // answers them when the session is next loaded.
            if (refusals_.tripped()) return;
        }
    }

    void plan_call(const ToolCallOut& call, const json& args) {
        emit({{"type", "tool_start"}, {"id", call.id}, {"name", PLAN_TOOL}, {"summary", PLAN_SUMMARY}});
        std::string result = update_plan(session_, args, sink_);
        emit({{"type", "tool_end"}, {"id", call.id}, {"ok", true}, {"denied", false}, {"preview", result}});
        session_.msgs.push_back(Msg::tool(call.id, result));
        save();
    }

    void run_call(unsigned step, const ToolCallOut& call, const json& args) {
        std::string label = tool_label(call.name, args);
        emit({{"type", "tool_start"}, {"id", call.id}, {"name", call.name}, {"summary", label}});
        trace("tool_start", json{{"name", call.name}, {"args", args}, {"step", step}, {"mode", mode_id(req_.mode)}});

        ToolOutcome outcome;
        AccessDecision decision = check_access(req_.mode, call.name, args);
        if (decision.kind == AccessDecision::Kind::Ask) {
            decision = ask_user(call, args, decision.text) ? AccessDecision::run()
                                                           : AccessDecision::deny(refused_result(label));
        }
        if (decision.kind == AccessDecision::Kind::Run) {
            refusals_.allowed();
            outcome = execute(call, args);
            if (outcome.ok) report_artifacts(call.name, args, outcome.text, sink_);
        } else {
            refusals_.refused();
            outcome = {false, true, decision.text};
        }

        trace("tool_end", json{{"name", call.name}, {"ok", outcome.ok}, {"denied", outcome.denied}});
        emit({{"type", "tool_end"},
              {"id", call.id},
              {"ok", outcome.ok},
              {"denied", outcome.denied},
              {"preview", text::take_chars(outcome.text, PREVIEW_CHARS)}});
        session_.msgs.push_back(Msg::tool(call.id, std::move(outcome.text)));
        save();
    }

    ToolOutcome execute(const ToolCallOut& call, const json& args) {
        ToolOutcome outcome;
        // An external call ends at once when the user stops the task; its
        // server's progress messages and the content it meant for the user
        // alone show on the call's row.
        ExternalCallScope hooks({&kelvo_.stop,
                                 [this, id = call.id](const std::string& text) {
                                     emit({{"type", "tool_progress"}, {"id", id}, {"text", text}});
                                 },
                                 [this, id = call.id](const std::string& text) {
                                     emit({{"type", "tool_user_note"}, {"id", id}, {"text", text}});
                                 }});
        try {
            outcome = env_.execute(call.name, args, tools_run_);
        } catch (const std::exception& e) {
            outcome = {false, false, "工具失败: 工具线程崩溃: " + text::sanitize(e.what())};
        } catch (...) {
            outcome = {false, false, "工具失败: 工具线程崩溃: unknown"};
        }
        outcome.denied = false;
        if (kelvo_.stop && !outcome.ok) outcome.text = STOPPED_RESULT;
        outcome.text = truncate_middle(outcome.text, TOOL_RESULT_CHARS);
        return outcome;
    }

    // Shows a confirmation card and waits for the user's answer; a card left
    // unanswered past the wait counts as refused.
    bool ask_user(const ToolCallOut& call, const json& args, const std::string& title) {
        auto channel = std::make_shared<std::promise<bool>>();
        auto answer = channel->get_future();
        {
            std::lock_guard lock(kelvo_.pending_mutex);
            kelvo_.pending[call.id] = channel;
        }
        emit({{"type", "confirm"}, {"id", call.id}, {"title", title}, {"detail", pretty(args)}});
        bool approved = false;
        if (answer.wait_for(kelvo_.confirm_wait) == std::future_status::ready) {
            try {
                approved = answer.get();
            } catch (const std::future_error&) {
            }
        }
        std::lock_guard lock(kelvo_.pending_mutex);
        if (auto it = kelvo_.pending.find(call.id); it != kelvo_.pending.end() && it->second == channel)
            kelvo_.pending.erase(it);
        return approved;
    }

    void finish() {
        set_status(TurnStatus::Completed);
        std::string text = done_text(status_, final_text_);
        bool ready = plan_ready(plan_mode(), status_ == TurnStatus::Completed, session_);
        try {
            save();
        } catch (...) {
        }
        const char* status = status_name(status_);
        emit({{"type", "done"}, {"text", text}, {"status", status}, {"plan_ready", ready}});
        try {
            trace("done", json{{"session", req_.session_id}, {"status", status}, {"text", text::take_chars(text, DONE_TRACE_CHARS)}});
        } catch (...) {
        }
        kelvo_.busy = false;
        emit({{"type", "idle"}, {"status", status}});
        if (status_ == TurnStatus::Completed) name_conversation();
    }

    // A conversation is named once, after its first completed turn.
    void name_conversation() {
        const Msg* first = nullptr;
        size_t typed = 0;
        for (const auto& m : session_.msgs) {
            if (!is_typed_user_message(m)) continue;
            if (!first) first = &m;
            ++typed;
        }
        if (typed != 1 || !env_.client) return;
        try {
            generate_title(*env_.client, req_.session_id, first->content, req_.config, kelvo_.busy, sink_);
        } catch (...) {
        }
    }

    Kelvo& kelvo_;
    const TurnEnv& env_;
    TurnRequest req_;
    EventSink sink_;

    Session session_;
    std::vector<ToolDef> tools_;
    std::vector<json> extra_tools_;
    int tools_run_ = 0;
    RefusalGuard refusals_;
    bool gate_fired_ = false;
    std::string final_text_;
    TurnStatus status_ = TurnStatus::Running;
};

}  // namespace

TurnEnv real_turn_env(Kelvo& kelvo) {
    TurnEnv env;
    env.client = kelvo.model_client ? kelvo.model_client : make_http_model_client();
    env.execute = [](const std::string& name, const json& args, int& successes) {
        return execute_tool(name, args, successes);
    };
    env.external_tools = [] { return mcp_tools_for_model(ListingWait::Background); };
    env.list_models = [](const std::string& provider, const std::string& key) { return fetch_models(provider, key); };
    return env;
}

void run_turn(Kelvo& kelvo, const TurnEnv& env, TurnRequest request, EventSink sink) {
    Turn(kelvo, env, std::move(request), std::move(sink)).run();
}
