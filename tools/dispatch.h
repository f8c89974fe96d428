// The one entry point through which the turn loop runs a tool call that the
// access check has allowed. It never fails: every failure is folded into the
// outcome's text for the model.
#pragma once
#include <string>

#include "text/json.h"
#include "text/result.h"
#include "base/tool_types.h"

// Routes by name (external tool servers, the web tools, the built-in tools),
// runs blocking work on its own thread and counts successes in `successes`.
ToolOutcome execute_tool(const std::string& name, const json& args, int& successes);

// The blocking built-in tools by exact name; "未知工具: {}" for any other.
Result<std::string> run_builtin_tool(const std::string& name, const json& args);
