#include "agent/prompt.h"

#include <algorithm>
#include <array>

#include "base/home.h"
#include "extensions/skills.h"
#include "providers/catalogue.h"
#include "store/trace.h"
#include "text/clock.h"
#include "text/files.h"
#include "text/utf8.h"
#include "tools/catalogue.h"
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
        // The prompt goes out without the skills; the trace says why they are missing.
        trace_exception("skills_listing_error");
        return "";
    }
}

// What a message costs in the request: its text, the arguments of its tool calls
// (a file written in one call may be megabytes) and a fixed overhead.
size_t message_cost(const Msg& msg) {
    size_t cost = msg.content.size() + HISTORY_MSG_OVERHEAD;
    for (const auto& call : msg.tool_calls) cost += call.args_json.size();
    return cost;
}

// The largest size every message may keep so that together they fit `room`:
// messages below it stay whole, the others share the rest equally.
size_t fair_cap(std::vector<size_t> sizes, size_t room) {
    std::sort(sizes.begin(), sizes.end());
    for (size_t i = 0; i < sizes.size(); ++i) {
        size_t left = sizes.size() - i;
        if (sizes[i] * left > room) return room / left;
        room -= sizes[i];
    }
    return sizes.empty() ? 0 : sizes.back();
}

// Shortens `text` by the head-and-tail rule to about `limit` bytes, less a
// margin for the marker that grows with each round.
void shorten_text(std::string& text, size_t limit, int round) {
    constexpr size_t MARKER_BYTES = 64;
    size_t bytes = text.size();
    if (bytes <= limit) return;
    size_t chars = text::char_count(text);
    size_t keep_bytes = limit > MARKER_BYTES * (round + 1) ? limit - MARKER_BYTES * (round + 1) : 0;
    text = truncate_middle(text, std::max<size_t>(1, chars * keep_bytes / bytes));
}

void collect_strings(ojson& value, std::vector<std::string*>& out) {
    if (value.is_string()) out.push_back(value.get_ptr<std::string*>());
    else if (value.is_structured())
        for (auto& item : value) collect_strings(item, out);
}

// Shortens the long text values of a tool call's arguments until the JSON text
// fits `limit`, so the call the model made stays a readable call of the same
// shape. Arguments that are not JSON are shortened as text.
void shorten_arguments(std::string& args_json, size_t limit) {
    if (args_json.size() <= limit) return;
    ojson parsed = jsonx::parse_lenient_ordered(args_json);
    if (parsed.is_discarded()) {
        shorten_text(args_json, limit, 0);
        return;
    }
    // The parsed value holds the text now; a large write's arguments are as
    // large as the file, and are not kept twice.
    size_t size = args_json.size();
    std::string().swap(args_json);
    for (int round = 0; round < 4 && size > limit; ++round) {
        std::vector<std::string*> strings;
        collect_strings(parsed, strings);
        std::vector<size_t> sizes;
        size_t text_bytes = 0;
        for (auto* s : strings) {
            sizes.push_back(s->size());
            text_bytes += s->size();
        }
        size_t frame = size > text_bytes ? size - text_bytes : 0;
        size_t cap = fair_cap(sizes, limit > frame ? limit - frame : 0);
        for (auto* s : strings) shorten_text(*s, cap, round);
        args_json = jsonx::dump(parsed);
        size = args_json.size();
    }
}

// Shortens the largest messages by the shared head-and-tail rule until together
// they fit `budget`; returns their cost. A message's text and each of its tool
// calls' arguments share the budget as pieces of their own.
size_t shorten_to_fit(std::vector<Msg>& kept, size_t budget) {
    auto total_cost = [&] {
        size_t total = 0;
        for (const auto& m : kept) total += message_cost(m);
        return total;
    };
    // A message with characters of several widths may come out a little long: a
    // few rounds settle it.
    for (int round = 0; round < 4 && total_cost() > budget; ++round) {
        size_t overhead = kept.size() * HISTORY_MSG_OVERHEAD;
        std::vector<size_t> sizes;
        for (const auto& m : kept) {
            sizes.push_back(m.content.size());
            for (const auto& call : m.tool_calls) sizes.push_back(call.args_json.size());
        }
        size_t cap = fair_cap(sizes, budget > overhead ? budget - overhead : 0);
        for (auto& m : kept) {
            shorten_text(m.content, cap, round);
            for (auto& call : m.tool_calls)
                if (call.args_json.size() > cap) shorten_arguments(call.args_json, cap);
        }
    }
    return total_cost();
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
    size_t n = msgs.size();
    std::vector<bool> keep(n, false);
    // The model must always see what it was asked and what its newest calls gave:
    // the current user message and the newest step (the latest assistant message
    // with tool calls and every result after it, or else the newest message).
    size_t user = n;
    for (size_t i = n; i-- > 0;)
        if (msgs[i].role == "user") {
            user = i;
            break;
        }
    size_t step = n;
    for (size_t i = n; i-- > 0 && (user == n || i > user);)
        if (msgs[i].role == "assistant" && !msgs[i].tool_calls.empty()) {
            step = i;
            break;
        }
    if (step == n && n > 0 && n - 1 != user) step = n - 1;
    if (user < n) keep[user] = true;
    for (size_t i = step; i < n; ++i) keep[i] = true;

    std::vector<Msg> chosen;
    for (size_t i = 0; i < n; ++i)
        if (keep[i]) chosen.push_back(msgs[i]);
    size_t used = shorten_to_fit(chosen, HISTORY_BUDGET);
    size_t taken = chosen.size();

    // Older history fills what is left, newest first, up to the first message that does not fit.
    for (size_t i = n; i-- > 0;) {
        if (keep[i]) continue;
        size_t cost = message_cost(msgs[i]);
        if (taken >= HISTORY_LIMIT || used + cost > HISTORY_BUDGET) break;
        keep[i] = true;
        used += cost;
        ++taken;
    }
    // A tool result whose call was left out cannot be sent.
    for (size_t i = 0; i < n; ++i)
        if (keep[i] && msgs[i].role == "tool" && (i == 0 || !keep[i - 1])) keep[i] = false;

    std::vector<Msg> request;
    request.reserve(taken + 1);
    request.push_back(Msg::make("system", build_system_prompt(config, mode)));
    auto shortened = chosen.begin();
    for (size_t i = 0; i < n; ++i) {
        if (i == user || i >= step) request.push_back(std::move(*shortened++));
        else if (keep[i]) request.push_back(msgs[i]);
    }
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
        // Without the list the provider's default models are picked.
        trace_exception("route_models_error");
    }
    std::string picked = pick_tier_model(config.provider_id, available, strong);
    if (!picked.empty()) config.model = picked;
    trace("auto_route", json{{"strong", strong}, {"picked", config.model}});
    sink(event::auto_model(config.model, strong ? "强" : "快"));
}
