// The desktop and web tools the model can call: each takes the call's arguments
// and gives success(text) or failure(message).
#pragma once
#include <string>

#include "text/json.h"
#include "text/result.h"

Result<std::string> tool_open_target(const json& args);
Result<std::string> tool_web_search(const json& args);
Result<std::string> tool_web_fetch(const json& args);
Result<std::string> tool_screenshot(const json& args);
Result<std::string> tool_clipboard(const json& args);
Result<std::string> tool_run_applescript(const json& args);
Result<std::string> tool_save_memory(const json& args);
