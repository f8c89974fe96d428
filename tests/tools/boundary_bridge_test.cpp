// The home's boundary through the real `kelvo bridge`, a scripted model making
// the calls: token files are refused to the model, a FIFO in the place of a
// log does not hold a turn, a damaged config.json is reported and kept.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <filesystem>

#include "base/config.h"
#include "tests/fakes/fake_model_server.h"
#include "tests/testkit/testkit.h"
#include "tools/access.h"

namespace fs = std::filesystem;

namespace {

using testkit::read_text;
using testkit::write_text;

json reply_with_id(const std::vector<json>& lines, int id) {
    for (const auto& line : lines)
        if (line.is_object() && line.contains("ok") && line["id"] == id) return line;
    return nullptr;
}

class BoundaryBridge : public testing::Test {
protected:
    testkit::TempHome app;
    std::string home = testkit::make_temp_dir("kelvo-boundary-home");
    std::vector<std::string> env = {"HOME=" + home};
    FakeModelServer srv;

    void SetUp() override {
        write_text(app.file("hosts.json"), json{{"providers", {{"deepseek", srv.base_url()}}}}.dump());
        ASSERT_TRUE(save_config(AppConfig{"deepseek", "sk-test-0123456789abcdef", "deepseek-chat", "", "DeepSeek"}));
    }
    void TearDown() override { testkit::remove_tree(home); }

    std::vector<json> turn(const std::string& mode, int timeout = 60) {
        return testkit::run_bridge({json{{"id", 1}, {"cmd", "send_message"},
                                         {"args", {{"sessionId", "s1"}, {"text", "看看"}, {"mode", mode}}}}
                                        .dump()},
                                   env, timeout);
    }
    // What the model was sent after the tool calls: every tool result it read.
    std::string seen_by_model() const {
        std::string out;
        for (const auto& request : srv.requests()) out += request.body_json().dump() + "\n";
        return out;
    }
};

TEST_F(BoundaryBridge, TokenFilesAreRefusedToTheModelInAskMode) {
    fs::create_directories(app.file("mcp_tokens"));
    write_text(app.file("mcp_tokens/remote-0a1b2c3d.json"),
               R"({"access_token":"at-0123456789abcdef","refresh_token":"rt-0123456789abcdef","client_secret":"cs-0123456789abcdef"})");
    write_text(app.file("mcp_tokens/registered-clients.json"),
               R"({"https://as.example":{"client_id":"c","client_secret":"rcs-0123456789abcdef"}})");
    srv.script({FakeReply::chat_tool_call("c1", "read_file", json{{"path", app.file("mcp_tokens/remote-0a1b2c3d.json")}}.dump()),
                FakeReply::chat_tool_call("c2", "read_file", json{{"path", "~/lnk/mcp_tokens/registered-clients.json"}}.dump()),
                FakeReply::chat_tool_call("c3", "list_dir", json{{"path", app.file("mcp_tokens")}}.dump()),
                FakeReply::chat_text("好的"), FakeReply::chat_text("标题")});
    ASSERT_EQ(::symlink(app.path().c_str(), (home + "/lnk").c_str()), 0);
    auto lines = turn("ask");
    // Every call that ran was refused (repeated refusals may end the turn early).
    int refused = 0;
    for (const auto& line : lines) {
        json event = line.value("event", json::object());
        if (event.value("type", "") != "tool_end") continue;
        EXPECT_EQ(event.value("denied", false), true) << event;
        ++refused;
    }
    EXPECT_GE(refused, 2) << json(lines).dump(1);
    std::string seen = seen_by_model() + json(lines).dump();
    for (const char* secret : {"at-0123456789abcdef", "rt-0123456789abcdef", "cs-0123456789abcdef", "rcs-0123456789abcdef"})
        EXPECT_EQ(seen.find(secret), std::string::npos) << secret;
    EXPECT_NE(seen.find("【操作未执行】"), std::string::npos) << seen;
    for (const auto& line : lines) EXPECT_NE(line.value("event", json::object()).value("type", ""), "confirm") << line;
}

// A FIFO nobody reads in the place of each log the turn appends to: the turn
// ends as usual, and the FIFO is left as it was.
TEST_F(BoundaryBridge, AFifoInThePlaceOfALogDoesNotHoldTheTurn) {
    for (const char* name : {"trace.jsonl", "mcp.log.jsonl", "mcp.pids"}) ASSERT_EQ(::mkfifo(app.file(name).c_str(), 0600), 0);
    write_text(app.file("mcp.json"), R"({"servers":[{"name":"gone","command":"/nonexistent/server"}]})");
    srv.script({FakeReply::chat_tool_call("c1", "list_dir", json{{"path", "~"}}.dump()), FakeReply::chat_text("完成"),
                FakeReply::chat_text("标题")});
    auto lines = turn("auto", 60);
    bool idle = false;
    for (const auto& line : lines) idle = idle || line.value("event", json::object()).value("type", "") == "idle";
    EXPECT_TRUE(idle) << json(lines).dump(1);
    // mcp.pids is removed when the servers end; what is there is never replaced.
    for (const char* name : {"trace.jsonl", "mcp.log.jsonl", "mcp.pids"}) {
        struct stat st {};
        if (::lstat(app.file(name).c_str(), &st) != 0 && std::string(name) == "mcp.pids") continue;
        ASSERT_EQ(::lstat(app.file(name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << name;
    }
}

// A damaged config.json is said in the state, kept whole as config.json.bad,
// and a new activation never writes over it.
TEST_F(BoundaryBridge, ADamagedConfigIsReportedAndKept) {
    const std::string damaged = R"({"provider_id":"deepseek","api_key":"sk-test-0123456789abcdef","model":)";
    write_text(app.file("config.json"), damaged);
    auto lines = testkit::run_bridge({R"({"id":1,"cmd":"get_state"})", R"({"id":2,"cmd":"get_state"})"}, env);
    for (int id : {1, 2}) {
        json state = reply_with_id(lines, id)["result"];
        EXPECT_EQ(state["activated"], false);
        ASSERT_TRUE(state.contains("config_error")) << state.dump();
        EXPECT_NE(state["config_error"].get<std::string>().find("config.json.bad"), std::string::npos);
        EXPECT_EQ(state.dump().find("sk-test-0123456789abcdef"), std::string::npos);
    }
    EXPECT_EQ(read_text(app.file("config.json.bad")), damaged);
    EXPECT_EQ(testkit::file_mode(app.file("config.json.bad")), 0600u);

    // The set-up screen's activation writes a new file beside the kept one;
    // a second damage keeps the first.
    lines = testkit::run_bridge(
        {R"({"id":3,"cmd":"activate","args":{"providerId":"deepseek","key":"sk-new-0123456789abcdef","model":"deepseek-chat","baseUrl":null}})",
         R"({"id":4,"cmd":"get_state"})"},
        env);
    EXPECT_EQ(reply_with_id(lines, 4)["result"]["activated"], true) << json(lines).dump();
    EXPECT_FALSE(reply_with_id(lines, 4)["result"].contains("config_error"));
    EXPECT_EQ(read_text(app.file("config.json.bad")), damaged);
    write_text(app.file("config.json"), "[]");
    lines = testkit::run_bridge({R"({"id":5,"cmd":"get_state"})"}, env);
    EXPECT_TRUE(reply_with_id(lines, 5)["result"].contains("config_error"));
    EXPECT_EQ(read_text(app.file("config.json.bad")), damaged);
    EXPECT_EQ(read_text(app.file("config.json.bad.1")), "[]");
}

// A folder on a read-only file system (made so for the program by bubblewrap):
// the write is reported as read-only, not as a missing file.
TEST_F(BoundaryBridge, AReadOnlyFileSystemIsReportedAsReadOnly) {
    if (::system("bwrap --bind / / --ro-bind /tmp /tmp true 2>/dev/null") != 0)
        GTEST_SKIP() << "bubblewrap cannot run here";
    std::string folder = home + "/只读";
    fs::create_directories(folder + "/existing");
    srv.script({FakeReply::chat_tool_call("c1", "write_file", json{{"path", folder + "/新/a.txt"}, {"content", "x"}}.dump()),
                FakeReply::chat_tool_call("c2", "write_file", json{{"path", folder + "/existing/b.txt"}, {"content", "x"}}.dump()),
                FakeReply::chat_text("好"), FakeReply::chat_text("标题")});
    std::string line = json{{"id", 1}, {"cmd", "send_message"},
                            {"args", {{"sessionId", "s1"}, {"text", "写"}, {"mode", "auto"}}}}
                           .dump();
    auto lines = testkit::run_program("/usr/bin/bwrap",
                                      {"--bind", "/", "/", "--ro-bind", folder, folder, "--dev-bind", "/dev", "/dev",
                                       "--", KELVO_BINARY, "bridge"},
                                      {line}, env, 60);
    ASSERT_GE(srv.requests().size(), 3u) << json(lines).dump(1);
    // The request after both calls holds both results.
    std::vector<std::string> results;
    for (const auto& request : srv.requests()) {
        std::vector<std::string> here;
        for (const auto& message : request.body_json().value("messages", json::array()))
            if (message.value("role", "") == "tool") here.push_back(message.dump());
        if (here.size() > results.size()) results = here;
    }
    ASSERT_EQ(results.size(), 2u) << json(lines).dump(1);
    for (const auto& result : results) {
        EXPECT_NE(result.find("Read-only file system"), std::string::npos) << result;
        EXPECT_EQ(result.find("No such file"), std::string::npos) << result;
    }
    EXPECT_FALSE(fs::exists(folder + "/新"));
}

// A Secret Service of its own: a private session bus with GNOME Keyring on it,
// its keyring in a throwaway folder, both ended by process id.
class PrivateSecretService {
public:
    explicit PrivateSecretService(const std::string& dir) {
        if (::system("command -v dbus-daemon >/dev/null && command -v gnome-keyring-daemon >/dev/null") != 0) return;
        std::string out = output("dbus-daemon --session --fork --print-address=1 --print-pid=1");
        size_t nl = out.find('\n');
        if (nl == std::string::npos) return;
        address_ = out.substr(0, nl);
        bus_pid_ = std::atoi(out.c_str() + nl + 1);
        fs::create_directories(dir + "/run");
        ::chmod((dir + "/run").c_str(), 0700);
        std::string env = "env HOME='" + dir + "' XDG_DATA_HOME='" + dir + "/data' XDG_RUNTIME_DIR='" + dir +
                          "/run' DBUS_SESSION_BUS_ADDRESS='" + address_ + "' ";
        output("printf pw | " + env + "gnome-keyring-daemon --unlock --components=secrets");
        // The daemon takes its name on the bus a moment after it forks.
        for (int attempt = 0; attempt < 100 && keyring_pid_ <= 0; ++attempt) {
            std::string owner = output(env + "dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
                                             "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null");
            size_t at = owner.find("uint32 ");
            if (at != std::string::npos) keyring_pid_ = std::atoi(owner.c_str() + at + 7);
            else ::usleep(50000);
        }
    }
    ~PrivateSecretService() {
        for (pid_t pid : {keyring_pid_, bus_pid_})
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                testkit::wait_until_gone(pid);
            }
    }
    bool running() const { return keyring_pid_ > 0; }
    const std::string& address() const { return address_; }
    // The secret stored under the attributes, as the desktop's own tool reads it.
    std::string lookup(const std::string& home) const {
        return output("DBUS_SESSION_BUS_ADDRESS='" + address_ + "' secret-tool lookup xdg:schema io.kelvo.ApiKey home '" + home +
                      "' 2>/dev/null");
    }

private:
    static std::string output(const std::string& command) {
        std::string out;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buf[4096];
            for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
            ::pclose(pipe);
        }
        return out;
    }
    std::string address_;
    pid_t bus_pid_ = -1, keyring_pid_ = -1;
};

// With a Secret Service on the session bus the key lives there: config.json
// holds none, the next start still has it (a turn sends it to the provider),
// and signing out takes it away again. Without one, the file keeps it.
TEST_F(BoundaryBridge, TheKeyLivesInTheSecretServiceWhereOneRuns) {
    std::string dir = testkit::make_temp_dir("kelvo-keyring");
    std::shared_ptr<void> cleanup(nullptr, [&](void*) { testkit::remove_tree(dir); });
    PrivateSecretService service(dir);
    if (!service.running()) GTEST_SKIP() << "no dbus-daemon and gnome-keyring here; the file fallback is tested below";
    const std::string key = "sk-ring-0123456789abcdef";
    ::unlink(app.file("config.json").c_str());
    std::vector<std::string> ring_env = env;
    ring_env.push_back("DBUS_SESSION_BUS_ADDRESS=" + service.address());
    auto lines = testkit::run_bridge(
        {json{{"id", 1}, {"cmd", "activate"},
              {"args", {{"providerId", "deepseek"}, {"key", key}, {"model", "deepseek-chat"}, {"baseUrl", nullptr}}}}
             .dump()},
        ring_env);
    ASSERT_EQ(reply_with_id(lines, 1)["ok"], true) << json(lines).dump();
    std::string stored = read_text(app.file("config.json"));
    EXPECT_EQ(stored.find(key), std::string::npos) << stored;
    EXPECT_NE(stored.find("secret_service"), std::string::npos) << stored;
    EXPECT_EQ(service.lookup(fs::canonical(app.path())), key);

    srv.script({FakeReply::chat_text("你好"), FakeReply::chat_text("标题")});
    lines = testkit::run_bridge({R"({"id":2,"cmd":"get_state"})",
                                 json{{"id", 3}, {"cmd", "send_message"},
                                      {"args", {{"sessionId", "s1"}, {"text", "嗨"}, {"mode", "ask"}}}}
                                     .dump()},
                                ring_env);
    EXPECT_EQ(reply_with_id(lines, 2)["result"]["activated"], true);
    ASSERT_FALSE(srv.requests().empty()) << json(lines).dump(1);
    EXPECT_EQ(srv.requests()[0].header("authorization"), "Bearer " + key);

    lines = testkit::run_bridge({R"({"id":4,"cmd":"deactivate"})"}, ring_env);
    EXPECT_EQ(service.lookup(fs::canonical(app.path())), "");
}

TEST_F(BoundaryBridge, WithoutASecretServiceTheKeyStaysInTheFile) {
    testkit::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ::unlink(app.file("config.json").c_str());
    auto lines = testkit::run_bridge(
        {R"({"id":1,"cmd":"activate","args":{"providerId":"deepseek","key":"sk-file-0123456789abcdef","model":"deepseek-chat","baseUrl":null}})",
         R"({"id":2,"cmd":"get_state"})"},
        env);
    EXPECT_EQ(reply_with_id(lines, 2)["result"]["activated"], true);
    EXPECT_NE(read_text(app.file("config.json")).find("sk-file-0123456789abcdef"), std::string::npos);
    EXPECT_EQ(testkit::file_mode(app.file("config.json")), 0600u);
}

}  // namespace
