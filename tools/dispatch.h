// The one entry point through which the turn loop runs a tool call that the
// access check has allowed. It never fails: every failure is folded into the
// outcome's text for the model.
#pragma once
#include <string>

#include "text/json.h"
#include "text/result.h"
#include "base/tool_types.h"

// Routes by name (an external tool server's tool, or a row of the tool table)
// and runs the tool on the calling thread (the turn's own task thread); the
// outcome's `ok` says whether it succeeded.
ToolOutcome execute_tool(const std::string& name, const json& args);

// The built-in tools by exact name, through the tool table; "未知工具: {}" for any
// other name and for update_plan, which the turn runs on its own session.
Result<std::string> run_builtin_tool(const std::string& name, const json& args);
