/*
 * Reads whole regular files, with an optional byte cap, and splits text into lines. Both readers
 * open the file themselves and hand the descriptor to read_open_file, which owns it from then on
 * and closes it on every return path where it is valid.
 */
#include "tools/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "text/split.h"

namespace {

std::expected<std::string, ReadError> read_open_file(int fd, std::optional<uint64_t> max_bytes) {
    if (fd < 0) return std::unexpected(ReadError{std::strerror(errno)});
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // If fstat failed, st stays zeroed, so the message is the not-a-regular-file one.
        std::string why = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "不是普通文件";
        ::close(fd);
        return std::unexpected(ReadError{why});
    }
    // Reading one byte past the cap tells an exact fit from a longer file. With max_bytes 10 it
    // reads up to 11 bytes, and 11 bytes means too_large.
    uint64_t cap = max_bytes ? *max_bytes + 1 : UINT64_MAX;
    std::string data;
    data.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), cap)));
    char buf[65536];
    while (data.size() < cap) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, cap - data.size()));
        ssize_t n = ::read(fd, buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ReadError err{std::strerror(errno)};
            ::close(fd);
            return std::unexpected(err);
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (max_bytes && data.size() > *max_bytes)
        return std::unexpected(
            ReadError{"", true, std::max<uint64_t>(data.size(), static_cast<uint64_t>(st.st_size))});
    return data;
}

}  // namespace

std::expected<std::string, ReadError> read_regular_file(const std::string& path, std::optional<uint64_t> max_bytes) {
    // Opened without blocking so a FIFO cannot hold the call before it is refused.
    return read_open_file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), max_bytes);
}

std::expected<std::string, ReadError> read_regular_file_at(int dir, const std::string& name,
                                                           std::optional<uint64_t> max_bytes) {
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    // With O_NOFOLLOW, ELOOP means the entry itself is a link.
    if (fd < 0 && errno == ELOOP) return std::unexpected(ReadError{"它刚被换成了链接,没有读取"});
    return read_open_file(fd, max_bytes);
}

std::vector<std::string_view> split_lines(std::string_view content) {
    auto lines = text::split(content, '\n');
    // Only a "\r" that stands before a "\n" belongs to the line end.
    size_t ended = content.ends_with('\n') ? lines.size() : lines.size() - (lines.empty() ? 0 : 1);
    for (size_t i = 0; i < ended; ++i)
        if (lines[i].ends_with('\r')) lines[i].remove_suffix(1);
    return lines;
}

