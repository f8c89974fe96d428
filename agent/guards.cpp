/*
 * Holds the checks that end or redirect a turn and the texts a turn closes with. Completion claims
 * are judged by substring search over fixed phrase lists. The refusal and repeat guards are
 * counters for one turn that stay tripped once tripped.
 */
#include "agent/guards.h"

#include <array>

#include "text/json.h"
#include "text/utf8.h"

namespace {

constexpr std::array<std::string_view, 14> CLAIM_WORDS = {
    "已完成", "已经完成", "完成了", "已打开", "已删除", "已写入", "已移动",
    "已创建", "已发送", "已保存", "搞定",     "已为你", "已帮你", "已安装"};

constexpr std::array<std::string_view, 8> INTENT_WORDS = {"我来",   "让我",   "我先",     "我这就",
                                                          "我马上", "稍等", "我可以帮", "交给我"};

// This is a plain byte-wise substring match, so a listed word also matches inside a longer word.
template <size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
    for (auto word : words)
        if (text.find(word) != std::string_view::npos) return true;
    return false;
}

}  // namespace

const char* status_name(TurnStatus status) {
    switch (status) {
        case TurnStatus::Running: return "running";
        case TurnStatus::Completed: return "completed";
        case TurnStatus::Failed: return "failed";
        case TurnStatus::Stopped: return "stopped";
    }
    return "running";
}

bool claims_unverified_completion(std::string_view reply) {
    // A reply containing "已完成" and no intent word counts as a claim; the same reply that also
    // contains "我来" does not.
    return contains_any(reply, CLAIM_WORDS) && !contains_any(reply, INTENT_WORDS);
}

bool honesty_gate_fires(const GateState& turn, std::string_view reply) {
    return !turn.plan_mode && turn.tools_run == 0 && !turn.already_fired && claims_unverified_completion(reply);
}

void RefusalGuard::refused() {
    ++consecutive_;
    ++total_;
    // This trips on the third refusal in a row or the fifth in all. allowed() resets only the run,
    // so the total keeps counting and tripped_ never clears.
    if (consecutive_ > 2 || total_ > 4) tripped_ = true;
}

bool RepeatGuard::repeated(const std::string& name, const json& args, std::string_view args_json) {
    // By the parsed value, so key order and spacing do not make two calls differ;
    // arguments that gave no object by their text. Only a digest is kept: the
    // arguments of a large write are as large as the file.
    bool by_text = !args.is_object() || args.empty();
    size_t digest = by_text ? std::hash<std::string_view>{}(args_json) : std::hash<json>{}(args);
    // The t/v marker keeps a digest of raw text apart from a digest of a parsed value.
    std::string key = name + (by_text ? "\nt" : "\nv") + std::to_string(digest);
    // The third identical call reaches REPEAT_LIMIT, and every later identical call also returns
    // true. Only the name of the first tool that trips is kept.
    if (++seen_[key] < REPEAT_LIMIT) return false;
    if (tripped_name_.empty()) tripped_name_ = name;
    return true;
}

std::string repeat_done_text(const std::string& tool_name) {
    return "这个任务没有做完:同一个工具调用(" + tool_name + ",参数完全相同)在这一轮里已出现 " +
           std::to_string(REPEAT_LIMIT) +
           " 次,看起来在原地打转,已停下。已做的部分以上面的记录为准;换个方式描述目标,或告诉我「继续」再试。";
}

std::string done_text(TurnStatus status, const std::string& final_text) {
    switch (status) {
        case TurnStatus::Failed: return FAILED_DONE_TEXT;
        case TurnStatus::Stopped: return STOPPED_DONE_TEXT;
        case TurnStatus::Running:
        case TurnStatus::Completed: break;
    }
    return final_text;
}

std::string model_failure_done_text(const std::string& error) {
    return "这个任务没有做完:调用模型失败(" + text::shorten(error, MODEL_ERROR_DONE_CHARS) +
           ")。已做的部分以上面的记录为准;按提示处理后点「重试」,或告诉我「继续」接着做。";
}

std::string budget_done_text(int64_t used, int64_t budget) {
    return "这个任务已用掉 " + std::to_string(used) + " 个 token,再走一步就会超过 config.json 里 max_tokens_per_task 设的上限(" +
           std::to_string(budget) + ")。已做的部分以上面的记录为准;告诉我「继续」可以接着做,或调高这个上限。";
}
