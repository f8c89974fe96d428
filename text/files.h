// File helpers. Every file the system owns is written whole: a temporary file in the
// same folder, created with its final permissions, then renamed over the old one,
// so a crash never leaves a half-written or wider-readable file.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "text/result.h"

namespace files {

Status write_atomic(const std::string& path, std::string_view data, mode_t mode = 0600);
// As write_atomic, and the content reaches the disk before the rename, so a power
// cut leaves the old or the new file, never an empty one. For files whose save
// deletes the only other copy of their content.
Status write_atomic_synced(const std::string& path, std::string_view data, mode_t mode = 0600);
// The whole of a regular file (links followed). A FIFO, device or folder fails at
// once ("不是普通文件") instead of blocking; a file over `max_bytes` fails too.
inline constexpr uint64_t READ_ALL_MAX = 64ull << 20;
Result<std::string> read_all(const std::string& path, uint64_t max_bytes = READ_ALL_MAX);
// Creates the folder and its missing parents with `mode`; failures are ignored.
void ensure_dir(const std::string& path, mode_t mode = 0700);
// Opens `path` with `flags` (O_NONBLOCK and O_CLOEXEC added) and keeps the
// descriptor only when it is a regular file, so a FIFO or a device put in the
// place of a file Kelvo appends to fails at once ("不是普通文件") instead of
// holding the caller. The caller closes the descriptor.
Result<int> open_regular(const std::string& path, int flags, mode_t mode = 0600);
// Appends one record with a single write(2) so concurrent appenders never split
// lines; only to a regular file (see open_regular).
Status append_line(const std::string& path, std::string_view line, mode_t mode = 0600);
bool exists(const std::string& path);
// Also true for a link whose target is gone: the link itself is not followed.
bool entry_exists(const std::string& path);
// Writes every byte to an open descriptor, going on after interrupted writes.
Status write_all(int fd, std::string_view data);

}  // namespace files
