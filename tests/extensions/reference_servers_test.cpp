// The reference tool servers from npm, which nobody here wrote: listed, tested
// and called through the same client as every configured server.
#include <gtest/gtest.h>

#include <filesystem>

#include "extensions/mcp_client.h"
#include "extensions/registry.h"
#include "extensions/server_commands.h"
#include "tests/extensions/ext_helpers.h"

using namespace ext_test;
using testkit::TempHome;

namespace {

std::string server_bin(const std::string& name) {
    return std::string(KELVO_SOURCE_DIR) + "/tests/extensions/npm/node_modules/.bin/" + name;
}

class ReferenceServers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(server_bin("mcp-server-everything"))) << "the npm set-up did not run";
        set_mcp_timings(fast_timings(std::chrono::milliseconds(20000)));
        shared = testkit::make_temp_dir("kelvo-shared");
        testkit::write_text(shared + "/note.txt", "第一行\nsecond line\n");
        ASSERT_TRUE(mcp_save("Everything", server_bin("mcp-server-everything"), "stdio", "trusted"));
        ASSERT_TRUE(mcp_save("My Files", server_bin("mcp-server-filesystem"), shared, "ask"));
    }
    void TearDown() override {
        close_all_servers();
        set_mcp_timings(McpTimings{});
        testkit::remove_tree(shared);
    }
    TempHome home;
    std::string shared;
};

}  // namespace

TEST_F(ReferenceServers, AreTestedAndListed) {
    json everything = mcp_test("Everything");
    ASSERT_EQ(everything["ok"], true) << everything.dump();
    EXPECT_GE(everything["tool_count"].get<int>(), 5);
    EXPECT_LE(everything["tools"].size(), 10u);
    EXPECT_NE(std::find(everything["tools"].begin(), everything["tools"].end(), "echo"), everything["tools"].end());

    json files = mcp_test("My Files");
    ASSERT_EQ(files["ok"], true) << files.dump();

    std::vector<std::string> names;
    for (const auto& entry : mcp_tools_for_model()) names.push_back(entry["function"]["name"]);
    EXPECT_NE(std::find(names.begin(), names.end(), "mcp__everything__echo"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "mcp__my_files__read_text_file"), names.end());
    for (const auto& name : names)
        EXPECT_TRUE(name.starts_with("mcp__everything__") || name.starts_with("mcp__my_files__")) << name;

    bool initialized = false;
    for (const auto& line : testkit::lines_of(home.file("mcp.log.jsonl"))) {
        json entry = json::parse(line)["entry"];
        if (entry["event"] == "mcp_server_initialized" && entry["server"] == "mcp-servers/everything") initialized = true;
    }
    EXPECT_TRUE(initialized);
}

TEST_F(ReferenceServers, AreCalled) {
    auto echo = call_mcp_tool("mcp__everything__echo", {{"message", "你好 Kelvo"}});
    ASSERT_TRUE(echo) << echo.error();
    EXPECT_EQ(*echo, "MCP 结果(status=ok;server=Everything;tool=echo):\nEcho: 你好 Kelvo");

    auto read = call_mcp_tool("mcp__my_files__read_text_file", {{"path", shared + "/note.txt"}});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, "MCP 结果(status=ok;server=My Files;tool=read_text_file):\n第一行\nsecond line\n");

    // Outside the allowed folder the server answers with isError: a failure.
    auto outside = call_mcp_tool("mcp__my_files__read_text_file", {{"path", "/etc/hostname"}});
    ASSERT_FALSE(outside);
    EXPECT_TRUE(outside.error().starts_with("MCP 结果(status=error;server=My Files;tool=read_text_file):\n"))
        << outside.error();

    EXPECT_EQ(trust_of_tool("mcp__everything__echo"), "trusted");
    EXPECT_EQ(trust_of_tool("mcp__my_files__read_text_file"), "ask");
}

TEST_F(ReferenceServers, EndWithTheWindow) {
    ASSERT_EQ(mcp_test("Everything")["ok"], true);
    ASSERT_EQ(mcp_test("My Files")["ok"], true);
    auto pids = recorded_pids(home);
    ASSERT_EQ(pids.size(), 2u);
    close_all_servers();
    for (int pid : pids) EXPECT_TRUE(testkit::wait_until_gone(pid, std::chrono::seconds(1))) << pid;
    EXPECT_FALSE(std::filesystem::exists(home.file("mcp.pids")));
}
