// Low-level reading and writing shared by the file tools: reads that are bounded
// and refuse anything that is not a regular file (a FIFO or a device would block
// or never end), and the line rule every tool that shows lines uses.
#pragma once
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/result.h"

struct ReadError {
    std::string text;
    bool too_large = false;
    uint64_t size = 0;
};

// Reads the regular file at `path` (links followed), never more than `max_bytes`
// plus one byte; beyond that it fails with `too_large`.
std::expected<std::string, ReadError> read_regular_file(const std::string& path, std::optional<uint64_t> max_bytes);

// The same for the entry `name` in the open folder `dir`, a link there never followed.
std::expected<std::string, ReadError> read_regular_file_at(int dir, const std::string& name,
                                                           std::optional<uint64_t> max_bytes);

// Lines end at "\n"; a "\r" just before it is dropped; a final "\n" does not
// start an empty last line.
std::vector<std::string_view> split_lines(std::string_view text);

// Joins texts and numbers into one text (the messages of the tools).
inline void append_part(std::string& out, std::string_view part) { out.append(part); }
template <std::integral N>
void append_part(std::string& out, N number) {
    out += std::to_string(number);
}
template <typename... Parts>
std::string cat(const Parts&... parts) {
    std::string out;
    (append_part(out, parts), ...);
    return out;
}
