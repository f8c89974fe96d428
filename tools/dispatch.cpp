#include "tools/dispatch.h"

#include <exception>
#include <functional>

#include "text/utf8.h"
#include "tools/catalogue.h"
#include "tools/external.h"
#include "tools/redact.h"
#include "tools/tool_specs.h"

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
    const ToolSpec* spec = find_tool_spec(name);
    if (!spec || !spec->run) return fail("未知工具: " + name);
    return spec->run(args);
}

ToolOutcome execute_tool(const std::string& name, const json& args, int& successes) {
    if (is_external_tool_name(name)) {
        // A failed external call is shown to the model as the server's own text,
        // and as a failure, so the turn's guards do not count it as work done.
        auto result = guarded([&] { return external_call(name, args); }, "MCP 线程崩溃: ");
        bool crashed = !result && result.error().starts_with("MCP 线程崩溃: ");
        return fold(std::move(result), successes, crashed);
    }
    return fold(guarded([&] { return run_builtin_tool(name, args); }, "工具线程崩溃: "), successes);
}
