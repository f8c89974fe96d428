// The shapes shared by the tool catalogue, the model clients and the turn loop.
#pragma once
#include <functional>
#include <string>

#include "text/json.h"
#include "text/result.h"

struct ToolDef {
    std::string name;
    std::string description;
    json parameters;  // JSON Schema object
};

struct ToolOutcome {
    bool ok = false;
    bool denied = false;
    std::string text;
};

// A built-in tool implementation: success(text) or failure(message). May block.
using ToolFn = std::function<Result<std::string>(const json& args)>;
