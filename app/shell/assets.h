// The page and its images, compiled into the program compressed. The window
// serves them from memory; nothing is read from disk at run time.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct EmbeddedAsset {
    const char* path;  // as the page asks for it, e.g. "/index.html"
    const char* mime;
    const unsigned char* packed;  // zlib stream
    size_t packed_size;
    size_t size;  // expanded
};

// Every built-in file; generated at build time.
std::span<const EmbeddedAsset> embedded_assets();

struct Asset {
    std::string mime;
    std::string body;
};

// The expanded file at `path` ("/" means "/index.html"); nullopt for anything else.
std::optional<Asset> find_asset(std::string_view path);
