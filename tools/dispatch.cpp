#include "tools/dispatch.h"

#include <exception>
#include <functional>
#include <string_view>

#include "text/utf8.h"
#include "tools/catalogue.h"
#include "tools/external.h"
#include "tools/redact.h"
#include "tools/tool_specs.h"

namespace {

// Every outcome passes the secret redaction here, before the turn keeps it.
ToolOutcome fold(Result<std::string> result, std::string_view failure_prefix) {
    if (result) return {.ok = true, .denied = false, .text = redact_tool_text(std::move(*result))};
    return {.ok = false, .denied = false, .text = redact_tool_text(std::string(failure_prefix) + result.error())};
}

// Runs a tool on the caller's thread (the turn's own task thread). A failure
// it reports is folded after `failure_prefix`; an exception that escapes it is
// a crash, folded as "工具失败: " + `crash_text` with its description.
ToolOutcome guarded(const std::function<Result<std::string>()>& work, std::string_view failure_prefix,
                    std::string_view crash_text) {
    std::string crash = "工具失败: " + std::string(crash_text);
    try {
        return fold(work(), failure_prefix);
    } catch (const std::exception& e) {
        return fold(fail(crash + text::sanitize(e.what())), "");
    } catch (...) {
        return fold(fail(crash + "未知错误"), "");
    }
}

}  // namespace

Result<std::string> run_builtin_tool(const std::string& name, const json& args) {
    const ToolSpec* spec = find_tool_spec(name);
    if (!spec || !spec->run) return fail("未知工具: " + name);
    return spec->run(args);
}

ToolOutcome execute_tool(const std::string& name, const json& args) {
    // A failed external call is shown to the model as the server's own text,
    // and as a failure, so the turn's guards do not count it as work done.
    if (is_external_tool_name(name))
        return guarded([&] { return external_call(name, args); }, "", "MCP 线程崩溃: ");
    return guarded([&] { return run_builtin_tool(name, args); }, "工具失败: ", "工具线程崩溃: ");
}
