// The headless bridge, driven as a separate program: every line gets an answer,
// bad input never kills it, and the key never leaves config.json.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "tests/testkit/testkit.h"

namespace {

#ifdef __APPLE__
// The platform name get_state is expected to report: "macos" when built for Apple, "linux" for
// every other build.
constexpr const char* THIS_PLATFORM = "macos";
#else
constexpr const char* THIS_PLATFORM = "linux";
#endif

// Keeps only the lines that are reply objects, meaning objects with an "ok" key, in the order the
// bridge wrote them; any other output line is dropped, including a line that failed to parse.
std::vector<json> replies_of(const std::vector<json>& lines) {
    std::vector<json> out;
    for (const auto& line : lines)
        if (line.is_object() && line.contains("ok")) out.push_back(line);
    return out;
}

// Returns the first reply whose "id" equals `id` as JSON, so ids can be numbers, strings or
// objects; returns null when no reply carries that id.
json reply_with_id(const std::vector<json>& lines, const json& id) {
    for (const auto& line : lines)
        if (line.is_object() && line.contains("ok") && line["id"] == id) return line;
    return nullptr;
}

// Each test gets a fresh temporary home passed through KELVO_HOME and removed in TearDown, so
// config.json, sessions, hosts.json and trace.jsonl never carry over from one test to the next.
class Bridge : public testing::Test {
protected:
    std::string home = testkit::make_temp_dir("kelvo-bridge");
    std::vector<std::string> env{"KELVO_HOME=" + home};
    void TearDown() override { testkit::remove_tree(home); }
};

// A line nested a million levels deep gets a clean error and the bridge keeps serving.
TEST_F(Bridge, DeeplyNestedLinesAreRefusedAndServingGoesOn) {
    // A million '[' and a million ']' nested inside "args" on a line that has an id, then a line
    // of a million unbalanced '{'. The third line is an ordinary get_state; its success shows the
    // bridge survived both.
    std::string deep = "{\"id\":7,\"cmd\":\"get_state\",\"args\":" + std::string(1'000'000, '[') +
                       std::string(1'000'000, ']') + "}";
    auto lines = testkit::run_bridge({deep, std::string(1'000'000, '{'), R"({"id":8,"cmd":"get_state"})"}, env);
    auto replies = replies_of(lines);
    // One reply per input line, the two refused ones included.
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_FALSE(replies[0]["ok"].get<bool>());
    EXPECT_FALSE(replies[1]["ok"].get<bool>());
    EXPECT_EQ(reply_with_id(lines, 8)["ok"], true);
}

// The parsed stdout lines of one bridge run, and the peak resident size as wait4's rusage reports
// it, which the test reads as KiB.
struct StreamedRun {
    std::vector<json> lines;
    long peak_kib = 0;
};

// Streams `endless_bytes` of one line without a newline into a bridge, then a
// newline and `after`; the bytes are generated here, never held whole.
StreamedRun stream_into_bridge(size_t endless_bytes, const std::string& after, const std::vector<std::string>& env) {
    // start_piped yields the child's pid, a descriptor writing to its stdin and one reading its
    // stdout. SIGPIPE is ignored next, so a write after the bridge closes its stdin returns an
    // error instead of killing the test.
    auto [pid, in, out] = testkit::start_piped(KELVO_BINARY, {"bridge"}, env);
    ::signal(SIGPIPE, SIG_IGN);
    // Feeding runs on its own thread while this thread drains stdout. If the bridge blocks writing
    // its refusal into a full pipe, the test must still be reading; a single thread that writes
    // first and reads afterwards could leave both sides blocked.
    std::thread feeder([fd = in, endless_bytes, after] {
        // One 1 MiB buffer is written again and again, so the test never holds the whole line.
        std::string chunk(1 << 20, 'a');
        for (size_t sent = 0; sent < endless_bytes;) {
            // The min trims the final write to the bytes still owed; with 2^30 bytes and full
            // writes that is 1024 writes of 1 MiB each.
            ssize_t n = ::write(fd, chunk.data(), std::min(chunk.size(), endless_bytes - sent));
            // Stops on a failed or empty write, for example once the bridge has closed its stdin.
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        // The newline ends the endless line, then `after` follows as a line of its own. Closing
        // the descriptor gives the bridge end of input, so it exits and the read loop below sees
        // EOF.
        std::string rest = "\n" + after + "\n";
        (void)::write(fd, rest.data(), rest.size());
        ::close(fd);
    });
    std::string output;
    char buf[65536];
    // Reads until EOF, which comes only once the bridge has closed its stdout.
    for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;) output.append(buf, static_cast<size_t>(n));
    feeder.join();
    ::close(out);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    StreamedRun run;
    run.peak_kib = usage.ru_maxrss;
    std::istringstream stream(output);
    for (std::string line; std::getline(stream, line);)
        if (!line.empty()) run.lines.push_back(json::parse(line, nullptr, false));
    return run;
}

// A gibibyte on one line is refused once the line passes the limit, memory stays
// bounded by the limit rather than the line, and the next line is served.
TEST_F(Bridge, AnEndlessLineIsRefusedWithBoundedMemory) {
    // 1 << 30 bytes is one gibibyte on a single line, followed by a get_state with id 9.
    auto run = stream_into_bridge(size_t{1} << 30, R"({"id":9,"cmd":"get_state"})", env);
    auto replies = replies_of(run.lines);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_FALSE(replies[0]["ok"].get<bool>());
    // The refusal names the 64 MiB line limit.
    EXPECT_NE(replies[0]["error"].get<std::string>().find("64 MiB"), std::string::npos);
    EXPECT_EQ(reply_with_id(run.lines, 9)["ok"], true);
    // 300 * 1024 KiB is 300 MiB, far below the gibibyte streamed in, so the bridge must not buffer
    // the line whole.
    EXPECT_LT(run.peak_kib, 300 * 1024) << "peak resident size in KiB";
}

// A damaged hosts.json falls back to the built-in hosts, but the state says so
// and the trace records it; a sound or missing one adds nothing.
TEST_F(Bridge, ADamagedHostsFileIsReportedInTheState) {
    // First run with no hosts.json: the state carries no "hosts_problem" key.
    auto lines = testkit::run_bridge({R"({"id":1,"cmd":"get_state"})"}, env);
    EXPECT_FALSE(reply_with_id(lines, 1)["result"].contains("hosts_problem"));
    // The hosts.json written here is cut off before its closing braces, so it does not parse.
    testkit::write_text(home + "/hosts.json", R"({"providers": {"deepseek": "http://127.0.0.1:9")");
    lines = testkit::run_bridge({R"({"id":2,"cmd":"get_state"})"}, env);
    json state = reply_with_id(lines, 2)["result"];
    ASSERT_TRUE(state.contains("hosts_problem")) << state.dump();
    // The state's message must contain the damaged-file text, and trace.jsonl must hold a
    // "hosts_damaged" entry.
    EXPECT_NE(state["hosts_problem"].get<std::string>().find("hosts.json 已损坏"), std::string::npos);
    EXPECT_NE(testkit::read_text(home + "/trace.jsonl").find("\"hosts_damaged\""), std::string::npos);
}

TEST_F(Bridge, AnswersEveryLineAlsoBadOnes) {
    // Nine lines, each bad in its own way. Plain text and a JSON array cannot yield an id;
    // {"id":"x"} has an id but no command; ids 2 to 5 give an unknown command, a number as
    // providerId, a missing model and args that are not an object. The object id is a valid
    // get_state.
    auto lines = testkit::run_bridge({
        R"({"id":1,"cmd":"get_state"})",
        "this is not json",
        R"([1,2,3])",
        R"({"id":"x"})",
        R"({"id":2,"cmd":"no_such_command","args":{}})",
        R"({"id":3,"cmd":"activate","args":{"providerId":5,"key":"k","model":"m"}})",
        R"({"id":4,"cmd":"set_model"})",
        R"({"id":5,"cmd":"session_load","args":"oops"})",
        R"({"id":{"nested":true},"cmd":"get_state"})",
    }, env);
    auto replies = replies_of(lines);
    ASSERT_EQ(replies.size(), 9u);
    // The state names the platform so the page can word its shortcuts for it.
    EXPECT_EQ(reply_with_id(lines, 1)["result"],
              (json{{"activated", false}, {"version", "0.4.0"}, {"platform", THIS_PLATFORM}}));
    int unparsed = 0;
    for (const auto& r : replies)
        if (r["id"].is_null()) {
            ++unparsed;
            EXPECT_FALSE(r["ok"].get<bool>());
        }
    // Exactly two replies lack an id: the non-JSON line and the array. Each is refused.
    EXPECT_EQ(unparsed, 2);
    EXPECT_FALSE(reply_with_id(lines, "x")["ok"].get<bool>());
    // Each of these ids gets a reply with ok false and a non-empty error text.
    for (int id : {2, 3, 4, 5}) {
        json r = reply_with_id(lines, id);
        ASSERT_TRUE(r.is_object()) << id;
        EXPECT_FALSE(r["ok"].get<bool>()) << id;
        EXPECT_FALSE(r["error"].get<std::string>().empty()) << id;
    }
    // An object id is echoed back unchanged, and its get_state succeeds.
    EXPECT_EQ(reply_with_id(lines, json{{"nested", true}})["ok"], true);
}

TEST_F(Bridge, ConfigurationRoundTripKeepsTheKeyPrivate) {
    // The key is sent with spaces around it. The activation with provider "nope" at id 4 must fail
    // with the unknown-provider text.
    auto lines = testkit::run_bridge({
        R"({"id":1,"cmd":"activate","args":{"providerId":"deepseek","key":" sk-very-secret ","model":"auto","baseUrl":null}})",
        R"({"id":2,"cmd":"set_model","args":{"model":"deepseek-chat"}})",
        R"({"id":3,"cmd":"get_state"})",
        R"({"id":4,"cmd":"activate","args":{"providerId":"nope","key":"k","model":"m"}})",
    }, env);
    json state = reply_with_id(lines, 3)["result"];
    EXPECT_EQ(state["activated"], true);
    EXPECT_EQ(state["model"], "deepseek-chat");
    EXPECT_EQ(reply_with_id(lines, 4)["error"], "未知 provider");
    // No output line may contain the key, whatever its kind.
    for (const auto& line : lines) EXPECT_EQ(line.dump().find("sk-very-secret"), std::string::npos);
    // 0600 means only the owner may read and write config.json.
    EXPECT_EQ(testkit::file_mode(home + "/config.json"), 0600u);
    EXPECT_EQ(testkit::read_text(home + "/trace.jsonl").find("sk-very-secret"), std::string::npos);
}

TEST_F(Bridge, SessionCommands) {
    std::filesystem::create_directories(home + "/sessions");
    // A session written in advance: one user message and a title that the search can match.
    testkit::write_text(home + "/sessions/s5.json",
                        R"({"id":"s5","title":"周报","created":"2026-01-01 10:00","msgs":[{"role":"user","content":"写周报"}]})");
    // Listing and search answer from worker threads, in any order: the deletion
    // comes in a second run, after all of them answered.
    auto lines = testkit::run_bridge({
        R"({"id":1,"cmd":"session_new"})",
        R"({"id":2,"cmd":"sessions_list"})",
        R"({"id":3,"cmd":"sessions_search","args":{"query":"周报"}})",
        R"({"id":4,"cmd":"session_load","args":{"id":"s5"}})",
        R"({"id":5,"cmd":"session_load","args":{"id":"../s5"}})",
        R"({"id":6,"cmd":"sessions_search","args":{"query":"周报","limit":"all"}})",
    }, env);
    // session_new answers with an id beginning with 's'; the list at id 2 still holds only s5.
    std::string id = reply_with_id(lines, 1)["result"];
    EXPECT_EQ(id[0], 's');
    json list = reply_with_id(lines, 2)["result"];
    ASSERT_EQ(list.size(), 1u);
    // "count" is the number of messages in s5, here one.
    EXPECT_EQ(list[0], (json{{"id", "s5"}, {"title", "周报"}, {"created", "2026-01-01 10:00"}, {"count", 1}}));
    json found = reply_with_id(lines, 3)["result"];
    // The search finds the user message as its snippet and reports no further rows in "more".
    EXPECT_EQ(found["rows"][0]["snippet"], "写周报");
    EXPECT_EQ(found["more"], 0);
    json loaded = reply_with_id(lines, 4)["result"];
    // On loading, every message gets an "images" list, empty here, and the reply adds "first",
    // "total" and "notes".
    EXPECT_EQ(loaded["msgs"][0]["images"], json::array());
    EXPECT_EQ(loaded["first"], 0);
    EXPECT_EQ(loaded["total"], 1);
    EXPECT_EQ(loaded["notes"], json::array());
    // An id containing "../" loads as an empty session that echoes the id, with zero messages.
    EXPECT_EQ(reply_with_id(lines, 5)["result"],
              (json{{"id", "../s5"}, {"msgs", json::array()}, {"first", 0}, {"total", 0}, {"notes", json::array()}}));
    // A limit that is neither a non-negative integer nor null is refused with this text.
    EXPECT_EQ(reply_with_id(lines, 6)["error"], "参数 `limit` 应为非负整数或 null");

    // Deleting answers null, and a later listing comes back empty.
    lines = testkit::run_bridge({R"({"id":1,"cmd":"session_delete","args":{"id":"s5"}})"}, env);
    EXPECT_EQ(reply_with_id(lines, 1)["result"], nullptr);
    lines = testkit::run_bridge({R"({"id":1,"cmd":"sessions_list"})"}, env);
    EXPECT_EQ(reply_with_id(lines, 1)["result"], json::array());
}

// A reopened conversation's tool calls carry the labels the live turn showed for them.
// The list pages on with offset and limit and tells the total; asked without
// them it answers the fifty newest as a bare list, as before.
TEST_F(Bridge, TheSessionListPagesOnWithItsTotal) {
    // 120 sessions, s1 to s120, each with one message.
    std::filesystem::create_directories(home + "/sessions");
    for (int i = 1; i <= 120; ++i) {
        char created[32];
        // "created" is built from i: day 1 + i/60, hour (i/60) % 24, minute i % 60, so i = 75
        // gives "2026-01-02 01:15". The order checked below comes from the modification times set
        // after it.
        std::snprintf(created, sizeof created, "2026-01-%02d %02d:%02d", 1 + i / 60, (i / 60) % 24, i % 60);
        testkit::write_text(home + "/sessions/s" + std::to_string(i) + ".json",
                            json{{"id", "s" + std::to_string(i)}, {"title", "对话 " + std::to_string(i)},
                                 {"created", created}, {"msgs", {{{"role", "user"}, {"content", "x"}}}}}
                                .dump());
        // Newest first means the latest change first: s120 is the newest.
        std::filesystem::last_write_time(home + "/sessions/s" + std::to_string(i) + ".json",
                                         std::filesystem::file_time_type::clock::now() - std::chrono::seconds(200 - i));
    }
    auto lines = testkit::run_bridge({
        R"({"id":1,"cmd":"sessions_list"})",
        R"({"id":2,"cmd":"sessions_list","args":{"offset":0,"limit":10}})",
        R"({"id":3,"cmd":"sessions_list","args":{"offset":100,"limit":50}})",
        R"({"id":4,"cmd":"sessions_list","args":{"offset":500}})",
        R"({"id":5,"cmd":"sessions_list","args":{"offset":-1}})",
        R"({"id":6,"cmd":"sessions_list","args":{"offset":null,"limit":null}})",
    }, env);
    // With no arguments the answer is a bare array of 50, starting with s120, the most recently
    // modified.
    json plain = reply_with_id(lines, 1)["result"];
    ASSERT_TRUE(plain.is_array());
    ASSERT_EQ(plain.size(), 50u);
    EXPECT_EQ(plain[0]["id"], "s120");
    // Offset 0, limit 10: the rows match the first ten of the bare list, and "more" is 120 - 0 -
    // 10 = 110.
    json first = reply_with_id(lines, 2)["result"];
    ASSERT_EQ(first["rows"].size(), 10u);
    EXPECT_EQ(first["rows"][0], plain[0]);
    EXPECT_EQ(first["rows"][9], plain[9]);
    EXPECT_EQ(first["total"], 120);
    EXPECT_EQ(first["more"], 110);
    // Offset 100, limit 50: only 120 - 100 = 20 rows remain, ending with s1, the oldest, and
    // "more" is 0.
    json last = reply_with_id(lines, 3)["result"];
    ASSERT_EQ(last["rows"].size(), 20u);
    EXPECT_EQ(last["rows"][19]["id"], "s1");
    EXPECT_EQ(last["more"], 0);
    // An offset past the end yields no rows, but "total" is still 120.
    json beyond = reply_with_id(lines, 4)["result"];
    EXPECT_EQ(beyond, (json{{"rows", json::array()}, {"total", 120}, {"more", 0}}));
    // A negative offset is refused.
    EXPECT_TRUE(reply_with_id(lines, 5).contains("error"));
    // Explicit nulls for both arguments answer exactly as if no arguments were given.
    EXPECT_EQ(reply_with_id(lines, 6)["result"], plain);
}

TEST_F(Bridge, LoadedToolCallsCarryTheLiveLabels) {
    std::filesystem::create_directories(home + "/sessions");
    // Three tool calls: one with a command, one whose args_json does not parse, and one with empty
    // arguments.
    testkit::write_text(home + "/sessions/s8.json", R"({"id":"s8","title":"t","created":"","msgs":[
        {"role":"user","content":"看看"},
        {"role":"assistant","content":"","tool_calls":[
            {"id":"a","name":"run_shell","args_json":"{\"command\":\"ls -la\"}"},
            {"id":"b","name":"read_file","args_json":"not json"},
            {"id":"c","name":"list_dir","args_json":"{}"}]},
        {"role":"tool","content":"x","tool_call_id":"a"},
        {"role":"tool","content":"y","tool_call_id":"b"},
        {"role":"tool","content":"z","tool_call_id":"c"}]})");
    auto lines = testkit::run_bridge({R"({"id":1,"cmd":"session_load","args":{"id":"s8"}})"}, env);
    json calls = reply_with_id(lines, 1)["result"]["msgs"][1]["tool_calls"];
    ASSERT_EQ(calls.size(), 3u);
    std::vector<std::string> labels;
    for (const auto& call : calls) labels.push_back(call["summary"]);
    // The label shows the command, "?" when the arguments do not parse, and "~" for a listing with
    // empty arguments.
    EXPECT_EQ(labels, (std::vector<std::string>{"执行: ls -la", "读取: ?", "浏览: ~"}));
}

TEST_F(Bridge, StopAndConfirmWithoutATurnAreHarmless) {
    // With no turn running, stopping and confirming answer null. Sending a message before
    // activation is refused with the activation error.
    auto lines = testkit::run_bridge({
        R"({"id":1,"cmd":"stop_task"})",
        R"({"id":2,"cmd":"resolve_confirm","args":{"id":"call_0","approve":true}})",
        R"({"id":3,"cmd":"send_message","args":{"sessionId":"s1","text":"hi","mode":null,"images":null}})",
    }, env);
    EXPECT_EQ(reply_with_id(lines, 1)["result"], nullptr);
    EXPECT_EQ(reply_with_id(lines, 2)["result"], nullptr);
    EXPECT_EQ(reply_with_id(lines, 3)["error"], "还没激活:先粘贴 API Key");
}

// A program's arguments come as the page's list, as one quoted line, or not at all; each
// is saved as a list, so an argument with a space stays one.
TEST_F(Bridge, AProgramServerIsSavedWithArgumentsAsAListALineOrNone) {
    // One way of passing the arguments, and the list expected to be saved. The command "npx
    // server-fs" is split, so "server-fs" leads each saved list.
    struct Case {
        json args;
        json saved;
    };
    // A list is kept as given. A single line is split at spaces, with double or single quotes
    // keeping "/my docs" and "a b" whole. Null and an empty list both leave only "server-fs".
    const Case cases[] = {
        {json::array({"-y", "/my docs"}), json::array({"server-fs", "-y", "/my docs"})},
        {"-y \"/my docs\" 'a b'", json::array({"server-fs", "-y", "/my docs", "a b"})},
        {nullptr, json::array({"server-fs"})},
        {json::array(), json::array({"server-fs"})},
    };
    std::vector<std::string> input;
    int id = 0;
    for (const auto& c : cases) {
        // Every case saves under the same name "docs", and each reply's first server must show
        // that case's arguments.
        input.push_back(json{{"id", id++}, {"cmd", "mcp_save"},
                             {"args", {{"name", "docs"}, {"command", "npx server-fs"}, {"args", c.args}, {"trust", "ask"}}}}
                            .dump());
    }
    auto lines = testkit::run_bridge(input, env);
    for (int i = 0; i < id; ++i) {
        json r = reply_with_id(lines, i);
        ASSERT_EQ(r["ok"], true) << cases[i].args << r;
        const json& server = r["result"]["servers"][0];
        EXPECT_EQ(server["command"], "npx") << cases[i].args;
        EXPECT_EQ(server["args"], cases[i].saved) << cases[i].args;
    }
}

// check_only asks the command table without running the command: a known command with
// arguments of the table's shapes is accepted, anything else gets the refusal the call
// would get, and an argument the table does not name is refused too.
TEST_F(Bridge, CheckOnlyJudgesACallByTheTableWithoutRunningIt) {
    // One request to check, and the error text expected for it.
    struct Case {
        json request;
        json error;  // null: accepted
    };
    const Case cases[] = {
        {{{"cmd", "mcp_save"}, {"args", {{"name", "a"}, {"command", "prog"}, {"args", {"x"}}, {"trust", "ask"}}}}, nullptr},
        {{{"cmd", "mcp_save"}, {"args", {{"name", "a"}, {"command", "prog"}, {"args", "x 'y z'"}, {"trust", "ask"}}}},
         nullptr},
        {{{"cmd", "mcp_save"}, {"args", {{"name", "a"}, {"command", "prog"}, {"args", {1}}, {"trust", "ask"}}}},
         "参数 `args` 应为文本、文本数组或 null"},
        {{{"cmd", "mcp_save"}, {"args", {{"name", "a"}, {"trust", "ask"}, {"arg", "x"}}}}, "未知参数 `arg`"},
        {{{"cmd", "changes_undo"}, {"args", {{"sessionId", "s"}, {"turn", 0}}}}, "参数 `turn` 应为正整数或 null"},
        {{{"cmd", "changes_undo"}, {"args", {{"sessionId", "s"}, {"id", "c1"}, {"force", true}}}}, nullptr},
        {{{"cmd", "resolve_elicit"}, {"args", {{"id", "q"}, {"action", "accept"}, {"content", {{"n", 1}}}}}}, nullptr},
        {{{"cmd", "resolve_elicit"}, {"args", {{"id", "q"}, {"action", "accept"}, {"content", "n"}}}}, "参数 `content` 应为对象或 null"},
        {{{"cmd", "mcp_prompt_get"}, {"args", {{"server", "s"}, {"name", "p"}, {"arguments", {{"a", "b"}}}}}}, nullptr},
        {{{"cmd", "sessions_list"}, {"args", json::object()}}, nullptr},
        {{{"cmd", "no_such_command"}, {"args", json::object()}}, "未知命令: no_such_command"},
        {{{"cmd", "set_model"}, {"args", json::object()}}, "缺少参数 `model`"},
    };
    std::vector<std::string> input;
    int id = 0;
    for (const auto& c : cases) {
        json request = c.request;
        request["id"] = id++;
        // Each request is marked check_only, so the bridge judges its arguments without running
        // the command.
        request["check_only"] = true;
        input.push_back(request.dump());
    }
    // A plain mcp_list runs last, so its server list shows whether any check saved something.
    input.push_back(R"({"id":"list","cmd":"mcp_list"})");
    auto lines = testkit::run_bridge(input, env);
    for (int i = 0; i < id; ++i) {
        json r = reply_with_id(lines, i);
        ASSERT_TRUE(r.is_object()) << cases[i].request;
        if (cases[i].error.is_null()) {
            // An accepted check answers exactly its id, ok true and a null result.
            EXPECT_EQ(r, (json{{"id", i}, {"ok", true}, {"result", nullptr}})) << cases[i].request;
        } else {
            EXPECT_EQ(r["ok"], false) << cases[i].request;
            EXPECT_EQ(r["error"], cases[i].error) << cases[i].request;
        }
    }
    // Nothing was saved: the checks did not run the command.
    EXPECT_EQ(reply_with_id(lines, "list")["result"]["servers"], json::array());
}

// Every name in the command table, each probed with one argument, "__probe".
TEST_F(Bridge, EveryCommandOfTheTableIsServed) {
    // An unknown command and a known one with missing arguments give different
    // answers: every listed command must reach its handler's argument check.
    const char* names[] = {"get_state", "activate", "deactivate", "set_model", "set_base_url", "detect_key", "list_models",
                           "access_modes", "send_message", "stop_task", "resolve_confirm", "session_new",
                           "sessions_list", "sessions_search", "session_load", "session_delete", "session_restore", "skills_list",
                           "skills_search", "skill_set_enabled", "skill_remove", "skill_install_git", "mcp_list",
                           "mcp_save", "mcp_remove", "mcp_test", "check_update", "download_update", "open_target",
                           "win_minimize"};
    std::vector<std::string> input;
    int id = 0;
    for (const char* name : names)
        input.push_back(json{{"id", id++}, {"cmd", name}, {"args", {{"__probe", true}}}}.dump());
    // Keep the probe harmless: no network, no real opening.
    testkit::write_text(home + "/hosts.json", R"({"update":"http://127.0.0.1:9","search":"http://127.0.0.1:9"})");
    auto lines = testkit::run_bridge(input, env, 120);
    for (int i = 0; i < id; ++i) {
        json r = reply_with_id(lines, i);
        ASSERT_TRUE(r.is_object()) << names[i];
        // A probe may fail, for example on its argument check, but never with the unknown-command
        // error; a probe that succeeds passes too.
        if (!r["ok"].get<bool>())
            EXPECT_EQ(r["error"].get<std::string>().find("未知命令"), std::string::npos) << names[i];
    }
}

}  // namespace
