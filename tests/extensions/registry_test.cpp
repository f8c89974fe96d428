// mcp.json: tolerant reading for running servers, strict editing for the page.
#include <gtest/gtest.h>

#include <thread>

#include "extensions/registry.h"
#include "extensions/server_commands.h"
#include "tests/extensions/ext_helpers.h"

using namespace ext_test;
using testkit::TempHome;

namespace {

// Parses mcp.json exactly as it sits on disk; it is only used where the file is known to hold
// valid JSON.
json file_json(const TempHome& home) { return json::parse(testkit::read_text(home.file("mcp.json"))); }

std::vector<std::string> keys_of(const std::vector<McpServer>& servers) {
    std::vector<std::string> keys;
    for (const auto& server : servers) keys.push_back(server.key);
    return keys;
}

}  // namespace

// The name is trimmed. The command line is split on runs of whitespace, its first word is stored
// as command and the rest as args, and "~/Documents" stays literal. An empty trust becomes ask;
// transport stdio and an empty env are added.
TEST(Registry, SavesACommandLineAsProgramAndArguments) {
    TempHome home;
    auto listed = mcp_save(" files ", "npx  -y @modelcontextprotocol/server-filesystem ~/Documents", "", "");
    ASSERT_TRUE(listed) << listed.error();
    json saved = file_json(home)["servers"][0];
    EXPECT_EQ(saved, (json{{"name", "files"},
                           {"transport", "stdio"},
                           {"command", "npx"},
                           {"args", {"-y", "@modelcontextprotocol/server-filesystem", "~/Documents"}},
                           {"env", json::object()},
                           {"trust", "ask"}}));
    // The file must have mode 0600 and be pretty-printed with two-space indentation.
    EXPECT_EQ(testkit::file_mode(home.file("mcp.json")), 0600u);
    EXPECT_NE(testkit::read_text(home.file("mcp.json")).find("\n  \"servers\": [\n"), std::string::npos);
    // The returned listing is a different shape from the file: no transport or env, plus a valid
    // flag.
    EXPECT_EQ((*listed)["servers"][0],
              (json{{"name", "files"}, {"command", "npx"}, {"args", saved["args"]}, {"trust", "ask"}, {"valid", true}}));
    EXPECT_EQ((*listed)["config_path"], home.file("mcp.json"));
    EXPECT_TRUE((*listed)["config_error"].is_null());

    // A string args is split like the command line and appended after the command's own words; the
    // trust is trimmed before it is stored.
    ASSERT_TRUE(mcp_save("two", "prog --a", "extra  more", " trusted "));
    EXPECT_EQ(file_json(home)["servers"][1]["args"], (json{"--a", "extra", "more"}));
    EXPECT_EQ(file_json(home)["servers"][1]["trust"], "trusted");
}

// The file is a bare array. Saving "b" replaces index 1 in place: its env and the neighbours'
// unknown fields such as note survive, while command and trust are overwritten.
TEST(Registry, SavingAgainReplacesInPlaceAndKeepsHandEditsOfOthers) {
    TempHome home;
    testkit::write_text(home.file("mcp.json"),
                        R"([{"name": "a", "command": "x", "note": "mine"},
                            {"name": "b", "command": "y", "env": {"K": "V"}, "trust": "sometimes"},
                            {"name": "c", "command": "z"}])");
    ASSERT_TRUE(mcp_save("b", "newprog", "", "deny"));
    json servers = file_json(home)["servers"];
    ASSERT_EQ(servers.size(), 3u);
    EXPECT_EQ(servers[0]["note"], "mine");
    EXPECT_EQ(servers[1]["command"], "newprog");
    EXPECT_EQ(servers[1]["env"], (json{{"K", "V"}})) << "a hand-set variable (a token, say) survives the page's edit";
    EXPECT_EQ(servers[1]["trust"], "deny");
    EXPECT_EQ(servers[2]["name"], "c");
}

// Every case saves under "q", replacing the one entry, so servers[0] is always the latest. Double
// quotes, single quotes and backslash escapes group words, "" stays as an empty argument, and
// 'it''s' joins into one word, its. An args JSON array is taken as-is, quotes inside included.
TEST(Registry, QuotesKeepSpacesInsideOneArgument) {
    TempHome home;
    struct Case {
        std::string command;
        json args;
        json expected;  // the program, then its arguments
    };
    std::vector<Case> cases = {
        {R"(npx -y server "/my docs")", "", {"npx", "-y", "server", "/my docs"}},
        {"prog", R"('a b' "c \"d\"" e\ f "")", {"prog", "a b", "c \"d\"", "e f", ""}},
        {R"("/opt/my tools/run" --x)", "", {"/opt/my tools/run", "--x"}},
        {"prog", json{"/my docs", "two words", "'kept'"}, {"prog", "/my docs", "two words", "'kept'"}},
        {R"(prog 'it''s')", "", {"prog", "its"}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(mcp_save("q", c.command, c.args, "ask")) << c.command;
        json saved = file_json(home)["servers"][0];
        json got = json::array({saved["command"]});
        for (const auto& arg : saved["args"]) got.push_back(arg);
        EXPECT_EQ(got, c.expected) << c.command;
    }
    // A single non-string element in an args array refuses the whole save.
    auto bad = mcp_save("q", "prog", json{"ok", 3}, "ask");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "参数列表只能是文字;请检查后再保存");
}

// The page's save keeps env, timeout and cwd and adds transport. The file's timeout of 120 loads
// as 120000 ms, so it is read as seconds.
TEST(Registry, SavingKeepsFieldsThePageDoesNotEdit) {
    TempHome home;
    testkit::write_text(home.file("mcp.json"),
                        R"({"servers": [{"name": "s", "command": "old", "env": {"TOKEN": "t"}, "timeout": 120,
                                         "cwd": "/srv", "trust": "trusted"}]})");
    ASSERT_TRUE(mcp_save("s", "new", json{"--flag"}, "ask"));
    json saved = file_json(home)["servers"][0];
    EXPECT_EQ(saved, (json{{"name", "s"}, {"transport", "stdio"}, {"command", "new"}, {"args", {"--flag"}},
                           {"env", {{"TOKEN", "t"}}}, {"timeout", 120}, {"cwd", "/srv"}, {"trust", "ask"}}));
    auto servers = load_servers();
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].timeout, std::chrono::milliseconds(120000));
    EXPECT_EQ(servers[0].env, (std::vector<std::pair<std::string, std::string>>{{"TOKEN", "t"}}));
}

// mcp_list shows every entry as written, even a non-object one, with defaults and args null.
// load_servers keeps only the first entry: trust "sometimes" becomes ask, the non-string arg 3 and
// env N are dropped, and env is sorted, so B,A becomes A,B.
TEST(Registry, ListsEveryEntryAndRunsOnlyValidOnes) {
    TempHome home;
    testkit::write_text(home.file("mcp.json"), R"({"servers": [
        {"name": "odd", "command": "p", "trust": "sometimes", "args": ["a", 3, "b"], "env": {"B": "2", "A": "1", "N": 5}},
        {"name": "nocmd", "command": "  "},
        {"command": "p"},
        "not an object"]})");
    json listed = mcp_list();
    ASSERT_EQ(listed["servers"].size(), 4u);
    EXPECT_EQ(listed["servers"][0]["trust"], "sometimes");
    EXPECT_EQ(listed["servers"][0]["args"], (json{"a", 3, "b"}));
    EXPECT_EQ(listed["servers"][1]["valid"], false);
    EXPECT_EQ(listed["servers"][2]["name"], "");
    EXPECT_EQ(listed["servers"][3], (json{{"name", ""}, {"command", ""}, {"args", nullptr}, {"trust", "ask"}, {"valid", false}}));

    auto servers = load_servers();
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].trust, "ask");
    EXPECT_EQ(servers[0].args, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(servers[0].env, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"B", "2"}}));
    // An entry whose command is blank gets the same answer as a name that is not configured at
    // all.
    EXPECT_EQ(mcp_test("nocmd"), (json{{"ok", false}, {"error", "配置里没有这个 server(或条目缺 name/command)"}}));
}

// Names without ASCII letters key as "server", and "My Files" and "my-files" both key as my_files.
// Repeats are numbered in file order: 文件 server, 网页 server_2, 图片 server_3, my-files my_files_2.
// The literal "server_2" then collides and becomes server_2_2.
TEST(Registry, RepeatedKeysGetNumberedInFileOrder) {
    TempHome home;
    testkit::write_text(home.file("mcp.json"), R"({"servers": [
        {"name": "文件", "command": "a"}, {"name": "My Files", "command": "b"}, {"name": "网页", "command": "c"},
        {"name": "my-files", "command": "d"}, {"name": "图片", "command": "e"}, {"name": "server_2", "command": "f"}]})");
    EXPECT_EQ(keys_of(load_servers()),
              (std::vector<std::string>{"server", "my_files", "server_2", "my_files_2", "server_3", "server_2_2"}));
    // server_3 is 图片, which has no trust field, so ask.
    EXPECT_EQ(trust_of_tool("mcp__server_3__x"), "ask");
}

// A bare array is accepted when reading; a save rewrites the file as an object with a servers
// list.
TEST(Registry, ABareArrayBecomesTheServersForm) {
    TempHome home;
    testkit::write_text(home.file("mcp.json"), R"([{"name": "a", "command": "x"}])");
    EXPECT_EQ(load_servers().size(), 1u);
    ASSERT_TRUE(mcp_save("b", "y", "", "ask"));
    json doc = file_json(home);
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc["servers"].size(), 2u);
}

// The name is trimmed and every entry with it is removed, so only k remains. Removing the name
// again is an error.
TEST(Registry, RemovesEveryEntryOfTheName) {
    TempHome home;
    testkit::write_text(home.file("mcp.json"),
                        R"({"servers": [{"name": "d", "command": "x"}, {"name": "k", "command": "y"}, {"name": "d", "command": "z"}]})");
    auto listed = mcp_remove(" d ");
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ((*listed)["servers"].size(), 1u);
    EXPECT_EQ(file_json(home)["servers"][0]["name"], "k");
    auto again = mcp_remove("d");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "没有这个 MCP server");
}

// A missing file is an empty list with a null config_error. A file that fails to parse also lists
// nothing but reports the error, and save and remove both refuse with that text plus a hint. The
// broken bytes stay untouched.
TEST(Registry, AMissingFileIsAnEmptyListAndABrokenOneIsNeverOverwritten) {
    TempHome home;
    EXPECT_EQ(mcp_list()["servers"], json::array());
    EXPECT_TRUE(mcp_list()["config_error"].is_null());
    EXPECT_TRUE(load_servers().empty());

    testkit::write_text(home.file("mcp.json"), "{\"servers\": [");
    json listed = mcp_list();
    EXPECT_EQ(listed["servers"], json::array());
    ASSERT_TRUE(listed["config_error"].is_string());
    std::string parse_error = listed["config_error"];
    EXPECT_TRUE(parse_error.starts_with("mcp.json 解析失败:")) << parse_error;
    EXPECT_TRUE(load_servers().empty());
    for (auto result : {mcp_save("a", "b", "", ""), mcp_remove("a")}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), parse_error + ";请先修复或删除 mcp.json");
    }
    EXPECT_EQ(testkit::read_text(home.file("mcp.json")), "{\"servers\": [");
}

// The name is checked first, so an empty name with an empty command reports the name. No failed
// save creates the file.
TEST(Registry, SaveChecksNameThenCommand) {
    TempHome home;
    std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {" ", "x", "名字不能为空"}, {"", "", "名字不能为空"}, {"n", " \t", "启动命令不能为空"}};
    for (const auto& [name, command, error] : cases) {
        auto result = mcp_save(name, command, "", "");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), error);
    }
    EXPECT_FALSE(std::filesystem::exists(home.file("mcp.json")));
}

// "Safe" and "safe" both key as safe, so the second becomes safe_2 (deny). An unknown key, a
// missing tool part, an empty key or a name without mcp__ all give unknown. In mcp__safe__a__b
// only the first "__" after the key separates it, so the key is safe.
TEST(Registry, TrustOfToolNames) {
    TempHome home;
    testkit::write_text(home.file("mcp.json"), R"({"servers": [
        {"name": "Safe", "command": "a", "trust": "trusted"}, {"name": "Nope", "command": "b", "trust": "deny"},
        {"name": "Maybe", "command": "c"}, {"name": "safe", "command": "d", "trust": "deny"}]})");
    std::vector<std::pair<std::string, std::string>> cases = {
        {"mcp__safe__t", "trusted"},  {"mcp__nope__t", "deny"},    {"mcp__maybe__t", "ask"},
        {"mcp__safe_2__t", "deny"},   {"mcp__other__t", "unknown"}, {"mcp__safe", "unknown"},
        {"mcp____t", "unknown"},      {"read_file", "unknown"},    {"mcp__safe__a__b", "trusted"},
    };
    for (const auto& [name, trust] : cases) EXPECT_EQ(trust_of_tool(name), trust) << name;
}

// Saving an entry under the same name ends the process it had started. The next test starts a new
// one, recorded as the second pid, and removing the entry ends that one too.
TEST(Registry, SavingAServerEndsItsRunningProcess) {
    TempHome home;
    set_mcp_timings(fast_timings());
    write_servers(home, {fake_entry("svc", {})});
    ASSERT_EQ(mcp_test("svc")["ok"], true);
    auto pids = recorded_pids(home);
    ASSERT_EQ(pids.size(), 1u);
    ASSERT_TRUE(mcp_save("svc", "node " + fake_server_script(), "", "trusted"));
    EXPECT_TRUE(testkit::wait_until_gone(pids[0]));
    ASSERT_EQ(mcp_test("svc")["ok"], true);
    ASSERT_TRUE(mcp_remove("svc"));
    EXPECT_TRUE(testkit::wait_until_gone(recorded_pids(home).at(1)));
    close_all_servers();
}

// "dent" and "deny" have the same length, so every rewrite keeps the file's size. Expected: ask,
// deny, ask right after each edit, ask again after 1.1 s, then deny after a further same-size
// edit. Each edit must be seen at the next use. Deleting the file leaves no servers.
TEST(Registry, HandEditsCountAtTheNextUseAlsoInPlace) {
    TempHome home;
    auto write = [&](const std::string& trust) {
        testkit::write_text(home.file("mcp.json"),
                            R"({"servers": [{"name": "h", "command": "x", "trust": ")" + trust + R"("}]})");
    };
    // Same size, same file ("dent" reads as ask), one edit right after another,
    // then once the list had time to be kept.
    std::vector<std::string> seen;
    for (const char* trust : {"dent", "deny", "dent"}) {
        write(trust);
        seen.push_back(trust_of_tool("mcp__h__t"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    seen.push_back(trust_of_tool("mcp__h__t"));
    write("deny");
    seen.push_back(trust_of_tool("mcp__h__t"));
    EXPECT_EQ(seen, (std::vector<std::string>{"ask", "deny", "ask", "ask", "deny"}));
    ::unlink(home.file("mcp.json").c_str());
    EXPECT_TRUE(load_servers().empty());
}

// The pool, the stored listings and the registry tell servers apart by one list of
// fields: a change of any of them is another server, and an identical record the
// same one.
TEST(Registry, EveryConnectionFieldMakesAnotherServer) {
    // Every connection field is set, so each change below alters a field that was present.
    McpServer base{.name = "笔记",
                   .key = "notes",
                   .command = "node",
                   .args = {"server.js"},
                   .env = {{"TOKEN", "a"}},
                   .url = "",
                   .headers = {},
                   .oauth_client_id = "client",
                   .oauth_client_secret = "secret",
                   .oauth_client_document = "https://example.org/kelvo/client.json",
                   .trust = "ask",
                   .timeout = std::chrono::milliseconds(30000)};
    // A copy has the same signature and counts as the same server.
    EXPECT_EQ(connection_signature(base), connection_signature(McpServer(base)));
    EXPECT_TRUE(same_server(base, McpServer(base)));

    // The lambdas capture nothing, so they convert to plain function pointers.
    struct Change {
        const char* field;
        void (*apply)(McpServer&);
    };
    const Change changes[] = {
        {"command", [](McpServer& s) { s.command = "deno"; }},
        {"args", [](McpServer& s) { s.args.push_back("--debug"); }},
        {"env", [](McpServer& s) { s.env[0].second = "b"; }},
        {"url", [](McpServer& s) { s.url = "http://127.0.0.1:1/mcp"; }},
        {"headers", [](McpServer& s) { s.headers = {{"X-Team", "1"}}; }},
        {"oauth client id", [](McpServer& s) { s.oauth_client_id = "other"; }},
        {"oauth client secret", [](McpServer& s) { s.oauth_client_secret = "rotated"; }},
        {"client metadata document", [](McpServer& s) { s.oauth_client_document = "https://example.org/other.json"; }},
        {"trust", [](McpServer& s) { s.trust = "trusted"; }},
        {"timeout", [](McpServer& s) { s.timeout = std::chrono::milliseconds(60000); }},
        // Moving a text from one field to the next is a change too.
        {"args into command", [](McpServer& s) { s.command = "node server.js"; s.args.clear(); }},
    };
    // Each change is applied to a fresh copy of base, so only one field differs at a time.
    for (const auto& change : changes) {
        McpServer changed = base;
        change.apply(changed);
        EXPECT_NE(connection_signature(changed), connection_signature(base)) << change.field;
        EXPECT_FALSE(same_server(changed, base)) << change.field;
    }
    // The name and key name the server; they are not how it is reached.
    McpServer renamed = base;
    renamed.name = "记事";
    // The signature ignores the name, but same_server still tells the renamed record apart, so
    // same_server compares more than the signature.
    EXPECT_EQ(connection_signature(renamed), connection_signature(base));
    EXPECT_FALSE(same_server(renamed, base));
}
