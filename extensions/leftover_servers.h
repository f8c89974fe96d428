// Ending tool servers that an earlier run left behind (a crash, a kill). A number
// in mcp.pids may by now belong to any other program of the user (after a reboot
// or a long time), so a process is signalled only when it still is one that
// Kelvo started: it started after the system booted and before the pid file was
// last written, and it carries Kelvo's mark or runs a configured server's command.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "extensions/server_names.h"

// The server's extra environment with the mark that names this application home.
std::vector<std::pair<std::string, std::string>> leftover_marked_env(
    std::vector<std::pair<std::string, std::string>> env);

// Whether the running process `pid` is a server that Kelvo started and noted in a
// pid file last written at `pid_file_mtime` (seconds since the epoch).
bool is_own_server_process(int pid, long long pid_file_mtime, const std::vector<McpServer>& servers);

// Sends TERM to each such process listed in `pid_file`, then deletes the file.
void end_leftover_servers(const std::string& pid_file, const std::vector<McpServer>& servers);
