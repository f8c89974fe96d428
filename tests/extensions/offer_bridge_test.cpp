// Which tool-server tools a turn offers, and when, through the real `kelvo
// bridge` with a scripted model: the first turn after start, a server saved and
// tested just now, a list the server changed, calls that were stopped or ran out
// of time, roots Kelvo never declared, and the hints of trusted servers' tools
// in the access modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "base/config.h"
#include "tests/fakes/fake_model_server.h"
#include "tests/testkit/testkit.h"

namespace {

// An mcp.json entry that runs the fake tool server with `switches`.
json fake_entry(const std::string& name, std::vector<std::string> switches, const std::string& trust) {
    // The path is built from KELVO_SOURCE_DIR so the test runs from any working directory; the
    // switches follow it as the fake server's own arguments.
    std::vector<std::string> args{std::string(KELVO_SOURCE_DIR) + "/tests/fakes/fake_mcp_server/fake_mcp_server.js"};
    args.insert(args.end(), switches.begin(), switches.end());
    return {{"name", name}, {"command", "node"}, {"args", args}, {"trust", trust}};
}

// is_object and contains keep command replies and other lines without an event from matching.
bool is_event(const json& line, const char* type) {
    return line.is_object() && line.contains("event") && line["event"]["type"] == type;
}

std::string everything_server() {
    // The reference server is installed by the npm set-up; a test checks it exists before using
    // it.
    return std::string(KELVO_SOURCE_DIR) + "/tests/extensions/npm/node_modules/.bin/mcp-server-everything";
}

// One call the model makes in a step.
struct Call {
    std::string tool;
    json args = json::object();
};

struct Turn {
    // Filled from the request at index before, the turn's first model request.
    std::vector<std::string> offered;  // the tool names of the turn's first model request
    std::vector<json> cards;           // the confirm events, in order
    std::vector<json> endings;         // the tool_end events, in order
    std::vector<std::string> statuses; // the status lines shown during the turn
    // The done event itself.
    json done;
};

class OfferBridge : public testing::Test {
protected:
    testkit::TempHome app;
    FakeModelServer srv;
    std::unique_ptr<testkit::LiveProgram> bridge;
    int next_id = 1;
    // Sessions that have had their first turn; that turn also makes a title request to the model.
    std::set<std::string> titled;

    void SetUp() override {
        // hosts.json points the deepseek provider at the fake model server, so every model request
        // reaches srv.
        testkit::write_text(app.file("hosts.json"), json{{"providers", {{"deepseek", srv.base_url()}}}}.dump());
        ASSERT_TRUE(save_config(AppConfig{"deepseek", "sk-test", "deepseek-chat", "", "DeepSeek"}));
    }
    // Ends the bridge program before srv and app are torn down.
    void TearDown() override { bridge.reset(); }

    void start(const std::vector<json>& servers) {
        // An empty list writes no mcp.json, so a second start keeps the file the previous bridge
        // saved.
        if (!servers.empty()) testkit::write_text(app.file("mcp.json"), json{{"servers", servers}}.dump(2));
        bridge = std::make_unique<testkit::LiveProgram>(KELVO_BINARY, std::vector<std::string>{"bridge"},
                                                        std::vector<std::string>{});
    }

    json command(const std::string& name, const json& args) {
        // Each command gets a new id, and the wait matches the reply by that id, for up to 120
        // seconds.
        int id = next_id++;
        bridge->send(json{{"id", id}, {"cmd", name}, {"args", args}}.dump());
        return bridge->wait_for([id](const json& l) { return l.is_object() && l.value("id", json()) == id; },
                                std::chrono::seconds(120));
    }

    // One turn: the model makes `calls` one step each, then answers. `on_start`
    // hears each tool_start; every card is answered by `approve`.
    Turn run(const std::string& mode, const std::vector<Call>& calls,
             const std::function<void(const json&)>& on_start = nullptr,
             const std::function<bool(const json&)>& approve = [](const json&) { return false; },
             bool stopped = false) {
        std::vector<FakeReply> replies;
        // One tool-call reply per call, each a model step of its own; the id uses next_id so ids
        // differ between turns.
        for (size_t i = 0; i < calls.size(); ++i)
            replies.push_back(FakeReply::chat_tool_call("call_" + std::to_string(next_id) + "_" + std::to_string(i),
                                                        calls[i].tool, calls[i].args.dump()));
        // A stopped turn never reaches its final answer, so no answer is scripted.
        if (!stopped) replies.push_back(FakeReply::chat_text("好了"));
        // insert runs first, so s1 counts as titled after its first turn even when that turn is
        // stopped; only an unstopped first turn scripts the title reply.
        bool first = titled.insert("s1").second && !stopped;
        if (first) replies.push_back(FakeReply::chat_text("标题"));
        srv.script(std::move(replies));
        // The count before sending makes requests[before] this turn's first model request.
        size_t before = srv.requests().size();
        bridge->send(json{{"id", next_id++},
                          {"cmd", "send_message"},
                          {"args", {{"sessionId", "s1"}, {"text", "做事"}, {"mode", mode}, {"images", nullptr}}}}
                         .dump());
        Turn turn;
        while (true) {
            // Only these five event types matter; every other line is skipped by wait_for.
            json line = bridge->wait_for(
                [](const json& l) {
                    return is_event(l, "confirm") || is_event(l, "tool_start") || is_event(l, "tool_end") ||
                           is_event(l, "status") || is_event(l, "done");
                },
                std::chrono::seconds(90));
            // A discarded line means 90 seconds passed without a matching event.
            if (line.is_discarded()) {
                ADD_FAILURE() << "the turn did not end";
                return turn;
            }
            const json& event = line["event"];
            if (event["type"] == "done") {
                turn.done = event;
                break;
            }
            if (event["type"] == "tool_start") {
                if (on_start) on_start(event);
            } else if (event["type"] == "tool_end") {
                turn.endings.push_back(event);
            } else if (event["type"] == "status") {
                turn.statuses.push_back(event["text"].get<std::string>());
            } else {
                // Any other matching event is a confirm card, answered at once with approve's
                // choice.
                turn.cards.push_back(event);
                bridge->send(json{{"id", next_id++},
                                  {"cmd", "resolve_confirm"},
                                  {"args", {{"id", event["id"]}, {"approve", approve(event)}}}}
                                 .dump());
            }
        }
        // Waiting for idle, and for the title on a first turn, lets this turn finish its model
        // requests before the next turn scripts new replies.
        bridge->wait_for([](const json& l) { return is_event(l, "idle"); });
        if (first) bridge->wait_for([](const json& l) { return is_event(l, "title"); });
        auto requests = srv.requests();
        // No new request means the turn never reached the model, so there is no tool list to read.
        if (requests.size() <= before) {
            ADD_FAILURE() << "the turn asked the model nothing";
            return turn;
        }
        json body = requests[before].body_json();
        // Each offered tool sits under function.name in the request's tools array; a request
        // without tools offers none.
        for (const auto& tool : body.value("tools", json::array()))
            turn.offered.push_back(tool["function"]["name"].get<std::string>());
        return turn;
    }

    // The events of mcp.log.jsonl named `name`.
    std::vector<json> logged(const std::string& name) const {
        std::vector<json> found;
        for (const auto& line : testkit::lines_of(app.file("mcp.log.jsonl"))) {
            // Each record wraps the event under entry.
            json entry = json::parse(line)["entry"];
            if (entry.value("event", "") == name) found.push_back(entry);
        }
        return found;
    }
};

bool has(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

size_t count_prefixed(const std::vector<std::string>& names, const std::string& prefix) {
    return static_cast<size_t>(std::count_if(names.begin(), names.end(), [&](const auto& n) { return n.starts_with(prefix); }));
}

TEST_F(OfferBridge, TheFirstTurnAfterStartOffersAServerNeverListedBefore) {
    start({fake_entry("fresh", {}, "ask")});
    ASSERT_FALSE(std::filesystem::exists(app.file("mcp_tools.json"))) << "nothing is known of the server yet";
    // No calls: the model only answers, which is enough to see what was offered.
    Turn turn = run("ask", {});
    EXPECT_TRUE(has(turn.offered, "mcp__fresh__echo")) << json(turn.offered).dump();
    EXPECT_TRUE(has(turn.offered, "read_file")) << "the built-in tools come with them";
}

// A server still starting when the turn begins is waited for a short while,
// and the user reads which one; a start longer than that wait leaves it for the
// turn after its listing arrives.
TEST_F(OfferBridge, AServerStillStartingIsNamedWhileWaitedForAndOfferedOnceListed) {
    std::string gate = app.file("gate");
    json slow = fake_entry("slow", {}, "ask");
    // The program is started only once the gate file exists.
    json args = {"-c", "while [ ! -e \"$0\" ]; do sleep 0.05; done; exec node \"$@\"", gate};
    // The script path and switches follow the gate path.
    for (const auto& arg : slow["args"]) args.push_back(arg);
    slow["command"] = "sh";
    slow["args"] = args;
    start({slow});

    // The first turn waits briefly for slow, names it in a status line, then goes on without it.
    Turn first = run("ask", {});
    EXPECT_FALSE(has(first.offered, "mcp__slow__echo")) << json(first.offered).dump();
    EXPECT_TRUE(has(first.statuses, "正在启动工具服务器 slow…")) << json(first.statuses).dump();

    // Creating the gate lets node start and the listing be stored.
    testkit::write_text(gate, "");
    auto listed = [&] {
        // A missing or partial file parses as discarded, whose dump holds no slow.
        auto stored = json::parse(testkit::read_text(app.file("mcp_tools.json")), nullptr, false);
        return stored.dump().find("slow") != std::string::npos;
    };
    // Up to 60 seconds in 50 ms polls for the stored listing to name slow.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!listed() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(listed()) << "the server was never listed";
    Turn next = run("ask", {});
    EXPECT_TRUE(has(next.offered, "mcp__slow__echo")) << json(next.offered).dump();
    EXPECT_TRUE(next.statuses.empty()) << "nothing to wait for: " << json(next.statuses).dump();
}

TEST_F(OfferBridge, AServerSavedAndTestedIsOfferedOnTheVeryNextTurn) {
    ASSERT_TRUE(std::filesystem::exists(everything_server())) << "the npm set-up did not run";
    start({});
    // Saved through the bridge, with its args given as the single string stdio.
    json saved = command("mcp_save", {{"name", "everything"}, {"command", everything_server()}, {"args", "stdio"},
                                      {"trust", "ask"}});
    ASSERT_EQ(saved["ok"], true) << saved;
    // mcp_test answers with the listed tools and their count under result.
    json tested = command("mcp_test", {{"name", "everything"}});
    ASSERT_EQ(tested["result"]["ok"], true) << tested;

    // The reference server adds the tools that depend on what the client
    // declared once the handshake is over, and says its list changed: the next
    // turn offers every tool the test listed and the added ones.
    Turn turn = run("ask", {});
    for (const auto& name : tested["result"]["tools"])
        EXPECT_TRUE(has(turn.offered, "mcp__everything__" + name.get<std::string>())) << name;
    // At least as many as the test listed, since the list grows after the handshake.
    EXPECT_GE(count_prefixed(turn.offered, "mcp__everything__"), tested["result"]["tool_count"].get<size_t>());
    EXPECT_TRUE(has(turn.offered, "mcp__everything__trigger-elicitation-request")) << json(turn.offered).dump();
    EXPECT_FALSE(has(turn.offered, "mcp__everything__get-roots-list")) << "Kelvo declares no roots";
}

TEST_F(OfferBridge, AfterTheListChangedTheNextTurnOffersTheOldAndTheNewTools) {
    start({fake_entry("grows", {"--list-changed"}, "trusted")});
    // Calling grow makes the fake add the tool grown and announce the change; this turn's offer
    // was made before it.
    Turn first = run("ask", {{"mcp__grows__grow"}});
    ASSERT_TRUE(has(first.offered, "mcp__grows__echo")) << json(first.offered).dump();
    EXPECT_FALSE(has(first.offered, "mcp__grows__grown"));
    ASSERT_EQ(first.endings.size(), 1u);
    ASSERT_EQ(first.endings[0]["ok"], true) << first.endings[0];
    // Two more turns: the changed list is offered on each, not only the first after the change.
    for (int again = 0; again < 2; ++again) {
        Turn next = run("ask", {});
        EXPECT_TRUE(has(next.offered, "mcp__grows__echo")) << again << json(next.offered).dump();
        EXPECT_TRUE(has(next.offered, "mcp__grows__grown")) << again << json(next.offered).dump();
    }
}

TEST_F(OfferBridge, AStoppedCallAndATimedOutCallLeaveTheServerOffered) {
    json stopper = fake_entry("stopper", {"--progress", "1", "--every", "60000"}, "trusted");
    // Progress every 5000 ms is slower than the 1 second timeout, so waiter's slow call times out;
    // stopper's 60000 ms is never reached before the stop.
    json waiter = fake_entry("waiter", {"--progress", "1", "--every", "5000"}, "trusted");
    waiter["timeout"] = 1;  // seconds without an answer or progress
    start({stopper, waiter});
    // The first turn only checks both servers are offered before the failures.
    Turn first = run("ask", {});
    ASSERT_TRUE(has(first.offered, "mcp__stopper__echo")) << json(first.offered).dump();
    ASSERT_TRUE(has(first.offered, "mcp__waiter__echo"));

    // on_start sends stop_task as soon as the tool starts, and stopped leaves the turn without an
    // answer.
    Turn stopped = run(
        "ask", {{"mcp__stopper__slow"}},
        [&](const json&) { bridge->send(json{{"id", next_id++}, {"cmd", "stop_task"}, {"args", json::object()}}.dump()); },
        [](const json&) { return false; }, true);
    ASSERT_EQ(stopped.endings.size(), 1u);
    EXPECT_EQ(stopped.endings[0]["ok"], false);

    Turn timed_out = run("ask", {{"mcp__waiter__slow"}});
    ASSERT_EQ(timed_out.endings.size(), 1u);
    EXPECT_EQ(timed_out.endings[0]["ok"], false);
    EXPECT_NE(timed_out.endings[0].dump().find("timed out"), std::string::npos) << timed_out.endings[0];

    // Both servers must answer normal calls after the stop and the timeout.
    Turn after = run("ask", {{"mcp__stopper__echo", {{"text", "一"}}}, {"mcp__waiter__echo", {{"text", "二"}}}});
    for (const char* name : {"mcp__stopper__echo", "mcp__stopper__mixed", "mcp__waiter__echo", "mcp__waiter__mixed"})
        EXPECT_TRUE(has(after.offered, name)) << name << json(after.offered).dump();
    ASSERT_EQ(after.endings.size(), 2u);
    for (const auto& ending : after.endings) EXPECT_EQ(ending["ok"], true) << ending;
    EXPECT_TRUE(logged("mcp_server_unavailable").empty()) << "neither server went into cool-down";
    EXPECT_EQ(logged("mcp_server_spawned").size(), 2u) << "both servers kept their processes";
}

TEST_F(OfferBridge, AStopWhileTheServerStartsIsNoFailureOfTheServer) {
    // The server ignores the first discovery, so its start takes the whole probe wait.
    json late = fake_entry("late", {"--delay-discover"}, "trusted");
    start({late});
    // The test stores the listing; resetting the bridge then ends the program and its server.
    json tested = command("mcp_test", {{"name", "late"}});
    ASSERT_EQ(tested["result"]["ok"], true) << tested;
    bridge.reset();

    // A new start offers the stored listing while the server starts again;
    // the call starts its own process, and the user stops it meanwhile.
    start({});
    // The new bridge offers the stored listing before the server has started again.
    Turn stopped = run(
        "ask", {{"mcp__late__echo", {{"text", "x"}}}},
        [&](const json&) { bridge->send(json{{"id", next_id++}, {"cmd", "stop_task"}, {"args", json::object()}}.dump()); },
        [](const json&) { return false; }, true);
    ASSERT_TRUE(has(stopped.offered, "mcp__late__echo")) << json(stopped.offered).dump();
    ASSERT_EQ(stopped.endings.size(), 1u);
    EXPECT_EQ(stopped.endings[0]["ok"], false);

    // The next call starts the server again and succeeds.
    Turn after = run("ask", {{"mcp__late__echo", {{"text", "回来"}}}});
    EXPECT_TRUE(has(after.offered, "mcp__late__echo")) << json(after.offered).dump();
    ASSERT_EQ(after.endings.size(), 1u);
    EXPECT_EQ(after.endings[0]["ok"], true) << after.endings[0];
    EXPECT_TRUE(logged("mcp_server_unavailable").empty());
}

TEST_F(OfferBridge, AServerAskingForRootsGetsMethodNotFound) {
    // The fake writes each answer it receives to this log as a line with the request id and the
    // JSON answer.
    std::string log = app.file("asker.log");
    // --ask-first makes the fake send its own requests before serving; ask-2 is the roots/list the
    // test looks for.
    start({fake_entry("asker", {"--ask-first", "--log", log}, "trusted")});
    Turn turn = run("ask", {{"mcp__asker__echo", {{"text", "好"}}}});
    ASSERT_EQ(turn.endings.size(), 1u);
    EXPECT_EQ(turn.endings[0]["ok"], true) << turn.endings[0];
    auto lines = testkit::lines_of(log);
    auto roots = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("answer \"ask-2\" "); });
    ASSERT_NE(roots, lines.end()) << "the server's roots/list was answered";
    // The rest of the line after the prefix is the answer's JSON.
    json answer = json::parse(roots->substr(std::string("answer \"ask-2\" ").size()));
    // -32601 is the JSON-RPC code for a method not found.
    EXPECT_EQ(answer["error"]["code"], -32601) << *roots;
}

TEST_F(OfferBridge, TrustedServersHintsDecideWhatAsksAndWhatRunsInPlanMode) {
    start({fake_entry("sure", {"--annotated"}, "trusted"), fake_entry("unsure", {"--annotated"}, "ask")});
    (void)run("ask", {});
    struct Case {
        const char* mode;
        const char* tool;
        bool card;  // a confirmation card opens (and is refused)
        bool ran;   // the tool ran
    };
    // sure's wipe asks except in auto; its peek and echo run in ask mode; in plan mode only sure's
    // peek runs, and unsure's peek gets none of sure's leeway; every card is refused by the
    // default approve.
    const Case cases[] = {
        {"ask", "mcp__sure__wipe", true, false},
        {"accept_edits", "mcp__sure__wipe", true, false},
        {"auto", "mcp__sure__wipe", false, true},
        {"ask", "mcp__sure__peek", false, true},
        {"ask", "mcp__sure__echo", false, true},
        {"plan", "mcp__sure__peek", false, true},
        {"plan", "mcp__sure__wipe", false, false},
        {"plan", "mcp__sure__muddled", false, false},
        {"plan", "mcp__sure__echo", false, false},
        {"plan", "mcp__unsure__peek", false, false},
        {"ask", "mcp__unsure__peek", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.tool);
        Turn turn = run(c.mode, {{c.tool}});
        // A refused card still ends the tool, so one ending is expected in every case.
        EXPECT_EQ(turn.cards.size(), c.card ? 1u : 0u);
        ASSERT_EQ(turn.endings.size(), 1u);
        EXPECT_EQ(turn.endings[0]["ok"], c.ran) << turn.endings[0];
    }
}

}  // namespace
