// The update check and download against a fake update server on loopback.
#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <memory>
#include <thread>

#include "app/commands.h"
#include "app/update.h"
#include "tests/testkit/serve.h"
#include "tests/testkit/testkit.h"

namespace {

using update::parse_version;
using update::Version;

// A fake update server: each path answers with the status, type and body given.
class FakeServer {
public:
    // The port is bound before anything is served, so base() is valid straight away. server_ is
    // declared before serving_, so serving_ is destroyed first and serving ends while the server
    // object still exists.
    FakeServer() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        serving_ = std::make_unique<testkit::Serving>(server_);
    }
    void serve(const std::string& path, int status, const std::string& body,
               const std::string& type = "application/json") {
        // [=] copies status, body and type into the handler, so it stays valid after serve()
        // returns and can run later on the server's threads.
        server_.Get(path, [=](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, type);
        });
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    httplib::Server server_;
    int port_ = 0;
    std::unique_ptr<testkit::Serving> serving_;
};

// The cases fix the parser's rules. Any number of leading 'v's is skipped. Text after a number is
// ignored. Missing parts are 0 and parts after the third are dropped. A '+' sign is accepted. A
// non-numeric part is 0, and a '-' ends parsing, leaving the rest 0. A part past the 64-bit
// maximum becomes 0 while later parts still parse. A leading space gives all zeros.
TEST(UpdateVersion, ReadsVersionTexts) {
    struct Case {
        const char* text;
        Version version;
    };
    const Case cases[] = {
        {"0.4.1", {0, 4, 1}},
        {"v0.4.1", {0, 4, 1}},
        {"vv1.2.3", {1, 2, 3}},
        {"0.4.0-beta", {0, 4, 0}},
        {"0.10.0", {0, 10, 0}},
        {"1.0", {1, 0, 0}},
        {"1", {1, 0, 0}},
        {"1.2.3.4", {1, 2, 3}},
        {"+1.+2.3", {1, 2, 3}},
        {"1.x.3", {1, 0, 3}},
        {"1..3", {1, 0, 3}},
        {"1.-2.3", {1, 0, 0}},
        {"18446744073709551615.0.1", {18446744073709551615ull, 0, 1}},
        {"18446744073709551616.0.1", {0, 0, 1}},
        {"", {0, 0, 0}},
        {" 1.0.0", {0, 0, 0}},
    };
    for (const auto& c : cases) {
        Version v = parse_version(c.text);
        EXPECT_EQ(v, c.version) << c.text << " -> " << v.major << "." << v.minor << "." << v.patch;
    }
}

// Text order would put "0.10.0" below "0.4.0"; the parsed numbers 10 > 4 put it above. "-beta" is
// dropped, so 0.4.0-beta equals 0.4.0 and is not newer.
TEST(UpdateVersion, ComparesNumbersNotText) {
    Version current = parse_version("0.4.0");
    EXPECT_GT(parse_version("v0.4.1"), current);
    EXPECT_GT(parse_version("0.10.0"), current);
    EXPECT_GT(parse_version("1.0"), current);
    EXPECT_FALSE(parse_version("0.4.0") > current);
    EXPECT_FALSE(parse_version("0.4.0-beta") > current);
    EXPECT_FALSE(parse_version("0.3.99") > current);
}

// The rules these cases fix: an update needs a newer version and a non-empty string url.
// Non-string notes become "". A fetch that fails, is not 200, or is not a JSON object gives only
// {"update": false}, without "current".
TEST(UpdateCheck, ManifestCasesGiveTheRightAnswer) {
    FakeServer server;
    server.serve("/newer", 200, R"({"version":"v0.4.1","url":"https://x.test/Kelvo_0.4.1.dmg","notes":"修复"})");
    server.serve("/no-notes", 200, R"({"version":"0.10.0","url":"https://x.test/K.dmg","notes":7})");
    server.serve("/same", 200, R"({"version":"0.4.0","url":"https://x.test/K.dmg"})");
    server.serve("/beta", 200, R"({"version":"0.4.0-beta","url":"https://x.test/K.dmg"})");
    server.serve("/no-url", 200, R"({"version":"0.5.0"})");
    server.serve("/empty-url", 200, R"({"version":"0.5.0","url":""})");
    server.serve("/url-number", 200, R"({"version":"0.5.0","url":5})");
    server.serve("/missing", 404, R"({"version":"9.0.0","url":"https://x.test/K.dmg"})");
    server.serve("/garbage", 200, "<html>not json</html>", "text/html");
    server.serve("/array", 200, "[1,2]");

    const json nothing = {{"update", false}};
    const json not_newer = {{"update", false}, {"current", "0.4.0"}};
    struct Case {
        const char* path;
        json expected;
    };
    const Case cases[] = {
        {"/newer",
         {{"update", true}, {"current", "0.4.0"}, {"version", "v0.4.1"}, {"url", "https://x.test/Kelvo_0.4.1.dmg"},
          {"notes", "修复"}}},
        {"/no-notes",
         {{"update", true}, {"current", "0.4.0"}, {"version", "0.10.0"}, {"url", "https://x.test/K.dmg"},
          {"notes", ""}}},
        {"/same", not_newer},
        {"/beta", not_newer},
        {"/no-url", not_newer},
        {"/empty-url", not_newer},
        {"/url-number", not_newer},
        {"/missing", nothing},
        {"/garbage", nothing},
        {"/array", nothing},
    };
    for (const auto& c : cases) EXPECT_EQ(update::check(server.base() + c.path), c.expected) << c.path;
    // Nothing is expected to listen on loopback port 9, so this is the connection-failure case.
    EXPECT_EQ(update::check("http://127.0.0.1:9/kelvo/latest.json"), nothing);
}

// The command takes the update host from hosts.json in the temporary home and asks for
// /kelvo/latest.json under it.
TEST(UpdateCheck, TheCommandAsksTheConfiguredHost) {
    testkit::TempHome home;
    FakeServer server;
    server.serve("/kelvo/latest.json", 200, R"({"version":"0.5.0","url":"https://x.test/Kelvo.dmg"})");
    testkit::write_text(home.file("hosts.json"), json{{"update", server.base()}}.dump());

    Kelvo kelvo;
    Backend backend(kelvo);
    std::promise<Result<json>> answer;
    // The callback may run on another thread; the promise carries the result back to the test
    // thread.
    backend.invoke("check_update", json::object(), [&](Result<json> r) { answer.set_value(std::move(r)); });
    auto result = answer.get_future().get();
    // kelvo.tasks is left idle before kelvo and backend are destroyed at the end of the scope.
    kelvo.tasks.wait_idle();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ((*result)["update"], true);
    EXPECT_EQ((*result)["version"], "0.5.0");
}

// https_only is turned off so the fixture's plain-http fake server is accepted. open_file only
// records paths, so nothing is opened on the desktop.
class UpdateDownload : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testkit::make_temp_dir("kelvo-downloads");
        options_.https_only = false;
        options_.downloads_dir = dir_;
        options_.open_file = [this](const std::string& path) { opened_.push_back(path); };
    }
    void TearDown() override { testkit::remove_tree(dir_); }

    std::string dir_;
    std::vector<std::string> opened_;
    update::DownloadOptions options_;
    FakeServer server_;
};

TEST_F(UpdateDownload, AddressesAreCheckedBeforeAnythingIsFetched) {
    struct Case {
        const char* url;
        const char* error;
    };
    const Case cases[] = {
        {"http://127.0.0.1:9/Kelvo.dmg", "更新地址不合法"},
        {"ftp://x.test/Kelvo.dmg", "更新地址不合法"},
        {"HTTPS://x.test/Kelvo.dmg", "更新地址不合法"},
        {"Kelvo.dmg", "更新地址不合法"},
        {"https://x.test/Kelvo.zip", "更新地址不是 dmg"},
        {"https://x.test/Kelvo.DMG", "更新地址不是 dmg"},
        {"https://x.test/Kelvo.dmg?sig=1", "更新地址不是 dmg"},
        {"https://x.test/", "更新地址不是 dmg"},
    };
    for (const auto& c : cases) {
        // These options leave https_only at its default, which rejects the http case. Beyond that,
        // the scheme must be lowercase "https". The path must end in lowercase ".dmg", and a query
        // string counts as part of that ending.
        auto result = update::download(c.url, {.downloads_dir = dir_, .open_file = options_.open_file});
        ASSERT_FALSE(result.has_value()) << c.url;
        EXPECT_EQ(result.error(), c.error) << c.url;
    }
    EXPECT_TRUE(opened_.empty());
}

// The file is named after the URL's last path segment. A second download of the same name replaces
// the first file's contents.
TEST_F(UpdateDownload, SavesOpensAndReplacesTheImage) {
    server_.serve("/rel/Kelvo_0.5.0.dmg", 200, "first image", "application/octet-stream");
    auto result = update::download(server_.base() + "/rel/Kelvo_0.5.0.dmg", options_);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, "新版已下载到 下载文件夹 并打开:Kelvo_0.5.0.dmg。把Kelvo拖进「应用程序」覆盖即可更新。");
    std::string target = dir_ + "/Kelvo_0.5.0.dmg";
    EXPECT_EQ(testkit::read_text(target), "first image");
    EXPECT_EQ(opened_, std::vector<std::string>{target});

    FakeServer second;
    second.serve("/Kelvo_0.5.0.dmg", 200, "second", "application/octet-stream");
    ASSERT_TRUE(update::download(second.base() + "/Kelvo_0.5.0.dmg", options_).has_value());
    EXPECT_EQ(testkit::read_text(target), "second");
}

// Any non-success status is a failure naming the status. The file is neither left behind nor
// opened.
TEST_F(UpdateDownload, AnErrorResponseIsAFailureAndLeavesNoFile) {
    server_.serve("/gone/Kelvo.dmg", 404, "<h1>Not Found</h1>", "text/html");
    server_.serve("/broken/Kelvo.dmg", 500, "oops", "text/plain");
    auto gone = update::download(server_.base() + "/gone/Kelvo.dmg", options_);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error(), "下载失败: HTTP 404");
    auto broken = update::download(server_.base() + "/broken/Kelvo.dmg", options_);
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error(), "下载失败: HTTP 500");
    EXPECT_FALSE(testkit::read_text(dir_ + "/Kelvo.dmg").size() > 0);
    EXPECT_TRUE(opened_.empty());

    // A refused connection gives the same "下载失败: " prefix with a reason after it.
    auto refused = update::download("http://127.0.0.1:9/Kelvo.dmg", options_);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("下载失败: ")) << refused.error();
}

TEST_F(UpdateDownload, AnUnwritableFolderIsAWriteFailure) {
    server_.serve("/Kelvo.dmg", 200, "image", "application/octet-stream");
    // A regular file stands where the folder should be, so saving into it fails with the write
    // error and nothing is opened.
    testkit::write_text(dir_ + "/not-a-folder", "x");
    options_.downloads_dir = dir_ + "/not-a-folder";
    auto result = update::download(server_.base() + "/Kelvo.dmg", options_);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("写入失败: ")) << result.error();
    EXPECT_TRUE(opened_.empty());
}

TEST_F(UpdateDownload, TheDefaultFolderIsDownloadsInTheUsersHome) {
    server_.serve("/Kelvo.dmg", 200, "image", "application/octet-stream");
    // With downloads_dir empty, the folder is $HOME/Downloads. ScopedEnv restores HOME when the
    // test ends.
    testkit::ScopedEnv home("HOME", dir_);
    options_.downloads_dir.clear();
    auto result = update::download(server_.base() + "/Kelvo.dmg", options_);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(testkit::read_text(dir_ + "/Downloads/Kelvo.dmg"), "image");
}

}  // namespace
