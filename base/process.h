// Runs a child program with a time limit. The child leads its own process group,
// and on time-out the whole group is killed, so what it started dies with it.
// Output is kept as a bounded head and a rolling tail, so a child that prints
// gigabytes costs only the kept parts.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/result.h"

struct ProcessCommand {
    std::string program;             // looked up on PATH when it has no "/"
    std::vector<std::string> args;   // without the program itself
    std::string cwd;                 // empty: the current folder
    std::optional<std::string> input;  // standard input; the null device when absent
    std::vector<std::string> env;    // extra KEY=VALUE entries
};

struct ProcessOutput {
    std::string stdout_text;  // lossy UTF-8 (U+FFFD for invalid bytes)
    std::string stderr_text;
    std::optional<int32_t> exit_code;  // absent when ended by a signal
    bool timed_out = false;
    // Bytes dropped between the kept head and tail of each stream (0: complete).
    uint64_t stdout_dropped = 0;
    uint64_t stderr_dropped = 0;
};

struct RunLimits {
    std::chrono::milliseconds limit{60'000};
    // After the child has exited, how long to keep reading from jobs it left
    // running in the background before returning what was read.
    std::chrono::milliseconds reader_grace{300};
    size_t keep_head = 256 * 1024;  // bytes kept from the start of each stream
    size_t keep_tail = 128 * 1024;  // bytes kept from the end of each stream
    // Hears the latest line the child printed while it runs, at most once per `line_every`.
    std::function<void(const std::string&)> on_line;
    std::chrono::milliseconds line_every{250};
};

// Whoever runs tools on this thread hears their progress lines here (empty: nobody listens).
// It is per thread because a tool runs on the thread of the turn that called it.
inline thread_local std::function<void(const std::string&)> tool_progress;

// The last non-blank line of a stream's recent bytes; a carriage return ends a line too.
std::string last_line(std::string_view recent);

// One child to start. Its standard streams are the descriptors given, or the
// null device for -1. It starts with nothing blocked and the usual signals at
// their defaults, whatever this process blocks or ignores, in a process group of
// its own (so everything it starts can be ended together) or, for programs that
// must outlive Kelvo, in a session of its own.
struct ChildSpec {
    enum class Group { Own, Session };
    std::string program;              // looked up on PATH when it has no "/"
    std::vector<std::string> argv;    // argv[0] included
    int in = -1, out = -1, err = -1;
    std::string cwd;                  // empty: the current folder
    char* const* envp = nullptr;      // nullptr: this process's environment
    Group group = Group::Own;
};
// The child's pid; the system's description when it cannot be started.
Result<pid_t> spawn_child(const ChildSpec& spec);

// Fails with the system's description when the child cannot be started.
Result<ProcessOutput> run_with_timeout(const ProcessCommand& command, int timeout_secs);
Result<ProcessOutput> run_process(const ProcessCommand& command, const RunLimits& limits);
