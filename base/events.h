// The event channel "kelvo": JSON objects with a "type", sent to whatever face
// is listening (the window's page, the bridge's standard output, a test).
// An EventSink is made per turn and handed to everything that reports progress;
// a failure to deliver is ignored, nothing is queued or resent.
// Every event the page understands is built by one constructor in `event::`, so
// the page protocol is this one list; nothing else writes event JSON by hand.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "text/json.h"

class EventSink {
public:
    using Fn = std::function<void(const json&)>;

    EventSink() = default;
    explicit EventSink(Fn fn) : fn_(std::make_shared<Fn>(std::move(fn))) {}

    void operator()(const json& event) const {
        if (!fn_ || !*fn_) return;
        try {
            (*fn_)(event);
        } catch (...) {
            // A face that fails to take an event must not end the work that sent it.
        }
    }
    explicit operator bool() const { return fn_ && *fn_; }

private:
    std::shared_ptr<Fn> fn_;
};

namespace event {

// A piece of the answer as it streams in, and a piece of the model's reasoning.
json delta(const std::string& text);
json think(const std::string& text);
// A passing remark under the answer (retrying, compacting, no pictures …).
// A lasting one stays in the window until the user dismisses it.
enum class Lasting { Passing, UntilDismissed };
json status(const std::string& text, Lasting lasting = Lasting::Passing);
// A model call is being tried again: `attempt` of `max`.
json retry(int attempt, int max);
// The answer streamed so far claimed success no tool backs; it is sent back.
json unverified();
// `hint` says in plain words what the user can do about it; empty when nothing helps.
json error(const std::string& text, const std::string& hint = {});
// The model that automatic routing picked, and its tier ("强" or "快").
json auto_model(const std::string& model, std::string_view tier);

json tool_start(const std::string& id, const std::string& name, const std::string& summary);
// How a tool call ended: it ran and succeeded, it ran and failed, or it never ran.
enum class ToolEnd { Succeeded, Failed, NotRun };
// `change` is what the change journal recorded of the call ({id, turn, undoable}), or null.
json tool_end(const std::string& id, ToolEnd end, const std::string& preview, json change = nullptr);
// The latest word from a running call: a tool server's progress message or the
// newest output line of a command.
json tool_progress(const std::string& id, const std::string& text);
// Content a tool server meant for the user alone: shown on the call's row, never sent to the model.
json tool_user_note(const std::string& id, const std::string& text);
// A confirmation card; `detail` is the call's arguments as shown to the user.
// A shell command's card also carries `segments` ([{text, verdict, why}], verdict
// "runs", "asks" or "refused") and, when the user may grant it for the rest of the
// conversation, `grant` ({pattern, patterns}: the patterns, and them joined for
// display); both are left out when null.
json confirm(const std::string& id, const std::string& title, const std::string& detail, json segments = nullptr,
             json grant = nullptr);
// A tool server's question to the user: a form of `schema`'s fields, or a web
// address to open once the user agrees. The page answers with resolve_elicit.
json elicit_form(const std::string& id, const std::string& server, const std::string& message, json schema);
json elicit_url(const std::string& id, const std::string& server, const std::string& message, const std::string& url);
// The question's card closes: the call that asked has ended.
json elicit_end(const std::string& id);

// The turn's end: exactly one "done", then one "idle".
// `usage` and `session_usage` are token counts; null when the provider reported none.
json done(const std::string& text, const std::string& status, bool plan_ready, json usage = nullptr,
          json session_usage = nullptr);
json idle(const std::string& status);

json compact(size_t folded);
json title(const std::string& session_id, const std::string& title);
// The plan's steps in the records' own JSON form.
json plan(json steps);
// Something a tool produced that the page can open: a file, or a screenshot.
json output_file(const std::string& path, const std::string& label);
json output_image(const std::string& path, const std::string& label);
// A web address the answer drew on.
json source(const std::string& url);

}  // namespace event
