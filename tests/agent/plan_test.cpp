// The plan tool: what counts as a step, the result texts, and the "plan" event.
#include <gtest/gtest.h>

#include "agent/plan.h"
#include "tests/testkit/testkit.h"

namespace {

// One update_plan call and what it must leave behind: the arguments as sent, the plan the session
// should then hold, and the exact text returned to the model.
struct PlanCase {
    const char* name;
    json args;
    std::vector<PlanStep> plan;  // empty: refused, old plan kept
    const char* result;
};

TEST(Plan, UpdateCases) {
    testkit::TempHome home;
    // Every case starts from this one-step plan, so a refused call shows up as the plan staying
    // unchanged rather than as an empty plan.
    const std::vector<PlanStep> old{{"旧步骤", "done"}};
    const char* empty = PLAN_EMPTY_RESULT;
    // Each result text counts done steps over kept steps. In statuses three steps are kept and two
    // are done, giving 2/3. In odd items only "x" and " y " survive: "x" has its non-string status
    // replaced by pending, and " y " keeps its spaces and its empty status, giving 0/2.
    std::vector<PlanCase> cases = {
        {"strings", json::parse(R"({"steps": ["一", "二"]})"), {{"一", "pending"}, {"二", "pending"}},
         "计划已更新(0/2 完成)。继续执行,完成一步就再调用 update_plan 把它标 done。"},
        {"statuses", json::parse(R"({"steps": [{"text": "a", "status": "done"}, {"text": "b", "status": "done"},
                                              {"text": "c", "status": "in_progress"}]})"),
         {{"a", "done"}, {"b", "done"}, {"c", "in_progress"}},
         "计划已更新(2/3 完成)。继续执行,完成一步就再调用 update_plan 把它标 done。"},
        {"odd items",
         json::parse(R"({"steps": [{"status": "done"}, {"text": 3}, {"text": "x", "status": 5},
                                   {"text": " y ", "status": ""}, 7, ""]})"),
         {{"x", "pending"}, {" y ", ""}},
         "计划已更新(0/2 完成)。继续执行,完成一步就再调用 update_plan 把它标 done。"},
        {"unknown status kept", json::parse(R"({"steps": [{"text": "x", "status": "blocked"}]})"), {{"x", "blocked"}},
         "计划已更新(0/1 完成)。继续执行,完成一步就再调用 update_plan 把它标 done。"},
        {"no steps", json::object(), {}, empty},
        {"steps not a list", json::parse(R"({"steps": "一"})"), {}, empty},
        {"empty list", json::parse(R"({"steps": []})"), {}, empty},
        {"only empty texts", json::parse(R"({"steps": ["", {"text": ""}]})"), {}, empty},
        {"not an object", json::array({1}), {}, empty},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh session s7 per case, holding the old plan; each accepted case overwrites the
        // saved s7, so the load below reads this case's save.
        Session session{"s7", "t", "", {}, old};
        std::vector<json> events;
        EventSink sink([&](const json& e) { events.push_back(e); });
        EXPECT_EQ(update_plan(session, c.args, sink), c.result);
        if (c.plan.empty()) {
            EXPECT_EQ(session.plan, old);
            EXPECT_TRUE(events.empty());
            continue;
        }
        EXPECT_EQ(session.plan, c.plan);
        ASSERT_EQ(events.size(), 1u);
        json steps = json::array();
        for (const auto& s : c.plan) steps.push_back({{"text", s.text}, {"status", s.status}});
        EXPECT_EQ(events[0], (json{{"type", "plan"}, {"steps", steps}}));
        // Reading the file back shows update_plan saved the session itself, with no later step
        // needed.
        EXPECT_EQ(load_session("s7").value().plan, c.plan) << "saved at once";
    }
}

// Each false case turns off exactly one of the three conditions: the first flag, the second flag,
// or a non-empty plan.
TEST(Plan, ReadyOnlyForACompletedPlanModeTurnWithAPlan) {
    Session with{"s1", "", "", {}, {{"a", "pending"}}};
    Session without{"s1", "", "", {}, {}};
    EXPECT_TRUE(plan_ready(true, true, with));
    EXPECT_FALSE(plan_ready(false, true, with));
    EXPECT_FALSE(plan_ready(true, false, with));
    EXPECT_FALSE(plan_ready(true, true, without));
}

}  // namespace
