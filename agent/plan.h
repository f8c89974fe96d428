// The visible task plan. The model keeps it with the "update_plan" tool, which
// the turn handles itself: a call replaces the session's plan whole, saves the
// session and shows the new plan; malformed arguments never fail the call.
#pragma once
#include <string>

#include "base/events.h"
#include "store/session_store.h"
#include "text/json.h"

inline constexpr const char* PLAN_TOOL = "update_plan";
inline constexpr const char* PLAN_SUMMARY = "更新计划";
inline constexpr const char* PLAN_EMPTY_RESULT = "计划为空,未更新。请在 steps 里给出至少一个步骤。";

// Replaces the plan from {"steps": [...]} (strings or {text, status} objects),
// saves the session and emits "plan"; gives the tool result for the model.
std::string update_plan(Session& session, const json& args, const EventSink& sink);

// Whether a finished plan-mode turn leaves a plan the page can offer to carry out.
bool plan_ready(bool plan_mode, bool completed, const Session& session);
