#include "tools/catalogue.h"

#include "text/utf8.h"
#include "tools/platform.h"

namespace {

json prop(const char* type, const char* description = nullptr) {
    json p = {{"type", type}};
    if (description) p["description"] = description;
    return p;
}

json schema(json properties, std::vector<std::string> required = {}) {
    json s = {{"type", "object"}, {"properties", std::move(properties)}};
    if (!required.empty()) s["required"] = std::move(required);
    return s;
}

std::vector<ToolDef> build_definitions() {
    json plan_item = {
        {"type", "object"},
        {"properties",
         {{"text", {{"type", "string"}, {"description", "步骤描述"}}},
          {"status", {{"type", "string"}, {"enum", {"pending", "in_progress", "done"}}}}}},
        {"required", {"text", "status"}}};
    json plan_steps = prop("array", "步骤列表");
    plan_steps["items"] = plan_item;
    json clipboard_action = prop("string");
    clipboard_action["enum"] = {"read", "write"};

    return {
        {"run_shell",
         std::string("在 ") + platform::os_name() +
             " 上执行 shell 命令(zsh)。可用于 git、安装、构建、查询系统信息等一切命令行操作。危险命令会先征求用户同意。",
         schema({{"command", prop("string", "要执行的命令")},
                 {"cwd", prop("string", "工作目录,默认用户主目录")},
                 {"timeout_secs", prop("integer", "超时秒数,默认 60,最大 600")}},
                {"command"})},
        {"read_file", "读取文本文件内容(带行号)。大文件可用 offset/limit 分页。",
         schema({{"path", prop("string")},
                 {"offset", prop("integer", "起始行(从 0 数)")},
                 {"limit", prop("integer", "读多少行,默认 800")}},
                {"path"})},
        {"write_file", "把内容写入文件(新建或整体覆盖)。覆盖已有文件会先征求用户同意。",
         schema({{"path", prop("string")}, {"content", prop("string")}}, {"path", "content"})},
        {"edit_file",
         "精确替换文件中的一段文本(old 必须在文件中唯一出现)。改代码/配置首选这个而不是整文件覆盖。",
         schema({{"path", prop("string")},
                 {"old", prop("string", "原文(必须唯一)")},
                 {"new", prop("string", "替换后的内容")}},
                {"path", "old", "new"})},
        {"list_dir", "列出目录内容。", schema({{"path", prop("string", "默认用户主目录")}})},
        {"find_files", "按文件名找文件(Spotlight + 递归兜底)。",
         schema({{"query", prop("string", "文件名关键词")}, {"dir", prop("string", "搜索范围目录,默认主目录")}},
                {"query"})},
        {"search_text", "在目录下的文本文件里搜内容(不区分大小写),返回 文件:行号:内容。",
         schema({{"query", prop("string")}, {"dir", prop("string", "默认主目录")}}, {"query"})},
        {"move_file", "移动/重命名文件或文件夹(会先征求用户同意,不覆盖已有目标)。",
         schema({{"from", prop("string")}, {"to", prop("string")}}, {"from", "to"})},
        {"trash_path", "把文件/文件夹移入废纸篓(可恢复,会先征求用户同意)。",
         schema({{"path", prop("string")}}, {"path"})},
        {"make_dir", "创建目录(含中间层级)。", schema({{"path", prop("string")}}, {"path"})},
        {"open_target", "打开网址、文件、文件夹或应用。网址给完整 URL;应用给名字(如 Safari、微信)。",
         schema({{"target", prop("string")}}, {"target"})},
        {"web_search",
         "联网搜索,返回标题+链接+摘要。需要实时信息(新闻/价格/天气/最新版本)时必须先搜,不许凭记忆编。",
         schema({{"query", prop("string")}}, {"query"})},
        {"web_fetch", "抓取网页/接口内容(HTML 会转纯文本)。", schema({{"url", prop("string")}}, {"url"})},
        {"screenshot",
         "截屏并自动 OCR 提取屏幕上的文字(中英),返回文字内容——即使当前模型不能看图,也能用这个'读屏'。可选 region 截指定区域。",
         schema({{"region", prop("string", "可选,截图区域 \"x,y,宽,高\";不填截全屏")},
                 {"interactive", prop("boolean", "可选,true 则让用户手动框选区域")}})},
        {"clipboard", "读/写系统剪贴板。",
         schema({{"action", clipboard_action}, {"text", prop("string", "write 时要写入的内容")}}, {"action"})},
        {"run_applescript", "执行 AppleScript 控制 Mac 应用(发消息、控制音乐、操作窗口等)。会先征求用户同意。",
         schema({{"script", prop("string")}}, {"script"})},
        {"update_plan",
         "为多步任务维护一个可见的执行计划。第一次列出所有步骤;之后每完成一步再调用一次,把该步 status 改 done、下一步改 in_progress。简单一两步任务不必用。",
         schema({{"steps", plan_steps}}, {"steps"})},
        {"use_skill",
         "调用一个已启用的技能,获取它的完整专家指令。当任务匹配「可用技能」清单里某条时先调用它,再按返回的指令发挥。",
         schema({{"name", prop("string", "技能 id 或名字")}}, {"name"})},
        {"save_memory", "把用户的长期偏好/重要事实存入记忆(下次对话还记得)。",
         schema({{"fact", prop("string")}}, {"fact"})},
    };
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
    return s;
}


}  // namespace

const std::vector<ToolDef>& tool_definitions() {
    static const std::vector<ToolDef> defs = build_definitions();
    return defs;
}

json to_openai_tool(const ToolDef& def) {
    return {{"type", "function"},
            {"function", {{"name", def.name}, {"description", def.description}, {"parameters", def.parameters}}}};
}

json to_anthropic_tool(const ToolDef& def) {
    return {{"name", def.name}, {"description", def.description}, {"input_schema", def.parameters}};
}

bool is_external_tool_name(std::string_view name) {
    if (name.size() <= 4 || !name.starts_with("mcp__")) return false;
    int count = 0;
    for (size_t pos = name.find("__"); pos != std::string_view::npos; pos = name.find("__", pos + 2)) ++count;
    return count >= 2;
}

std::string external_tool_display(std::string_view name) {
    return replace_all(replace_all(std::string(name), "mcp__", ""), "__", " / ");
}

std::optional<std::string> arg_string(const json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<uint64_t> arg_count(const json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    if (it->is_number_integer()) {
        int64_t v = it->get<int64_t>();
        if (v >= 0) return static_cast<uint64_t>(v);
    }
    return std::nullopt;
}

std::optional<bool> arg_bool(const json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

Result<std::string> require_string(const json& args, const char* key) {
    auto value = arg_string(args, key);
    if (!value) return fail(std::string("缺 ") + key);
    return *value;
}

std::string tool_label(const std::string& name, const json& args) {
    auto s = [&](const char* key, const char* fallback = "?") { return arg_string(args, key).value_or(fallback); };
    if (name == "run_shell") return "执行: " + text::shorten(s("command"), 80);
    if (name == "read_file") return "读取: " + s("path");
    if (name == "write_file") return "写入: " + s("path");
    if (name == "edit_file") return "编辑: " + s("path");
    if (name == "list_dir") return "浏览: " + s("path", "~");
    if (name == "make_dir") return "建目录: " + s("path");
    if (name == "find_files") return "找文件: " + s("query");
    if (name == "search_text") return "搜内容: " + s("query");
    if (name == "move_file") return "移动: " + s("from") + " → " + s("to");
    if (name == "trash_path") return "删除: " + s("path");
    if (name == "open_target") return "打开: " + s("target");
    if (name == "web_search") return "搜索: " + s("query");
    if (name == "web_fetch") return "抓取: " + s("url");
    if (name == "clipboard") return "剪贴板: " + s("action", "read");
    if (name == "use_skill") return "调用技能: " + s("name");
    if (name == "save_memory") return "记住: " + text::shorten(s("fact"), 60);
    if (name == "screenshot") return "截屏";
    if (name == "update_plan") return "更新计划";
    if (name == "run_applescript") return "AppleScript";
    if (is_external_tool_name(name)) return "外部工具: " + external_tool_display(name);
    return name;
}

