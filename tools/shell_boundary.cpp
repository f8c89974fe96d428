#include "tools/shell_boundary.h"

#include <sys/stat.h>

#include <map>
#include <mutex>

#include "app/home.h"
#include "store/trace.h"
#include "tools/paths.h"
#include "tools/platform.h"
#include "tools/process.h"

namespace boundary {

const char* const FALLBACK_NOTICE =
    "提示:本机无法使用 bubblewrap 隔离(未安装或系统关闭了用户命名空间),命令改由文字规则把关,"
    "保护较弱。建议安装 bubblewrap(sudo apt install bubblewrap)后重启 Kelvo。";

namespace {

std::mutex state_mutex;
std::string program_name = "bwrap";
std::map<std::string, bool> works;  // per program: seen to start a contained child
bool notice_due = false;
bool fallback_recorded = false;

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

bool is_dir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool available() {
    if (platform::is_macos()) return false;
    std::lock_guard lock(state_mutex);
    auto found = works.find(program_name);
    if (found == works.end()) found = works.emplace(program_name, probe(program_name)).first;
    return found->second;
}

std::vector<std::string> contain(const std::vector<std::string>& argv) {
    if (!available()) {
        std::lock_guard lock(state_mutex);
        if (!fallback_recorded) {
            fallback_recorded = true;
            notice_due = true;
            trace("shell_boundary", json{{"contained", false}, {"program", program_name}});
        }
        return argv;
    }
    std::string program;
    {
        std::lock_guard lock(state_mutex);
        program = program_name;
    }
    // The home is covered under both of its names: as configured and with its
    // links followed, since either may be how a command reaches it.
    std::string home = app_home();
    std::vector<std::string> out = {program, "--dev-bind", "/", "/"};
    for (const std::string& path : {home, canonical_path(home)}) {
        if (!is_dir(path) || (out.size() > 4 && out.back() == path)) continue;
        out.insert(out.end(), {"--tmpfs", path});
    }
    out.push_back("--");
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

void own_process_namespace(std::string& program, std::vector<std::string>& argv) {
    if (!available()) return;
    std::string bwrap;
    {
        std::lock_guard lock(state_mutex);
        bwrap = program_name;
    }
    // No --die-with-parent: a server left by a crash is still found and ended by
    // the leftover cleanup at the next start, and ending its group ends the
    // namespace's first process and with it everything inside.
    std::vector<std::string> wrapped = {bwrap, "--unshare-pid", "--dev-bind", "/", "/", "--", program};
    wrapped.insert(wrapped.end(), argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    program = bwrap;
    argv = std::move(wrapped);
}

std::optional<std::string> take_notice() {
    std::lock_guard lock(state_mutex);
    if (!notice_due) return std::nullopt;
    notice_due = false;
    return FALLBACK_NOTICE;
}

void set_program(const std::string& program) {
    std::lock_guard lock(state_mutex);
    program_name = program;
}

}  // namespace boundary
