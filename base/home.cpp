#include "base/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "text/files.h"
#include "text/utf8.h"

namespace {

std::string env_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !text::is_valid(value)) return "";
    return value;
}

}  // namespace

std::string user_home() {
    std::string home = env_text("HOME");
    if (!home.empty()) return home;
    // Without HOME, the account's own home: a shared /tmp/.kelvo could be
    // prepared by another account (its mcp.json names programs we would start).
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return found->pw_dir;
    return "/tmp";
}

std::string app_home() {
    std::string home = env_text("KELVO_HOME");
    if (home.empty()) home = user_home() + "/.kelvo";
    files::ensure_dir(home, 0700);
    return home;
}

std::string home_path(const std::string& name) { return app_home() + "/" + name; }
