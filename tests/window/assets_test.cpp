// The page and logos compiled into the program come back byte for byte, under
// the names the page uses, and nothing else is served.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <vector>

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

// The served page is ui/ assembled into one file: the window reads nothing from disk, and
// the stylesheet, the library and every module are there whole.
TEST(EmbeddedAssets, ThePageCarriesEverythingInline) {
    std::string library = testkit::read_text(ui + "node_modules/markdown-it/dist/browser/markdown-it.umd.min.js");
    std::string style = testkit::read_text(ui + "style.css");
    ASSERT_FALSE(library.empty()) << "ui/node_modules is missing: run scripts/setup.sh";
    ASSERT_FALSE(style.empty()) << "ui/style.css is missing";
    std::vector<std::string> modules;
    for (const auto& entry : std::filesystem::directory_iterator(ui + "js"))
        if (entry.path().extension() == ".js") modules.push_back(testkit::read_text(entry.path().string()));
    ASSERT_GE(modules.size(), 2u) << "ui/js holds the page's modules";
    for (const char* path : {"/index.html", "/"}) {
        auto page = find_asset(path);
        ASSERT_TRUE(page.has_value()) << path;
        EXPECT_EQ(page->mime, "text/html");
        const std::string& body = page->body;
        EXPECT_EQ(body.find("<script src="), std::string::npos) << path;
        EXPECT_EQ(body.find("<script type=\"module\" src="), std::string::npos) << path;
        EXPECT_EQ(body.find("rel=\"stylesheet\""), std::string::npos) << path;
        EXPECT_NE(body.find("<style>\n" + style + "</style>"), std::string::npos) << path;
        // The library's code is there whole, without its source-map comment.
        std::string code = library.substr(0, library.find("\n//# sourceMappingURL="));
        EXPECT_NE(body.find(code), std::string::npos) << path;
        EXPECT_EQ(body.find("sourceMappingURL=markdown-it"), std::string::npos) << path;
        // Every line of every module is there, less its imports and the word `export`.
        for (const auto& module : modules) {
            std::istringstream lines(module);
            for (std::string line; std::getline(lines, line);) {
                if (line.rfind("import ", 0) == 0) continue;
                if (line.rfind("export ", 0) == 0) line = line.substr(7);
                EXPECT_NE(body.find(line), std::string::npos) << path << " lacks: " << line;
            }
        }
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
