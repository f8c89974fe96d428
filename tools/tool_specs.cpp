/*
 * Builds the table of built-in tools that dispatch, access control and the confirmation card read.
 * Small helpers assemble JSON schemas, per-call labels, confirmation titles and per-call risk
 * functions. build_specs combines them into one row per tool, tool_specs builds that vector once
 * and hands out references to it, and find_tool_spec searches it by name. The descriptions offered
 * to the model include platform words such as the OS name and the trash name, which are fixed when
 * the table is first built.
 */
#include "tools/tool_specs.h"

#include <sys/stat.h>

#include "text/utf8.h"
#include "tools/access.h"
#include "tools/builtin_tools.h"
#include "tools/catalogue.h"
#include "tools/change_preview.h"
#include "tools/desktop_tools.h"
#include "tools/external.h"
#include "tools/paths.h"
#include "tools/platform.h"

namespace {

// Returns a JSON Schema property of the given type, adding the description key only when one is
// passed, so prop("string") yields {"type":"string"}.
json prop(const char* type, const char* description = nullptr) {
    json p = {{"type", type}};
    if (description) p["description"] = description;
    return p;
}

// Wraps the properties into an object schema; an empty required list leaves the key out entirely
// rather than writing an empty array.
json schema(json properties, std::vector<std::string> required = {}) {
    json s = {{"type", "object"}, {"properties", std::move(properties)}};
    if (!required.empty()) s["required"] = std::move(required);
    return s;
}

// An argument as labels and titles show it: "?" (or `fallback`) when it is missing.
std::string arg_or(const json& args, const char* key, const char* fallback = "?") {
    return arg_string(args, key).value_or(fallback);
}

// Overwriting asks; writing a new file does not.
std::optional<std::string> confirm_overwrite(const json& args) {
    // A missing path is resolved from an empty string. Any stat failure, whether the file is
    // absent or cannot be examined, counts as a new file and needs no confirmation.
    std::string path = resolve_path(arg_string(args, "path").value_or(""));
    struct stat st {};
    // Any existing entry, including a folder, makes this an overwrite.
    if (::stat(path.c_str(), &st) == 0) return "覆盖已有文件: " + path;
    return std::nullopt;
}

std::optional<std::string> confirm_shell(const json& args) {
    std::string command = arg_string(args, "command").value_or("");
    // Only commands judged dangerous get a title, and the command in it is shortened with a limit
    // of 120.
    if (is_dangerous_command(command)) return "执行命令: " + text::shorten(command, 120);
    return std::nullopt;
}

std::optional<std::string> confirm_trash(const json& args) {
    // Returns a title for every call, so a move to the trash always asks wherever titles are
    // honoured; a missing path shows as ?.
    return std::string("移入") + platform::trash_name() + ": " + arg_or(args, "path");
}

std::optional<std::string> confirm_move(const json& args) {
    // Always returns a title; a missing from or to shows as ?.
    return "移动: " + arg_or(args, "from") + " → " + arg_or(args, "to");
}

std::optional<std::string> confirm_applescript(const json& args) {
    // The script is shortened with a limit of 120, like a shell command in its title.
    return "执行 AppleScript: " + text::shorten(arg_or(args, "script"), 120);
}

using Risk = ToolSpec::Risk;
using Paths = ToolSpec::Paths;
using Output = ToolSpec::Output;

// A command's risk is what it does: the worst of its parts decides.
Risk shell_risk(const json& args) {
    // Checks run from worst to mildest and the first match wins. The catastrophic check needs the
    // resolved working folder as well as the command; then come dangerous and read-only. A command
    // matching none is Harmless, which still counts as a change.
    std::string command = arg_string(args, "command").value_or("");
    if (is_catastrophic_command(command, resolve_path(arg_string(args, "cwd").value_or(""))))
        return Risk::Catastrophic;
    if (is_dangerous_command(command)) return Risk::Dangerous;
    if (is_read_only_command(command)) return Risk::ReadOnly;
    return Risk::Harmless;
}

Risk clipboard_risk(const json& args) {
    // Only an action of exactly "write" is Harmless; "read", a missing action or any other value
    // falls to ReadOnly.
    return arg_string(args, "action") == "write" ? Risk::Harmless : Risk::ReadOnly;
}

std::vector<ToolSpec> build_specs() {
    // The item schema is written out whole because status needs an enum, which prop does not add.
    json plan_item = {
        {"type", "object"},
        {"properties",
         {{"text", {{"type", "string"}, {"description", "步骤描述"}}},
          {"status", {{"type", "string"}, {"enum", {"pending", "in_progress", "done"}}}}}},
        {"required", {"text", "status"}}};
    json plan_steps = prop("array", "步骤列表");
    plan_steps["items"] = plan_item;
    // The action enum is added after prop, since prop sets only the type and the description.
    json clipboard_action = prop("string");
    clipboard_action["enum"] = {"read", "write"};

    // Each row fills ToolSpec in order: the definition (name, description and parameter schema),
    // risk, label, confirmation title, runner, then Behaviour. Behaviour uses designated fields,
    // which C++ requires in declaration order, and the rest keep their defaults. A row's risk
    // applies when call_risk is absent; run_shell and clipboard supply call_risk so a single call
    // can rate above or below the row. update_plan has no runner because the turn runs it itself,
    // and run_applescript is offered only where platform::has_applescript returns true.
    return {
        {{"run_shell",
         std::string("在 ") + platform::os_name() +
             " 上执行 shell 命令(zsh)。可用于 git、安装、构建、查询系统信息等一切命令行操作。危险命令会先征求用户同意。",
         schema({{"command", prop("string", "要执行的命令")},
                 {"cwd", prop("string", "工作目录,默认用户主目录")},
                 {"timeout_secs", prop("integer", "超时秒数,默认 60,最大 600")}},
                {"command"})},
         Risk::Dangerous,
         [](const json& a) { return "执行: " + text::shorten(arg_or(a, "command"), 80); },
         confirm_shell, tool_run_shell,
         {.call_risk = shell_risk, .plan_refusal = "这条命令会改动系统", .reaches_app_home = shell_call_reaches_app_home,
          .preview = shell_preview, .preview_after_args = true}},
        {{"read_file", "读取文本文件内容(带行号)。大文件可用 offset/limit 分页。",
         schema({{"path", prop("string")},
                 {"offset", prop("integer", "起始行(从 0 数)")},
                 {"limit", prop("integer", "读多少行,默认 800")}},
                {"path"})},
         Risk::ReadOnly,
         [](const json& a) { return "读取: " + arg_or(a, "path"); },
         nullptr, tool_read_file},
        {{"write_file", "把内容写入文件(新建或整体覆盖)。覆盖已有文件会先征求用户同意。",
         schema({{"path", prop("string")}, {"content", prop("string")}}, {"path", "content"})},
         Risk::Edit,
         [](const json& a) { return "写入: " + arg_or(a, "path"); },
         confirm_overwrite, tool_write_file,
         {.paths = Paths::Written, .preview = write_preview, .output = Output::WrittenFile}},
        {{"edit_file",
         "精确替换文件中的一段文本(old 必须在文件中唯一出现)。改代码/配置首选这个而不是整文件覆盖。",
         schema({{"path", prop("string")},
                 {"old", prop("string", "原文(必须唯一)")},
                 {"new", prop("string", "替换后的内容")}},
                {"path", "old", "new"})},
         Risk::Edit,
         [](const json& a) { return "编辑: " + arg_or(a, "path"); },
         nullptr, tool_edit_file,
         {.paths = Paths::Written, .preview = edit_preview, .output = Output::WrittenFile}},
        {{"list_dir", "列出目录内容。", schema({{"path", prop("string", "默认用户主目录")}})},
         Risk::ReadOnly,
         [](const json& a) { return "浏览: " + arg_or(a, "path", "~"); },
         nullptr, tool_list_dir},
        {{"find_files", std::string("按文件名找文件(") + platform::file_search_words() + ")。",
         schema({{"query", prop("string", "文件名关键词")}, {"dir", prop("string", "搜索范围目录,默认主目录")}},
                {"query"})},
         Risk::ReadOnly,
         [](const json& a) { return "找文件: " + arg_or(a, "query"); },
         nullptr, tool_find_files, {.paths = Paths::Searched}},
        {{"search_text", "在目录下的文本文件里搜内容(不区分大小写),返回 文件:行号:内容。",
         schema({{"query", prop("string")}, {"dir", prop("string", "默认主目录")}}, {"query"})},
         Risk::ReadOnly,
         [](const json& a) { return "搜内容: " + arg_or(a, "query"); },
         nullptr, tool_search_text, {.paths = Paths::Searched}},
        {{"move_file", "移动/重命名文件或文件夹(会先征求用户同意,不覆盖已有目标)。",
         schema({{"from", prop("string")}, {"to", prop("string")}}, {"from", "to"})},
         Risk::Dangerous,
         [](const json& a) { return "移动: " + arg_or(a, "from") + " → " + arg_or(a, "to"); },
         confirm_move, tool_move_file, {.paths = Paths::Written, .preview = move_preview}},
        {{"trash_path", std::string("把文件/文件夹移入") + platform::trash_name() + "(可恢复,会先征求用户同意)。",
         schema({{"path", prop("string")}}, {"path"})},
         Risk::Dangerous,
         [](const json& a) { return "删除: " + arg_or(a, "path"); },
         confirm_trash, tool_trash_path, {.preview = trash_preview}},
        {{"make_dir", "创建目录(含中间层级)。", schema({{"path", prop("string")}}, {"path"})},
         Risk::Edit,
         [](const json& a) { return "建目录: " + arg_or(a, "path"); },
         nullptr, tool_make_dir, {.paths = Paths::Written}},
        {{"open_target",
          std::string("打开网址、文件、文件夹或应用。网址给完整 URL;应用给名字(如 ") + platform::example_apps() + ")。",
         schema({{"target", prop("string")}}, {"target"})},
         Risk::Harmless,
         [](const json& a) { return "打开: " + arg_or(a, "target"); },
         nullptr, tool_open_target},
        {{"web_search",
         "联网搜索,返回标题+链接+摘要。需要实时信息(新闻/价格/天气/最新版本)时必须先搜,不许凭记忆编。",
         schema({{"query", prop("string")}}, {"query"})},
         Risk::ReadOnly,
         [](const json& a) { return "搜索: " + arg_or(a, "query"); },
         nullptr, tool_web_search, {.output = Output::Sources}},
        {{"web_fetch", "抓取网页/接口内容(HTML 会转纯文本)。", schema({{"url", prop("string")}}, {"url"})},
         Risk::ReadOnly,
         [](const json& a) { return "抓取: " + arg_or(a, "url"); },
         nullptr, tool_web_fetch, {.output = Output::Sources}},
        {{"screenshot",
         "截屏并自动 OCR 提取屏幕上的文字(中英),返回文字内容——即使当前模型不能看图,也能用这个'读屏'。可选 region 截指定区域。",
         schema({{"region", prop("string", "可选,截图区域 \"x,y,宽,高\";不填截全屏")},
                 {"interactive", prop("boolean", "可选,true 则让用户手动框选区域")}})},
         Risk::ReadOnly,
         [](const json&) { return std::string("截屏"); },
         nullptr, tool_screenshot, {.output = Output::Screenshot}},
        {{"clipboard", "读/写系统剪贴板。",
         schema({{"action", clipboard_action}, {"text", prop("string", "write 时要写入的内容")}}, {"action"})},
         Risk::ReadOnly,
         [](const json& a) { return "剪贴板: " + arg_or(a, "action", "read"); },
         nullptr, tool_clipboard, {.call_risk = clipboard_risk, .plan_refusal = "写剪贴板"}},
        {{"run_applescript", "执行 AppleScript 控制 Mac 应用(发消息、控制音乐、操作窗口等)。会先征求用户同意。",
         schema({{"script", prop("string")}}, {"script"})},
         Risk::Dangerous,
         [](const json&) { return std::string("AppleScript"); },
         confirm_applescript, tool_run_applescript, {.available = platform::has_applescript}},
        {{"update_plan",
         "为多步任务维护一个可见的执行计划。第一次列出所有步骤;之后每完成一步再调用一次,把该步 status 改 done、下一步改 in_progress。简单一两步任务不必用。",
         schema({{"steps", plan_steps}}, {"steps"})},
         Risk::ReadOnly,
         [](const json&) { return std::string("更新计划"); },
         nullptr, nullptr, {.paths = Paths::OwnHome}},
        {{"use_skill",
         "调用一个已启用的技能,获取它的完整专家指令。当任务匹配「可用技能」清单里某条时先调用它,再按返回的指令发挥。",
         schema({{"name", prop("string", "技能 id 或名字")}}, {"name"})},
         Risk::ReadOnly,
         [](const json& a) { return "调用技能: " + arg_or(a, "name"); },
         nullptr, external_use_skill},
        {{"read_resource",
         "读取外部 MCP 服务器提供的一项资源(文件、记录、页面)。工具结果里的「资源链接」会写明 server 和 uri,照抄即可。"
         "服务器也可能给出资源模板(如 note://{name} 或 file:///{+path}):把花括号连同变量名换成取值即可作为 uri;"
         "{name} 的取值里除字母、数字和 -._~ 外都要百分号编码(如 / 写作 %2F、空格写作 %20),{+path} 的取值可保留 / : ? # 等。",
         schema({{"server", prop("string", "MCP 服务器的名字")}, {"uri", prop("string", "资源的 uri")}}, {"server", "uri"})},
         Risk::ReadOnly,
         [](const json& a) { return "读取资源: " + text::shorten(arg_or(a, "uri"), 80); },
         nullptr, external_read_resource},
        {{"save_memory", "把用户的长期偏好/重要事实存入记忆(下次对话还记得)。",
         schema({{"fact", prop("string")}}, {"fact"})},
         Risk::Harmless,
         [](const json& a) { return "记住: " + text::shorten(arg_or(a, "fact"), 60); },
         nullptr, tool_save_memory, {.paths = Paths::OwnHome}},
    };
}

}  // namespace

const std::vector<ToolSpec>& tool_specs() {
    // A function-local static is built on the first call only, and C++ makes that first
    // construction thread-safe. Later calls return the same vector, so references and pointers
    // into it stay valid for the life of the program.
    static const std::vector<ToolSpec> specs = build_specs();
    return specs;
}

const ToolSpec* find_tool_spec(std::string_view name) {
    // A linear scan over the 20 rows that compares names exactly and returns the first match.
    for (const auto& spec : tool_specs())
        if (spec.def.name == name) return &spec;
    return nullptr;
}
