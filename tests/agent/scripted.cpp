/*
 * Test doubles for the turn. Client answers each model request that carries tools by popping the
 * next queued Step, or by playing fallback when the queue is empty, and it records every request.
 * Requests without tools go to the side answer, passing their first two messages' text. Recorder
 * keeps every event under a lock and forwards it to an optional hook. run drives one turn with
 * busy claimed and checks that one done is followed directly by one idle, with only titles after;
 * test_env, config_for and request build the usual inputs.
 */
#include "scripted.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace scripted {

Result<StreamReply> Client::stream_chat(const AppConfig& config, const std::vector<Msg>& messages,
                                        const std::vector<ToolDef>& tools, const std::vector<ToolDef>&,
                                        const std::atomic<bool>& stop, const EventSink* emitter) {
    // The step is chosen under the lock but played after the lock is released, so a step may call
    // then, requests or steps_left without deadlocking on the non-recursive mutex.
    Step step;
    {
        std::lock_guard lock(mutex_);
        // Requests without tools are side calls; they are recorded apart and consume no step.
        if (tools.empty()) {
            side_requests_.push_back({config, messages, false});
        } else {
            requests_.push_back({config, messages, true});
            if (!steps_.empty()) {
                step = std::move(steps_.front());
                steps_.pop_front();
            } else {
                step = fallback;
            }
        }
    }
    // The first message is passed as the system text and the second as the user text; at throws if
    // fewer than two messages were sent.
    if (tools.empty()) return side(messages.at(0).content, messages.at(1).content);
    // An empty step means the script has run out and no fallback was set.
    if (!step) return fail("script ran out");
    return step(messages, stop, emitter);
}

void Client::then(Step step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
}

void Client::then_text(const std::string& text) {
    then([text](const std::vector<Msg>&, const std::atomic<bool>&, const EventSink* emitter) -> Result<StreamReply> {
        if (emitter && !text.empty()) {
            size_t half = text.size() / 2;
            while (half > 0 && (static_cast<unsigned char>(text[half]) & 0xC0) == 0x80) --half;
            // If the split slides to 0, as it does for a single three-byte character, the first
            // delta is skipped and the whole text goes out as one piece.
            if (half > 0) (*emitter)(json{{"type", "delta"}, {"text", text.substr(0, half)}});
            (*emitter)(json{{"type", "delta"}, {"text", text.substr(half)}});
        }
        return StreamReply{text, {}, "stop"};
    });
}

void Client::then_calls(std::vector<ToolCallOut> calls, const std::string& text) {
    then([calls, text](const std::vector<Msg>&, const std::atomic<bool>&, const EventSink*) -> Result<StreamReply> {
        // The calls are returned at once with finish reason tool_calls, and nothing is streamed.
        return StreamReply{text, calls, "tool_calls"};
    });
}

void Client::then_error(const std::string& error) {
    then([error](const std::vector<Msg>&, const std::atomic<bool>&, const EventSink*) -> Result<StreamReply> {
        return fail(error);
    });
}

// Returns a copy taken under the lock, so callers get a snapshot even while a turn is still
// recording.
std::vector<Request> Client::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<Request> Client::side_requests() {
    std::lock_guard lock(mutex_);
    return side_requests_;
}

size_t Client::steps_left() {
    std::lock_guard lock(mutex_);
    return steps_.size();
}

ToolCallOut call(const std::string& id, const std::string& name, const json& args) {
    return {id, name, args.dump()};
}

EventSink Recorder::sink() {
    // The sink captures this, so the Recorder must outlive every sink it hands out.
    return EventSink([this](const json& event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
        }
        // The hook runs outside the lock, so it may call events or of_type without deadlocking.
        if (on_event) on_event(event);
    });
}

std::vector<json> Recorder::events() {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<json> Recorder::of_type(const std::string& type) {
    std::vector<json> out;
    // Filters a snapshot taken by events, so it needs no lock of its own.
    for (auto& e : events())
        if (e.value("type", "") == type) out.push_back(e);
    return out;
}

std::vector<std::string> Recorder::types() {
    std::vector<std::string> out;
    for (auto& e : events()) out.push_back(e.value("type", ""));
    return out;
}

void Recorder::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

void run(Kelvo& kelvo, const TurnEnv& env, TurnRequest request, Recorder& recorder) {
    // busy is set here because the checks below expect it to still be set when done is emitted and
    // cleared by the time idle is.
    kelvo.busy = true;
    // The test's own hook is wrapped, not replaced, and is put back once the turn returns.
    auto user_hook = recorder.on_event;
    // "idle" must come with `busy` already released; checked where it is emitted.
    recorder.on_event = [&kelvo, user_hook](const json& event) {
        if (event.value("type", "") == "idle") {
            EXPECT_FALSE(kelvo.busy.load()) << "idle sent while busy";
        }
        if (event.value("type", "") == "done") {
            EXPECT_TRUE(kelvo.busy.load()) << "busy released before done";
        }
        if (user_hook) user_hook(event);
    };
    run_turn(kelvo.turn_controls(), env, std::move(request), recorder.sink());
    recorder.on_event = user_hook;

    auto types = recorder.types();
    size_t done = std::count(types.begin(), types.end(), "done");
    size_t idle = std::count(types.begin(), types.end(), "idle");
    EXPECT_EQ(done, 1u);
    EXPECT_EQ(idle, 1u);
    // done must be followed immediately by idle, and only title events may come after idle.
    auto done_at = std::find(types.begin(), types.end(), "done");
    ASSERT_NE(done_at, types.end());
    ASSERT_NE(done_at + 1, types.end());
    EXPECT_EQ(*(done_at + 1), "idle") << "idle must follow done directly";
    for (auto it = done_at + 2; it != types.end(); ++it) EXPECT_EQ(*it, "title") << "only a title may follow idle";
    EXPECT_FALSE(kelvo.busy.load());
}

TurnEnv test_env(std::shared_ptr<Client> client) {
    TurnEnv env;
    env.client = std::move(client);
    // Every tool succeeds, is never denied, and answers with text naming itself.
    env.execute = [](const std::string& name, const json&) {
        return ToolOutcome{true, false, "ok: " + name};
    };
    env.external_tools = [](const auto&) { return std::vector<ToolDef>{}; };
    env.list_models = [](const std::string&, const std::string&) {
        return std::vector<std::string>{"deepseek-chat", "deepseek-reasoner"};
    };
    // A 1 ms pause keeps the retry tests fast.
    env.retry_pause = std::chrono::milliseconds(1);
    return env;
}

AppConfig config_for(const std::string& provider, const std::string& model) {
    return AppConfig{provider, "sk-test-secret", model, "", provider == "anthropic" ? "Claude" : "DeepSeek"};
}

TurnRequest request(const std::string& session_id, const std::string& text, AccessMode mode, AppConfig config) {
    return TurnRequest{std::move(config), session_id, text, mode, {}};
}

}  // namespace scripted
