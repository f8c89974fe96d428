#include "tools/shell_boundary.h"

#include <sys/stat.h>

#include <map>
#include <mutex>

#include "base/home.h"
#include "base/sandbox.h"
#include "store/trace.h"
#include "tools/paths.h"

namespace boundary {

const char* const FALLBACK_NOTICE =
    "提示:本机无法使用 bubblewrap 隔离(未安装或系统关闭了用户命名空间),命令改由文字规则把关,"
    "保护较弱。建议安装 bubblewrap(sudo apt install bubblewrap)后重启 Kelvo。";

namespace {

std::mutex state_mutex;
bool notice_due = false;
bool fallback_recorded = false;

bool is_dir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool available() { return sandbox::available(); }

std::vector<std::string> contain(const std::vector<std::string>& argv) {
    if (!available()) {
        std::lock_guard lock(state_mutex);
        if (!fallback_recorded) {
            fallback_recorded = true;
            notice_due = true;
            trace("shell_boundary", json{{"contained", false}, {"program", sandbox::program()}});
        }
        return argv;
    }
    std::string program = sandbox::program();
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

std::optional<std::string> take_notice() {
    std::lock_guard lock(state_mutex);
    if (!notice_due) return std::nullopt;
    notice_due = false;
    return FALLBACK_NOTICE;
}

void set_program(const std::string& program) { sandbox::set_program(program); }

}  // namespace boundary
