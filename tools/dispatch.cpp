#include "tools/dispatch.h"

#include <exception>
#include <functional>

#include "extensions/mcp_client.h"
#include "extensions/skills.h"
#include "text/utf8.h"
#include "tools/builtin_tools.h"
#include "tools/catalogue.h"
#include "tools/desktop_tools.h"
#include "tools/redact.h"

namespace {

// Runs a tool on the caller's thread (the turn's own task thread); an exception
// that escapes it becomes `crash_text` with its description.
Result<std::string> guarded(const std::function<Result<std::string>()>& work, std::string_view crash_text) {
    std::string crash(crash_text);
    try {
        return work();
    } catch (const std::exception& e) {
        return fail(crash + text::sanitize(e.what()));
    } catch (...) {
        return fail(crash + "未知错误");
    }
}

// Every outcome passes the secret redaction here, before the turn keeps it.
ToolOutcome fold(Result<std::string> result, int& successes, bool prefix_failures = true) {
    if (result) {
        ++successes;
        return {.ok = true, .denied = false, .text = redact_tool_text(std::move(*result))};
    }
    std::string text = prefix_failures ? "工具失败: " + result.error() : result.error();
    return {.ok = false, .denied = false, .text = redact_tool_text(std::move(text))};
}

}  // namespace

Result<std::string> run_builtin_tool(const std::string& name, const json& args) {
    using Fn = Result<std::string> (*)(const json&);
    static const std::pair<const char*, Fn> table[] = {
        {"run_shell", tool_run_shell},       {"read_file", tool_read_file},
        {"write_file", tool_write_file},     {"edit_file", tool_edit_file},
        {"list_dir", tool_list_dir},         {"find_files", tool_find_files},
        {"search_text", tool_search_text},   {"move_file", tool_move_file},
        {"trash_path", tool_trash_path},     {"make_dir", tool_make_dir},
        {"open_target", tool_open_target},   {"screenshot", tool_screenshot},
        {"clipboard", tool_clipboard},       {"run_applescript", tool_run_applescript},
        {"save_memory", tool_save_memory},   {"use_skill", tool_use_skill},
    };
    for (const auto& [tool, fn] : table)
        if (name == tool) return fn(args);
    return fail("未知工具: " + name);
}

ToolOutcome execute_tool(const std::string& name, const json& args, int& successes) {
    if (is_external_tool_name(name)) {
        // A failed external call is shown to the model as the server's own text,
        // and as a failure, so the turn's guards do not count it as work done.
        auto result = guarded([&] { return call_mcp_tool(name, args); }, "MCP 线程崩溃: ");
        bool crashed = !result && result.error().starts_with("MCP 线程崩溃: ");
        return fold(std::move(result), successes, crashed);
    }
    if (name == "web_search") return fold(tool_web_search(args), successes);
    if (name == "web_fetch") return fold(tool_web_fetch(args), successes);
    return fold(guarded([&] { return run_builtin_tool(name, args); }, "工具线程崩溃: "), successes);
}
