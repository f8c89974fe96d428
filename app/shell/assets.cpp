#include "app/shell/assets.h"

#include <zlib.h>

namespace {

std::optional<Asset> expand(std::string_view path) {
    for (const auto& asset : embedded_assets()) {
        if (path != asset.path) continue;
        Asset out{asset.mime, std::string(asset.size, '\0')};
        uLongf size = asset.size;
        int rc = uncompress(reinterpret_cast<Bytef*>(out.body.data()), &size, asset.packed, asset.packed_size);
        if (rc != Z_OK || size != asset.size) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

}  // namespace

std::optional<Asset> find_asset(std::string_view path) {
    if (path == "/") path = "/index.html";
    if (auto asset = expand(path)) return asset;
    // The page names its images relative to itself ("logo-badge.png"), which a
    // plain browser resolves next to index.html; serve those from /assets too.
    if (path.rfind('/') == 0) return expand("/assets" + std::string(path));
    return std::nullopt;
}
