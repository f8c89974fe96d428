// Skills: instruction packs the model can load. Each is a folder under
// {home}/skills with a SKILL.md (a short header, then the instructions); nine come
// built in, more are cloned with git. Read from disk at every use, never cached.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "text/json.h"
#include "text/result.h"

// Writes the built-in skills into the skills folder once per version.
void seed_builtin_skills();
// The lines of enabled skills for the system prompt ("" when none).
std::string enabled_skills_listing();
// The use_skill tool.
Result<std::string> tool_use_skill(const json& args);

struct Skill {
    std::string id;  // folder path under the skills folder, "/" as "__"; "root" for the folder itself
    std::string label;
    std::string description;
    std::string body;
    bool builtin = false;
};

struct BuiltinSkill {
    const char* id;
    const char* label;
    const char* description;
    const char* body;
};
const std::vector<BuiltinSkill>& builtin_skills();

// The skills folder (created when missing).
std::string skills_dir();
// Parses a SKILL.md; nullopt when it lacks the header.
std::optional<Skill> parse_skill(const std::string& text);
std::vector<Skill> scan_skills();
// The switches of enabled.json; a damaged file is traced and read as the
// built-in skills on, and save_enabled then refuses rather than replace it.
std::map<std::string, bool> load_enabled();
Status save_enabled(const std::map<std::string, bool>& enabled);
bool is_valid_skill_id(const std::string& id);

// The page's commands.
json skills_list();
json skills_search(const std::string& query);
Status skill_set_enabled(const std::string& id, bool on);
Status skill_remove(const std::string& id);
Result<std::string> skill_install_git(const std::string& url);
// The use_skill lookup: the body of the skill whose id or label is `name`.
Result<std::string> use_skill(const std::string& name);
