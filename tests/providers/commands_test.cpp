// detect_key and list_models through the command table, as the page calls them.
#include <gtest/gtest.h>

#include <future>

#include "app/commands.h"
#include "base/config.h"
#include "tests/fakes/fake_model_server.h"
#include "tests/testkit/testkit.h"

namespace {

Result<json> invoke(const std::string& name, const json& args) {
    Kelvo kelvo;
    Backend backend(kelvo);
    std::promise<Result<json>> done;
    backend.invoke(name, args, [&](Result<json> r) { done.set_value(std::move(r)); });
    auto result = done.get_future().get();
    kelvo.tasks.wait_idle();
    return result;
}

void point_at(const testkit::TempHome& home, const std::string& provider, const std::string& base) {
    testkit::write_text(home.file("hosts.json"), jsonx::dump(json{{"providers", {{provider, base}}}}));
}

}  // namespace

TEST(ProviderCommands, ListModelsFollowsTheConfiguration) {
    testkit::TempHome home;
    auto none = invoke("list_models", json::object());
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, json::array());

    FakeModelServer srv;
    point_at(home, "openai", srv.base_url() + "/v1");
    srv.route("/v1/models", FakeReply::json_body(200, {{"data", json::array({{{"id", "whisper-1"}},
                                                                              {{"id", "gpt-4o"}},
                                                                              {{"id", "gpt-5.1"}}})}}));
    ASSERT_TRUE(save_config({"openai", "sk-cfg", "gpt-4o", "http://127.0.0.1:1/ignored", "OpenAI"}));
    auto listed = invoke("list_models", json::object());
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, json::parse(R"(["gpt-5.1","gpt-4o"])"));
    ASSERT_EQ(srv.requests().size(), 1u);
    EXPECT_EQ(srv.requests()[0].header("authorization"), "Bearer sk-cfg");

    srv.route("/v1/models", FakeReply::plain(502));
    EXPECT_EQ(*invoke("list_models", json::object()), json::parse(R"(["gpt-4o"])"));
}

TEST(ProviderCommands, DetectKeyReplyRows) {
    testkit::TempHome home;
    FakeModelServer srv;
    point_at(home, "anthropic", srv.base_url());
    srv.route("/models", FakeReply::json_body(401, {{"error", {{"message", "invalid x-api-key"}}}}));
    auto rows = invoke("detect_key", {{"key", "sk-ant-abc"}});
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(*rows, json::parse(R"([{"provider_id":"anthropic","label":"Claude","ok":false,"models":[],
                                      "default_model":"","error":"invalid x-api-key"}])"));
}
