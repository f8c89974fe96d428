#include "base/folder_handles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/home.h"

namespace handles {

const char* const PLACE_IN_HOME = "目标位于 Kelvo 自己的主目录里(路径在检查之后被换成了指向那里的链接),没有改动。";

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

std::string missing_reason(int err, int deepest) {
    // A folder that could not be made on a read-only file system is missing
    // for that reason, which is the one worth telling.
    struct statvfs fs {};
    if (err == ENOENT && ::fstatvfs(deepest, &fs) == 0 && (fs.f_flag & ST_RDONLY)) return std::strerror(EROFS);
    return std::strerror(err);
}

}  // namespace

Result<Fd> open_folder(const std::string& path) {
    if (!path.starts_with('/')) return fail("路径不是绝对路径: " + path);
    Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail(std::strerror(errno));
    size_t i = 1;
    while (i < path.size()) {
        size_t end = path.find('/', i);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(i, end - i);
        i = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") return fail("路径含有 ..: " + path);
        int next = ::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            int err = errno;
            struct stat st {};
            if (::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                return fail("路径中有链接(" + part + "),可能刚被换过,没有改动。");
            return fail(missing_reason(err, dir.get()));
        }
        dir = Fd(next);
    }
    return dir;
}

bool folder_in_app_home(int dir) {
    struct stat home {};
    if (::stat(app_home().c_str(), &home) != 0) return false;
    // Up through each folder's own "..": the folders this one really lies in,
    // whatever names led to it.
    Fd current(::openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (int depth = 0; current && depth < 4096; ++depth) {
        struct stat st {};
        if (::fstat(current.get(), &st) != 0) return false;
        if (st.st_dev == home.st_dev && st.st_ino == home.st_ino) return true;
        Fd parent(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat up {};
        if (!parent || ::fstat(parent.get(), &up) != 0) return false;
        if (up.st_dev == st.st_dev && up.st_ino == st.st_ino) return false;  // the root
        current = std::move(parent);
    }
    return false;
}

Result<Place> open_place(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return fail("路径不是绝对路径: " + path);
    std::string name = path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return fail("路径不合法: " + path);
    // The links the folder's name holds now are followed once, up front; the
    // walk then meets none, or one swapped in since, which it refuses. Whatever
    // folder is reached, the guard judges the folder itself.
    std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    if (char* real = ::realpath(folder.c_str(), nullptr)) {
        folder = real;
        ::free(real);
    }
    Fd dir = TRY(open_folder(folder));
    if (folder_in_app_home(dir.get())) return fail(PLACE_IN_HOME);
    return Place{std::move(dir), std::move(name)};
}

}  // namespace handles
