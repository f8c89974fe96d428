// The application home and config.json: activation, private files, bad input changes nothing.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/config_commands.h"
#include "base/home.h"
#include "store/trace.h"
#include "tests/testkit/testkit.h"

namespace {

TEST(Home, EmptyKelvoHomeFallsBackToHomeFolder) {
    std::string dir = testkit::make_temp_dir();
    testkit::ScopedEnv home("HOME", dir);
    testkit::ScopedEnv kelvo("KELVO_HOME", "");
    EXPECT_EQ(app_home(), dir + "/.kelvo");
    EXPECT_EQ(testkit::file_mode(dir + "/.kelvo"), 0700u);
    testkit::remove_tree(dir);
}

TEST(Home, UnsetHomeUsesTheAccountsHomeNotSharedTmp) {
    testkit::ScopedEnv home("HOME", std::nullopt);
    passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(user_home(), pw->pw_dir);
}

TEST(Home, KelvoHomeIsUsedUnchanged) {
    testkit::TempHome home;
    EXPECT_EQ(app_home(), home.path());
}

AppConfig sample() { return {"deepseek", "sk-secret-123", "deepseek-chat", "", "DeepSeek"}; }

TEST(Config, ActivateTrimsAndStoresPrivately) {
    testkit::TempHome home;
    testkit::write_text(home.file("config.json"), "{}");
    ::chmod(home.file("config.json").c_str(), 0644);
    auto state = activate("deepseek", "  sk-secret-123 \n", "  auto ", "");
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ((*state)["activated"], true);
    EXPECT_EQ((*state)["model"], "auto");
    EXPECT_EQ((*state)["provider_label"], "DeepSeek");
    EXPECT_EQ(testkit::file_mode(home.file("config.json")), 0600u);
    auto config = load_config();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->api_key, "sk-secret-123");
    // Pretty-printed with two spaces, fields in record order, no trailing newline.
    std::string text = testkit::read_text(home.file("config.json"));
    EXPECT_EQ(text.substr(0, 20), "{\n  \"provider_id\": \"");
    EXPECT_LT(text.find("api_key"), text.find("\"model\""));
    EXPECT_NE(text.back(), '\n');
}

TEST(Config, KeyNeverEntersStateOrTrace) {
    testkit::TempHome home;
    auto state = activate("openai", "sk-secret-123", "gpt-4o", "");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->dump().find("sk-secret"), std::string::npos);
    EXPECT_EQ(current_state().dump().find("sk-secret"), std::string::npos);
    std::string trace_text = testkit::read_text(home.file("trace.jsonl"));
    EXPECT_NE(trace_text.find(R"("kind":"activate")"), std::string::npos);
    EXPECT_EQ(trace_text.find("sk-secret"), std::string::npos);
}

TEST(Config, ActivateRefusalsLeaveTheFileAlone) {
    testkit::TempHome home;
    ASSERT_TRUE(save_config(sample()));
    std::string before = testkit::read_text(home.file("config.json"));
    struct Case {
        const char* provider;
        const char* key;
        const char* model;
        const char* error;
    } cases[] = {
        {"nope", "k", "m", "未知 provider"},
        {"DeepSeek", "k", "m", "未知 provider"},
        {"deepseek", "   ", "m", "key 和模型不能为空"},
        {"deepseek", "k", " \t", "key 和模型不能为空"},
    };
    for (const auto& c : cases) {
        auto r = activate(c.provider, c.key, c.model, "");
        ASSERT_FALSE(r) << c.provider;
        EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(testkit::read_text(home.file("config.json")), before);
}

TEST(Config, WhatCountsAsActivated) {
    testkit::TempHome home;
    struct Case {
        const char* text;
        bool activated;
    } cases[] = {
        {R"({"provider_id":"qwen","api_key":"k","model":"qwen-plus","base_url":""})", true},
        {R"({"provider_id":"qwen","api_key":"k","model":"qwen-plus"})", false},
        {R"({"provider_id":"qwen","api_key":"k","model":"","base_url":""})", false},
        {R"({"provider_id":"qwen","api_key":"","model":"m","base_url":""})", false},
        {R"({"provider_id":"qwen","api_key":"k","model":7,"base_url":""})", false},
        {R"({"provider_id":"qwen","api_key":"k","api_key":"j","model":"m","base_url":""})", false},
        {R"({"provider_id":"qwen",)", false},
        {"", false},
    };
    for (const auto& c : cases) {
        testkit::write_text(home.file("config.json"), c.text);
        EXPECT_EQ(load_config().has_value(), c.activated) << c.text;
        EXPECT_EQ(current_state()["activated"], c.activated) << c.text;
    }
    testkit::write_text(home.file("config.json"), R"({"provider_id":"qwen","api_key":"k","model":"m","base_url":""})");
    EXPECT_EQ(current_state()["provider_label"], "");
}

TEST(Config, SetModelAndDeactivate) {
    testkit::TempHome home;
    auto none = set_model("x");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "未激活");

    ASSERT_TRUE(save_config(sample()));
    auto state = set_model(" gpt ");
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["model"], "gpt");
    EXPECT_EQ(load_config()->api_key, "sk-secret-123");

    auto blank = set_model("  ");
    ASSERT_TRUE(blank);
    EXPECT_EQ((*blank)["activated"], false);

    json once = deactivate();
    json twice = deactivate();
    EXPECT_EQ(once, twice);
    EXPECT_EQ(once, (json{{"activated", false}, {"version", "0.4.0"}}));
}

TEST(Config, UnwritableHomeGivesTheSystemError) {
    testkit::TempHome home;
    ::mkdir(home.file("config.json").c_str(), 0700);  // a folder where the file should go
    auto r = activate("deepseek", "k", "m", "");
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
}

}  // namespace
