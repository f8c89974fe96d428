/*
 * Builds every event the page receives, one function per event, each returning a JSON object whose
 * "type" names it. Optional fields are added only when given: a null json, an empty hint or a
 * passing status leaves the key out entirely rather than writing null. Some builders share a type
 * and differ by a second field: the two elicit builders by "mode", the two output builders by
 * "kind".
 */
#include "base/events.h"

namespace event {

json delta(const std::string& text) { return {{"type", "delta"}, {"text", text}}; }
json think(const std::string& text) { return {{"type", "think"}, {"text", text}}; }
// The "keep" key appears only for UntilDismissed; a passing status has no "keep" at all.
json status(const std::string& text, Lasting lasting) {
    json event = {{"type", "status"}, {"text", text}};
    if (lasting == Lasting::UntilDismissed) event["keep"] = true;
    return event;
}

json retry(int attempt, int max) { return {{"type", "retry"}, {"attempt", attempt}, {"max", max}}; }
json unverified() { return {{"type", "unverified"}}; }
// An empty hint is left out, so the page can tell "nothing helps" by the missing key.
json error(const std::string& text, const std::string& hint) {
    json event = {{"type", "error"}, {"text", text}};
    if (!hint.empty()) event["hint"] = hint;
    return event;
}

// The type is "model" and "auto" is always true.
json auto_model(const std::string& model, std::string_view tier) {
    return {{"type", "model"}, {"auto", true}, {"model", model}, {"tier", tier}};
}

json tool_start(const std::string& id, const std::string& name, const std::string& summary) {
    return {{"type", "tool_start"}, {"id", id}, {"name", name}, {"summary", summary}};
}

// The three endings map onto two flags: Succeeded gives ok true and denied false, Failed gives
// both false, and NotRun gives ok false and denied true.
json tool_end(const std::string& id, ToolEnd end, const std::string& preview, json change) {
    json event = {{"type", "tool_end"},
                  {"id", id},
                  {"ok", end == ToolEnd::Succeeded},
                  {"denied", end == ToolEnd::NotRun},
                  {"preview", preview}};
    if (!change.is_null()) event["change"] = std::move(change);
    return event;
}

json tool_progress(const std::string& id, const std::string& text) {
    return {{"type", "tool_progress"}, {"id", id}, {"text", text}};
}

json tool_user_note(const std::string& id, const std::string& text) {
    return {{"type", "tool_user_note"}, {"id", id}, {"text", text}};
}

// segments and grant are each left out independently, so a card may carry one without the other.
json confirm(const std::string& id, const std::string& title, const std::string& detail, json segments,
             json grant) {
    json out = {{"type", "confirm"}, {"id", id}, {"title", title}, {"detail", detail}};
    if (!segments.is_null()) out["segments"] = std::move(segments);
    if (!grant.is_null()) out["grant"] = std::move(grant);
    return out;
}

// Both elicit builders share the type "elicit"; "mode" tells a form carrying a schema from a web
// address carrying a url.
json elicit_form(const std::string& id, const std::string& server, const std::string& message, json schema) {
    return {{"type", "elicit"}, {"id", id}, {"server", server}, {"mode", "form"}, {"message", message},
            {"schema", std::move(schema)}};
}

json elicit_url(const std::string& id, const std::string& server, const std::string& message, const std::string& url) {
    return {{"type", "elicit"}, {"id", id}, {"server", server}, {"mode", "url"}, {"message", message}, {"url", url}};
}

json elicit_end(const std::string& id) { return {{"type", "elicit_end"}, {"id", id}}; }

// text, status and plan_ready are always present; usage and session_usage appear only when the
// caller passed non-null counts.
json done(const std::string& text, const std::string& status, bool plan_ready, json usage, json session_usage) {
    json event = {{"type", "done"}, {"text", text}, {"status", status}, {"plan_ready", plan_ready}};
    if (!usage.is_null()) event["usage"] = std::move(usage);
    if (!session_usage.is_null()) event["session_usage"] = std::move(session_usage);
    return event;
}

json idle(const std::string& status) { return {{"type", "idle"}, {"status", status}}; }

json compact(size_t folded) { return {{"type", "compact"}, {"folded", folded}}; }

// Here "id" carries the session id, not a tool call id as in the tool and elicit events.
json title(const std::string& session_id, const std::string& title) {
    return {{"type", "title"}, {"id", session_id}, {"title", title}};
}

json plan(json steps) { return {{"type", "plan"}, {"steps", std::move(steps)}}; }

// Both output builders share the type "output"; "kind" says whether the page opens a file or an
// image.
json output_file(const std::string& path, const std::string& label) {
    return {{"type", "output"}, {"kind", "file"}, {"path", path}, {"label", label}};
}

json output_image(const std::string& path, const std::string& label) {
    return {{"type", "output"}, {"kind", "image"}, {"path", path}, {"label", label}};
}

json source(const std::string& url) { return {{"type", "source"}, {"url", url}}; }

}  // namespace event
