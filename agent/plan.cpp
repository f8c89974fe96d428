/*
 * Builds the task plan from update_plan's arguments. Steps without text are dropped, and a
 * non-empty result replaces the session's plan. The session is saved before the plan is sent to
 * the page, and the returned text counts the steps marked done.
 */
#include "agent/plan.h"

#include <algorithm>

namespace {

PlanStep step_from(const json& item) {
    if (item.is_string()) return {item.get<std::string>(), "pending"};
    if (!item.is_object()) return {"", "pending"};
    return {jsonx::str_or(item, "text"), jsonx::str_or(item, "status", "pending")};
}

}  // namespace

std::string update_plan(Session& session, const json& args, const EventSink& sink) {
    if (!args.is_object()) return PLAN_EMPTY_RESULT;
    auto steps = args.find("steps");
    if (steps == args.end() || !steps->is_array()) return PLAN_EMPTY_RESULT;

    std::vector<PlanStep> plan;
    for (const auto& item : *steps) {
        PlanStep step = step_from(item);
        if (!step.text.empty()) plan.push_back(std::move(step));
    }
    if (plan.empty()) return PLAN_EMPTY_RESULT;

    session.plan = std::move(plan);
    save_session(session);
    sink(event::plan(json(to_json(session.plan))));

    // For steps ["a", {"text":"b","status":"done"}, {"status":"done"}], the third step has no text
    // and is dropped, which gives "1/2".
    auto done = std::count_if(session.plan.begin(), session.plan.end(),
                              [](const PlanStep& s) { return s.status == "done"; });
    return "计划已更新(" + std::to_string(done) + "/" + std::to_string(session.plan.size()) +
           " 完成)。继续执行,完成一步就再调用 update_plan 把它标 done。";
}

bool plan_ready(bool plan_mode, bool completed, const Session& session) {
    return plan_mode && completed && !session.plan.empty();
}
