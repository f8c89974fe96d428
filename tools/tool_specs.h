// The built-in tools, one row each: what the model is offered (the definition),
// the label of a call on its card, the risk class that the access modes read,
// the title of the confirmation card when a call needs one, and the runner.
// Dispatch, access and the catalogue all read this table, so a tool is added in
// one place and the compiler checks that the row is whole.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/tool_types.h"
#include "text/json.h"
#include "text/result.h"

struct ToolSpec {
    // ReadOnly tools never change anything (plan mode allows them); Harmless
    // ones change files or the desktop in ways that are easy to undo; Dangerous
    // ones ask first in the modes that ask.
    enum class Risk { ReadOnly, Harmless, Dangerous };

    ToolDef def;
    Risk risk;
    std::string (*label)(const json& args);
    // The confirmation card's title when this call needs one in ask mode; nullptr
    // when the tool never asks by itself.
    std::optional<std::string> (*confirm_title)(const json& args);
    // nullptr for update_plan, which the turn runs itself on its session.
    Result<std::string> (*run)(const json& args);
};

// The 20 built-in tools in the order they are offered.
const std::vector<ToolSpec>& tool_specs();
// The row of `name`; nullptr for any other name (external tools included).
const ToolSpec* find_tool_spec(std::string_view name);
