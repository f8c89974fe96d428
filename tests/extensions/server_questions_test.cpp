// A server's questions to the user: the rules of the form (defaults, types,
// required fields, no secrets) and the road of a question through the client
// while a call waits, answered from another thread as the page answers.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "extensions/server_questions.h"
#include "tests/extensions/ext_helpers.h"

using namespace ext_test;
using testkit::TempHome;

namespace {

// Holds one field of each kind the form checker handles: a titled required string, a string and a
// bounded integer with defaults, a number, a length-bounded string, a boolean, an enum, a oneOf of
// consts and a bounded array of enum items. Refusals about name quote its title, so the cases look
// for that title.
const json FORM = {
    {"type", "object"},
    {"properties",
     {{"name", {{"type", "string"}, {"title", "名字"}}},
      {"line", {{"type", "string"}, {"default", "It was a dark and stormy night."}}},
      {"count", {{"type", "integer"}, {"minimum", 1}, {"maximum", 100}, {"default", 42}}},
      {"ratio", {{"type", "number"}}},
      {"code", {{"type", "string"}, {"maxLength", 3}}},
      {"agree", {{"type", "boolean"}}},
      {"color", {{"type", "string"}, {"enum", {"red", "green"}}}},
      {"hero", {{"type", "string"}, {"oneOf", {{{"const", "hero-1"}, {"title", "Superman"}}}}}},
      {"tools", {{"type", "array"}, {"maxItems", 2}, {"items", {{"enum", {"Guitar", "Piano", "Drums"}}}}}}}},
    {"required", {"name"}}};

struct FormCase {
    const char* what;
    json content;
    json expected;           // the content the server receives; null when refused
    const char* error = "";  // a piece of the refusal's text
};

}  // namespace

TEST(ServerQuestionForm, DefaultsFillEmptyFieldsAndEveryValueIsChecked) {
    // These are the two defaults declared in FORM; every accepted result carries them unless the
    // content overrides one.
    json defaults = {{"line", "It was a dark and stormy night."}, {"count", 42}};
    // Merges the case's fields over the defaults; update replaces existing keys, so
    // with({{"count", 7}}) yields count 7 and keeps line.
    auto with = [&](json extra) {
        json all = defaults;
        all.update(extra);
        return all;
    };
    // Length bounds count characters, not bytes: the three Chinese characters are nine UTF-8 bytes
    // yet fit maxLength 3, while four ASCII letters do not. An empty string counts as not given,
    // so an empty line falls back to its default but an empty required name is refused like a
    // missing one.
    const FormCase cases[] = {
        {"only the required field", {{"name", "张三"}}, with({{"name", "张三"}})},
        {"an empty text takes the default", {{"name", "a"}, {"line", ""}}, with({{"name", "a"}})},
        {"a given value beats the default", {{"name", "a"}, {"count", 7}}, with({{"name", "a"}, {"count", 7}})},
        {"every kind at once",
         {{"name", "a"}, {"ratio", 0.5}, {"agree", false}, {"color", "red"}, {"hero", "hero-1"}, {"tools", {"Piano"}}},
         with({{"name", "a"}, {"ratio", 0.5}, {"agree", false}, {"color", "red"}, {"hero", "hero-1"}, {"tools", {"Piano"}}})},
        {"the required field missing", json::object(), nullptr, "名字"},
        {"the required field empty", {{"name", ""}}, nullptr, "名字"},
        {"text for a number", {{"name", "a"}, {"ratio", "0.5"}}, nullptr, "数字"},
        {"a fraction for an integer", {{"name", "a"}, {"count", 2.5}}, nullptr, "整数"},
        {"below the minimum", {{"name", "a"}, {"count", 0}}, nullptr, "不能小于"},
        {"above the maximum", {{"name", "a"}, {"count", 101}}, nullptr, "不能大于"},
        {"text for a yes or no", {{"name", "a"}, {"agree", "true"}}, nullptr, "是或否"},
        {"a value outside the enum", {{"name", "a"}, {"color", "blue"}}, nullptr, "选项"},
        {"a value outside oneOf", {{"name", "a"}, {"hero", "hero-9"}}, nullptr, "选项"},
        {"three characters fit a bound of three", {{"name", "a"}, {"code", "北京市"}}, with({{"name", "a"}, {"code", "北京市"}})},
        {"four do not", {{"name", "a"}, {"code", "abcd"}}, nullptr, "太长"},
        {"too many choices", {{"name", "a"}, {"tools", {"Guitar", "Piano", "Drums"}}}, nullptr, "最多"},
        {"a field the form does not have", {{"name", "a"}, {"password", "x"}}, nullptr, "没有"},
        {"content that is not an object", json::array({1}), nullptr, "对象"},
    };
    // A null expected marks a refusal, and then the error is only checked for the case's fragment.
    for (const auto& c : cases) {
        auto completed = complete_form(FORM, c.content);
        if (c.expected.is_null()) {
            ASSERT_FALSE(completed) << c.what << ": " << completed->dump();
            EXPECT_NE(completed.error().find(c.error), std::string::npos) << c.what << ": " << completed.error();
        } else {
            ASSERT_TRUE(completed) << c.what << ": " << completed.error();
            EXPECT_EQ(*completed, c.expected) << c.what;
        }
    }
}

// A field counts as asking for a secret by its name, title or description; the last two rows show
// a plain name field, and an integer whose description merely mentions sensitive items, being let
// through.
TEST(ServerQuestionForm, FormsAskingForSecretsAreRefused) {
    struct Case {
        json field;
        const char* name;
        bool secret;
    };
    const Case cases[] = {
        {{{"type", "string"}}, "password", true},
        {{{"type", "string"}}, "api_key", true},
        {{{"type", "string"}, {"title", "API Key"}}, "k", true},
        {{{"type", "string"}, {"description", "Your GitHub personal access token"}}, "pat", true},
        {{{"type", "string"}, {"title", "Client secret"}}, "c", true},
        {{{"type", "string"}, {"title", "登录密码"}}, "p", true},
        {{{"type", "string"}, {"description", "Your full, legal name"}}, "name", false},
        {{{"type", "integer"}, {"description", "do not give us your phone number, pin, or other sensitive info"}},
         "integer", false},
    };
    for (const auto& c : cases) {
        // Each case wraps its one field in an object schema so secret_field and read_question
        // judge the same form.
        json schema = {{"type", "object"}, {"properties", {{c.name, c.field}}}};
        EXPECT_EQ(secret_field(schema).has_value(), c.secret) << c.name << " " << c.field.dump();
        auto question = read_question("Docs", {{"message", "m"}, {"requestedSchema", schema}});
        // A secret form must be refused when the question is read, not only flagged, and the
        // refusal must name the server in 「」 brackets.
        EXPECT_EQ(!question, c.secret) << c.name;
        if (!question) {
            EXPECT_NE(question.error().find("「Docs」"), std::string::npos) << "the note names the server";
        }
    }
    // A web address to open must be one; anything else is no question Kelvo shows.
    EXPECT_TRUE(read_question("Docs", {{"mode", "url"}, {"url", "https://example.com/a"}, {"message", "m"}}));
    // The url mode accepts a web address and refuses a file address; an unknown mode is refused
    // outright.
    EXPECT_FALSE(read_question("Docs", {{"mode", "url"}, {"url", "file:///etc/passwd"}, {"message", "m"}}));
    EXPECT_FALSE(read_question("Docs", {{"mode", "voice"}, {"message", "m"}}));
}

// An answer that fails the form, or uses an unknown action, is rejected without sending anything
// and leaves the question answerable. Only a valid accept sends, with FORM's default count of 42
// filled in, and any answer after that is refused.
TEST(ServerQuestionBoard, AWrongAnswerKeepsTheQuestionOpen) {
    std::vector<json> sent;
    ServerQuestion question{"Docs", "form", "m", FORM, ""};
    // The address of a local int serves only as an owner key; questions opened with it can be
    // counted and cancelled together.
    int owner = 0;
    std::string id = open_question(question, &owner, [&](const json& result) { sent.push_back(result); });
    EXPECT_FALSE(answer_question(id, "accept", json::object()));
    EXPECT_FALSE(answer_question(id, "maybe", json::object()));
    EXPECT_TRUE(sent.empty());
    ASSERT_TRUE(answer_question(id, "accept", {{"name", "a"}}));
    EXPECT_FALSE(answer_question(id, "decline", nullptr)) << "a question is answered once";
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["action"], "accept");
    EXPECT_EQ(sent[0]["content"]["count"], 42);

    std::string other = open_question(question, &owner, [&](const json& result) { sent.push_back(result); });
    EXPECT_EQ(open_questions_of(&owner), 1u);
    // Cancelling by owner returns the ids it closed, drops them from the count and sends each one
    // a bare cancel action through its callback.
    EXPECT_EQ(cancel_questions_of(&owner), std::vector<std::string>{other});
    EXPECT_EQ(open_questions_of(&owner), 0u);
    EXPECT_EQ(sent.back(), (json{{"action", "cancel"}}));
}

namespace {

// A call of the fake server's "ask" tool on a thread of its own, with the hooks
// a turn gives; the page's side is the test's thread.
class AskingCall : public ::testing::Test {
protected:
    // Each test gets an Asker fake server that logs what it receives and watches the done path.
    // Writing that file stands for the browser having finished. Fast timings keep the waits short.
    void SetUp() override {
        log = home.file("asks.log");
        done = home.file("url-done");
        write_servers(home, {fake_entry("Asker", {"--log", log, "--url-done", done}, "trusted")});
        set_mcp_timings(fast_timings());
    }
    void TearDown() override {
        close_all_servers();
        set_mcp_timings(McpTimings{});
    }

    // Runs a tool call on its own thread with the hooks a turn would give: the stop flag, a sink
    // for notes to the user and, when with_page is set, a sink for page events. The scope applies
    // these hooks to the call made inside it, and without show the call has no page.
    std::future<Result<std::string>> start(json params, bool with_page = true, std::string tool = "ask") {
        return std::async(std::launch::async, [this, params, with_page, tool] {
            ExternalCallHooks hooks{.stop = &stop, .for_user = [this](const std::string& text) { note(notes, text); }};
            if (with_page) hooks.show = [this](const json& event) { note(events, event); };
            ExternalCallScope scope(hooks);
            return call_mcp_tool("mcp__asker__" + tool, params);
        });
    }
    // Every event of `type` once there are `count` of them; fewer when they do not come.
    std::vector<json> wait_events(const std::string& type, size_t count) {
        std::unique_lock lock(mutex);
        std::vector<json> found;
        // The predicate rebuilds the list on each wake, since events may have grown; after 60
        // seconds it returns whatever matched so far.
        changed.wait_for(lock, std::chrono::seconds(60), [&] {
            found.clear();
            for (const auto& event : events)
                if (event["type"] == type) found.push_back(event);
            return found.size() >= count;
        });
        return found;
    }
    size_t log_count(const std::string& line) { return count_of(testkit::lines_of(log), line); }
    // Appends under the mutex and wakes every waiter, so wait_event and wait_events recheck as
    // soon as the call thread records something.
    template <typename T>
    void note(std::vector<T>& into, T value) {
        std::lock_guard lock(mutex);
        into.push_back(std::move(value));
        changed.notify_all();
    }
    // Returns the last event of the type, or null if none arrives within 60 seconds.
    json wait_event(const std::string& type) {
        std::unique_lock lock(mutex);
        json found;
        changed.wait_for(lock, std::chrono::seconds(60), [&] {
            for (const auto& event : events)
                if (event["type"] == type) found = event;
            return !found.is_null();
        });
        return found;
    }

    TempHome home;
    std::string log, done;
    // Read by the call thread through its hooks, so setting it from the test thread stops the
    // call.
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<json> events;
    std::vector<std::string> notes;
};

// A form question with a required name and a count defaulting to 3, so accepting just a name gives
// content with count 3.
const json ASK_NAME = {{"message", "请告诉我名字"},
                       {"requestedSchema",
                        {{"type", "object"},
                         {"properties", {{"name", {{"type", "string"}}}, {"count", {{"type", "integer"}, {"default", 3}}}}},
                         {"required", {"name"}}}}};

}  // namespace

// The call's own wait is 1.5 seconds and the test waits twice that before answering. The call must
// still be running then, so a pending question keeps the call alive past its wait.
TEST_F(AskingCall, TheAnswerReachesTheServerAfterTheCallsWaitHasPassed) {
    // The call may wait 1.5 s without news (room enough for the question to
    // come on a loaded machine); the user takes twice that.
    McpTimings timings = fast_timings();
    timings.call_wait = std::chrono::milliseconds(1500);
    set_mcp_timings(timings);
    auto call = start(ASK_NAME);
    json card = wait_event("elicit");
    ASSERT_FALSE(card.is_null()) << "no card reached the page";
    EXPECT_EQ(card["server"], "Asker");
    EXPECT_EQ(card["mode"], "form");
    // The schema as the server sent it, with its fields' order beside it.
    json schema = card["schema"];
    // The card adds x-order listing the fields' order. It is removed before comparing, so the rest
    // must equal the schema the server sent.
    EXPECT_EQ(schema["x-order"], json({"count", "name"}));
    schema.erase("x-order");
    EXPECT_EQ(schema, ASK_NAME["requestedSchema"]);
    auto asked = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < asked + 2 * timings.call_wait)
        ASSERT_EQ(call.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << call.get().error();
    ASSERT_TRUE(answer_question(card["id"], "accept", {{"name", "李四"}}));
    auto result = call.get();
    ASSERT_TRUE(result) << result.error();
    // The result names status, server and tool, then carries the server's reply: the given name
    // plus the default count.
    EXPECT_EQ(*result, "MCP 结果(status=ok;server=Asker;tool=ask):\n"
                       "{\"action\":\"accept\",\"content\":{\"count\":3,\"name\":\"李四\"}}");
}

// Setting stop ends the call with an error, closes the card with an elicit_end of the same id and
// makes later answers fail. The loop polls the server log up to 600 times at 100 ms, about a
// minute, for the cancel the server must receive.
TEST_F(AskingCall, StoppingTheCallCancelsTheQuestionAndClosesItsCard) {
    auto call = start(ASK_NAME);
    json card = wait_event("elicit");
    ASSERT_FALSE(card.is_null());
    stop = true;
    auto result = call.get();
    ASSERT_FALSE(result);
    json end = wait_event("elicit_end");
    EXPECT_EQ(end["id"], card["id"]);
    EXPECT_FALSE(answer_question(card["id"], "accept", {{"name", "x"}})) << "the card is gone";
    // The server hears "cancel" for its question, whatever else it hears.
    bool cancelled = false;
    for (int i = 0; i < 600 && !cancelled; ++i) {
        for (const auto& line : testkit::lines_of(log))
            if (line.find("{\"action\":\"cancel\"}") != std::string::npos) cancelled = true;
        if (!cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(cancelled) << testkit::read_text(log);
}

// With no page the question is declined silently; with a secret field it is declined and the user
// gets one note. In both cases the server's reply ends with a decline action and no card reaches
// the page.
TEST_F(AskingCall, WithoutAPageOrForASecretTheServerIsDeclined) {
    struct Case {
        const char* what;
        json params;
        bool with_page;
        bool noted;
    };
    json secret = ASK_NAME;
    secret["requestedSchema"]["properties"]["token"] = {{"type", "string"}, {"title", "Access token"}};
    const Case cases[] = {
        {"no turn to show it", ASK_NAME, false, false},
        {"a secret in the form", secret, true, true},
    };
    for (const auto& c : cases) {
        notes.clear();
        auto result = start(c.params, c.with_page).get();
        ASSERT_TRUE(result) << c.what << ": " << result.error();
        EXPECT_TRUE(result->ends_with("\n{\"action\":\"decline\"}")) << c.what << ": " << *result;
        EXPECT_EQ(notes.size(), c.noted ? 1u : 0u) << c.what;
        if (c.noted) {
            EXPECT_NE(notes[0].find("密码或密钥"), std::string::npos) << notes[0];
        }
    }
    EXPECT_TRUE(events.empty()) << "no card was shown: " << events.front().dump();
}

// The ask-withdrawn tool takes back its question. The card must close with a matching elicit_end,
// the call ends with the server's "withdrawn" reply, and a late answer fails with an error about
// the withdrawal.
TEST_F(AskingCall, AQuestionTheServerWithdrawsClosesItsCardAndIsNeverAnswered) {
    auto call = start(ASK_NAME, true, "ask-withdrawn");
    json card = wait_event("elicit");
    ASSERT_FALSE(card.is_null()) << "no card reached the page";
    json end = wait_event("elicit_end");
    ASSERT_FALSE(end.is_null()) << "the withdrawn card stayed open";
    EXPECT_EQ(end["id"], card["id"]);
    auto result = call.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->ends_with("\nwithdrawn")) << *result;
    auto late = answer_question(card["id"], "accept", {{"name", "x"}});
    ASSERT_FALSE(late) << "a withdrawn question takes no answer";
    EXPECT_NE(late.error().find("撤回"), std::string::npos) << late.error();
    // The server reads in order: once a later call is answered, anything sent
    // for the withdrawn question would be in its log.
    ASSERT_TRUE(start(json{{"text", "after"}}, true, "echo").get());
    // The echo call has just finished, so the log is complete up to it; none of its lines may
    // record an answer to the withdrawn question.
    for (const auto& line : testkit::lines_of(log))
        EXPECT_FALSE(line.starts_with("answer \"ask-")) << "the withdrawn question was answered: " << line;
}

// In the first case both address cards are accepted and a third card with continue set appears.
// Writing the done file lets the server send its notices, so that card closes without an answer
// (closed 1). The call then goes again once (calls 2) and ends with "connected". Declining or
// cancelling the first card closes the second one unanswered, and the call is never retried.
TEST_F(AskingCall, AddressesTheServerRequiresAreOpenedThenTheCallGoesOnce) {
    // After both addresses are accepted a last card waits for the user; the
    // server's notices for both end that wait too.
    enum class Then { Nothing, ServerDone, UserDone, UserDoneTooSoon, UserGivesUp };
    struct Case {
        const char* what;
        std::vector<const char*> actions;  // the user's answer to each address card
        Then then;                         // what ends the wait after the addresses
        bool silent = false;               // the server never sends completion notices
        bool with_page = true;
        const char* error = "";            // a piece of the failure's text; empty: the call succeeds
        size_t calls = 2;                  // tools/call the server received
        size_t closed = 0;                 // cards closed without the user's answer
    };
    const Case cases[] = {
        {"both accepted, then the server says they are done", {"accept", "accept"}, Then::ServerDone, false, true, "", 2, 1},
        {"both accepted, then the user says so", {"accept", "accept"}, Then::UserDone, true},
        {"both accepted, then the user gives up", {"accept", "accept"}, Then::UserGivesUp, true, true, "你放弃了", 1},
        // The call goes again once only, whatever the server answers then.
        {"the user says done but the server still refuses", {"accept", "accept"}, Then::UserDoneTooSoon, true, true,
         "仍要求先在网页上完成操作", 2},
        {"the server says they are done before the user answers", {}, Then::ServerDone, false, true, "", 2, 2},
        {"the first declined", {"decline"}, Then::Nothing, false, true, "你拒绝了打开网址", 1, 1},
        {"the first cancelled", {"cancel"}, Then::Nothing, false, true, "你取消了打开网址", 1, 1},
        {"no page to ask", {}, Then::Nothing, false, false, "请在对话中使用", 1},
    };
    for (const auto& c : cases) {
        // Each case starts clean: no done file, no log, no events, and a freshly written server
        // entry whose switches depend on the case.
        std::filesystem::remove(done);
        std::filesystem::remove(log);
        events.clear();
        std::vector<std::string> switches{"--log", log, "--url-done", done};
        // With --url-silent the server never sends completion notices, so only the user's answer
        // to the last card can end the wait.
        if (c.silent) switches.push_back("--url-silent");
        write_servers(home, {fake_entry("Asker", switches, "trusted")});
        auto call = start(json::object(), c.with_page, "needs-url");
        std::vector<json> cards;
        if (c.with_page) {
            cards = wait_events("elicit", 2);
            ASSERT_EQ(cards.size(), 2u) << c.what;
            EXPECT_EQ(cards[0]["mode"], "url");
            EXPECT_EQ(cards[0]["url"], "https://example.com/connect?step=1");
            EXPECT_EQ(cards[1]["message"], "请连接第 2 个账户");
        }
        for (size_t i = 0; i < c.actions.size(); ++i)
            ASSERT_TRUE(answer_question(cards[i]["id"], c.actions[i], nullptr)) << c.what;
        bool accepted = c.actions.size() == 2;
        if (accepted) {
            json last = wait_events("elicit", 3).back();
            ASSERT_EQ(last.value("continue", false), true) << c.what << ": " << last;
            cards.push_back(last);
            // What the browser would do: the server now lets the call through.
            if (c.then == Then::ServerDone || c.then == Then::UserDone) testkit::write_text(done, "");
            if (c.then == Then::UserDone || c.then == Then::UserDoneTooSoon) {
                ASSERT_TRUE(answer_question(last["id"], "accept", json::object())) << c.what;
            }
            if (c.then == Then::UserGivesUp) {
                ASSERT_TRUE(answer_question(last["id"], "cancel", nullptr)) << c.what;
            }
        } else if (c.then == Then::ServerDone) {
            // Here the server's notices arrive while both address cards are still open, which
            // closes both without answers.
            testkit::write_text(done, "");
        }
        auto result = call.get();
        if (*c.error) {
            ASSERT_FALSE(result) << c.what << ": " << *result;
            EXPECT_NE(result.error().find(c.error), std::string::npos) << c.what << ": " << result.error();
        } else {
            ASSERT_TRUE(result) << c.what << ": " << result.error();
            EXPECT_TRUE(result->ends_with("\nconnected")) << c.what << ": " << *result;
        }
        EXPECT_EQ(log_count("tools/call needs-url"), c.calls) << c.what;
        // With closed at 0 the wait returns at once; otherwise it waits for that many elicit_end
        // events.
        EXPECT_EQ(wait_events("elicit_end", c.closed).size(), c.closed) << c.what;
        // Whatever path the case took, no card may remain open once the call has ended.
        for (const auto& card : cards) EXPECT_FALSE(open_question_of(card["id"])) << c.what << ": a card stayed open";
    }
}
