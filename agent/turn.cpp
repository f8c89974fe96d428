#include "agent/turn.h"

#include <thread>

#include "agent/artifacts.h"
#include "agent/compaction.h"
#include "agent/guards.h"
#include "agent/plan.h"
#include "extensions/mcp_client.h"
#include "providers/catalogue.h"
#include "providers/failure_hint.h"
#include "providers/http_client.h"
#include "providers/models.h"
#include "store/change_journal.h"
#include "store/trace.h"
#include "text/clock.h"
#include "text/utf8.h"
#include "tools/catalogue.h"
#include "tools/change_preview.h"
#include "tools/dispatch.h"
#include "base/process.h"
#include "tools/shell_boundary.h"
#include "tools/command_rules_file.h"

namespace {

// Cut a little shorter than the trace's own cap, so the trace keeps the mark
// with the true size rather than cutting the cut text again.
constexpr size_t TRACE_ARGUMENT_BYTES = jsonx::LOG_ENTRY_MAX / 4 - 64;

constexpr size_t TITLE_FROM_TEXT_CHARS = 24;
constexpr size_t PREVIEW_CHARS = 500;
constexpr size_t DONE_TRACE_CHARS = 300;

// `reason` is why the card was refused when the face said (say, nobody is there
// to answer); empty for the user's own refusal.
std::string refused_result(const std::string& label, const std::string& reason) {
    std::string who = reason.empty() ? "用户拒绝了「" + label + "」" : "「" + label + "」没有获得确认(" + reason + ")";
    return "【操作未执行】" + who +
           "。这个操作没有发生。STOP:不要用其他工具或换个写法重试同一目标;要么提出一个明显不同的方案,要么直接询问用户想怎么做。";
}

class Turn {
public:
    Turn(TurnControls controls, const TurnEnv& env, TurnRequest request, EventSink sink)
        : controls_(controls), env_(env), req_(std::move(request)), sink_(keep_thinking(std::move(sink))) {}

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

    // The model's thinking streams to the window as it comes; it is gathered here
    // too, so the step's thinking is saved with the conversation.
    EventSink keep_thinking(EventSink sink) {
        return EventSink([this, sink = std::move(sink)](const json& event) {
            if (event.value("type", "") == "think") thinking_ += event.value("text", "");
            sink(event);
        });
    }

    // A note sits after the messages so far, where the window showed it.
    void add_note(std::string kind, std::string text, std::string hint = "") {
        session_.notes.push_back({session_.msgs.size(), std::move(kind), std::move(text), std::move(hint)});
    }

    void keep_step_thinking() {
        if (thinking_.empty()) return;
        add_note("thinking", cap_note_text(thinking_));
        thinking_.clear();
    }

    // A failed save is told once per cause; the conversation stays in memory and
    // every later step saves it again. During the turn a save appends to the
    // session's journal; the end of the turn writes the file whole.
    void save(SaveKind kind = SaveKind::Step) {
        auto saved = save_session(session_, kind);
        std::string cause = saved ? "" : saved.error();
        if (!cause.empty() && cause != unsaved_) {
            trace("save_failed", json{{"session", req_.session_id}, {"err", cause}});
            emit(event::error("对话没能保存到磁盘:" + cause + "。请腾出空间或检查权限,之后再发一条消息会重新保存。"));
        }
        unsaved_ = cause;
    }
    bool plan_mode() const { return req_.mode == AccessMode::Plan; }

    // Only the first way a turn ends counts.
    void set_status(TurnStatus status) {
        if (status_ == TurnStatus::Running) status_ = status;
    }

    void start() {
        controls_.stop = false;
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
            // The pictures stay in the conversation; only the request leaves them out. The notice
            // stays until the user dismisses it.
            emit(event::status(NO_VISION_STATUS, event::Lasting::UntilDismissed));
        }
        Msg user = Msg::make("user", req_.text);
        user.images = std::move(req_.images);
        session_.msgs.push_back(std::move(user));
        turn_number_ = journal::next_turn(req_.session_id);
        save();

        tools_ = tool_definitions();
        try {
            if (env_.external_tools)
                extra_tools_ = env_.external_tools([this](const std::string& line) { emit(event::status(line)); });
        } catch (...) {
            // The turn goes on with the built-in tools alone.
            trace_exception("external_tools_error");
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
            if (controls_.stop) return set_status(TurnStatus::Stopped);
            try {
                // The summary request spends the task's tokens as a step does.
                std::optional<TokenUsage> spent;
                if (env_.client) maybe_compact(*env_.client, session_, req_.config, sink_, &spent);
                if (spent) count_usage(step, spent, false);
            } catch (...) {
                // The turn goes on with the long history; the step may still fit.
                trace_exception("compact_error");
            }
            if (over_budget()) return set_status(TurnStatus::Failed);
            thinking_.clear();
            auto reply = call_model(step, build_request_messages(req_.config, session_, req_.mode));
            keep_step_thinking();
            if (!reply) return set_status(controls_.stop ? TurnStatus::Stopped : TurnStatus::Failed);
            count_usage(step, reply->usage);

            Msg answer = Msg::make("assistant", reply->text);
            // Moved, not copied: the arguments of a large write are as large as the file.
            answer.tool_calls = std::move(reply->tool_calls);
            bool calls_tools = !answer.tool_calls.empty();
            // A thinking provider refuses every later request of the conversation
            // whose tool-calling messages lack their reasoning.
            if (calls_tools) answer.reasoning = std::move(reply->reasoning);
            session_.msgs.push_back(std::move(answer));
            save();

            if (!calls_tools) {
                if (honesty_gate_fires({.plan_mode = plan_mode(),
                                        .tools_run = static_cast<uint32_t>(tools_run_),
                                        .already_fired = gate_fired_},
                                       reply->text)) {
                    send_back(reply->text);
                    continue;
                }
                final_text_ = reply->text;
                return set_status(controls_.stop ? TurnStatus::Stopped : TurnStatus::Completed);
            }
            tool_phase(step, session_.msgs.size() - 1);
            if (refusals_.tripped() || repeats_.tripped()) return set_status(TurnStatus::Failed);
            if (controls_.stop) return set_status(TurnStatus::Stopped);
            if (step == MAX_STEPS - 1) set_status(TurnStatus::Failed);
        }
    }

    std::optional<StreamReply> call_model(unsigned step, const std::vector<Msg>& messages) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            Result<StreamReply> reply = fail("没有可用的模型客户端");
            try {
                if (env_.client)
                    reply = env_.client->stream_chat(req_.config, messages, tools_, extra_tools_, controls_.stop, &sink_);
            } catch (const std::exception& e) {
                reply = fail(text::sanitize(e.what()));
            }
            if (reply) return std::move(*reply);
            trace("stream_error", json{{"step", step}, {"attempt", attempt}, {"err", reply.error()}});
            // A call the user stopped is no failure to report.
            if (controls_.stop) break;
            if (attempt == 0) {
                emit(event::status(RETRY_STATUS));
                std::this_thread::sleep_for(env_.retry_pause);
                continue;
            }
            // The raw body stays in the trace (above); the user reads the
            // provider's message once, in the red line, and the done text
            // names only the kind of failure.
            std::string summary = failure_summary(reply.error());
            model_error_ = summary.substr(0, summary.find(": "));
            std::string text = "模型调用失败: " + summary;
            std::string hint = failure_hint(reply.error(), req_.config);
            keep_step_thinking();
            add_note("error", text, hint);
            emit(event::error(text, hint));
            break;
        }
        return std::nullopt;
    }

    // The step's tokens join the turn's and the conversation's totals. A step
    // whose provider reported nothing adds nothing: an unknown count is not zero.
    // `model_step` is false for a side request (the summary), which is no measure
    // of what the next step costs.
    void count_usage(unsigned step, const std::optional<TokenUsage>& usage, bool model_step = true) {
        if (!usage) return;
        if (model_step) last_step_usage_ = *usage;
        turn_usage_ = turn_usage_.value_or(TokenUsage{});
        *turn_usage_ += *usage;
        session_.usage = session_.usage.value_or(TokenUsage{});
        *session_.usage += *usage;
        trace("usage", json{{"step", step}, {"input", usage->input}, {"output", usage->output}, {"cached", usage->cached}});
    }

    // Whether the next step would take the turn past the configured budget. The
    // next request repeats the last one's prompt and answer, so the last step's
    // cost is the least the next one will cost.
    bool over_budget() {
        const auto& budget = req_.config.max_tokens_per_task;
        if (!budget || !turn_usage_) return false;
        int64_t used = turn_usage_->total();
        if (used + last_step_usage_.total() <= *budget) return false;
        budget_text_ = budget_done_text(used, *budget);
        trace("budget", json{{"used", used}, {"budget", *budget}});
        return true;
    }

    void send_back(const std::string& reply_text) {
        gate_fired_ = true;
        trace("honesty_gate", json{{"text", text::take_chars(reply_text, GATE_TRACE_CHARS)}});
        // The claim was already streamed; the window marks it before the correction arrives.
        emit(event::unverified());
        emit(event::status(GATE_STATUS));
        session_.msgs.push_back(Msg::make("user", GATE_MESSAGE));
        save();
    }

    // Runs the calls of the answer at `answer_at` in the conversation. Their
    // arguments are read there, never copied; results go in behind the answer
    // meanwhile, so it is found again by its index for each call.
    void tool_phase(unsigned step, size_t answer_at) {
        for (size_t i = 0; i < session_.msgs[answer_at].tool_calls.size(); ++i) {
            const ToolCallOut& asked = session_.msgs[answer_at].tool_calls[i];
            const ToolCallOut call{asked.id, asked.name, ""};
            if (controls_.stop) {
                emit(event::tool_end(call.id, event::ToolEnd::NotRun, STOPPED_RESULT));
                session_.msgs.push_back(Msg::tool(call.id, STOPPED_RESULT));
                continue;
            }
            json args = jsonx::object_or_empty(asked.args_json);
            if (repeats_.repeated(call.name, args, asked.args_json)) {
                trace("repeat_guard",
                      json{{"name", call.name}, {"args", jsonx::capped_strings(args, TRACE_ARGUMENT_BYTES)}});
                emit(event::tool_start(call.id, call.name, tool_label(call.name, args)));
                emit(event::tool_end(call.id, event::ToolEnd::NotRun, REPEAT_RESULT));
                session_.msgs.push_back(Msg::tool(call.id, REPEAT_RESULT));
                save();
                // Like the refusal guard: the calls after it get nothing.
                return;
            }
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
        emit(event::tool_start(call.id, PLAN_TOOL, PLAN_SUMMARY));
        std::string result = update_plan(session_, args, sink_);
        emit(event::tool_end(call.id, event::ToolEnd::Succeeded, result));
        session_.msgs.push_back(Msg::tool(call.id, result));
        save();
    }

    void run_call(unsigned step, const ToolCallOut& call, const json& args) {
        std::string label = tool_label(call.name, args);
        emit(event::tool_start(call.id, call.name, label));
        // The trace keeps the arguments cut short: a large write's are as large as the file.
        trace("tool_start", json{{"name", call.name},
                                 {"args", jsonx::capped_strings(args, TRACE_ARGUMENT_BYTES)},
                                 {"step", step},
                                 {"mode", mode_id(req_.mode)}});

        ToolOutcome outcome;
        std::optional<json> change;
        AccessDecision decision =
            check_access(req_.mode, call.name, args, controls_.confirmations.granted(req_.session_id));
        // A damaged rules.json is told once, the first time a check reads it.
        if (std::string problem = take_new_rules_problem(); !problem.empty())
            emit(event::status(problem, event::Lasting::UntilDismissed));
        if (decision.kind == AccessDecision::Kind::Ask) {
            decision = ask_user(call, args, decision)
                           ? AccessDecision::run()
                           : AccessDecision::deny(refused_result(label, controls_.confirmations.take_reason(call.id)));
        }
        if (decision.kind == AccessDecision::Kind::Run) {
            refusals_.allowed();
            // The file tools journal what they replace under this session and turn.
            journal::CallScope scope(req_.session_id, turn_number_, call.id);
            outcome = execute(call, args);
            change = scope.recorded();
            // Told once per run of Kelvo: commands are not contained on this machine.
            if (auto notice = boundary::take_notice()) emit(event::status(*notice));
            if (outcome.ok) report_artifacts(call.name, args, outcome.text, sink_);
        } else {
            refusals_.refused();
            outcome = {false, true, decision.text};
        }

        trace("tool_end", json{{"name", call.name}, {"ok", outcome.ok}, {"denied", outcome.denied}});
        auto end = outcome.denied ? event::ToolEnd::NotRun
                   : outcome.ok   ? event::ToolEnd::Succeeded
                                  : event::ToolEnd::Failed;
        emit(event::tool_end(call.id, end, text::take_chars(outcome.text, PREVIEW_CHARS),
                             change ? *change : json(nullptr)));
        Msg result = Msg::tool(call.id, std::move(outcome.text));
        // The pictures stay with the result in the conversation, so later steps
        // and a reloaded conversation still show them to a model that sees.
        result.images = std::move(outcome.pictures);
        session_.msgs.push_back(std::move(result));
        save();
    }

    ToolOutcome execute(const ToolCallOut& call, const json& args) {
        ToolOutcome outcome;
        // An external call ends at once when the user stops the task; its
        // server's progress messages and the content it meant for the user
        // alone show on the call's row; its questions become cards; the pictures
        // of its result are kept.
        std::vector<std::string> pictures;
        // A remote server that needs sign-in asks on a card of its own before
        // the browser opens; the user may not expect a tool call to sign in.
        ExternalCallScope hooks({
            .stop = &controls_.stop,
            .progress = [this, id = call.id](const std::string& text) { emit(event::tool_progress(id, text)); },
            .for_user = [this, id = call.id](const std::string& text) { emit(event::tool_user_note(id, text)); },
            // A server's question to the user, asked from its reading thread.
            .show = [this](const json& question) { emit(question); },
            .picture = [&pictures](std::string picture) { pictures.push_back(std::move(picture)); },
            .confirm_sign_in =
                [this, id = call.id](const std::string& server) {
                    std::string card = id + "_signin";
                    return controls_.confirmations.ask(card, [&] {
                        emit(event::confirm(card, "工具服务器「" + server + "」要求登录,是否在浏览器中登录?",
                                            "同意后 Kelvo 会打开浏览器里的登录页面;登录完成后回到这里,工具调用会继续。"));
                    });
                },
        });
        // A long command's latest output line reaches its row in the window while it runs.
        tool_progress = [this, id = call.id](const std::string& line) { emit(event::tool_progress(id, line)); };
        struct Quiet {
            ~Quiet() { tool_progress = nullptr; }
        } quiet;
        try {
            outcome = env_.execute(call.name, args);
            if (outcome.ok) ++tools_run_;
        } catch (const std::exception& e) {
            // The model reads the failure as the call's result; the trace keeps it too.
            trace("tool_crash", json{{"name", call.name}, {"err", text::sanitize(e.what())}});
            outcome = {false, false, "工具失败: 工具线程崩溃: " + text::sanitize(e.what())};
        } catch (...) {
            trace("tool_crash", json{{"name", call.name}, {"err", "unknown"}});
            outcome = {false, false, "工具失败: 工具线程崩溃: unknown"};
        }
        outcome.denied = false;
        outcome.pictures = std::move(pictures);
        if (controls_.stop && !outcome.ok) {
            outcome.text = STOPPED_RESULT;
            outcome.pictures.clear();
        }
        outcome.text = truncate_middle(outcome.text, TOOL_RESULT_CHARS);
        return outcome;
    }

    // Shows a confirmation card and waits for the user's answer; a card left
    // unanswered past the wait counts as refused.
    // An approval may keep the card's patterns: for this conversation, or as
    // rules for every conversation.
    bool ask_user(const ToolCallOut& call, const json& args, const AccessDecision& decision) {
        json segments = nullptr, grant = nullptr;
        if (!decision.segments.empty()) {
            segments = json::array();
            for (const auto& s : decision.segments)
                segments.push_back({{"text", s.text}, {"verdict", s.verdict}, {"why", s.why}});
        }
        if (!decision.grant.empty()) {
            std::string shown;
            for (const auto& p : decision.grant) shown += (shown.empty() ? "" : "、") + p;
            grant = {{"pattern", shown}, {"patterns", decision.grant}};
        }
        CardAnswer answer = controls_.confirmations.ask_answer(call.id, [&] {
            emit(event::confirm(call.id, decision.text, confirm_detail(call.name, args), segments, grant));
        });
        if (answer.approve && !decision.grant.empty()) {
            if (answer.remember == "conversation") {
                controls_.confirmations.grant(req_.session_id, decision.grant);
                trace("grant", json{{"session", req_.session_id}, {"patterns", decision.grant}});
            } else if (answer.remember == "always") {
                if (auto saved = allow_always(decision.grant); !saved)
                    emit(event::error("没能保存命令规则:" + saved.error(), "检查磁盘空间和 Kelvo 文件夹的权限。"));
                trace("rule_added", json{{"patterns", decision.grant}});
            }
        }
        return answer.approve;
    }

    void finish() {
        set_status(TurnStatus::Completed);
        std::string text = done_text(status_, final_text_);
        if (status_ == TurnStatus::Failed && !model_error_.empty()) text = model_failure_done_text(model_error_);
        if (status_ == TurnStatus::Failed && !budget_text_.empty()) text = budget_text_;
        if (status_ == TurnStatus::Failed && repeats_.tripped()) text = repeat_done_text(repeats_.tripped_name());
        bool ready = plan_ready(plan_mode(), status_ == TurnStatus::Completed, session_);
        if (status_ == TurnStatus::Stopped) add_note("stopped", "已停止");
        try {
            save(SaveKind::Whole);
        } catch (...) {
            trace_exception("session_save_error");
        }
        // What was not kept is not a success.
        if (!unsaved_.empty() && status_ == TurnStatus::Completed) {
            status_ = TurnStatus::Failed;
            ready = false;
            text += "\n\n(这段对话没能保存到磁盘:" + unsaved_ + "。)";
        }
        const char* status = status_name(status_);
        emit(event::done(text, status, ready, turn_usage_ ? json(to_json(*turn_usage_)) : json(nullptr),
                         session_.usage ? json(to_json(*session_.usage)) : json(nullptr)));
        try {
            trace("done", json{{"session", req_.session_id}, {"status", status}, {"text", text::take_chars(text, DONE_TRACE_CHARS)}});
        } catch (...) {
            trace_exception("done_trace_error");
        }
        controls_.busy = false;
        emit(event::idle(status));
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
        // The title request counts against the task's budget too: a task that
        // spent its budget keeps the provisional title.
        const auto& budget = req_.config.max_tokens_per_task;
        if (budget && turn_usage_ && turn_usage_->total() >= *budget) {
            trace("budget", json{{"used", turn_usage_->total()}, {"budget", *budget}, {"skipped", "title"}});
            return;
        }
        try {
            generate_title(*env_.client, req_.session_id, first->content, req_.config, controls_.busy, sink_);
        } catch (...) {
            // The conversation keeps its provisional title.
            trace_exception("title_error");
        }
    }

    TurnControls controls_;
    const TurnEnv& env_;
    TurnRequest req_;
    EventSink sink_;

    Session session_;
    std::vector<ToolDef> tools_;
    std::vector<ToolDef> extra_tools_;
    int tools_run_ = 0;
    unsigned turn_number_ = 0;
    RefusalGuard refusals_;
    RepeatGuard repeats_;
    bool gate_fired_ = false;
    std::string final_text_;
    TurnStatus status_ = TurnStatus::Running;
    std::string model_error_;  // why the model call failed, when it did
    std::string budget_text_;  // why the budget ended the turn, when it did
    std::optional<TokenUsage> turn_usage_;
    TokenUsage last_step_usage_;
    std::string unsaved_;  // the cause of the last failed save, empty once a save succeeds
    std::string thinking_;  // what the model thought in the current step
};

}  // namespace

TurnEnv real_turn_env(std::shared_ptr<ModelClient> client) {
    TurnEnv env;
    env.client = client ? std::move(client) : make_http_model_client();
    env.execute = [](const std::string& name, const json& args) { return execute_tool(name, args); };
    env.external_tools = [](const std::function<void(const std::string&)>& note) {
        return mcp_tools_for_model(ListingWait::Briefly, note);
    };
    env.list_models = [](const std::string& provider, const std::string& key) {
        // The custom provider's address is only in config.json.
        auto config = load_config();
        bool custom = provider == CUSTOM_PROVIDER_ID && config && config->provider_id == provider;
        std::string base = custom ? config->base_url : "";
        return fetch_models(provider, key, {}, base);
    };
    return env;
}

void run_turn(TurnControls controls, const TurnEnv& env, TurnRequest request, EventSink sink) {
    Turn(controls, env, std::move(request), std::move(sink)).run();
}
