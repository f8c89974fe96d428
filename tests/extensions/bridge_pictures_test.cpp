// A picture from the reference tool server through the real `kelvo bridge`:
// the model that sees gets it right after the tool results, the conversation
// keeps it for the next turn of a restarted program, and no log carries it.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/config.h"
#include "store/session_store.h"
#include "tests/fakes/fake_model_server.h"
#include "tests/testkit/testkit.h"

namespace {

const std::string TINY_IMAGE_CALL = "mcp__everything__get-tiny-image";

std::string send_line(const std::string& text) {
    return json{{"id", 1},
                {"cmd", "send_message"},
                {"args", {{"sessionId", "s71"}, {"text", text}, {"mode", "ask"}, {"images", nullptr}}}}
        .dump();
}

// The user messages of a request that carry pictures, as their content parts.
std::vector<json> picture_messages(const json& body) {
    std::vector<json> found;
    for (const auto& m : body["messages"])
        if (m["role"] == "user" && m["content"].is_array()) found.push_back(m["content"]);
    return found;
}

TEST(BridgePictures, AToolServersPictureReachesAModelThatSeesAndStaysInTheConversation) {
    std::string everything = std::string(KELVO_SOURCE_DIR) + "/tests/extensions/npm/node_modules/.bin/mcp-server-everything";
    ASSERT_TRUE(std::filesystem::exists(everything)) << "the npm set-up did not run";
    testkit::TempHome home;
    FakeModelServer srv;
    testkit::write_text(home.file("hosts.json"), json{{"providers", {{"openai", srv.base_url()}}}}.dump());
    testkit::write_text(home.file("mcp.json"),
                        json{{"servers", {{{"name", "Everything"}, {"command", everything}, {"args", {"stdio"}},
                                           {"trust", "trusted"}}}}}
                            .dump());
    ASSERT_TRUE(save_config(AppConfig{"openai", "sk-x", "gpt-4o", "", "OpenAI"}));
    srv.script({FakeReply::chat_tool_call("call_1", TINY_IMAGE_CALL, "{}"), FakeReply::chat_text("是个标志"),
                FakeReply::chat_text("看图"), FakeReply::chat_text("还是那个标志")});

    // The listing a turn offers comes from an earlier test of the server.
    auto tested = testkit::run_bridge({json{{"id", 1}, {"cmd", "mcp_test"}, {"args", {{"name", "Everything"}}}}.dump()},
                                      {}, 120);
    ASSERT_TRUE(std::filesystem::exists(home.file("mcp_tools.json"))) << tested.size();
    auto first = testkit::run_bridge({send_line("给我一张小图")}, {}, 120);
    auto session = load_session("s71");
    ASSERT_TRUE(session.has_value()) << json(first).dump().substr(0, 2000);
    ASSERT_EQ(session->msgs.size(), 4u) << testkit::read_text(home.file("trace.jsonl"));
    ASSERT_EQ(session->msgs[2].role, "tool");
    ASSERT_EQ(session->msgs[2].images.size(), 1u) << session->msgs[2].content;
    const std::string& picture = session->msgs[2].images[0];
    EXPECT_TRUE(picture.starts_with("data:image/png;base64,iVBORw0KGgo")) << picture.substr(0, 40);
    EXPECT_NE(session->msgs[2].content.find("[图片 image/png,约 "), std::string::npos) << session->msgs[2].content;
    EXPECT_EQ(session->msgs[2].content.find("iVBORw0KGgo"), std::string::npos) << "the text for the model has no base64";

    // A second turn from a new program reads the picture back from the conversation.
    testkit::run_bridge({send_line("再看一眼")}, {}, 120);
    auto requests = srv.requests();
    ASSERT_EQ(requests.size(), 4u) << "two steps, the title, the second turn";
    for (size_t index : {size_t(1), size_t(3)}) {
        json body = requests[index].body_json();
        json messages = body["messages"];
        size_t result = 0;
        while (result < messages.size() && messages[result]["role"] != "tool") ++result;
        ASSERT_LT(result + 1, messages.size()) << index;
        EXPECT_EQ(messages[result]["tool_call_id"], "call_1");
        json after = messages[result + 1];
        EXPECT_EQ(after["role"], "user") << "the pictures follow the tool results at once";
        ASSERT_EQ(after["content"].size(), 2u) << after.dump().substr(0, 300);
        EXPECT_EQ(after["content"][0]["text"], "工具调用 call_1 的结果里的图片(1 张):");
        EXPECT_EQ(after["content"][1]["image_url"]["url"], picture);
        EXPECT_EQ(picture_messages(body).size(), 1u) << "one picture message in request " << index;
    }
    EXPECT_EQ(requests[2].body.find("iVBORw0KGgo"), std::string::npos) << "the title request carries no picture";
    for (const char* log : {"trace.jsonl", "mcp.log.jsonl"})
        EXPECT_EQ(testkit::read_text(home.file(log)).find("iVBORw0KGgo"), std::string::npos) << log;
}

}  // namespace
