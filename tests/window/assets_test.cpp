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

// The served page is ui/index.html with each library it loads from ui/node_modules put
// inline: the window reads nothing from disk, and nothing else of the page changes.
TEST(EmbeddedAssets, ThePageCarriesItsLibrariesInline) {
    const std::string tag = "<script src=\"node_modules/markdown-it/dist/browser/markdown-it.umd.min.js\"></script>";
    std::string source = testkit::read_text(ui + "index.html");
    std::string library = testkit::read_text(ui + "node_modules/markdown-it/dist/browser/markdown-it.umd.min.js");
    size_t at = source.find(tag);
    ASSERT_NE(at, std::string::npos) << "ui/index.html no longer loads markdown-it";
    ASSERT_FALSE(library.empty()) << "ui/node_modules is missing: run scripts/setup.sh";
    for (const char* path : {"/index.html", "/"}) {
        auto page = find_asset(path);
        ASSERT_TRUE(page.has_value()) << path;
        EXPECT_EQ(page->mime, "text/html");
        const std::string& body = page->body;
        EXPECT_EQ(body.find("src=\"node_modules/"), std::string::npos) << path;
        ASSERT_GT(body.size(), source.size() - tag.size()) << path;
        EXPECT_EQ(body.substr(0, at + 8), source.substr(0, at) + "<script>") << path;
        std::string tail = "</script>" + source.substr(at + tag.size());
        EXPECT_EQ(body.substr(body.size() - tail.size()), tail) << path;
        // The library's code is there whole, without its source-map comment.
        std::string code = library.substr(0, library.find("\n//# sourceMappingURL="));
        EXPECT_NE(body.find(code), std::string::npos) << path;
        EXPECT_EQ(body.find("sourceMappingURL=markdown-it"), std::string::npos) << path;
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
