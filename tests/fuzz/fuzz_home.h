// What every fuzz target shares: a private throwaway home (HOME and KELVO_HOME
// both point into it, removed at exit), so readers of stored files read and
// write nothing of the machine's own; and a way to put bytes in a file there.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "text/files.h"

namespace fuzz {

inline const std::string& home() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/kelvo-fuzz-XXXXXX";
        std::string made = ::mkdtemp(pattern);
        ::setenv("HOME", made.c_str(), 1);
        ::setenv("KELVO_HOME", (made + "/.kelvo").c_str(), 1);
        std::filesystem::create_directories(made + "/.kelvo");
        static struct Cleanup {
            std::string path;
            ~Cleanup() {
                std::error_code ignored;
                std::filesystem::remove_all(path, ignored);
            }
        } cleanup{made};
        return made;
    }();
    return dir;
}

inline std::string app_file(const std::string& rel) { return home() + "/.kelvo/" + rel; }

// Puts `data` at `rel` inside the application home, folders made as needed.
inline void put(const std::string& rel, std::string_view data) {
    std::string path = app_file(rel);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    (void)files::write_atomic(path, data);
}

inline std::string_view as_text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Splits an input into chunks at the bytes' own choosing: the first byte is
// the chunk size, so a line or a character split across reads is exercised.
template <typename Feed>
void in_chunks(std::string_view input, Feed&& feed) {
    if (input.empty()) return;
    size_t step = static_cast<unsigned char>(input[0]) % 64 + 1;
    input.remove_prefix(1);
    while (!input.empty()) {
        size_t n = std::min(step, input.size());
        feed(input.substr(0, n));
        input.remove_prefix(n);
    }
}

}  // namespace fuzz
