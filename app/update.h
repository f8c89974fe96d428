// The update check and download: a small manifest on the update server says
// which version is newest; the installer image is fetched into the user's
// Downloads folder and opened. Nothing is installed here.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "text/json.h"
#include "text/result.h"

namespace update {

struct Version {
    uint64_t major = 0, minor = 0, patch = 0;
    auto operator<=>(const Version&) const = default;
};

// Reads "v1.2.3-beta": leading v's dropped, anything from the first "-" ignored,
// a missing or malformed number counts as 0.
Version parse_version(std::string_view text);

// {"update": false} when the manifest cannot be had; with "current" when it was
// read but offers nothing newer; with version, url and notes when it does.
json check(const std::string& manifest_url, long timeout_ms = 10000);

// What a download may use; the defaults are the real ones.
struct DownloadOptions {
    bool https_only = true;                              // tests serve plain HTTP on loopback
    std::string downloads_dir;                           // empty: {user home}/Downloads
    std::function<void(const std::string&)> open_file;  // empty: the desktop's opener
};

// Fetches the .dmg at `url` into the Downloads folder, opens it and says so.
Result<std::string> download(const std::string& url, const DownloadOptions& options = {});

}  // namespace update
