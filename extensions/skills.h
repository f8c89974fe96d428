// Skills: instruction packs the model can load.
#pragma once
#include <string>

#include "text/json.h"
#include "text/result.h"

// Writes the built-in skills into the skills folder once per version.
void seed_builtin_skills();
// The lines of enabled skills for the system prompt ("" when none).
std::string enabled_skills_listing();
// The use_skill tool.
Result<std::string> tool_use_skill(const json& args);
