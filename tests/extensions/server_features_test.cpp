// What the reference server offers besides tools, through the real `kelvo bridge`:
// its question reaches the page during a turn and the page's answer reaches the
// server; its resources and prompts are listed, read and expanded.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "base/config.h"
#include "tests/extensions/ext_helpers.h"
#include "tests/fakes/fake_model_server.h"

using testkit::TempHome;

namespace {

// Builds the path of the reference server's launcher inside the npm tree under the source
// directory. It depends on the KELVO_SOURCE_DIR definition and on that tree having been installed
// before the tests run.
std::string everything_bin() {
    return std::string(KELVO_SOURCE_DIR) + "/tests/extensions/npm/node_modules/.bin/mcp-server-everything";
}

// Writes a single server entry run over stdio and marked trusted. The tests call it by the name
// "Everything", while the tool names the model calls use the lowercase prefix mcp__everything__.
void add_everything(const TempHome& home) {
    ext_test::write_servers(home, {{{"name", "Everything"}, {"command", everything_bin()}, {"args", {"stdio"}},
                                    {"trust", "trusted"}}});
}

// Wraps one bridge command. The id comes back on the matching reply, which is how is_reply pairs
// the two.
json command(int id, const std::string& name, const json& args) { return {{"id", id}, {"cmd", name}, {"args", args}}; }

// Event lines carry an "event" object told apart by its "type". A missing type defaults to the
// empty string, so such a line never matches a real type.
bool is_event(const json& line, const char* type) {
    return line.is_object() && line.contains("event") && line["event"].value("type", "") == type;
}
// A reply is a line whose id matches and which has no "event". A missing id reads as null, which
// never equals an int, so a line without an id is never taken for a reply.
bool is_reply(const json& line, int id) { return line.is_object() && line.value("id", json()) == id && !line.contains("event"); }

// The result of tool call `call_id` as the model got it back in a later request.
std::string tool_result_of(const FakeModelServer& srv, const std::string& call_id) {
    // Walks the fake model's requests in the order they arrived. A tool result is repeated in the
    // history of every later request, so the first match found is the earliest.
    for (const auto& request : srv.requests()) {
        json body = request.body_json();
        // Requests without a JSON object body or without a message list cannot hold a tool result.
        if (!body.is_object() || !body.contains("messages")) continue;
        for (const auto& message : body["messages"])
            if (message.value("tool_call_id", "") == call_id && message["content"].is_string())
                return message["content"].get<std::string>();
    }
    // No match gives the empty string, so the callers' find() checks fail and print what was got.
    return "";
}

}  // namespace

// For each way of answering a form question, this test checks that the card reaches the page, the
// page's answer is taken, and the tool result the model gets echoes that answer.
TEST(ServerFeatures, TheServersQuestionIsAnsweredFromThePage) {
    struct Case {
        const char* action;
        json content;
        std::vector<std::string> server_got;  // pieces of the tool result, which echoes the answer
    };
    // The accept case sends only name and check. The expected result still holds the firstLine
    // default and an integer of 42, so the answer that reaches the server carries values the page
    // did not send.
    const Case cases[] = {
        {"accept", {{"name", "张三"}, {"check", true}},
         {"User provided the requested information", "- Name: 张三", "- Agreed to terms: true",
          "It was a dark and stormy night.", "- Favorite Integer: 42"}},
        {"decline", nullptr, {"User declined"}},
        {"cancel", nullptr, {"User cancelled"}},
    };
    // Each case gets its own home, fake model and bridge, so no session or config carries over
    // between cases.
    for (const auto& c : cases) {
        TempHome home;
        add_everything(home);
        FakeModelServer srv;
        // Points the provider at the fake server's address, so every model request of the turn
        // goes to `srv`.
        testkit::write_text(home.file("hosts.json"), json{{"providers", {{"deepseek", srv.base_url()}}}}.dump());
        // The config must be saved before the bridge starts, so it is asserted rather than
        // expected.
        ASSERT_TRUE(save_config(AppConfig{"deepseek", "sk-x", "deepseek-v4-pro", "", "DeepSeek"}));
        // The first reply makes the model call the elicitation tool as call c1 with no arguments.
        // The two text replies follow once the tool result has been sent back.
        srv.script({FakeReply::chat_tool_call("c1", "mcp__everything__trigger-elicitation-request", "{}"),
                    FakeReply::chat_text("好的"), FakeReply::chat_text("标题")});
        testkit::LiveProgram bridge(KELVO_BINARY, {"bridge"}, {});
        // The test lists the server first, so the turn offers its tools.
        bridge.send(command(1, "mcp_test", {{"name", "Everything"}}).dump());
        json tested = bridge.wait_for([](const json& l) { return is_reply(l, 1); });
        ASSERT_EQ(tested["result"]["ok"], true) << tested;
        bridge.send(command(2, "send_message", {{"sessionId", "s1"}, {"text", "问我"}, {"mode", "accept_edits"},
                                                {"images", nullptr}}).dump());
        // A wait that matches nothing gives back a non-object, which the next check reports as no
        // question arriving.
        json card = bridge.wait_for([](const json& l) { return is_event(l, "elicit"); });
        ASSERT_TRUE(card.is_object()) << c.action << ": no question reached the page";
        card = card["event"];
        EXPECT_EQ(card["server"], "Everything");
        EXPECT_EQ(card["mode"], "form");
        // The first line's default travels to the page unchanged inside the schema.
        EXPECT_EQ(card["schema"]["properties"]["firstLine"]["default"], "It was a dark and stormy night.");
        // The fields go to the page in the server's order, not sorted.
        EXPECT_EQ(card["schema"]["x-order"],
                  json({"name", "check", "firstLine", "email", "homepage", "birthdate", "integer", "number",
                        "untitledSingleSelectEnum", "untitledMultipleSelectEnum", "titledSingleSelectEnum",
                        "titledMultipleSelectEnum", "legacyTitledEnum"}));
        // Only the accept case probes with empty content. This uses id 3 and the same card id; the
        // card must stay open so the real answer with id 4 can still resolve it.
        if (std::string(c.action) == "accept") {
            // A form without its required field is refused and stays open.
            bridge.send(command(3, "resolve_elicit", {{"id", card["id"]}, {"action", "accept"}, {"content", json::object()}}).dump());
            json refused = bridge.wait_for([](const json& l) { return is_reply(l, 3); });
            EXPECT_TRUE(refused.contains("error")) << refused;
        }
        // Decline and cancel carry null content in the table, and the "content" key is then left
        // out of the answer entirely.
        json answer = {{"id", card["id"]}, {"action", c.action}};
        if (!c.content.is_null()) answer["content"] = c.content;
        bridge.send(command(4, "resolve_elicit", answer).dump());
        // The answer must be taken without error before the turn can finish and emit "done".
        json replied = bridge.wait_for([](const json& l) { return is_reply(l, 4); });
        EXPECT_FALSE(replied.contains("error")) << c.action << ": " << replied;
        json done = bridge.wait_for([](const json& l) { return is_event(l, "done"); });
        ASSERT_TRUE(done.is_object()) << c.action;
        // The tool result is read from a later model request. It only exists there once the server
        // got the answer and the turn went on.
        std::string got = tool_result_of(srv, "c1");
        for (const auto& piece : c.server_got) EXPECT_NE(got.find(piece), std::string::npos) << c.action << ": " << got;
    }
}

// Sends seven commands to one bridge run and collects every output line. Each reply is then
// matched by its id, whatever order the lines came in.
TEST(ServerFeatures, ResourcesAndPromptsAreListedReadAndExpanded) {
    TempHome home;
    add_everything(home);
    // Commands in order: list one server's resources, list prompts with no server named, expand a
    // prompt with an empty optional argument, ask for an unknown prompt, list resources of an
    // unknown server, read a filled template, and read a template with no values.
    auto lines = testkit::run_bridge({
        command(1, "mcp_resources", {{"name", "Everything"}}).dump(),
        command(2, "mcp_prompts", json::object()).dump(),
        command(3, "mcp_prompt_get", {{"server", "Everything"}, {"name", "args-prompt"},
                                      {"arguments", {{"city", "北京"}, {"state", ""}}}}).dump(),
        command(4, "mcp_prompt_get", {{"server", "Everything"}, {"name", "no-such-prompt"}}).dump(),
        command(5, "mcp_resources", {{"name", "nobody"}}).dump(),
        command(6, "mcp_read_resource", {{"name", "Everything"}, {"template", "demo://resource/dynamic/text/{resourceId}"},
                                         {"values", {{"resourceId", "2"}}}}).dump(),
        command(7, "mcp_read_resource", {{"name", "Everything"}, {"template", "demo://resource/dynamic/text/{resourceId}"},
                                         {"values", json::object()}}).dump(),
    });
    json resources, prompts, expanded, unknown, nobody, filled, unfilled;
    // Lines that match no id (events, for example) are ignored. Each variable stays null if its
    // reply never came, and the checks then print it.
    for (const auto& line : lines) {
        if (is_reply(line, 1)) resources = line;
        if (is_reply(line, 2)) prompts = line;
        if (is_reply(line, 3)) expanded = line;
        if (is_reply(line, 4)) unknown = line;
        if (is_reply(line, 5)) nobody = line;
        if (is_reply(line, 6)) filled = line;
        if (is_reply(line, 7)) unfilled = line;
    }
    ASSERT_TRUE(resources.contains("result")) << resources;
    const json& listed = resources["result"]["resources"];
    ASSERT_FALSE(listed.empty()) << resources;
    EXPECT_FALSE(resources["result"]["templates"].empty()) << resources;
    // Keeps the uri of the first resource whose mimeType starts with "text/". The empty() test
    // stops later matches from overwriting it.
    std::string text_uri;
    for (const auto& resource : listed)
        if (resource.value("mimeType", "").starts_with("text/") && text_uri.empty()) text_uri = resource["uri"];
    ASSERT_FALSE(text_uri.empty()) << listed;

    ASSERT_TRUE(prompts.contains("result")) << prompts;
    json args_prompt;
    for (const auto& prompt : prompts["result"]["prompts"])
        if (prompt["name"] == "args-prompt") args_prompt = prompt;
    ASSERT_TRUE(args_prompt.is_object()) << prompts;
    EXPECT_EQ(args_prompt["server"], "Everything");
    // The prompt's arguments keep the server's order, with the required "city" first.
    ASSERT_EQ(args_prompt["arguments"].size(), 2u);
    EXPECT_EQ(args_prompt["arguments"][0]["name"], "city");
    EXPECT_EQ(args_prompt["arguments"][0]["required"], true);

    // With city 北京 and state "", the expansion shows only the city. Had the empty state been
    // passed, the text would differ from this exact string.
    EXPECT_EQ(expanded["result"]["text"], "What's weather in 北京?") << "an empty optional argument is left out: " << expanded;
    // An unknown prompt on a known server and a resource list for an unnamed server both come back
    // as errors, not as empty results.
    EXPECT_TRUE(unknown.contains("error")) << unknown;
    EXPECT_TRUE(nobody.contains("error")) << nobody;

    // A template is filled in from its variables and read as a listed resource is.
    json dynamic;
    // Finds the template entry by its exact uriTemplate. The bridge reports the names between
    // braces as "variables".
    for (const auto& entry : resources["result"]["templates"])
        if (entry["uriTemplate"] == "demo://resource/dynamic/text/{resourceId}") dynamic = entry;
    EXPECT_EQ(dynamic["variables"], json::array({"resourceId"})) << resources;
    ASSERT_TRUE(filled.contains("result")) << filled;
    // resourceId "2" replaces "{resourceId}" to give the uri that was read, and the text of
    // resource 2 comes back with it.
    EXPECT_EQ(filled["result"]["uri"], "demo://resource/dynamic/text/2");
    EXPECT_NE(filled["result"]["text"].get<std::string>().find("Resource 2: This is a plaintext resource"), std::string::npos)
        << filled;
    // With no values given, the reply names the missing variable inside 「」 rather than reading a
    // uri that still holds braces.
    EXPECT_NE(unfilled.dump().find("请填写「resourceId」"), std::string::npos) << unfilled;

}

// A tool result's resource link names the tool that reads it; the model reads it
// with read_resource and gets the text.
TEST(ServerFeatures, TheModelReadsALinkedResource) {
    // The same set-up as the elicitation test, but the model makes two tool calls before its text
    // replies.
    TempHome home;
    add_everything(home);
    FakeModelServer srv;
    testkit::write_text(home.file("hosts.json"), json{{"providers", {{"deepseek", srv.base_url()}}}}.dump());
    ASSERT_TRUE(save_config(AppConfig{"deepseek", "sk-x", "deepseek-v4-pro", "", "DeepSeek"}));
    // c1 asks the server for two resource links. c2 calls the bridge's own read_resource with the
    // server name and the uri the first result is expected to point at.
    srv.script({FakeReply::chat_tool_call("c1", "mcp__everything__get-resource-links", "{\"count\":2}"),
                FakeReply::chat_tool_call("c2", "read_resource",
                                          "{\"server\":\"Everything\",\"uri\":\"demo://resource/dynamic/text/2\"}"),
                FakeReply::chat_text("读完了"), FakeReply::chat_text("标题")});
    testkit::LiveProgram bridge(KELVO_BINARY, {"bridge"}, {});
    bridge.send(command(1, "mcp_test", {{"name", "Everything"}}).dump());
    ASSERT_EQ(bridge.wait_for([](const json& l) { return is_reply(l, 1); })["result"]["ok"], true);
    bridge.send(command(2, "send_message", {{"sessionId", "s1"}, {"text", "读资源"}, {"mode", "accept_edits"},
                                            {"images", nullptr}}).dump());
    ASSERT_TRUE(bridge.wait_for([](const json& l) { return is_event(l, "done"); }).is_object());
    std::string links = tool_result_of(srv, "c1");
    // The link result spells out the read_resource arguments (server and uri) the model should
    // pass, in the form the model copies into c2.
    EXPECT_NE(links.find("可用 read_resource 工具读取:server=\"Everything\",uri=\"demo://resource/dynamic/text/2\""),
              std::string::npos) << links;
    std::string read = tool_result_of(srv, "c2");
    // The read result starts with a header naming server and uri, then a newline, then the
    // resource text.
    EXPECT_NE(read.find("MCP 资源(server=Everything;uri=demo://resource/dynamic/text/2):\nResource 2: This is a plaintext resource"),
              std::string::npos) << read;
}

// A web address opens through the desktop's opener only once the user agreed;
// a declined one never opens. The opener here is a script that notes its argument.
TEST(ServerFeatures, AWebAddressOpensOnlyWhenTheUserAgrees) {
    // Declining runs before accepting, each with a fresh home. A file left by the accept case
    // therefore cannot make the decline case look opened.
    for (const char* action : {"decline", "accept"}) {
        TempHome home;
        std::string bin = home.file("bin"), opened = home.file("opened.txt");
        std::filesystem::create_directories(bin);
        testkit::write_text(bin + "/xdg-open", "#!/bin/sh\necho \"$1\" >> '" + opened + "'\n");
        // owner_all includes the execute bit, which the shell script needs in order to run.
        std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
        ext_test::write_servers(home, {ext_test::fake_entry("Signer", {}, "trusted")});
        FakeModelServer srv;
        testkit::write_text(home.file("hosts.json"), json{{"providers", {{"deepseek", srv.base_url()}}}}.dump());
        ASSERT_TRUE(save_config(AppConfig{"deepseek", "sk-x", "deepseek-v4-pro", "", "DeepSeek"}));
        // The tool arguments carry a url-mode question with a message, an address and an
        // elicitationId. The page card is then checked against the mode and address.
        json params = {{"mode", "url"}, {"message", "请登录"}, {"url", "https://example.com/sign-in?x=1"}, {"elicitationId", "e1"}};
        srv.script({FakeReply::chat_tool_call("c1", "mcp__signer__ask", params.dump()), FakeReply::chat_text("好"),
                    FakeReply::chat_text("标题")});
        // Putting `bin` first on PATH makes the bridge find the script before any system opener.
        // getenv("PATH") must be set, or the std::string construction is undefined.
        testkit::LiveProgram bridge(KELVO_BINARY, {"bridge"}, {"PATH=" + bin + ":" + std::string(getenv("PATH"))});
        bridge.send(command(1, "mcp_test", {{"name", "Signer"}}).dump());
        ASSERT_EQ(bridge.wait_for([](const json& l) { return is_reply(l, 1); })["result"]["ok"], true);
        bridge.send(command(2, "send_message", {{"sessionId", "s1"}, {"text", "登录"}, {"mode", "accept_edits"},
                                                {"images", nullptr}}).dump());
        json card = bridge.wait_for([](const json& l) { return is_event(l, "elicit"); });
        ASSERT_TRUE(card.is_object()) << action;
        EXPECT_EQ(card["event"]["mode"], "url");
        EXPECT_EQ(card["event"]["url"], "https://example.com/sign-in?x=1");
        // The card is already on the page here, yet the opener has not run.
        EXPECT_FALSE(std::filesystem::exists(opened)) << "nothing opens before the user answers";
        bridge.send(command(3, "resolve_elicit", {{"id", card["event"]["id"]}, {"action", action}}).dump());
        json replied = bridge.wait_for([](const json& l) { return is_reply(l, 3); });
        EXPECT_FALSE(replied.contains("error")) << replied;
        ASSERT_TRUE(bridge.wait_for([](const json& l) { return is_event(l, "done"); }).is_object());
        // The server sees only the action, as the exact JSON {"action":"..."} with no content.
        EXPECT_NE(tool_result_of(srv, "c1").find(std::string("{\"action\":\"") + action + "\"}"), std::string::npos)
            << tool_result_of(srv, "c1");
        bool accepted = std::string(action) == "accept";
        // The file's existence matches the answer in both cases. After an accept it holds exactly
        // the one address.
        EXPECT_EQ(std::filesystem::exists(opened), accepted) << action;
        if (accepted) {
            EXPECT_EQ(testkit::read_text(opened), "https://example.com/sign-in?x=1\n");
        }
    }
}

namespace {

// A bridge with the fake server named Asker (with `switches`) and a fake model
// that calls `tool` with `args` once; xdg-open is a script that notes each
// address in `opened`.
struct FakeServerTurn {
    // `home` is declared first because the initializers of bin, opened and done use it. Members
    // are built in declaration order.
    TempHome home;
    std::string bin = home.file("bin"), opened = home.file("opened.txt"), done = home.file("url-done");
    FakeModelServer srv;
    // Held in an optional so the bridge is started at the end of the constructor, after the
    // opener, the server list and the config are written.
    std::optional<testkit::LiveProgram> bridge;

    // Set-up failures are recorded with EXPECT, and the constructor keeps going so the test body
    // still runs and reports.
    FakeServerTurn(const std::string& tool, const json& args) {
        std::filesystem::create_directories(bin);
        testkit::write_text(bin + "/xdg-open", "#!/bin/sh\necho \"$1\" >> '" + opened + "'\n");
        std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
        // The server gets the path of the marker file through --url-done. The test later writes
        // that file to signal that the browser steps are done.
        ext_test::write_servers(home, {ext_test::fake_entry("Asker", {"--url-done", done}, "trusted")});
        testkit::write_text(home.file("hosts.json"), json{{"providers", {{"deepseek", srv.base_url()}}}}.dump());
        EXPECT_TRUE(save_config(AppConfig{"deepseek", "sk-x", "deepseek-v4-pro", "", "DeepSeek"}));
        srv.script({FakeReply::chat_tool_call("c1", "mcp__asker__" + tool, args.dump()), FakeReply::chat_text("好"),
                    FakeReply::chat_text("标题")});
        bridge.emplace(KELVO_BINARY, std::vector<std::string>{"bridge"},
                       std::vector<std::string>{"PATH=" + bin + ":" + std::string(getenv("PATH"))});
        bridge->send(command(1, "mcp_test", {{"name", "Asker"}}).dump());
        EXPECT_EQ(bridge->wait_for([](const json& l) { return is_reply(l, 1); })["result"]["ok"], true);
        bridge->send(command(2, "send_message", {{"sessionId", "s1"}, {"text", "试试"}, {"mode", "accept_edits"},
                                                 {"images", nullptr}}).dump());
    }
    // Waits for the next line of `type` past what was already read, and returns only its payload.
    // It gives null when none comes.
    json event(const char* type) {
        json line = bridge->wait_for([type](const json& l) { return is_event(l, type); });
        return line.is_object() ? line["event"] : json();
    }
    // The first event that `about` accepts, also when a wait for something else read past it.
    json find_event(const std::function<bool(const json&)>& about) {
        for (const auto& line : bridge->lines())
            if (about(line)) return line["event"];
        json line = bridge->wait_for(about);
        return line.is_object() ? line["event"] : json();
    }
    // Matches by both type and card id, since several cards of the same type can be open in one
    // turn.
    json event_about(const char* type, const json& id) {
        return find_event([type, id](const json& l) { return is_event(l, type) && l["event"]["id"] == id; });
    }
    // Answers without content and waits for the reply carrying the given command id.
    json answer(int id, const json& card, const char* action) {
        bridge->send(command(id, "resolve_elicit", {{"id", card["id"]}, {"action", action}}).dump());
        return bridge->wait_for([id](const json& l) { return is_reply(l, id); });
    }
};

}  // namespace

// The server takes its question back: the card closes on the page, and the
// user's late answer is refused with a text that says why.
TEST(ServerFeatures, AQuestionTheServerWithdrawsClosesOnThePage) {
    // The question asks for a single string field, "name".
    json ask = {{"message", "请告诉我名字"},
                {"requestedSchema", {{"type", "object"}, {"properties", {{"name", {{"type", "string"}}}}}}}};
    FakeServerTurn turn("ask-withdrawn", ask);
    // The card arrives first. Then, with no answer sent, an elicit_end with the same id closes it.
    json card = turn.event("elicit");
    ASSERT_TRUE(card.is_object()) << "no card reached the page";
    json end = turn.event("elicit_end");
    ASSERT_TRUE(end.is_object()) << "the card stayed open";
    EXPECT_EQ(end["id"], card["id"]);
    // Answering after the withdrawal fails, and the error text contains "撤回".
    json late = turn.answer(3, card, "decline");
    ASSERT_TRUE(late.contains("error")) << late;
    EXPECT_NE(late.dump().find("撤回"), std::string::npos) << late;
    ASSERT_TRUE(turn.event("done").is_object());
    // The tool result the model gets still says the question was withdrawn.
    EXPECT_NE(tool_result_of(turn.srv, "c1").find("withdrawn"), std::string::npos) << tool_result_of(turn.srv, "c1");
}

// A call refused until the user opens the server's addresses: each shows as a
// card, opens only when accepted, and the call goes again once the server says
// they are done; a declined address ends the call with a text that says so.
TEST(ServerFeatures, AddressesACallRequiresAreOpenedBeforeItGoesAgain) {
    // Accept runs before decline, and each turn has its own home, opener and marker file.
    for (const char* action : {"accept", "decline"}) {
        FakeServerTurn turn("needs-url", json::object());
        // Both address cards come before any answer. The second wait reads on past the first card.
        json first = turn.event("elicit"), second = turn.event("elicit");
        ASSERT_TRUE(first.is_object() && second.is_object()) << action;
        EXPECT_EQ(first["mode"], "url");
        EXPECT_FALSE(std::filesystem::exists(turn.opened)) << "nothing opens before the user answers";
        bool accepted = std::string(action) == "accept";
        // The first card is answered with id 3. In both branches that answer must be taken without
        // error.
        EXPECT_FALSE(turn.answer(3, first, action).contains("error")) << action;
        if (accepted) {
            EXPECT_FALSE(turn.answer(4, second, action).contains("error"));
            // A last card waits for the user to finish in the browser; the
            // server noticing it first closes that card.
            json last = turn.find_event([](const json& l) { return is_event(l, "elicit") && l["event"].contains("continue"); });
            ASSERT_TRUE(last.is_object()) << "no card to say the browser steps are done";
            // Writing the marker lets the server see the browser steps as done. That must close
            // the last card without any answer from the page.
            testkit::write_text(turn.done, "");
            EXPECT_TRUE(turn.event_about("elicit_end", last["id"]).is_object());
        } else {
            // After the first address is declined, the second card is never answered and is closed
            // by an elicit_end carrying its id.
            EXPECT_TRUE(turn.event_about("elicit_end", second["id"]).is_object()) << "the card left unanswered closes";
        }
        ASSERT_TRUE(turn.event("done").is_object()) << action;
        std::string result = tool_result_of(turn.srv, "c1");
        if (accepted) {
            EXPECT_NE(result.find("connected"), std::string::npos) << result;
            // Both addresses were opened, in card order, one per line.
            EXPECT_EQ(testkit::read_text(turn.opened),
                      "https://example.com/connect?step=1\nhttps://example.com/connect?step=2\n");
        } else {
            // The declined call ends with a text saying the user declined to open the address, and
            // the opener never ran.
            EXPECT_NE(result.find("你拒绝了打开网址"), std::string::npos) << result;
            EXPECT_FALSE(std::filesystem::exists(turn.opened));
        }
    }
}
