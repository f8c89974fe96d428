// The tool-server client against servers that do more than answer: requests of
// their own, echoes, progress, silence, floods, changing lists, failed starts,
// long names and rich contents.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "base/home.h"
#include "extensions/mcp_client.h"
#include "extensions/mcp_render.h"
#include "extensions/registry.h"
#include "extensions/server_commands.h"
#include "extensions/server_process.h"
#include "tests/extensions/ext_helpers.h"

using namespace ext_test;
using testkit::TempHome;
using namespace std::chrono_literals;

namespace {

class HostileServer : public ServerTest {
protected:
    // Collects the client-log entries whose "event" equals name, oldest first. Tests count these
    // entries to tell how many starts, failures, page caps or failed refreshes took place.
    std::vector<json> events_named(const std::string& name) {
        std::vector<json> out;
        for (const auto& entry : client_log())
            if (entry["event"] == name) out.push_back(entry);
        return out;
    }
    // True as soon as any line of the fake server's log begins with start. Used where the rest of
    // the line (ids, arguments) is not fixed.
    bool log_has_line_starting(const std::string& start) {
        for (const auto& line : server_log())
            if (line.starts_with(start)) return true;
        return false;
    }
    // Waits (generously, for a loaded machine) until `check` holds.
    template <typename Check>
    bool eventually(Check check) {
        // Tries up to 1000 times, 20 ms apart, so the wait is about 20 s plus the time the checks
        // take. The final check after the loop still counts a condition that became true during
        // the last sleep.
        for (int i = 0; i < 1000; ++i) {
            if (check()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return check();
    }
};

// Keeps the offer's order, so comparing two listings with == also checks that the order stays the
// same from turn to turn.
std::vector<std::string> names_of(const std::vector<ToolDef>& entries) {
    std::vector<std::string> names;
    for (const auto& entry : entries) names.push_back(entry.name);
    return names;
}

bool contains(const std::vector<std::string>& items, const std::string& item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

}  // namespace

// With --ask-first the fake sends its own requests before it answers the call. It logs each answer
// it receives as "answer <id> <json>", under the id it used.
TEST_F(HostileServer, RequestsFromTheServerAreAnsweredAndAReusedIdIsNotTheAnswer) {
    write_servers(home, {fake_entry("Asker", {"--ask-first", "--log", log_path()})});
    // The server asks three things, the last one under the call's own id (4:
    // 1 to 3 were the discovery, the handshake and the listing), and answers
    // the call only once all three are answered.
    auto result = call_mcp_tool("mcp__asker__echo", {{"text", "回来了"}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, "MCP 结果(status=ok;server=Asker;tool=echo):\n回来了");

    auto log = server_log();
    // The first request is answered with an empty object.
    EXPECT_TRUE(contains(log, "answer \"ask-1\" {}")) << "ping";
    // Kelvo declares neither roots nor sampling: both get method-not-found, and no folder is named.
    for (const char* asked : {"answer \"ask-2\" ", "answer 4 "}) {
        auto line = std::find_if(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(asked); });
        ASSERT_NE(line, log.end()) << asked;
        json answer = json::parse(line->substr(std::string(asked).size()));
        EXPECT_EQ(answer["error"]["code"], -32601) << *line;
        EXPECT_FALSE(answer.contains("roots")) << *line;
    }
}

TEST_F(HostileServer, AProgramThatEchoesItsInputIsNotAHealthyServer) {
    write_servers(home, {fake_entry("Parrot", {"--echo"})});
    json answer = mcp_test("Parrot");
    EXPECT_EQ(answer["ok"], false) << answer.dump();
    // A failed test reports no tool count at all, not a count of zero.
    EXPECT_FALSE(answer.contains("tool_count"));
    EXPECT_TRUE(names_of(mcp_tools_for_model()).empty());
}

// In the three cases, call_wait is the quiet wait that progress renews, and call_max caps the
// whole call. Case 1: 15 steps at 200 ms take about 3 s, and each gap is under 2000 ms, so it
// finishes well within 60 s. Case 2: 200 steps take about 40 s, so the 3000 ms cap ends it. Case
// 3: nothing arrives, so it ends after 1000 ms.
TEST_F(HostileServer, ProgressExtendsACallUpToItsHardLimitAndShowsOnTheRow) {
    struct Case {
        const char* what;
        std::vector<std::string> switches;
        std::chrono::milliseconds wait, hard_max;
        bool ok;
    };
    // Progress every 200 ms for about 3 s: well past the quiet wait, within the hard limit.
    std::vector<Case> cases = {
        {"progress keeps it alive", {"--progress", "15", "--every", "200"}, 2000ms, 60000ms, true},
        {"the hard limit ends it", {"--progress", "200", "--every", "200"}, 2000ms, 3000ms, false},
        {"silence ends it", {"--hang", "tools/call"}, 1000ms, 60000ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto switches = c.switches;
        switches.insert(switches.end(), {"--log", log_path()});
        // Removes the previous case's log, so an old cancel line cannot satisfy this case's check.
        std::filesystem::remove(log_path());
        write_servers(home, {fake_entry("Slow", switches)});
        // The server is started and listed under the generous timings, before the short per-case
        // waits apply to the call.
        ASSERT_EQ(mcp_test("Slow")["ok"], true);
        McpTimings timings = fast_timings();
        timings.call_wait = c.wait;
        timings.call_max = c.hard_max;
        set_mcp_timings(timings);

        std::vector<std::string> shown;
        std::mutex shown_mutex;
        // The second hook receives progress text. The lines are gathered under a mutex and read
        // only after the call returns.
        ExternalCallScope hooks({nullptr, [&](const std::string& text) {
                                     std::lock_guard lock(shown_mutex);
                                     shown.push_back(text);
                                 }});
        // Only the fake's slow tool sends progress; the silent case calls echo, which hangs under
        // --hang tools/call.
        std::string tool = c.switches[0] == "--hang" ? "mcp__slow__echo" : "mcp__slow__slow";
        auto result = call_mcp_tool(tool, json::object());
        ASSERT_EQ(result.has_value(), c.ok) << (result ? *result : result.error());
        if (c.ok) {
            EXPECT_EQ(*result, "MCP 结果(status=ok;server=Slow;tool=slow):\nslow done after 15");
            std::lock_guard lock(shown_mutex);
            ASSERT_FALSE(shown.empty());
            // Messages may be passed over when several arrive at once, never repeated or reordered.
            int last = 0;
            for (const auto& text : shown) {
                ASSERT_TRUE(text.starts_with("step ")) << text;
                int step = std::stoi(text.substr(5));
                EXPECT_GT(step, last) << text;
                last = step;
            }
        } else {
            // The hard cap and silence both end with the same timed-out error.
            EXPECT_TRUE(result.error().ends_with("error=tools/call timed out")) << result.error();
            // The server hears that Kelvo gave up on request 4 (after the discovery, the handshake and the listing).
            EXPECT_TRUE(eventually([&] { return log_has_line_starting("notifications/cancelled 4"); }));
        }
        // Closing the server and restoring timings makes each case start a fresh process under the
        // fast timings.
        close_all_servers();
        set_mcp_timings(fast_timings());
    }
}

TEST_F(HostileServer, StopEndsARunningCallAtOnceAndCancelsIt) {
    write_servers(home, {fake_entry("Stuck", {"--hang", "tools/call", "--log", log_path()})});
    ASSERT_EQ(mcp_test("Stuck")["ok"], true);
    McpTimings timings = fast_timings();
    timings.call_wait = 600000ms;  // only the stop can end this call in time
    set_mcp_timings(timings);
    std::atomic<bool> stop{false};
    // The call runs on its own thread, so this thread can raise the flag. The hooks are set up
    // inside that thread, with the stop flag in the first slot.
    auto call = std::async(std::launch::async, [&] {
        ExternalCallScope hooks({&stop, nullptr});
        return call_mcp_tool("mcp__stuck__echo", {{"text", "x"}});
    });
    // Waits until the server has logged the call, so the stop hits a call that is already running.
    ASSERT_TRUE(eventually([&] { return log_has_line_starting("tools/call echo"); }));
    stop = true;
    // 20 s is far below the 600 s wait, so being ready here shows that the stop ended the call.
    ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
    auto result = call.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::string("MCP 工具失败:server=Stuck;tool=echo;error=") + MCP_STOPPED);
    EXPECT_TRUE(eventually([&] { return log_has_line_starting("notifications/cancelled"); }));
}

// The fake's flood tool sends a message over the 64 MiB limit, and the connection is dropped. A
// second "initialize" in the log shows that the next call started the server again.
TEST_F(HostileServer, AMessageOverTheLimitFailsTheConnectionAndTheNextCallStartsAfresh) {
    write_servers(home, {fake_entry("Flood", {"--log", log_path()})});
    McpTimings timings = fast_timings();
    timings.call_wait = 120000ms;  // 64 MiB through a pipe takes a while on a busy machine
    set_mcp_timings(timings);
    auto flood = call_mcp_tool("mcp__flood__flood", json::object());
    ASSERT_FALSE(flood);
    EXPECT_TRUE(flood.error().ends_with("error=tools/call disconnected: a message over 64 MiB")) << flood.error();
    auto echo = call_mcp_tool("mcp__flood__echo", {{"text", "after"}});
    ASSERT_TRUE(echo) << echo.error();
    EXPECT_EQ(count_of(server_log(), "initialize"), 2u);
}

// Calling grow makes the fake report a changed list. The next offer fetches the list again and
// includes grown.
TEST_F(HostileServer, AChangedListIsFetchedAgainAndEveryPageIsRead) {
    write_servers(home, {fake_entry("Grows", {"--list-changed", "--log", log_path()})});
    ASSERT_FALSE(contains(names_of(mcp_tools_for_model()), "mcp__grows__grown"));
    ASSERT_TRUE(call_mcp_tool("mcp__grows__grow", json::object()));
    EXPECT_TRUE(contains(names_of(mcp_tools_for_model()), "mcp__grows__grown"));
    auto grown = call_mcp_tool("mcp__grows__grown", json::object());
    EXPECT_FALSE(grown) << "the fake server lists it but has no body for it";
    EXPECT_EQ(count_of(server_log(), "tools/call grown"), 1u) << "the new tool reaches the server";

    // Switching mcp.json to a server of 130 pages takes effect on the next offer. Reading stops
    // after 100 tools/list requests: names from page 99 are offered, those from page 100 are not,
    // and one page-cap event names the server.
    write_servers(home, {fake_entry("Many", {"--pages", "130", "--log", home.file("many.log")})});
    auto names = names_of(mcp_tools_for_model());
    EXPECT_TRUE(contains(names, "mcp__many__p99_b"));
    EXPECT_FALSE(contains(names, "mcp__many__p100_a"));
    EXPECT_EQ(count_of(testkit::lines_of(home.file("many.log")), "tools/list"), 100u);
    auto capped = events_named("mcp_tools_page_cap");
    ASSERT_EQ(capped.size(), 1u);
    EXPECT_EQ(capped[0]["server"], "Many");
}

// Each grow announces a change, and with --fail-relist the list request fails. The loop runs once
// per wait mode, and both must keep the last good listing.
TEST_F(HostileServer, ARefreshThatFailsKeepsTheLastGoodListing) {
    write_servers(home, {fake_entry("Fickle", {"--list-changed", "--fail-relist", "--log", log_path()})});
    auto listed = names_of(mcp_tools_for_model());
    ASSERT_TRUE(contains(listed, "mcp__fickle__echo"));
    for (ListingWait wait : {ListingWait::Briefly, ListingWait::UntilListed}) {
        ASSERT_TRUE(call_mcp_tool("mcp__fickle__grow", json::object()));
        EXPECT_EQ(names_of(mcp_tools_for_model(wait)), listed) << "the server's tools stay offered as last listed";
        EXPECT_FALSE(server_failure(load_servers()[0])) << "a failed refresh is no failure of the server";
    }
    // Three list requests: the first listing plus one refresh for each of the two loop rounds.
    EXPECT_EQ(count_of(server_log(), "tools/list"), 3u) << "each changed list was asked for";
    EXPECT_EQ(events_named("mcp_refresh_failed").size(), 2u);
    auto echo = call_mcp_tool("mcp__fickle__echo", {{"text", "still here"}});
    ASSERT_TRUE(echo) << echo.error();
    // A single handshake shows that failed refreshes never restarted the process.
    EXPECT_EQ(count_of(server_log(), "initialize"), 1u) << "the same process answers";
}

// The trust goes ask, trusted, ask, so a change in either direction has to reach the description,
// not only the first one.
TEST_F(HostileServer, AChangedTrustIsNamedInTheNextOffer) {
    auto description_of_echo = [] {
        for (const auto& tool : mcp_tools_for_model())
            if (tool.name == "mcp__plain__echo") return tool.description;
        return std::string("(not offered)");
    };
    for (const char* trust : {"ask", "trusted", "ask"}) {
        write_servers(home, {fake_entry("Plain", {}, trust)});
        EXPECT_EQ(description_of_echo(), std::string("[外部 MCP:Plain trust=") + trust + "] Echoes its text");
    }
}

// Both servers are started once; only Broken is reported unavailable. Its stderr tail holds the
// module error and is no longer than STDERR_TAIL_BYTES.
TEST_F(HostileServer, AServerThatFailsToStartCoolsDownAndShowsItsStandardError) {
    write_servers(home, {fake_entry("Broken", {"--fail-start"}), fake_entry("Fine", {})});
    auto first = names_of(mcp_tools_for_model());
    EXPECT_TRUE(contains(first, "mcp__fine__echo"));
    ASSERT_EQ(events_named("mcp_server_spawned").size(), 2u);
    auto unavailable = events_named("mcp_server_unavailable");
    ASSERT_EQ(unavailable.size(), 1u);
    std::string tail = unavailable[0]["stderr"];
    EXPECT_NE(tail.find("Error: cannot find module kelvo-missing"), std::string::npos);
    EXPECT_LE(tail.size(), STDERR_TAIL_BYTES);

    // Within the cool-down no turn and no call starts it again.
    EXPECT_EQ(names_of(mcp_tools_for_model()), first);
    // A call during the cool-down fails with a no-retry notice and does not raise the start count.
    auto call = call_mcp_tool("mcp__broken__echo", json::object());
    ASSERT_FALSE(call);
    EXPECT_NE(call.error().find("暂不重试"), std::string::npos) << call.error();
    EXPECT_EQ(events_named("mcp_server_spawned").size(), 2u);

    // The server row in mcp_list carries the same stderr tail that was logged.
    json row = mcp_list()["servers"][0];
    EXPECT_EQ(row["failure"]["stderr"], tail);
    // A test is the user asking: it tries again and shows the standard error.
    json tested = mcp_test("Broken");
    EXPECT_EQ(tested["ok"], false);
    EXPECT_NE(tested["stderr"].get<std::string>().find("cannot find module"), std::string::npos);
    EXPECT_EQ(events_named("mcp_server_spawned").size(), 3u);
}

// After close_all_servers, the offer comes from the listing stored in the home and starts no
// process. A call then starts one.
TEST_F(HostileServer, ATurnOffersTheStoredListingWithoutStartingTheServer) {
    write_servers(home, {fake_entry("Kept", {"--log", log_path()})});
    auto listed = names_of(mcp_tools_for_model());
    ASSERT_TRUE(contains(listed, "mcp__kept__echo"));
    close_all_servers();  // as a new start of Kelvo would find it

    EXPECT_EQ(names_of(mcp_tools_for_model()), listed);
    EXPECT_EQ(count_of(server_log(), "initialize"), 1u) << "the listing came from the home";
    ASSERT_TRUE(call_mcp_tool("mcp__kept__echo", {{"text", "x"}}));
    EXPECT_EQ(count_of(server_log(), "initialize"), 2u) << "a call starts it";

    // Another configuration is another fingerprint: its listing is fetched.
    write_servers(home, {fake_entry("Kept", {"--log", log_path(), "--long-names"})});
    close_all_servers();
    EXPECT_NE(names_of(mcp_tools_for_model()), listed);
    EXPECT_EQ(count_of(server_log(), "initialize"), 3u);
}

// In Background mode an offer returns at once with whatever is known. The first offer is empty,
// and Fine's tools appear once its listing arrives.
TEST_F(HostileServer, ATurnNeverWaitsForAServerWithoutAListing) {
    // The silent server would hold a waiting turn for ten minutes; the test
    // would time out long before that.
    McpTimings slow = fast_timings(std::chrono::minutes(10));
    set_mcp_timings(slow);
    write_servers(home, {fake_entry("Silent", {"--hang", "all"}), fake_entry("Fine", {"--log", log_path()})});
    EXPECT_TRUE(names_of(mcp_tools_for_model(ListingWait::Background)).empty()) << "nothing is known yet";
    ASSERT_TRUE(eventually([&] { return contains(names_of(mcp_tools_for_model(ListingWait::Background)), "mcp__fine__echo"); }));
    // Only Fine writes to this log, so a single handshake shows that the repeated Background
    // offers did not start it twice.
    EXPECT_EQ(count_of(server_log(), "initialize"), 1u) << "turns meanwhile start no second process";
    EXPECT_FALSE(contains(names_of(mcp_tools_for_model(ListingWait::Background)), "mcp__silent__echo"));
    // Closing ends the server whose start is still waiting for its handshake.
    close_all_servers();
    // Two starts, one per server, including Silent, which never finished its handshake.
    EXPECT_EQ(events_named("mcp_server_spawned").size(), 2u);
}

// The fake writes the names of its environment variables to env.txt. Variables outside the kept
// set, such as the test's key, do not reach it; the entry's own env is added.
TEST_F(HostileServer, ServersGetAMinimalEnvironmentPlusTheirOwn) {
    testkit::ScopedEnv secret("KELVO_TEST_API_KEY", "sk-secret");
    testkit::ScopedEnv locale("LC_ALL", "C.UTF-8");
    json entry = fake_entry("Env", {"--env", home.file("env.txt")});
    entry["env"] = {{"SERVER_TOKEN", "t"}};
    write_servers(home, {entry});
    ASSERT_EQ(mcp_test("Env")["ok"], true);
    auto names = testkit::lines_of(home.file("env.txt"));
    for (const char* kept : {"HOME", "PATH", "LC_ALL", "SERVER_TOKEN"}) EXPECT_TRUE(contains(names, kept)) << kept;
    EXPECT_FALSE(contains(names, "KELVO_TEST_API_KEY"));
    EXPECT_FALSE(contains(names, "KELVO_HOME"));
}

TEST_F(HostileServer, LongToolNamesAreShortenedStablyAndStillReachTheirTools) {
    // The server's long name and the --long-names tools give names over 64 characters. Each
    // offered name must fit in 64, the two shortened names must differ, and they must be the same
    // on every turn.
    write_servers(home, {fake_entry("A server with quite a long name indeed", {"--long-names", "--log", log_path()})});
    auto names = names_of(mcp_tools_for_model());
    std::vector<std::string> long_ones;
    for (const auto& name : names) {
        EXPECT_LE(name.size(), 64u) << name;
        if (name.find("aaaaaaaa") != std::string::npos) long_ones.push_back(name);
    }
    ASSERT_EQ(long_ones.size(), 2u);
    EXPECT_NE(long_ones[0], long_ones[1]);
    EXPECT_EQ(names_of(mcp_tools_for_model()), names) << "the same names every turn";
    for (size_t i = 0; i < 2; ++i) {
        // The fake's two names share 60 'a's, and each suffix is 10 characters, so both are 70
        // long and differ only past the 64th character. The result ending with the tool's own name
        // shows the shortened name reached the right tool.
        std::string own = std::string(60, 'a') + (i == 0 ? "_first_one" : "_second_on");
        auto result = call_mcp_tool(long_ones[i], json::object());
        ASSERT_TRUE(result) << result.error();
        EXPECT_TRUE(result->ends_with("\n" + own)) << *result;
        EXPECT_EQ(trust_of_tool(long_ones[i]), "ask");
    }
}

TEST_F(HostileServer, ContentsReachTheModelAsReadableText) {
    write_servers(home, {fake_entry("Kinds", {})});
    std::vector<std::string> for_user;
    // Declared outside the block so it outlives the hooks, whose scope ends at the closing brace.
    Result<std::string> kinds = fail("");
    {
        // The third hook gets text meant for the user only; it does not appear in the model's
        // result below.
        ExternalCallScope hooks({nullptr, nullptr, [&](const std::string& text) { for_user.push_back(text); }});
        kinds = call_mcp_tool("mcp__kinds__kinds", json::object());
    }
    ASSERT_TRUE(kinds) << kinds.error();
    EXPECT_EQ(for_user, std::vector<std::string>{"for the user only"}) << "the page shows what the model does not read";
    EXPECT_EQ(*kinds,
              "MCP 结果(status=ok;server=Kinds;tool=kinds):\n"
              "for the model\n"
              "[图片 image/png,约 6 KB,未转给模型]\n"
              "embedded words\n"
              "[二进制资源 file:///blob.bin application/octet-stream,约 1 KB]\n"
              "[资源链接 file:///far.txt far,可用 read_resource 工具读取:server=\"Kinds\",uri=\"file:///far.txt\"]");
    // A structured result is given to the model as compact JSON.
    auto structured = call_mcp_tool("mcp__kinds__structured", json::object());
    ASSERT_TRUE(structured) << structured.error();
    EXPECT_EQ(*structured, "MCP 结果(status=ok;server=Kinds;tool=structured):\n{\"temperature\":21}");
}

// A result of half a million blocks keeps its first ones and counts the rest,
// and the blocks it drops are never built: the message is about 17 MB, the
// whole parsed result would be hundreds. An error of 20 MB is logged cut, as
// one line.
TEST_F(HostileServer, CountlessBlocksAndAHugeErrorStayBounded) {
    write_servers(home, {fake_entry("Kinds", {})});
    // The server is started first, so its start-up does not count toward the memory measured
    // below.
    ASSERT_EQ(mcp_test("Kinds")["ok"], true);
    Result<std::string> many = fail("");
    // 500000 blocks must raise peak memory by less than 64 MiB. The first 1000 blocks (b0 to b999)
    // are kept, and the note counts 500000 − 1000 = 499000.
    size_t growth = peak_memory_growth([&] { many = call_mcp_tool("mcp__kinds__blocks", json{{"count", 500000}}); });
    EXPECT_LT(growth, size_t{64} << 20) << "peak memory rose by " << (growth >> 20) << " MiB";
    ASSERT_TRUE(many) << many.error().substr(0, 300);
    EXPECT_NE(many->find("\nb999\n"), std::string::npos);
    EXPECT_EQ(many->find("\nb1000\n"), std::string::npos);
    EXPECT_NE(many->find("另有 499000 个内容块未显示"), std::string::npos) << many->substr(many->size() - 200);

    // A 20 MiB error (20 << 20) produces one failure event. Every line of the client's log stays
    // within LOG_ENTRY_MAX plus 200.
    auto failed = call_mcp_tool("mcp__kinds__huge_error", json{{"bytes", 20 << 20}});
    ASSERT_FALSE(failed);
    auto entries = events_named("mcp_tool_call_failed");
    ASSERT_EQ(entries.size(), 1u);
    for (const auto& line : testkit::lines_of(home.file("mcp.log.jsonl"))) EXPECT_LE(line.size(), jsonx::LOG_ENTRY_MAX + 200);
    EXPECT_NE(entries[0]["error"].get<std::string>().find("字节)"), std::string::npos);
}

// With a turn that takes pictures, a picture the provider would take travels as
// a data address beside its mention; the others stay mentions only.
TEST_F(HostileServer, PicturesUpToTheLimitAreHandedToTheTurn) {
    write_servers(home, {fake_entry("Art", {})});
    // Dividing before multiplying gives a whole number of 4-character groups, which decode to at
    // most the limit's bytes. Sizes round up to KB: 8 characters (6 bytes) show as 1 KB, and
    // at_limit + 8 adds 6 bytes, which moves the mention up one KB and marks it as too big.
    const size_t at_limit = MAX_TOOL_PICTURE_BYTES / 3 * 4;  // base64 characters of a picture of the limit
    struct Case {
        size_t chars;
        std::string mime;
        bool handed;
        std::string mention;
    };
    std::vector<Case> cases = {
        {8, "image/png", true, "[图片 image/png,约 1 KB]"},
        {at_limit, "image/jpeg", true, "[图片 image/jpeg,约 3072 KB]"},
        {at_limit + 8, "image/png", false, "[图片 image/png,约 3073 KB,超过 3 MB,未转给模型]"},
        {8, "application/octet-stream", false, "[图片 application/octet-stream,约 1 KB,未转给模型]"},
        {0, "image/png", false, "[图片 image/png,约 0 KB,未转给模型]"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> pictures;
        Result<std::string> result = fail("");
        {
            // The picture hook receives each picture that is passed on, as a data address.
            ExternalCallScope hooks({.picture = [&](std::string p) { pictures.push_back(std::move(p)); }});
            result = call_mcp_tool("mcp__art__pictures", {{"items", {{{"chars", c.chars}, {"mime", c.mime}}}}});
        }
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, "MCP 结果(status=ok;server=Art;tool=pictures):\n" + c.mention) << c.chars << " " << c.mime;
        if (c.handed) {
            ASSERT_EQ(pictures.size(), 1u) << c.chars;
            // The fake fills a picture with c.chars 'A' characters, so the address is built back
            // from the case.
            EXPECT_EQ(pictures[0], "data:" + c.mime + ";base64," + std::string(c.chars, 'A'));
        } else {
            EXPECT_TRUE(pictures.empty()) << c.chars << " " << c.mime;
        }
    }
    // Several pictures of one result keep their order.
    std::vector<std::string> pictures;
    // These hooks stay in place until the end of the test.
    ExternalCallScope hooks({.picture = [&](std::string p) { pictures.push_back(std::move(p)); }});
    auto two = call_mcp_tool("mcp__art__pictures",
                             {{"items", {{{"chars", 4}, {"mime", "image/png"}}, {{"chars", 8}, {"mime", "image/gif"}}}}});
    ASSERT_TRUE(two) << two.error();
    EXPECT_EQ(pictures, (std::vector<std::string>{"data:image/png;base64,AAAA", "data:image/gif;base64,AAAAAAAA"}));
}

TEST_F(HostileServer, ATimeoutSetInTheConfigurationIsTheCallsWait) {
    json entry = fake_entry("Quick", {"--hang", "tools/call"});
    // The server's own timeout replaces the 600000 ms call_wait set below.
    entry["timeout"] = 1;
    write_servers(home, {entry});
    ASSERT_EQ(mcp_test("Quick")["ok"], true);
    McpTimings timings = fast_timings();
    timings.call_wait = 600000ms;
    set_mcp_timings(timings);
    // The call runs asynchronously, so the test can limit its own wait to 60 s.
    auto result = std::async(std::launch::async, [] { return call_mcp_tool("mcp__quick__echo", json::object()); });
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready) << "the server's own 1 s applies, not the default";
    auto answer = result.get();
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().ends_with("tools/call timed out")) << answer.error();
}

// The block cap applies while a message is read: a result's content keeps its
// first blocks and a note of the rest, wherever the result sits; arrays of
// other names and places are left whole.
TEST(ResultBlocks, AreCutWhileTheMessageIsRead) {
    // Builds a JSON array of n copies of item, with no separator before the first.
    auto blocks = [](size_t n, const std::string& item) {
        std::string out = "[";
        for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + item;
        return out + "]";
    };
    const std::string text = R"({"type":"text","text":"b"})";
    const std::string nested = R"({"type":"resource","resource":{"uri":"x","content":[1,2,{"a":[3]}]}})";
    const size_t max = MAX_CONTENT_BLOCKS;
    struct Case {
        const char* what;
        std::string before, item;  // the message up to its array, and the array's item
        size_t count;
        std::string after;
        std::vector<std::string> path;  // where the array is
        size_t kept;                    // items kept before the note
        size_t dropped;                 // 0: no note
    };
    // The cap applies only to "content" under "result", including a result inside a batch.
    // "items", or "content" under "params", keeps all max + 3 items. When blocks are dropped, the
    // note is added as one extra last element.
    std::vector<Case> cases = {
        {"at the limit", R"({"id":1,"result":{"content":)", text, max, "}}", {"result", "content"}, max, 0},
        {"one over", R"({"id":1,"result":{"content":)", text, max + 1, "}}", {"result", "content"}, max, 1},
        {"nested blocks", R"({"id":1,"result":{"isError":true,"content":)", nested, max + 50, R"(,"z":1},"jsonrpc":"2.0"})",
         {"result", "content"}, max, 50},
        {"plain values", R"({"result":{"content":)", R"(["x"])", max + 7, "}}", {"result", "content"}, max, 7},
        {"in a batch", R"([{"id":2},{"id":1,"result":{"content":)", text, max + 3, "}}]", {"1", "result", "content"}, max, 3},
        {"another name", R"({"result":{"items":)", text, max + 3, "}}", {"result", "items"}, max + 3, 0},
        {"not in a result", R"({"params":{"content":)", text, max + 3, "}}", {"params", "content"}, max + 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json message = parse_capped(c.before + blocks(c.count, c.item) + c.after);
        ASSERT_FALSE(message.is_discarded());
        const json* at = &message;
        // Numeric steps index arrays, such as element 1 of a batch; the other steps are object
        // keys.
        for (const auto& step : c.path) at = at->is_array() ? &(*at)[std::stoul(step)] : &(*at)[step];
        ASSERT_TRUE(at->is_array());
        ASSERT_EQ(at->size(), c.kept + (c.dropped ? 1 : 0));
        // The last kept block must equal its item exactly, nested arrays included.
        EXPECT_EQ((*at)[c.kept - 1], json::parse(c.item));
        if (c.dropped) EXPECT_EQ(at->back()["text"], "…(另有 " + std::to_string(c.dropped) + " 个内容块未显示)");
    }
    // What follows the content array is read as usual.
    json after = parse_capped(R"({"id":1,"result":{"content":)" + blocks(max + 2, text) + R"(,"isError":true},"jsonrpc":"2.0"})");
    EXPECT_EQ(after["result"]["isError"], true);
    EXPECT_EQ(after["jsonrpc"], "2.0");
    // A message cut off partway through yields a discarded value, not a partial one.
    EXPECT_TRUE(parse_capped(R"({"id":1,"result":{"content":[)").is_discarded()) << "cut off mid-way";
}
