// The built-in tools as the model and the page see them: their definitions (from
// the tool table), the one-line label of a call, the names of external tools, and
// the argument conventions every built-in tool reads its arguments by.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/json.h"
#include "base/tool_types.h"

// The definitions of the built-in tools that work on this platform, one per row
// of tool_specs(), in the order they are offered.
const std::vector<ToolDef>& tool_definitions();

// "mcp__<server>__<tool>": longer than 4 bytes, starts with "mcp__", and holds
// "__" at least twice (non-overlapping, the leading one included).
bool is_external_tool_name(std::string_view name);
// "server / tool" for display: every "mcp__" removed, then every "__" shown as " / ".
std::string external_tool_display(std::string_view name);

// The label shown on the tool card when a call starts.
std::string tool_label(const std::string& name, const json& args);

// Argument conventions: a string counts only when it is a JSON string; an
// integer only when it is a JSON integer of zero or more; a boolean only when
// it is true or false. Anything else is "missing".
std::optional<std::string> arg_string(const json& args, const char* key);
std::optional<uint64_t> arg_count(const json& args, const char* key);
std::optional<bool> arg_bool(const json& args, const char* key);
// The required string, or the failure "缺 <key>".
Result<std::string> require_string(const json& args, const char* key);
// The same, read where it lies in `args` (valid while `args` is): for content
// that may be megabytes, which a copy would double.
Result<std::string_view> require_string_view(const json& args, const char* key);
