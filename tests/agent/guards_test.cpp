// The honesty gate's word lists, the refusal thresholds and the closing texts.
#include <gtest/gtest.h>

#include "agent/guards.h"

namespace {

// Each case pairs a reply with whether it counts as claiming finished work. The table shows that a
// finished word followed by an intent phrase, a partial "已安装一半", and an empty reply are not
// claims. An English "Done" counts when a 已 word follows. A hand-off phrase such as "交给我" before
// "已发送" cancels the claim.
TEST(Guards, CompletionClaims) {
    struct Case {
        const char* reply;
        bool claims;
    };
    for (auto c : {Case{"文件已完成写入", true}, Case{"搞定!", true}, Case{"已经完成", true}, Case{"已为你打开", true},
                   Case{"完成了,我来检查一下", false},  // an intent cancels the claim
                   Case{"稍等,已安装一半", false}, Case{"任务完成", false},  // 完成 alone is no claim
                   Case{"", false}, Case{"Done, 已保存", true}, Case{"交给我,已发送", false}}) {
        EXPECT_EQ(claims_unverified_completion(c.reply), c.claims) << c.reply;
    }
}

// With no flags set, a claiming reply fires the gate. Each case then sets one flag to show that
// plan mode, any tool run, or an earlier firing each keeps it quiet.
TEST(Guards, GateConditions) {
    EXPECT_TRUE(honesty_gate_fires({}, "已完成"));
    EXPECT_FALSE(honesty_gate_fires({.plan_mode = true}, "已完成")) << "plan mode";
    EXPECT_FALSE(honesty_gate_fires({.tools_run = 1}, "已完成")) << "a tool ran";
    EXPECT_FALSE(honesty_gate_fires({.already_fired = true}, "已完成")) << "fires once";
}

TEST(Guards, RefusalSequences) {
    struct Case {
        const char* pattern;  // r = refused, a = allowed
        bool tripped;
    };
    // Two refusals in a row don't trip the guard; three do. "rarararr" trips although no run is
    // longer than two, so a single allowed call between refusals does not fully clear the count.
    // "rararr" and "raraarra" stay untripped.
    for (auto c : {Case{"rr", false}, Case{"rrr", true}, Case{"rararr", false}, Case{"raraarra", false},
                   Case{"rarararr", true}, Case{"rrarrarr", true}}) {
        RefusalGuard guard;
        // The ternary is used as a statement: 'r' calls refused(), and any other character calls
        // allowed().
        for (const char* p = c.pattern; *p; ++p) *p == 'r' ? guard.refused() : guard.allowed();
        EXPECT_EQ(guard.tripped(), c.tripped) << c.pattern;
    }
}

// The reply text passes through for a completed or still-running turn. A failure swaps in
// FAILED_DONE_TEXT, and a stop swaps in a fixed stopped text.
TEST(Guards, DoneTexts) {
    EXPECT_EQ(done_text(TurnStatus::Completed, "答案"), "答案");
    EXPECT_EQ(done_text(TurnStatus::Running, "答案"), "答案");
    EXPECT_EQ(done_text(TurnStatus::Failed, "答案"), FAILED_DONE_TEXT);
    EXPECT_EQ(done_text(TurnStatus::Stopped, "答案"), "(已停止)");
    EXPECT_STREQ(status_name(TurnStatus::Stopped), "stopped");
}

}  // namespace
