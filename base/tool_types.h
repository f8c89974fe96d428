// The shapes shared by the tool catalogue, the model clients and the turn loop.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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
    // Pictures of an external tool's result as data addresses, for a model that sees.
    std::vector<std::string> pictures;
};

// A built-in tool implementation: success(text) or failure(message). May block.
using ToolFn = std::function<Result<std::string>(const json& args)>;

// Keeps the first limit*2/3 and the last limit/3 characters around a marker when
// the text has more than `limit` characters.
std::string truncate_middle(std::string_view text, size_t limit);
