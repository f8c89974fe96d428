// The reference tool servers from npm, which nobody here wrote: listed, tested
// and called through the same client as every configured server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "extensions/mcp_client.h"
#include "extensions/registry.h"
#include "extensions/server_commands.h"
#include "tests/extensions/ext_helpers.h"

using namespace ext_test;
using testkit::TempHome;

namespace {

// Builds a path into the npm set-up's node_modules/.bin; SetUp asserts that mcp-server-everything
// exists there, so a missing npm install fails every test of the fixture at once.
std::string server_bin(const std::string& name) {
    return std::string(KELVO_SOURCE_DIR) + "/tests/extensions/npm/node_modules/.bin/" + name;
}

// server-everything in its own Streamable HTTP mode on a free port of 127.0.0.1,
// ended with the scope.
class EverythingOverHttp {
public:
    // Picks a port first, then starts node with a small environment: PORT for the server, PATH so
    // posix_spawnp can find node, and HOME only when the test's own environment has one. If the
    // spawn fails, pid_ stays -1, so ready() returns false and the destructor does nothing.
    EverythingOverHttp() {
        port_ = free_port();
        std::string script = std::string(KELVO_SOURCE_DIR) +
                             "/tests/extensions/npm/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
        std::string port_env = "PORT=" + std::to_string(port_);
        // getenv("PATH") may return null; the server then gets an empty PATH instead of a null
        // pointer being read.
        std::vector<std::string> env_text{port_env, "PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "")};
        if (const char* home = getenv("HOME")) env_text.push_back(std::string("HOME=") + home);
        std::vector<char*> env;
        // The char pointers point into env_text's strings, so env_text must stay alive until
        // posix_spawnp has run; both are locals of this constructor.
        for (auto& item : env_text) env.push_back(item.data());
        env.push_back(nullptr);
        std::vector<std::string> argv_text{"node", script, "streamableHttp"};
        std::vector<char*> argv;
        for (auto& item : argv_text) argv.push_back(item.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "node", nullptr, nullptr, argv.data(), env.data()) != 0) pid_ = -1;
    }
    // SIGTERM is followed by a blocking waitpid, which reaps the child, so the end of the scope
    // also waits for the server to exit.
    ~EverythingOverHttp() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    // Waits until the server accepts connections.
    bool ready() const {
        // Polls every 50 ms for up to 60 s. It returns false at once if the spawn failed or
        // waitpid with WNOHANG reports that the child already exited.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            if (pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) != 0) return false;
            if (accepts()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

private:
    // Binds port 0 on the loopback address, so the kernel picks an unused port, and reads it back
    // with getsockname. The socket is then closed, leaving the port for node to bind through PORT.
    static int free_port() {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        ::close(fd);
        // The port arrives in network byte order; ntohs turns it into the host number used in
        // PORT= and in url().
        return ntohs(addr.sin_port);
    }
    bool accepts() const {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
    }
    int port_ = 0;
    pid_t pid_ = -1;
};

// Returns the first bridge line whose id equals id, so event lines without an id never match. With
// no such line it returns null; indexing that null with a key gives null again, so the assertions
// that follow fail instead of throwing.
json bridge_reply(const std::vector<json>& lines, int id) {
    for (const auto& line : lines)
        if (line.is_object() && line.value("id", json()) == id) return line;
    return nullptr;
}

class ReferenceServers : public ::testing::Test {
protected:
    // Timings of 20 s leave room for the npm servers to start. Everything gets "stdio" as its
    // argument and trust trusted; My Files gets the shared folder as its argument and trust ask,
    // and AreCalled shows that folder is the only place it reads.
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(server_bin("mcp-server-everything"))) << "the npm set-up did not run";
        set_mcp_timings(fast_timings(std::chrono::milliseconds(20000)));
        shared = testkit::make_temp_dir("kelvo-shared");
        // The first line is not ASCII, so the exact text AreCalled expects back also checks that
        // UTF-8 comes through the server unchanged.
        testkit::write_text(shared + "/note.txt", "第一行\nsecond line\n");
        ASSERT_TRUE(mcp_save("Everything", server_bin("mcp-server-everything"), "stdio", "trusted"));
        ASSERT_TRUE(mcp_save("My Files", server_bin("mcp-server-filesystem"), shared, "ask"));
    }
    // Servers are closed before the default timings come back and before the folder they may be
    // using is removed.
    void TearDown() override {
        close_all_servers();
        set_mcp_timings(McpTimings{});
        testkit::remove_tree(shared);
    }
    // gtest constructs this member before SetUp runs, so mcp_save writes into this home's
    // mcp.json, which the tests then read through home.file.
    TempHome home;
    std::string shared;
};

}  // namespace

// The reply's tool_count must be at least 5 while its tools list holds at most 10 names, and
// "echo" must be among them.
TEST_F(ReferenceServers, AreTestedAndListed) {
    json everything = mcp_test("Everything");
    ASSERT_EQ(everything["ok"], true) << everything.dump();
    EXPECT_GE(everything["tool_count"].get<int>(), 5);
    EXPECT_LE(everything["tools"].size(), 10u);
    EXPECT_NE(std::find(everything["tools"].begin(), everything["tools"].end(), "echo"), everything["tools"].end());

    json files = mcp_test("My Files");
    ASSERT_EQ(files["ok"], true) << files.dump();

    std::vector<std::string> names;
    // Model-facing names are mcp__<key>__<tool>, with "My Files" keyed as my_files. Every name
    // must belong to one of the two saved servers.
    for (const auto& tool : mcp_tools_for_model()) names.push_back(tool.name);
    EXPECT_NE(std::find(names.begin(), names.end(), "mcp__everything__echo"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "mcp__my_files__read_text_file"), names.end());
    for (const auto& name : names)
        EXPECT_TRUE(name.starts_with("mcp__everything__") || name.starts_with("mcp__my_files__")) << name;

    bool initialized = false;
    for (const auto& line : testkit::lines_of(home.file("mcp.log.jsonl"))) {
        json entry = json::parse(line)["entry"];
        // The initialized event names the server by the string "mcp-servers/everything", not by
        // its display name.
        if (entry["event"] == "mcp_server_initialized" && entry["server"] == "mcp-servers/everything") initialized = true;
    }
    EXPECT_TRUE(initialized);
}

TEST_F(ReferenceServers, AreCalled) {
    // A result is a header giving status, the server's display name and the tool, then a newline
    // and the tool's text.
    auto echo = call_mcp_tool("mcp__everything__echo", {{"message", "你好 Kelvo"}});
    ASSERT_TRUE(echo) << echo.error();
    EXPECT_EQ(*echo, "MCP 结果(status=ok;server=Everything;tool=echo):\nEcho: 你好 Kelvo");

    auto read = call_mcp_tool("mcp__my_files__read_text_file", {{"path", shared + "/note.txt"}});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, "MCP 结果(status=ok;server=My Files;tool=read_text_file):\n第一行\nsecond line\n");

    // Outside the allowed folder the server answers with isError: a failure.
    auto outside = call_mcp_tool("mcp__my_files__read_text_file", {{"path", "/etc/hostname"}});
    // When the server answers with isError, the call is a failure, but its error text keeps the
    // same header with status=error.
    ASSERT_FALSE(outside);
    EXPECT_TRUE(outside.error().starts_with("MCP 结果(status=error;server=My Files;tool=read_text_file):\n"))
        << outside.error();

    // Each tool's trust comes from the trust its server was saved with in SetUp.
    EXPECT_EQ(trust_of_tool("mcp__everything__echo"), "trusted");
    EXPECT_EQ(trust_of_tool("mcp__my_files__read_text_file"), "ask");
}

// Each mcp_test starts one process recorded in mcp.pids. close_all_servers must end both within a
// second and remove that file.
TEST_F(ReferenceServers, EndWithTheWindow) {
    ASSERT_EQ(mcp_test("Everything")["ok"], true);
    ASSERT_EQ(mcp_test("My Files")["ok"], true);
    auto pids = recorded_pids(home);
    ASSERT_EQ(pids.size(), 2u);
    close_all_servers();
    for (int pid : pids) EXPECT_TRUE(testkit::wait_until_gone(pid, std::chrono::seconds(1))) << pid;
    EXPECT_FALSE(std::filesystem::exists(home.file("mcp.pids")));
}

TEST_F(ReferenceServers, OfferTheSameToolsAndAnswersOverHttp) {
    EverythingOverHttp web;
    ASSERT_TRUE(web.ready()) << "server-everything did not start in its HTTP mode";
    auto command = [](int id, const std::string& name, const json& args) {
        return json{{"id", id}, {"cmd", name}, {"args", args}}.dump();
    };
    // All three commands go to one bridge. Reply 1 lists the servers after the save; index 2 is
    // the new entry, placed after the two from SetUp.
    auto lines = testkit::run_bridge({
        command(1, "mcp_save", {{"name", "Everything Web"}, {"url", web.url()}, {"trust", "trusted"}}),
        command(2, "mcp_test", {{"name", "Everything"}}),
        command(3, "mcp_test", {{"name", "Everything Web"}}),
    });
    json over_stdio = bridge_reply(lines, 2)["result"];
    json over_http = bridge_reply(lines, 3)["result"];
    ASSERT_EQ(over_http["ok"], true) << over_http.dump();
    EXPECT_EQ(over_http["tool_count"], over_stdio["tool_count"]);
    EXPECT_EQ(over_http["tools"], over_stdio["tools"]);
    EXPECT_EQ(bridge_reply(lines, 1)["result"]["servers"][2]["url"], web.url());

    struct Call {
        std::string tool;
        json args;
    };
    // Each tool is called with the same arguments over stdio and over HTTP; get-sum adds a=2 and
    // b=40.
    for (const Call& call : std::vector<Call>{{"echo", {{"message", "你好 Kelvo"}}}, {"get-sum", {{"a", 2}, {"b", 40}}}}) {
        auto local = call_mcp_tool("mcp__everything__" + call.tool, call.args);
        auto remote = call_mcp_tool("mcp__everything_web__" + call.tool, call.args);
        ASSERT_TRUE(local) << local.error();
        ASSERT_TRUE(remote) << remote.error();
        // Cutting from ":\n" drops the header, whose server names differ (Everything vs Everything
        // Web), so only the bodies are compared.
        std::string local_body = local->substr(local->find(":\n"));
        std::string remote_body = remote->substr(remote->find(":\n"));
        EXPECT_EQ(remote_body, local_body) << call.tool;
    }
    // A remote server starts no process of Kelvo's: only the two programs are recorded.
    EXPECT_EQ(recorded_pids(home).size(), 1u);
}
