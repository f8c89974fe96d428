#include "base/sandbox.h"

#include <map>
#include <mutex>

#include "base/process.h"

namespace sandbox {

namespace {

std::mutex state_mutex;
std::string program_name = "bwrap";
std::map<std::string, bool> works;  // per program: seen to start a contained child

// Starting a contained `true` is the only reliable test: the program may exist
// while the kernel refuses it the namespaces it needs.
bool probe(const std::string& program) {
    ProcessCommand cmd{.program = program, .args = {"--dev-bind", "/", "/", "--", "true"}};
    RunLimits limits;
    limits.limit = std::chrono::seconds(10);
    limits.reader_grace = std::chrono::milliseconds(0);
    auto out = run_process(cmd, limits);
    return out && out->exit_code == 0;
}

}  // namespace

bool available() {
#ifdef __APPLE__
    return false;
#else
    std::lock_guard lock(state_mutex);
    auto found = works.find(program_name);
    if (found == works.end()) found = works.emplace(program_name, probe(program_name)).first;
    return found->second;
#endif
}

std::string program() {
    std::lock_guard lock(state_mutex);
    return program_name;
}

void set_program(const std::string& program) {
    std::lock_guard lock(state_mutex);
    program_name = program;
}

void own_process_namespace(std::string& program_path, std::vector<std::string>& argv) {
    if (!available()) return;
    std::string bwrap = program();
    // No --die-with-parent: a server left by a crash is still found and ended by
    // the leftover cleanup at the next start, and ending its group ends the
    // namespace's first process and with it everything inside.
    std::vector<std::string> wrapped = {bwrap, "--unshare-pid", "--dev-bind", "/", "/", "--", program_path};
    wrapped.insert(wrapped.end(), argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    program_path = bwrap;
    argv = std::move(wrapped);
}

}  // namespace sandbox
