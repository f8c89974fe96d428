// Whether bubblewrap can contain a child here, and the wrapping that gives a
// child its own process namespace. Shell commands (tools/shell_boundary.h) and
// tool servers are started behind it where it works.
#pragma once
#include <string>
#include <vector>

namespace sandbox {

// Bubblewrap is present and was seen to start a contained child. The check runs
// once per program name and is remembered; always false on macOS.
bool available();

// The bubblewrap program in use ("bwrap" on PATH unless set). Tests point it at a
// missing program to exercise the fallback; the check is made again afterwards.
std::string program();
void set_program(const std::string& program);

// Gives a tool server its own process namespace where bubblewrap is available:
// whatever it starts, also in a session of its own, ends when it is ended.
// `program` is the resolved path and `argv` its arguments (argv[0] included);
// both are rewritten in place to start it under bubblewrap.
void own_process_namespace(std::string& program, std::vector<std::string>& argv);

}  // namespace sandbox
