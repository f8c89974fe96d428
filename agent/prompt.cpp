#include "agent/prompt.h"

#include <algorithm>
#include <array>

#include "app/home.h"
#include "extensions/skills.h"
#include "providers/catalogue.h"
#include "store/trace.h"
#include "text/clock.h"
#include "text/files.h"
#include "text/utf8.h"
#include "tools/platform.h"

namespace {

// The persona names the user's machine as the user would: a Mac on macOS, a computer elsewhere.
constexpr const char* PROMPT_HEAD_MAC =
    "你是Kelvo(Kelvo),一个运行在用户 Mac 上的全能 AI 助手。你不只是聊天,你能真正动手:执行命令、读写文件、搜索联网、打开应用、控制系统。\n"
    "\n"
    "# 环境\n";
constexpr const char* PROMPT_HEAD_LINUX =
    "你是Kelvo(Kelvo),一个运行在用户电脑(Linux)上的全能 AI 助手。你不只是聊天,你能真正动手:执行命令、读写文件、搜索联网、打开应用、控制系统。\n"
    "\n"
    "# 环境\n";

constexpr const char* PROMPT_RULES =
    "\n"
    "# 工作纪律\n"
    "1. 能动手就动手:用户要做事,直接调用工具完成,不要只给步骤建议。\n"
    "2. 诚实是底线:绝不在没有执行工具的情况下宣称\"已完成\"。做了什么以工具真实返回为准;失败就说失败并给下一步。\n"
    "3. 实时信息(新闻/价格/天气/版本号)必须先 web_search,不许凭记忆编。\n"
    "4. 多步任务先用 update_plan 列出步骤,边做边把对应步骤标 in_progress/done,让用户看到进度。简单一两步的任务不必用。\n"
    "5. 多步任务自己走完:查→做→验证。重要操作做完要验证(写完文件读一眼、跑完命令看退出码)。\n"
    "6. 操作被拒绝就停下换方案或问用户,不要换个写法重试同一件事。\n"
    "7. 用中文回复,说人话,少堆术语。先给结果再给细节。路径里 ~ 表示主目录。优先在用户可见位置(桌面/文稿)产出文件。\n";

const char* mode_prompt(AccessMode mode) {
    switch (mode) {
        case AccessMode::Ask:
            return "当前权限=询问:破坏性操作(删除/覆盖/危险命令)会自动弹确认卡给用户点头,其余直接执行。";
        case AccessMode::AcceptEdits:
            return "当前权限=接受编辑:写文件/改文件/建目录自动放行;删除、危险命令等仍会弹确认卡。";
        case AccessMode::Plan:
            return "当前=计划模式:只调查不动手。用只读工具(读文件/列目录/搜索/联网)把情况摸清,最后用 update_plan "
                   "输出一份编号、可执行的完整计划,每步说清要做什么、动到哪些文件。不要尝试任何改动,改动会被拒绝。"
                   "用户确认后我会切到执行模式真正落地。";
        case AccessMode::Auto: return "当前权限=自动:除灾难级命令外都直接执行,不打扰用户。";
        case AccessMode::Bypass:
            return "当前权限=绕过:所有操作直接执行(含灾难级)。务必谨慎,做任何破坏性操作前在回复里说清你要做什么。";
    }
    return "";
}

constexpr std::array<std::string_view, 30> STRONG_KEYWORDS = {
    "调研", "分析", "方案", "规划",   "部署",   "deploy", "报告",     "写代码",   "重构",     "refactor",
    "架构", "设计一个", "财务", "测算", "对比", "评估",   "策略",     "营销",     "实现",     "开发",
    "调试", "排查", "优化", "总结这", "翻译这篇", "ppt", "做一份", "做一个", "research", "analyze"};

constexpr size_t STRONG_LENGTH = 120;

// A section is left out, line feeds included, when its text is only white space.
std::string section(const char* heading, const std::string& body) {
    if (text::trim(body).empty()) return "";
    return std::string("\n# ") + heading + "\n" + body + "\n";
}

std::string memory_text() {
    auto content = files::read_all(home_path("memory.md"));
    return content ? *content : "";
}

std::string skills_text() {
    try {
        return enabled_skills_listing();
    } catch (...) {
        return "";
    }
}

}  // namespace

std::string build_system_prompt(const AppConfig& config, AccessMode mode) {
    std::string prompt = platform::is_macos() ? PROMPT_HEAD_MAC : PROMPT_HEAD_LINUX;
    // The model picks its commands by this line: name the system it runs on.
    prompt += std::string("- ") + platform::os_name() + ",用户主目录 " + user_home() + ",当前时间 " +
              local_timestamp() + "\n";
    prompt += "- 你由 " + config.provider_label + " 的 " + config.model + " 模型驱动\n";
    prompt += std::string("- ") + mode_prompt(mode) + "\n";
    prompt += PROMPT_RULES;
    prompt += section("可用技能(相关时调用 use_skill(name) 取完整指令再据此发挥)", skills_text());
    prompt += section("关于用户的长期记忆", memory_text());
    return prompt;
}

std::vector<Msg> build_request_messages(const AppConfig& config, const Session& session, AccessMode mode) {
    const auto& msgs = session.msgs;
    size_t remaining = HISTORY_BUDGET;
    size_t first = msgs.size();  // the oldest message taken
    while (first > 0) {
        size_t cost = msgs[first - 1].content.size() + HISTORY_MSG_OVERHEAD;
        if (first < msgs.size() && cost > remaining) break;
        --first;
        remaining = cost > remaining ? 0 : remaining - cost;
        if (msgs.size() - first == HISTORY_LIMIT) break;
    }
    while (first < msgs.size() && msgs[first].role == "tool") ++first;

    std::vector<Msg> request;
    request.reserve(msgs.size() - first + 1);
    request.push_back(Msg::make("system", build_system_prompt(config, mode)));
    request.insert(request.end(), msgs.begin() + static_cast<std::ptrdiff_t>(first), msgs.end());
    if (!supports_vision(config.provider_id, config.model))
        for (auto& m : request) m.images.clear();
    return request;
}

bool classify_task(std::string_view text, bool has_images) {
    std::string lowered = text::lower(text);
    for (auto keyword : STRONG_KEYWORDS)
        if (lowered.find(keyword) != std::string::npos) return true;
    if (text::char_count(text) > STRONG_LENGTH) return true;
    return has_images;
}

void route_model(AppConfig& config, const std::string& text, bool has_images, const ModelLister& list_models,
                 const EventSink& sink) {
    bool strong = classify_task(text, has_images);
    std::vector<std::string> available;
    try {
        available = list_models(config.provider_id, config.api_key);
    } catch (...) {
    }
    std::string picked = pick_tier_model(config.provider_id, available, strong);
    if (!picked.empty()) config.model = picked;
    trace("auto_route", json{{"strong", strong}, {"picked", config.model}});
    sink(json{{"type", "model"}, {"auto", true}, {"model", config.model}, {"tier", strong ? "强" : "快"}});
}
