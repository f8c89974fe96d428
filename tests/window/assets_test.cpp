// The page and logos compiled into the program come back byte for byte, under
// the names the page uses, and nothing else is served.
#include <gtest/gtest.h>

#include "app/shell/assets.h"
#include "tests/testkit/testkit.h"

namespace {

const std::string ui = std::string(KELVO_SOURCE_DIR) + "/ui/";

TEST(EmbeddedAssets, ExpandToTheFilesInUi) {
    struct Case {
        const char* path;
        const char* file;
        const char* mime;
    };
    const Case cases[] = {
        {"/index.html", "index.html", "text/html"},
        {"/", "index.html", "text/html"},
        {"/assets/logo-full.png", "logo-full.png", "image/png"},
        {"/assets/logo-badge.png", "logo-badge.png", "image/png"},
        // The page names its images relative to itself.
        {"/logo-badge.png", "logo-badge.png", "image/png"},
    };
    for (const auto& c : cases) {
        std::string expected = testkit::read_text(ui + c.file);
        // A missing or empty file is a broken checkout, not a reason to pass.
        ASSERT_FALSE(expected.empty()) << "ui/" << c.file << " is missing or empty";
        auto asset = find_asset(c.path);
        ASSERT_TRUE(asset.has_value()) << c.path;
        EXPECT_EQ(asset->mime, c.mime) << c.path;
        EXPECT_TRUE(asset->body == expected) << c.path;
    }
}

TEST(EmbeddedAssets, ThePageIsStoredCompressed) {
    const EmbeddedAsset* page = nullptr;
    for (const auto& asset : embedded_assets())
        if (std::string(asset.path) == "/index.html") page = &asset;
    ASSERT_NE(page, nullptr);
    EXPECT_LT(page->packed_size * 2, page->size);
}

TEST(EmbeddedAssets, NothingElseIsServed) {
    for (const char* path : {"/index.htm", "/assets/", "/../ui/index.html", "/assets/../index.html", "",
                             "/etc/passwd", "/assets/logo-full.png/", "/INDEX.HTML"})
        EXPECT_FALSE(find_asset(path).has_value()) << path;
}

}  // namespace
