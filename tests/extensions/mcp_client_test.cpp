// The tool-server client against the fake server: framing, paging, the tool
// cache, names, results, failures, retries and the end of processes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <future>
#include <thread>

#include "extensions/mcp_client.h"
#include "extensions/registry.h"
#include "extensions/server_commands.h"
#include "tests/extensions/ext_helpers.h"

using namespace ext_test;
using testkit::TempHome;

namespace {

class McpClient : public ServerTest {};

// Waits until our child `pid` has ended with all its threads, without reaping
// it. The main thread of a many-threaded server (node) shows as a zombie while
// its other threads still run and hold its input open; only once the last one
// is gone can the client see the exit, which is what the test needs.
bool wait_until_ended(pid_t pid) {
    // 1000 polls of 20 ms each, so the wait gives up after about 20 seconds.
    for (int i = 0; i < 1000; ++i) {
        siginfo_t info{};
        // WNOWAIT leaves the ended child in place so the client under test can still collect its
        // exit itself, and WNOHANG makes each poll return at once.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;  // reaped already
        // With WNOHANG and no child ready, waitid returns 0 and si_pid stays zero (info starts
        // zeroed), so only a matching pid means the exit can now be seen.
        if (info.si_pid == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Order is kept, so listings are compared as ordered sequences, not as sets.
std::vector<std::string> names_of(const std::vector<ToolDef>& entries) {
    std::vector<std::string> names;
    for (const auto& entry : entries) names.push_back(entry.name);
    return names;
}

}  // namespace

TEST_F(McpClient, OffersEveryPageOfToolsPastABannerAndCachesThem) {
    // The padded name with a space and a hyphen must fold to the key my_files_2 in every offered
    // name, while descriptions keep the name as written.
    write_servers(home, {fake_entry("  My Files-2  ", {"--banner", "--pages", "5", "--log", log_path()}, "trusted")});
    auto entries = mcp_tools_for_model();
    // 14 names: page 0 gives six (p0_a, p0_b, echo, fail, mixed, search_web), then pages 1 to 4
    // give two each, in the order the pages arrive.
    std::vector<std::string> expected{"mcp__my_files_2__p0_a", "mcp__my_files_2__p0_b", "mcp__my_files_2__echo",
                                      "mcp__my_files_2__fail", "mcp__my_files_2__mixed",
                                      "mcp__my_files_2__search_web", "mcp__my_files_2__p1_a", "mcp__my_files_2__p1_b",
                                      "mcp__my_files_2__p2_a", "mcp__my_files_2__p2_b", "mcp__my_files_2__p3_a",
                                      "mcp__my_files_2__p3_b", "mcp__my_files_2__p4_a", "mcp__my_files_2__p4_b"};
    EXPECT_EQ(names_of(entries), expected);

    // Index 2 is echo in the expected order above.
    const ToolDef& echo = entries[2];
    // Each description starts with a prefix holding the server's display name as written (not its
    // key) and its trust setting, then the server's own description.
    EXPECT_EQ(echo.description, "[外部 MCP:My Files-2 trust=trusted] Echoes its text");
    EXPECT_EQ(echo.parameters["properties"]["text"]["type"], "string");
    // p0_a has no description of its own, so a fixed fallback text follows the prefix.
    EXPECT_EQ(entries[0].description, "[外部 MCP:My Files-2 trust=trusted] 外部 MCP 工具");
    // entries[5], search_web, is offered an object schema with no properties.
    EXPECT_EQ(entries[5].parameters, (json{{"type", "object"}, {"properties", json::object()}}));

    // The server's own "search_web" would read like "search.web": offered once, as the first.
    EXPECT_EQ(entries[5].description, "[外部 MCP:My Files-2 trust=trusted] A dotted name");

    // Listing again must not start a second process: initialize and its notification appear once
    // in the server's log.
    auto again = mcp_tools_for_model();
    EXPECT_EQ(names_of(again), expected);
    auto log = server_log();
    EXPECT_EQ(count_of(log, "initialize"), 1u);
    EXPECT_EQ(count_of(log, "notifications/initialized"), 1u);
    // Five pages mean five tools/list requests in all, each sent by the first listing alone.
    EXPECT_EQ(count_of(log, "tools/list"), 5u) << "every page once: the second listing is cached";
}

TEST_F(McpClient, CallResultsBecomeTextForTheModel) {
    write_servers(home, {fake_entry("Tools", {"--log", log_path()})});
    // ok picks whether the value or the error of the result is compared with text.
    struct Case {
        std::string name;
        json args;
        bool ok;
        std::string text;
    };
    // A result renders as a header with status, the server's display name and the tool's own name,
    // then its content; mixed shows a non-text part replaced by a note, bare shows a result
    // rendered as its JSON, and nosuch shows a JSON-RPC error carried as its raw error object.
    std::vector<Case> cases = {
        {"mcp__tools__echo", {{"text", "你好"}}, true, "MCP 结果(status=ok;server=Tools;tool=echo):\n你好"},
        {"mcp__tools__mixed", json::object(), true,
         "MCP 结果(status=ok;server=Tools;tool=mixed):\ncaption\n[图片 image/png,约 1 KB,未转给模型]"},
        {"mcp__tools__bare", json::object(), true, "MCP 结果(status=ok;server=Tools;tool=bare):\n{\"value\":1}"},
        // isError: the same text, but reported as a failure so the card shows it.
        {"mcp__tools__fail", json::object(), false, "MCP 结果(status=error;server=Tools;tool=fail):\nit broke"},
        {"mcp__tools__nosuch", json::object(), false,
         "MCP 工具失败:server=Tools;tool=nosuch;error=jsonrpc error:{\"code\":-32602,\"message\":\"unknown tool\"}"},
    };
    for (const auto& c : cases) {
        // All five calls go through one process of the Tools server, which the initialize count at
        // the end checks.
        auto result = call_mcp_tool(c.name, c.args);
        ASSERT_EQ(result.has_value(), c.ok) << c.name;
        EXPECT_EQ(c.ok ? *result : result.error(), c.text) << c.name;
    }
    // The loop checks every logged call failure names nosuch on Tools, so the isError result of
    // fail must not be logged as one.
    bool logged_failure = false;
    for (const auto& event : client_log())
        if (event["event"] == "mcp_tool_call_failed") {
            EXPECT_EQ(event["tool"], "nosuch");
            EXPECT_EQ(event["server"], "Tools");
            logged_failure = true;
        }
    EXPECT_TRUE(logged_failure);
    EXPECT_EQ(count_of(server_log(), "initialize"), 1u) << "one process serves every call";
}

TEST_F(McpClient, SanitisedAndNestedToolNamesReachTheServerByItsOwnName) {
    write_servers(home, {fake_entry("a", {"--log", log_path()})});
    ASSERT_FALSE(mcp_tools_for_model().empty());
    // search_web is the sanitised form of the server's search.web, so the call has to be sent
    // under the dotted name, as the log check below shows.
    auto dotted = call_mcp_tool("mcp__a__search_web", {{"q", "kelvo"}});
    ASSERT_TRUE(dotted) << dotted.error();
    EXPECT_EQ(*dotted, "MCP 结果(status=ok;server=a;tool=search_web):\nsearched kelvo");
    // The key ends at the first "__": the rest, "b__c", is the tool part.
    auto nested = call_mcp_tool("mcp__a__b__c", json::object());
    // The server has no tool b__c, so the call fails, but only after reaching the server under
    // that name.
    ASSERT_FALSE(nested);
    EXPECT_TRUE(nested.error().starts_with("MCP 工具失败:server=a;tool=b__c;")) << nested.error();
    auto log = server_log();
    // The fake logs each tools/call with the tool name it received.
    EXPECT_EQ(count_of(log, "tools/call search.web"), 1u);
    EXPECT_EQ(count_of(log, "tools/call b__c"), 1u);
}

TEST_F(McpClient, RefusesBadNamesMissingAndDeniedServersWithoutStartingAnything) {
    // Trust deny: the server must never be started or offered.
    write_servers(home, {fake_entry("Locked", {"--log", log_path()}, "deny")});
    // In order: no tool part, an empty key, an empty tool part, a wrong prefix, a key no entry
    // has, and the denied server, whose refusal names it by display name Locked though called by
    // key locked.
    std::vector<std::pair<std::string, std::string>> cases = {
        {"mcp__x", "MCP 工具名不合法:mcp__x"},
        {"mcp____tool", "MCP 工具名不合法:mcp____tool"},
        {"mcp__key__", "MCP 工具名不合法:mcp__key__"},
        {"mcpx__a__b", "MCP 工具名不合法:mcpx__a__b"},
        {"mcp__gone__echo", "找不到 MCP server:gone(可能已被删除)"},
        {"mcp__locked__echo", "MCP server「Locked」被设为拒绝,不执行。"},
    };
    for (const auto& [name, text] : cases) {
        auto result = call_mcp_tool(name, json::object());
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error(), text);
    }
    // Listing is checked after the calls, and still nothing may have been started.
    EXPECT_TRUE(mcp_tools_for_model().empty()) << "a denied server's tools are not offered";
    EXPECT_TRUE(server_log().empty()) << "a denied server is never started";
}

TEST_F(McpClient, SkipsJunkForeignIdsAndNotifications) {
    // --garbage mixes junk lines, replies with other ids and notifications into the output; the
    // call must still pick out its own reply.
    write_servers(home, {fake_entry("noisy", {"--garbage"})});
    auto result = call_mcp_tool("mcp__noisy__echo", {{"text", "through"}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, "MCP 结果(status=ok;server=noisy;tool=echo):\nthrough");
}

TEST_F(McpClient, AServerThatOnlyWritesGarbageIsLeftOutAndLogged) {
    write_servers(home, {fake_entry("junk", {"--only-garbage"}), fake_entry("good", {})});
    // good is started before the limits are shortened, so only junk faces the 1500 ms limit.
    ASSERT_EQ(mcp_test("good")["ok"], true);  // started with time to spare, however busy the machine
    // With 1500 ms limits the junk server's initialize times out quickly instead of holding up the
    // listing.
    set_mcp_timings(fast_timings(std::chrono::milliseconds(1500)));
    auto names = names_of(mcp_tools_for_model());
    ASSERT_FALSE(names.empty());
    // Every offered tool comes from good; junk adds none.
    for (const auto& name : names) EXPECT_TRUE(name.starts_with("mcp__good__")) << name;
    bool logged = false;
    for (const auto& event : client_log()) {
        if (event["event"] != "mcp_server_unavailable") continue;
        EXPECT_EQ(event["server"], "junk");
        EXPECT_EQ(event["error"], "initialize timed out");
        logged = true;
    }
    EXPECT_TRUE(logged);
}

TEST_F(McpClient, ACallThatTimesOutIsNeverSentTwice) {
    // --hang tools/call makes the fake never answer a tools/call.
    write_servers(home, {fake_entry("slow", {"--hang", "tools/call", "--log", log_path()})});
    // The handshake and listing finish under normal limits before the short ones apply to the
    // call.
    ASSERT_EQ(mcp_test("slow")["ok"], true);
    set_mcp_timings(fast_timings(std::chrono::milliseconds(1500)));
    auto result = call_mcp_tool("mcp__slow__echo", {{"text", "pay once"}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "MCP 工具失败:server=slow;tool=echo;error=tools/call timed out");
    // After the timeout the call is not resent: exactly one tools/call reached the server.
    EXPECT_EQ(count_of(server_log(), "tools/call echo"), 1u);
}

TEST_F(McpClient, ACallWhoseServerDiesMidCallIsNotRepeated) {
    // --exit-on tools/call makes the fake exit when the call arrives.
    write_servers(home, {fake_entry("crashy", {"--exit-on", "tools/call", "--log", log_path()})});
    auto result = call_mcp_tool("mcp__crashy__echo", {{"text", "x"}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "MCP 工具失败:server=crashy;tool=echo;error=tools/call disconnected");
    auto log = server_log();
    // Neither the call is resent nor the server restarted after the disconnect.
    EXPECT_EQ(count_of(log, "tools/call echo"), 1u);
    EXPECT_EQ(count_of(log, "initialize"), 1u);
}

TEST_F(McpClient, ACallFindingItsServerGoneRunsOnAFreshProcess) {
    // --exit-after-call makes the fake answer one call and then exit.
    write_servers(home, {fake_entry("once", {"--exit-after-call", "--log", log_path()})});
    auto first = call_mcp_tool("mcp__once__echo", {{"text", "one"}});
    ASSERT_TRUE(first) << first.error();
    auto pids = recorded_pids(home);
    ASSERT_EQ(pids.size(), 1u);
    // Waiting for the exit makes the second call find the process gone instead of racing its end.
    ASSERT_TRUE(wait_until_ended(pids[0]));
    auto second = call_mcp_tool("mcp__once__echo", {{"text", "two"}});
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, "MCP 结果(status=ok;server=once;tool=echo):\ntwo");
    auto log = server_log();
    // Two initializes and two recorded pids show the second call ran on a new process.
    EXPECT_EQ(count_of(log, "initialize"), 2u);
    EXPECT_EQ(count_of(log, "tools/call echo"), 2u) << "each call reached a server exactly once";
    EXPECT_EQ(recorded_pids(home).size(), 2u);
}

TEST_F(McpClient, AListingWhoseServerDiesIsTriedOnceMore) {
    // The fake exits on every tools/list, so the retry fails too and the failure is reported.
    write_servers(home, {fake_entry("flaky", {"--exit-on", "tools/list", "--log", log_path()})});
    json answer = mcp_test("flaky");
    // The failure answer holds ok false, the name and the error, and nothing else.
    EXPECT_EQ(answer, (json{{"ok", false}, {"name", "flaky"}, {"error", "tools/list disconnected"}}));
    auto log = server_log();
    // Exactly one retry: two processes, two listings.
    EXPECT_EQ(count_of(log, "initialize"), 2u);
    EXPECT_EQ(count_of(log, "tools/list"), 2u);
}

TEST_F(McpClient, ChangedArgumentsStartANewProcessAndEndTheOld) {
    write_servers(home, {fake_entry("svc", {"--log", log_path()})});
    ASSERT_TRUE(call_mcp_tool("mcp__svc__echo", {{"text", "a"}}));
    // Same name, different args: the second call must run on a new process while the first ends.
    write_servers(home, {fake_entry("svc", {"--log", log_path(), "--pages", "1"})});
    ASSERT_TRUE(call_mcp_tool("mcp__svc__echo", {{"text", "b"}}));
    auto pids = recorded_pids(home);
    ASSERT_EQ(pids.size(), 2u);
    // The old pid must go away while the new one keeps running.
    EXPECT_TRUE(testkit::wait_until_gone(pids[0]));
    EXPECT_TRUE(testkit::process_alive(pids[1]));
}

TEST_F(McpClient, DuplicateKeysKeepTheirOwnServers) {
    // Both names are only Chinese characters: both give "server".
    write_servers(home, {fake_entry("文件", {"--log", home.file("one.log")}),
                         fake_entry("网页", {"--log", home.file("two.log")})});
    // The second entry whose key would clash gets the suffix _2.
    auto names = names_of(mcp_tools_for_model());
    EXPECT_NE(std::find(names.begin(), names.end(), "mcp__server__echo"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "mcp__server_2__echo"), names.end());
    // Calling server_2 must reach only the second entry's process, logged in two.log.
    ASSERT_TRUE(call_mcp_tool("mcp__server_2__echo", {{"text", "x"}}));
    // Listing again after the call must give the same number of tools.
    ASSERT_TRUE(mcp_tools_for_model().size() == names.size());
    EXPECT_EQ(count_of(testkit::lines_of(home.file("one.log")), "initialize"), 1u) << "no server kills the other's process";
    EXPECT_EQ(count_of(testkit::lines_of(home.file("two.log")), "initialize"), 1u);
    EXPECT_EQ(count_of(testkit::lines_of(home.file("two.log")), "tools/call echo"), 1u);
}

TEST_F(McpClient, RecordsProcessesAndEventsInPrivateFiles) {
    write_servers(home, {fake_entry("Rec", {})});
    ASSERT_TRUE(call_mcp_tool("mcp__rec__echo", {{"text", "x"}}));
    // 0600: read and write for the owner only.
    EXPECT_EQ(testkit::file_mode(home.file("mcp.pids")), 0600u);
    EXPECT_EQ(testkit::file_mode(home.file("mcp.log.jsonl")), 0600u);
    auto events = client_log();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0]["event"], "mcp_server_spawned");
    EXPECT_EQ(events[0]["server"], "Rec");
    EXPECT_EQ(events[0]["pid"], recorded_pids(home).at(0));
    // The server field here is the name the server reports for itself, fake-tools, not the
    // configured Rec.
    EXPECT_EQ(events[1],
              (json{{"event", "mcp_server_initialized"}, {"server", "fake-tools"}, {"protocolVersion", "2025-06-18"}}));
    auto records = testkit::lines_of(home.file("mcp.log.jsonl"));
    // Each record in the file wraps the event under entry beside a ts string of 16 characters;
    // record 1 is the initialized event.
    EXPECT_EQ(json::parse(records.at(1))["ts"].get<std::string>().size(), 16u);
}

TEST_F(McpClient, TheLogIsBoundedAsAWhole) {
    // A log just over the bound is moved aside whole by the next event, and an
    // older moved-aside log gives way to it: two files at most.
    testkit::write_text(home.file("mcp.log.jsonl.1"), "oldest\n");
    // One byte over MCP_LOG_ROTATE_BYTES makes the next event rotate the log.
    std::string full(static_cast<size_t>(MCP_LOG_ROTATE_BYTES) + 1, 'x');
    testkit::write_text(home.file("mcp.log.jsonl"), full);
    mcp_log({{"event", "after"}});
    // The full log replaces the older .1 file, whose oldest line is gone.
    EXPECT_EQ(testkit::read_text(home.file("mcp.log.jsonl.1")), full);
    auto lines = testkit::lines_of(home.file("mcp.log.jsonl"));
    ASSERT_EQ(lines.size(), 1u);
    // The new file starts with the event that caused the rotation.
    EXPECT_EQ(json::parse(lines[0])["entry"]["event"], "after");
    mcp_log({{"event", "next"}});
    EXPECT_EQ(testkit::lines_of(home.file("mcp.log.jsonl")).size(), 2u) << "a small log is appended to";
}

TEST_F(McpClient, ReportsProgramsThatCannotStart) {
    // An entry with only a name and a command whose program does not exist.
    write_servers(home, {{{"name", "ghost"}, {"command", "/nonexistent/kelvo-server"}}});
    json answer = mcp_test("ghost");
    EXPECT_EQ(answer["ok"], false);
    // The error carries the system's text for the failed spawn, and no pid is recorded.
    EXPECT_EQ(answer["error"], "spawn failed:No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(home.file("mcp.pids")));
}

TEST_F(McpClient, ClosingEndsEveryServerAlsoOneThatIgnoresTermOrIsBusy) {
    write_servers(home, {fake_entry("plain", {}), fake_entry("stubborn", {"--ignore-term"}),
                         fake_entry("busy", {"--hang", "tools/call", "--log", log_path()})});
    ASSERT_EQ(mcp_test("plain")["ok"], true);
    ASSERT_EQ(mcp_test("stubborn")["ok"], true);
    // The busy call runs on another thread so close_all_servers can run while it waits for its
    // answer.
    auto call = std::async(std::launch::async, [] { return call_mcp_tool("mcp__busy__echo", {{"text", "x"}}); });
    // Up to 500 polls of 20 ms, about 10 seconds, until the call shows in the server's log.
    for (int i = 0; i < 500 && count_of(server_log(), "tools/call echo") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(count_of(server_log(), "tools/call echo"), 1u) << "the call reached the server";
    auto pids = recorded_pids(home);
    // One pid each for plain, stubborn and busy.
    ASSERT_EQ(pids.size(), 3u);
    close_all_servers();
    // All three must end within 500 ms, stubborn too, though it ignores SIGTERM.
    for (int pid : pids) EXPECT_TRUE(testkit::wait_until_gone(pid, std::chrono::milliseconds(500))) << pid;
    EXPECT_FALSE(std::filesystem::exists(home.file("mcp.pids")));
    // Ending its server must release the waiting call within 2 seconds, as a disconnect.
    ASSERT_EQ(call.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    auto result = call.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "MCP 工具失败:server=busy;tool=echo;error=tools/call disconnected");
}

TEST(McpNames, ServerKeys) {
    // The cases show the rule: lower-case ASCII letters and digits are kept, every run of anything
    // else (space, tab, hyphen, underscores, ideographic space, Chinese) becomes one underscore,
    // underscores at the ends are dropped, and an empty result becomes server; so "数据 db" gives
    // "_db" and then "db".
    std::vector<std::pair<std::string, std::string>> cases = {
        {"  My Files-2  ", "my_files_2"}, {"文件服务", "server"}, {"", "server"},     {"__a__b__", "a_b"},
        {"GitHub Tools", "github_tools"}, {"a\tb", "a_b"},         {"数据 db", "db"}, {"x　y", "x_y"},
    };
    for (const auto& [name, key] : cases) EXPECT_EQ(server_key(name), key) << name;
}

TEST(McpNames, SanitisedToolNames) {
    // Letters, digits, hyphens and underscores stay with their case; each other character becomes
    // one underscore, so "a b/c" gives a_b_c and the two characters of "查询" give "__"; an empty
    // name gives tool.
    std::vector<std::pair<std::string, std::string>> cases = {
        {"search.web", "search_web"}, {"Read-File_2", "Read-File_2"}, {"", "tool"}, {"查询", "__"}, {"a b/c", "a_b_c"},
    };
    for (const auto& [name, sanitised] : cases) EXPECT_EQ(sanitize_tool_name(name), sanitised) << name;
}
