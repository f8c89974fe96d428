// The home guard by identity: two names of one file are told apart by neither
// text nor link resolution (a hard link, a bind mount), only by the device and
// inode they lead to.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/home.h"
#include "tools/access.h"
#include "tools/paths.h"

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether a file with the identity of `target` lies in the folder `dir` (open
// descriptor, closed here), looking `depth` levels down and at `budget` entries
// at most: the home holds a few folders, never a deep tree.
bool folder_holds(int dir, const struct stat& target, int depth, int& budget) {
    DIR* handle = ::fdopendir(dir);
    if (!handle) {
        ::close(dir);
        return false;
    }
    bool found = false;
    while (!found && budget-- > 0) {
        dirent* entry = ::readdir(handle);
        if (!entry) break;
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(::dirfd(handle), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (same_file(st, target)) {
            found = true;
        } else if (S_ISDIR(st.st_mode) && depth > 0) {
            int sub = ::openat(::dirfd(handle), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) found = folder_holds(sub, target, depth - 1, budget);
        }
    }
    ::closedir(handle);
    return found;
}

}  // namespace

bool is_app_home_by_identity(const std::string& path) {
    struct stat home {};
    std::string home_dir = app_home();
    if (::stat(home_dir.c_str(), &home) != 0) return false;
    // The path itself or a folder above it is the home under another name.
    std::string current = canonical_path(path);
    while (true) {
        struct stat st {};
        if (::stat(current.c_str(), &st) == 0 && same_file(st, home)) return true;
        if (current == "/" || current.empty()) break;
        size_t slash = current.rfind('/');
        current = slash == 0 ? "/" : current.substr(0, slash);
    }
    // A file with several links is in the home when any of its names is.
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0 || S_ISDIR(target.st_mode) || target.st_nlink < 2) return false;
    int dir = ::open(home_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    int budget = 20000;
    return folder_holds(dir, target, 3, budget);
}

bool is_secret_file(const std::string& path) {
    struct stat target {};
    bool exists = ::stat(path.c_str(), &target) == 0;
    std::string real = canonical_path(path);
    for (const char* name : {"config.json", "config.json.bad", "mcp.json"}) {
        std::string secret = home_path(name);
        struct stat st {};
        if (exists && ::stat(secret.c_str(), &st) == 0 && same_file(st, target)) return true;
        if (real == canonical_path(secret)) return true;
    }
    // A damaged key file set aside beside an older one: config.json.bad.N.
    if (real.starts_with(canonical_path(home_path("config.json.bad")) + ".")) return true;
    // The tool servers' tokens and registered clients: the whole folder.
    std::string tokens = home_path("mcp_tokens");
    for (const std::string& dir : {tokens, canonical_path(tokens)})
        if (real == dir || real.starts_with(dir + "/")) return true;
    if (!exists) return false;
    struct stat folder {};
    if (::stat(tokens.c_str(), &folder) == 0 && same_file(folder, target)) return true;
    if (S_ISDIR(target.st_mode) || target.st_nlink < 2) return false;
    int dir = ::open(tokens.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    int budget = 2000;
    return folder_holds(dir, target, 0, budget);
}
