// The guards that keep a turn honest and bounded: the honesty gate (a reply that
// claims success although nothing ran is sent back once), the refusal guard
// (too many refused tool calls end the turn), the step limit, and the closing
// text of each way a turn can end.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "text/json.h"

enum class TurnStatus { Running, Completed, Failed, Stopped };

// "running", "completed", "failed", "stopped": the names events and traces use.
const char* status_name(TurnStatus status);

inline constexpr unsigned MAX_STEPS = 40;

inline constexpr const char* GATE_STATUS = "校验中(检测到未经执行的完成声明)…";
inline constexpr const char* GATE_MESSAGE =
    "[系统校验] 你没有执行任何工具,却宣称操作已完成——这是不允许的。重来:要么现在就调用工具真正完成,要么明确说明你做不了、缺什么。";
inline constexpr const char* FAILED_DONE_TEXT =
    "这个任务没有做完:步数已到上限或多次操作未获允许。已做的部分以上面的工具记录为准;告诉我「继续」可以接着推进,或换个方式描述目标。";
inline constexpr const char* STOPPED_DONE_TEXT = "(已停止)";
// Characters of the model's failure text quoted in the "done" text.
inline constexpr size_t MODEL_ERROR_DONE_CHARS = 120;
// Characters of the reply kept in the gate's trace record.
inline constexpr size_t GATE_TRACE_CHARS = 200;

// A completion claim ("已完成", "搞定", …) not softened by an intent ("我来", "稍等", …).
bool claims_unverified_completion(std::string_view reply);

// What the gate needs to know about the turn so far.
struct GateState {
    bool plan_mode = false;
    uint32_t tools_run = 0;  // tool calls of this turn that succeeded
    bool already_fired = false;
};

// The gate fires at most once per turn, never in plan mode, and only while no
// tool has run successfully in the turn.
bool honesty_gate_fires(const GateState& turn, std::string_view reply);

// Refusals of one turn. Three in a row, or five in all, end the turn.
class RefusalGuard {
public:
    void refused();
    void allowed() { consecutive_ = 0; }
    bool tripped() const { return tripped_; }

private:
    uint32_t consecutive_ = 0;
    uint32_t total_ = 0;
    bool tripped_ = false;
};

// The same tool call (name and arguments) made again and again in one turn: the
// model is going round in circles. The third identical call ends the turn
// unrun; arguments that differ only in key order or spacing are the same call.
inline constexpr unsigned REPEAT_LIMIT = 3;
inline constexpr const char* REPEAT_RESULT = "(同一个工具调用在这一轮里重复了多次,未执行;任务已停下)";

class RepeatGuard {
public:
    // Counts one call; true when this call reaches REPEAT_LIMIT.
    // `args` is the parsed `args_json` (an empty object when it is no object).
    bool repeated(const std::string& name, const json& args, std::string_view args_json);
    bool tripped() const { return !tripped_name_.empty(); }
    const std::string& tripped_name() const { return tripped_name_; }

private:
    std::map<std::string, unsigned> seen_;
    std::string tripped_name_;
};

// The text of the "done" event: the final answer, or the fixed failed/stopped text.
std::string done_text(TurnStatus status, const std::string& final_text);
// The "done" text of a turn that ended because the model could not be reached
// or refused the request; names the failure, shortened.
std::string model_failure_done_text(const std::string& error);
// The "done" text of a turn the repeat guard ended; names the repeated tool.
std::string repeat_done_text(const std::string& tool_name);
// The "done" text of a turn stopped by max_tokens_per_task.
std::string budget_done_text(int64_t used, int64_t budget);
