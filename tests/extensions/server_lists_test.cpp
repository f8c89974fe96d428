// What servers list besides tools, against the fake server: prompt lists kept
// between asks until the server says they changed or the user acts on the
// server, and resource templates filled in and read.
#include <gtest/gtest.h>

#include "extensions/server_commands.h"
#include "extensions/server_resources.h"
#include "tests/extensions/ext_helpers.h"

using namespace ext_test;
using testkit::TempHome;

namespace {

// Each test gets its own temporary home and a log path for the fake server. TearDown puts the
// prompt lifetime back to five minutes, closes every server and restores default timings, because
// the lifetime test below changes that shared setting.
class ServerLists : public ::testing::Test {
protected:
    void SetUp() override { set_mcp_timings(fast_timings()); }
    void TearDown() override {
        set_prompts_lifetime(std::chrono::minutes(5));
        close_all_servers();
        set_mcp_timings(McpTimings{});
    }
    // Counts the lines of the fake server's log that match a method, so a test can tell how often
    // the client really asked the server rather than answering from a kept list.
    size_t asked(const std::string& method) { return count_of(testkit::lines_of(log), method); }
    TempHome home;
    std::string log = home.file("server.log");
};

// Collects each prompt's name in list order, so the comparisons below check order as well as
// membership.
std::vector<std::string> prompt_names(const json& prompts) {
    std::vector<std::string> names;
    for (const auto& prompt : prompts) names.push_back(prompt["name"]);
    return names;
}

}  // namespace

// The steps run in order on one client and the counts are cumulative: after the lifetime is set to
// zero the fourth ask happens, and setting it back to five minutes leaves the list just fetched
// fresh, so the count stays at four.
TEST_F(ServerLists, APromptListIsAskedForOnlyWhenItMayHaveChanged) {
    json entry = fake_entry("Prompter", {"--prompts", "--log", log}, "trusted");
    write_servers(home, {entry});
    using Names = std::vector<std::string>;
    struct Step {
        const char* what;
        std::function<void()> before;
        size_t asked;  // prompts/list requests the server has had after the step
        Names names;
    };
    // Saving asks once more and gets only greet, the list without the change; removing asks
    // nothing and yields an empty list since no server is left to ask.
    const Step steps[] = {
        {"the first ask", [] {}, 1, Names{"greet"}},
        {"a second ask takes the kept list", [] {}, 1, Names{"greet"}},
        {"the server says its list changed",
         [] { ASSERT_TRUE(call_mcp_tool("mcp__prompter__prompts-change", json::object())); }, 2,
         Names{"greet", "farewell"}},
        {"after the change the new list is kept", [] {}, 2, Names{"greet", "farewell"}},
        {"a test of the server drops it", [] { ASSERT_EQ(mcp_test("Prompter")["ok"], true); }, 3,
         Names{"greet", "farewell"}},
        {"a list past its lifetime is asked for again", [] { set_prompts_lifetime(std::chrono::milliseconds(0)); }, 4,
         Names{"greet", "farewell"}},
        {"one within it is not", [] { set_prompts_lifetime(std::chrono::minutes(5)); }, 4, Names{"greet", "farewell"}},
        {"saving the server drops it",
         [&] { ASSERT_TRUE(mcp_save("Prompter", "node", entry["args"], "trusted")); }, 5, Names{"greet"}},
        {"removing the server drops it", [] { ASSERT_TRUE(mcp_remove("Prompter")); }, 5, Names{}},
    };
    for (const auto& step : steps) {
        step.before();
        json prompts = all_server_prompts();
        EXPECT_EQ(asked("prompts/list"), step.asked) << step.what;
        EXPECT_EQ(prompt_names(prompts), step.names) << step.what;
    }
}

TEST_F(ServerLists, ATemplateIsFilledInAndRead) {
    write_servers(home, {fake_entry("Notes", {"--resources"}, "trusted")});
    auto listed = server_resources("Notes");
    ASSERT_TRUE(listed) << listed.error();
    std::vector<json> variables;
    for (const auto& entry : (*listed)["templates"]) variables.push_back(entry["variables"]);
    // Three templates are listed in order; the third reports null instead of a list of variables.
    EXPECT_EQ(variables, (std::vector<json>{{"name"}, {"path"}, nullptr}));

    struct Case {
        const char* what;
        std::string uri, uri_template;
        json values;
        const char* read;  // the address the server was asked for; null: refused
    };
    // The first two follow URI template rules. A simple variable percent-encodes the slash and the
    // UTF-8 bytes of non-ASCII text, while a {+path} variable keeps slashes and encodes only the
    // space. An address given whole is sent as typed, and a query-style template with only its
    // values is refused.
    const Case cases[] = {
        {"a simple variable", "", "note://{name}", {{"name", "北京/a"}}, "note://%E5%8C%97%E4%BA%AC%2Fa"},
        {"a reserved one", "", "file:///{+path}", {{"path", "home/me/a b.txt"}}, "file:///home/me/a%20b.txt"},
        {"an address typed whole", "search://q?term=x", "search://q{?term,page}", json::object(), "search://q?term=x"},
        {"a variable left out", "", "note://{name}", json::object(), nullptr},
        {"a template typed whole needs the address", "", "search://q{?term,page}", {{"term", "x"}}, nullptr},
    };
    for (const auto& c : cases) {
        auto read = read_server_resource("Notes", c.uri, c.uri_template, c.values);
        if (!c.read) {
            EXPECT_FALSE(read) << c.what << ": " << read->dump();
            continue;
        }
        ASSERT_TRUE(read) << c.what << ": " << read.error();
        EXPECT_EQ((*read)["uri"], c.read) << c.what;
        // The fake server's text carries a line "read" plus the address it received, so this
        // checks that the filled address reached the server, not just the client's answer.
        EXPECT_NE((*read)["text"].get<std::string>().find(std::string("\nread ") + c.read), std::string::npos)
            << c.what << ": " << (*read)["text"];
    }
}
