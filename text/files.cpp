#include "text/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace files {

namespace {

std::string os_error() { return std::strerror(errno); }

}  // namespace

Status write_all(int fd, std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error());
        }
        done += static_cast<size_t>(n);
    }
    return {};
}

namespace {

Status write_atomic_impl(const std::string& path, std::string_view data, mode_t mode, bool synced) {
    static std::atomic<unsigned> counter{0};
    std::string tmp = path + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return fail(os_error());
    // The umask may have narrowed the bits; set exactly what was asked, before any data.
    ::fchmod(fd, mode);
    // Unsynced by default: the rename alone keeps a crash of the process from
    // leaving a partial file, and a sync per save would make every step wait on the disk.
    Status written = write_all(fd, data);
    if (written && synced && ::fsync(fd) != 0) written = fail(os_error());
    ::close(fd);
    if (!written) {
        ::unlink(tmp.c_str());
        return written;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        std::string err = os_error();
        ::unlink(tmp.c_str());
        return fail(err);
    }
    return {};
}

}  // namespace

Status write_atomic(const std::string& path, std::string_view data, mode_t mode) {
    return write_atomic_impl(path, data, mode, false);
}

Status write_atomic_synced(const std::string& path, std::string_view data, mode_t mode) {
    return write_atomic_impl(path, data, mode, true);
}

Result<std::string> read_all(const std::string& path, uint64_t max_bytes) {
    // Opened without blocking, so a FIFO put in a file's place cannot hold the
    // caller; only a regular file is read, and never more than the limit.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(os_error());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("不是普通文件");
    }
    if (static_cast<uint64_t>(st.st_size) > max_bytes) {
        ::close(fd);
        return fail("文件过大(" + std::to_string(st.st_size) + " 字节)");
    }
    std::string data;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::string err = os_error();
            ::close(fd);
            return fail(err);
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
        if (data.size() > max_bytes) {
            ::close(fd);
            return fail("文件过大");
        }
    }
    ::close(fd);
    return data;
}

void ensure_dir(const std::string& path, mode_t mode) {
    if (path.empty()) return;
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (!partial.empty()) ::mkdir(partial.c_str(), mode);
    }
}

Result<int> open_regular(const std::string& path, int flags, mode_t mode) {
    // Without blocking: opening a FIFO for writing would wait for a reader.
    int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) return fail(errno == ENXIO ? "不是普通文件" : os_error());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("不是普通文件");
    }
    // A regular file never blocks; later reads and writes go on as usual.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

Status append_line(const std::string& path, std::string_view line, mode_t mode) {
    int fd = TRY(open_regular(path, O_WRONLY | O_CREAT | O_APPEND, mode));
    std::string record(line);
    record.push_back('\n');
    Status written = write_all(fd, record);
    ::close(fd);
    return written;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool entry_exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace files
