// Runs the real program as a child with a given standard input (never a
// terminal), its output and errors kept whole, and its exit status.
#pragma once
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

struct ChildRun {
    int status = -1;  // the exit status, or -1 when it did not exit on its own
    std::string out;
    std::string err;
};

// `during` is called with the child's id while it runs (to signal it); the
// child is killed if it runs past `limit_secs`.
ChildRun run_child(const std::vector<std::string>& args, const std::string& input,
                   const std::function<void(pid_t)>& during = {}, int limit_secs = 90);

// Waits up to `limit_secs` for `condition`, looking every 20 ms.
bool wait_for(const std::function<bool()>& condition, int limit_secs = 60);
