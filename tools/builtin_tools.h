// The shell and file tools: each takes the call's arguments and gives
// success(text) or failure(message). They block and never ask the user;
// whether a call may run was decided before.
#pragma once
#include <cstdint>

#include "text/json.h"
#include "text/result.h"

Result<std::string> tool_run_shell(const json& args);
Result<std::string> tool_read_file(const json& args);
Result<std::string> tool_write_file(const json& args);
Result<std::string> tool_edit_file(const json& args);
Result<std::string> tool_list_dir(const json& args);
Result<std::string> tool_make_dir(const json& args);
Result<std::string> tool_find_files(const json& args);
Result<std::string> tool_search_text(const json& args);
Result<std::string> tool_move_file(const json& args);
Result<std::string> tool_trash_path(const json& args);

// The time limit of a run_shell call in seconds: `timeout_secs` within 1..600,
// else 60.
uint64_t shell_time_limit(const json& args);
