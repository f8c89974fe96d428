// Shared test helpers: environment variables and a private application home
// per test, reading files back, watching processes end, and running the real
// `kelvo bridge` as a child.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "text/json.h"

namespace testkit {

// Sets the environment variable `name` to `value` (nullopt unsets it) for the
// scope, and puts back what was there before.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Makes a fresh temporary folder and points KELVO_HOME at it for the scope.
class TempHome {
public:
    TempHome();
    ~TempHome();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
    ScopedEnv kelvo_home_;
};

std::string make_temp_dir(const std::string& prefix = "kelvo-test");
void remove_tree(const std::string& path);
void write_text(const std::string& path, const std::string& text);
std::string read_text(const std::string& path);
unsigned file_mode(const std::string& path);
// The complete lines of a file; a last line still being written is left out.
std::vector<std::string> lines_of(const std::string& path);

// Whether `pid` names a live process. A zombie counts as ended once all its
// threads have ended, that is once its parent can see the exit.
bool process_alive(pid_t pid);
// Waits up to `limit` for `pid` to end; false if it is still alive then. The
// default is generous because a loaded machine can take seconds to end a process.
bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(30));

// A program started with its standard input and output on pipes; the caller
// closes both ends and reaps the process.
struct Piped {
    pid_t pid;
    int in;   // the program's standard input
    int out;  // the program's standard output
};
// Starts `binary` with `args` and the environment changed by `env` ("NAME=value"
// sets NAME, a bare "NAME" removes it).
Piped start_piped(const std::string& binary, const std::vector<std::string>& args, const std::vector<std::string>& env);

// Runs `kelvo bridge` with the given input lines and environment additions
// (KEY=VALUE); returns every output line parsed.
std::vector<json> run_program(const std::string& binary, const std::vector<std::string>& args,
                              const std::vector<std::string>& input_lines, const std::vector<std::string>& env,
                              int timeout_secs);

// A program kept running between requests, for conversations that need an
// answer before the next line is sent (a second turn after the first's "idle").
class LiveProgram {
public:
    LiveProgram(const std::string& binary, const std::vector<std::string>& args, const std::vector<std::string>& env);
    // Ends the input and waits for the program to end (killing it past 30 s).
    ~LiveProgram();
    LiveProgram(const LiveProgram&) = delete;
    LiveProgram& operator=(const LiveProgram&) = delete;

    void send(const std::string& line);
    // Reads output until a line satisfies `match` or `limit` passes; the line, or
    // a discarded value. Every line read is kept in lines().
    json wait_for(const std::function<bool(const json&)>& match, std::chrono::seconds limit = std::chrono::seconds(60));
    const std::vector<json>& lines() const { return lines_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string pending_;
    std::vector<json> lines_;
    size_t matched_upto_ = 0;
};

#ifdef KELVO_BINARY
inline std::vector<json> run_bridge(const std::vector<std::string>& input_lines,
                                    const std::vector<std::string>& env = {}, int timeout_secs = 60) {
    return run_program(KELVO_BINARY, {"bridge"}, input_lines, env, timeout_secs);
}
#endif

}  // namespace testkit
