// The two eras of the tool-server protocol against the fake server: how Kelvo
// finds a server's era over stdio, and what it does with a stateless server's
// requests for input (the question cards, the retry, servers that ask forever
// or answer with a result Kelvo does not know).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/home.h"
#include "extensions/mcp_client.h"
#include "extensions/protocol_era.h"
#include "extensions/registry.h"
#include "extensions/server_questions.h"
#include "tests/extensions/ext_helpers.h"

using namespace ext_test;
using namespace std::chrono_literals;
using testkit::TempHome;

namespace {

// Drives the MCP client against the fake server from fake_entry over stdio, covering how a
// server's protocol era is found and how a stateless server's input requests are handled. Each
// case writes a server entry with switches for the fake, lists tools or calls one, then counts the
// methods the fake logged, using server_log and count_of. Tests with input requests install hooks
// through ExternalCallScope, whose show callback receives each card event and answers it with
// answer_question from another thread, as the page would. The two ProtocolEra tests call the era
// helpers directly, without any server.
class StatelessEra : public ServerTest {
protected:
    bool logged(const std::string& event) {
        for (const auto& entry : client_log())
            if (entry.value("event", "") == event) return true;
        return false;
    }
};

// The result text of a call the fake answers with what its retry carried.
json carried(const std::string& result) { return json::parse(result.substr(result.find('\n') + 1)); }

}  // namespace

TEST_F(StatelessEra, TheEraIsFoundByDiscoveryAndTheHandshakeOnlyFollowsAnOlderServer) {
    struct Case {
        const char* what;
        std::vector<std::string> switches;
        bool listed;
        size_t discoveries, handshakes, initialized;
        const char* error_part;
    };
    // Each case gives the fake's switches, whether listing succeeds, and the expected counts of
    // discovery requests, initialize handshakes and initialized notifications, plus an error
    // fragment. Discovery is always sent first. The handshake follows when discovery is answered
    // with method-not-found, goes unanswered within the probe wait, or is refused with a list that
    // includes an older revision.
    const Case cases[] = {
        {"a stateless server is never sent initialize", {"--stateless"}, true, 1, 0, 0, ""},
        {"a stateless program slower than the probe is asked again once it refuses the handshake",
         {"--stateless", "--delay-discover"}, true, 2, 1, 0, ""},
        {"an older server's method-not-found leads to the handshake", {}, true, 1, 1, 1, ""},
        {"a server that ignores discovery is given the handshake after the probe's wait", {"--silent-discover"}, true, 1, 1, 1, ""},
        {"a refusal that lists an older revision leads to the handshake", {"--refuse-discover", "2099-01-01,2025-06-18"}, true, 1, 1, 1, ""},
        {"a refusal that lists nothing Kelvo speaks fails clearly", {"--refuse-discover", "2099-01-01"}, false, 1, 0, 0,
         "协议版本 [\"2099-01-01\"] 不受支持"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removing the log and rewriting the server list per case makes each case count only its
        // own requests.
        std::filesystem::remove(log_path());
        auto switches = c.switches;
        switches.insert(switches.end(), {"--log", log_path()});
        write_servers(home, {fake_entry("Era", switches, "trusted")});
        // Only the server that never answers waits out the probe; a short wait shows it is bounded.
        McpTimings timings = fast_timings();
        // Only cases ending in silent or delayed discovery need the probe wait. The refusal cases
        // end with a version list and keep the fast timings.
        bool slow = !c.switches.empty() && (c.switches.back() == "--silent-discover" || c.switches.back() == "--delay-discover");
        // In the delayed case the probe expires before the late answer, so a handshake is sent.
        // The stateless fake refuses it, and discovery is sent a second time, giving two
        // discoveries and no initialized notification.
        if (slow) timings.probe_wait = 300ms;
        set_mcp_timings(timings);
        auto listed = list_server_tools(load_servers().front());
        ASSERT_EQ(listed.has_value(), c.listed) << (listed ? "" : listed.error().text);
        if (!c.listed) {
            EXPECT_NE(listed.error().text.find(c.error_part), std::string::npos) << listed.error().text;
        }
        auto log = server_log();
        EXPECT_EQ(count_of(log, "server/discover"), c.discoveries);
        EXPECT_EQ(count_of(log, "initialize"), c.handshakes);
        EXPECT_EQ(count_of(log, "notifications/initialized"), c.initialized);
        if (c.listed) {
            // The era holds for the process: a second listing asks nothing again.
            auto again = list_server_tools(load_servers().front());
            ASSERT_TRUE(again) << again.error().text;
            EXPECT_EQ(count_of(server_log(), "server/discover"), c.discoveries);
        }
        close_all_servers();
    }
}

TEST_F(StatelessEra, InputRequestsAreAskedOnTheCardsAndTheRequestGoesAgainWithTheAnswers) {
    write_servers(home, {fake_entry("Ask", {"--stateless", "--log", log_path()}, "trusted")});
    struct Case {
        const char* what;
        bool with_page;
        const char* action;
        json who;  // what the server hears for the form
        bool at_once = false;  // the page answers before the card is even shown
    };
    // The fourth case sets no show hook, so no card can be shown and the client declines by
    // itself. The server still hears a decline for who.
    const Case cases[] = {
        {"an accepted form carries its content", true, "accept", {{"action", "accept"}, {"content", {{"name", "Bo"}}}}},
        {"a declined form says so", true, "decline", {{"action", "decline"}}},
        {"a page that answers at once is heard", true, "accept", {{"action", "accept"}, {"content", {{"name", "Bo"}}}}, true},
        {"without a turn the form is declined unseen", false, "", {{"action", "decline"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<json> shown;
        std::mutex shown_mutex;
        ExternalCallHooks hooks;
        if (c.with_page)
            hooks.show = [&, action = std::string(c.action), at_once = c.at_once](const json& event) {
                {
                    std::lock_guard lock(shown_mutex);
                    shown.push_back(event);
                }
                // Only elicit events are cards to answer; other events are just recorded.
                if (event.value("type", "") != "elicit") return;
                // The answer may run on a detached thread after this callback returns, so it
                // captures the card id and action by value.
                auto answer = [id = event["id"].get<std::string>(), action] {
                    (void)answer_question(id, action, action == "accept" ? json{{"name", "Bo"}} : json::object());
                };
                // The real page answers from its own thread.
                if (at_once) answer();
                else std::thread(answer).detach();
            };
        ExternalCallScope scope(std::move(hooks));
        // The fake's confirm tool first asks for input with a request state. The client answers
        // and sends the call again. The fake puts what the retry carried after the first line of
        // its result text, which carried parses.
        auto result = call_mcp_tool("mcp__ask__confirm", json::object());
        ASSERT_TRUE(result) << result.error();
        json got = carried(*result);
        EXPECT_EQ(got["inputResponses"]["who"], c.who);
        for (const char* undeclared : {"where", "model"})
            EXPECT_FALSE(got["inputResponses"].contains(undeclared)) << "nothing Kelvo did not declare (roots, sampling) is answered";
        // The retry must echo the request state unchanged; the fake's states begin with "state-".
        ASSERT_TRUE(got["requestState"].is_string());
        EXPECT_TRUE(got["requestState"].get<std::string>().starts_with("state-")) << "the state comes back as it was";
        if (c.with_page) {
            std::lock_guard lock(shown_mutex);
            ASSERT_FALSE(shown.empty());
            EXPECT_EQ(shown[0]["server"], "Ask");
            // The card names the server and carries the form schema, including the default the
            // fake gives for name.
            EXPECT_EQ(shown[0]["schema"]["properties"]["name"]["default"], "Ann");
        }
    }
    // Each round is a request of its own, with a new id and the revision in its _meta.
    EXPECT_EQ(count_of(server_log(), "tools/call confirm"), 2u * std::size(cases));
}

TEST_F(StatelessEra, StopEndsTheWaitForAnOpenCard) {
    write_servers(home, {fake_entry("Ask", {"--stateless", "--log", log_path()}, "trusted")});
    std::atomic<bool> stop{false};
    std::vector<json> shown;
    std::mutex shown_mutex;
    // Setting stop inside show, while the card is open, makes the waiting call end with
    // MCP_STOPPED.
    ExternalCallScope scope({.stop = &stop, .show = [&](const json& event) {
                                 std::lock_guard lock(shown_mutex);
                                 shown.push_back(event);
                                 // The user stops the turn while the card is open.
                                 if (event.value("type", "") == "elicit") stop = true;
                             }});
    auto result = call_mcp_tool("mcp__ask__confirm", json::object());
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find(MCP_STOPPED), std::string::npos) << result.error();
    std::lock_guard lock(shown_mutex);
    // Exactly two events: the elicit card and the elicit_end that closes it under the same id.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1]["type"], "elicit_end");
    EXPECT_EQ(shown[1]["id"], shown[0]["id"]) << "the card that was open is closed";
    EXPECT_EQ(count_of(server_log(), "tools/call confirm"), 1u) << "a stopped call is not sent again";
}

TEST_F(StatelessEra, AServerThatAsksForeverOrAnswersOddlyFailsClearly) {
    write_servers(home, {fake_entry("Odd", {"--stateless", "--log", log_path()}, "trusted")});
    auto forever = call_mcp_tool("mcp__odd__ask_forever", json::object());
    ASSERT_FALSE(forever);
    // ask_forever asks for input on every round. The client gives up after MAX_INPUT_ROUNDS
    // retries, so the fake sees the first call plus that many.
    EXPECT_NE(forever.error().find("连续 " + std::to_string(MAX_INPUT_ROUNDS) + " 次要求补充信息"), std::string::npos)
        << forever.error();
    EXPECT_EQ(count_of(server_log(), "tools/call ask_forever"), static_cast<size_t>(MAX_INPUT_ROUNDS) + 1);

    // odd_result answers with a resultType the client does not know, and the call fails naming it
    // rather than passing as complete.
    auto odd = call_mcp_tool("mcp__odd__odd_result", json::object());
    ASSERT_FALSE(odd);
    EXPECT_NE(odd.error().find("不认识的结果类型「deferred」"), std::string::npos) << odd.error();

    // The same server still serves plain calls. The result opens with a line naming status, server
    // and tool, followed by the text.
    auto plain = call_mcp_tool("mcp__odd__echo", {{"text", "仍然可用"}});
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(*plain, "MCP 结果(status=ok;server=Odd;tool=echo):\n仍然可用");
}

TEST(ProtocolEra, RefusalsLeadToARevisionKelvoSpeaks) {
    // Builds an unsupported-version error whose data lists the revisions the server offers.
    auto refusal = [](json supported) {
        return json{{"code", -32022}, {"message", "Unsupported protocol version"}, {"data", {{"supported", supported}}}};
    };
    struct Case {
        json error;
        bool stateless;
        std::optional<std::string> version;
    };
    // Each case gives the error, whether is_stateless_error sees a stateless server, and the
    // revision version_after_refusal picks. Among listed revisions the newest one the client
    // speaks is chosen, and none known gives nullopt. A supported value that is not an array, or
    // no data at all, is no stateless refusal. -32021 counts as stateless but names no revision;
    // method-not-found, a session error and null do not.
    const Case cases[] = {
        {refusal({"2025-11-25", "2026-07-28"}), true, "2026-07-28"},
        {refusal({"2024-11-05", "2025-06-18", "2025-11-25"}), true, "2025-11-25"},
        {refusal({"2099-01-01"}), true, std::nullopt},
        {refusal("2026-07-28"), false, std::nullopt},
        {{{"code", -32022}, {"message", "no data"}}, false, std::nullopt},
        {{{"code", -32021}, {"message", "missing capability"}}, true, std::nullopt},
        {{{"code", -32601}, {"message", "Method not found"}}, false, std::nullopt},
        {{{"code", -32000}, {"message", "Bad Request: No valid session ID provided"}}, false, std::nullopt},
        {nullptr, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.dump());
        EXPECT_EQ(is_stateless_error(c.error), c.stateless);
        EXPECT_EQ(version_after_refusal(c.error), c.version);
    }
}

TEST(ProtocolEra, ResultKindsAndTheParamsOfTheNextRound) {
    // A result without resultType counts as complete.
    EXPECT_EQ(result_kind({{"content", json::array()}}, "tools/call").value(), ResultKind::Complete);
    EXPECT_EQ(result_kind({{"resultType", "complete"}}, "tools/call").value(), ResultKind::Complete);
    EXPECT_EQ(result_kind({{"resultType", "input_required"}}, "prompts/get").value(), ResultKind::InputRequired);
    EXPECT_FALSE(result_kind({{"resultType", "input_required"}}, "tools/list")) << "only three methods may ask";
    // A resultType that is not a string gives no kind.
    EXPECT_FALSE(result_kind({{"resultType", 7}}, "tools/call"));

    json original = {{"name", "t"}, {"arguments", {{"a", 1}}}, {"requestState", "stale"}};
    json with_state = next_round_params(original, {{"requestState", ""}}, json::object());
    EXPECT_EQ(with_state, (json{{"name", "t"}, {"arguments", {{"a", 1}}}, {"requestState", ""}}))
        << "an empty state is still echoed, and no answers are sent when none were asked";
    json answers = {{"k", {{"action", "decline"}}}};
    json with_answers = next_round_params(original, {{"inputRequests", {{"k", json::object()}}}}, answers);
    EXPECT_EQ(with_answers, (json{{"name", "t"}, {"arguments", {{"a", 1}}}, {"inputResponses", answers}}))
        << "a state the server did not send this round is left out";

    // with_request_meta keeps existing _meta fields such as progressToken and adds the revision,
    // client capabilities and client info under namespaced keys.
    json meta = with_request_meta({{"_meta", {{"progressToken", "p"}}}}, "2026-07-28")["_meta"];
    EXPECT_EQ(meta["progressToken"], "p");
    EXPECT_EQ(meta["io.modelcontextprotocol/protocolVersion"], "2026-07-28");
    EXPECT_EQ(meta["io.modelcontextprotocol/clientCapabilities"], client_capabilities());
    EXPECT_EQ(meta["io.modelcontextprotocol/clientInfo"]["name"], "Kelvo");
}

TEST_F(StatelessEra, TheCallsWaitDoesNotRunWhileItsCardIsOpen) {
    write_servers(home, {fake_entry("Ask", {"--stateless", "--log", log_path()}, "trusted")});
    ASSERT_TRUE(list_server_tools(load_servers().front()));
    McpTimings timings = fast_timings();
    // Room enough for each round on a loaded machine.
    timings.call_wait = 1500ms;
    timings.call_max = 3000ms;
    set_mcp_timings(timings);
    // The user answers only after the call's whole wait, hard limit included, has passed.
    ExternalCallScope scope({.show = [](const json& event) {
        if (event.value("type", "") != "elicit") return;
        // The answer thread polls every 20ms until 3500ms after the card opened, past call_max.
        // The call must still succeed, so time on an open card counts against neither wait.
        std::thread([id = event["id"].get<std::string>(), opened = std::chrono::steady_clock::now()] {
            while (std::chrono::steady_clock::now() < opened + 3500ms) std::this_thread::sleep_for(20ms);
            (void)answer_question(id, "accept", {{"name", "Cy"}});
        }).detach();
    }});
    auto result = call_mcp_tool("mcp__ask__confirm", json::object());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(carried(*result)["inputResponses"]["who"]["content"]["name"], "Cy");
}
