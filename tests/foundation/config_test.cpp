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

// An empty KELVO_HOME is treated like an unset one, so app_home() falls back to HOME plus
// "/.kelvo". The mode check expects that folder to exist afterwards with mode 0700, readable only
// by its owner, so app_home() must create it. No TempHome owns this directory, so the test removes
// the tree itself.
TEST(Home, EmptyKelvoHomeFallsBackToHomeFolder) {
    std::string dir = testkit::make_temp_dir();
    testkit::ScopedEnv home("HOME", dir);
    testkit::ScopedEnv kelvo("KELVO_HOME", "");
    EXPECT_EQ(app_home(), dir + "/.kelvo");
    EXPECT_EQ(testkit::file_mode(dir + "/.kelvo"), 0700u);
    testkit::remove_tree(dir);
}

// With HOME unset, user_home() must equal the password-database entry for the real uid. The ASSERT
// stops the test before a null entry would be dereferenced.
TEST(Home, UnsetHomeUsesTheAccountsHomeNotSharedTmp) {
    testkit::ScopedEnv home("HOME", std::nullopt);
    passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(user_home(), pw->pw_dir);
}

// app_home() must return the TempHome path exactly. Nothing is appended to it, unlike the
// "/.kelvo" added in the HOME fallback above.
TEST(Home, KelvoHomeIsUsedUnchanged) {
    testkit::TempHome home;
    EXPECT_EQ(app_home(), home.path());
}

AppConfig sample() { return {"deepseek", "sk-secret-123", "deepseek-chat", "", "DeepSeek"}; }

TEST(Config, ActivateTrimsAndStoresPrivately) {
    testkit::TempHome home;
    // The file already exists with mode 0644. That proves activate() tightens the mode of an
    // existing file to 0600, not only that it creates new files privately.
    testkit::write_text(home.file("config.json"), "{}");
    ::chmod(home.file("config.json").c_str(), 0644);
    // Key and model are padded with spaces and a newline, and both must come back trimmed. "auto"
    // is accepted and stored as an ordinary model name.
    auto state = activate("deepseek", "  sk-secret-123 \n", "  auto ", "");
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ((*state)["activated"], true);
    EXPECT_EQ((*state)["model"], "auto");
    // No label was passed to activate(), so provider_label must be derived from the provider id.
    EXPECT_EQ((*state)["provider_label"], "DeepSeek");
    EXPECT_EQ(testkit::file_mode(home.file("config.json")), 0600u);
    auto config = load_config();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->api_key, "sk-secret-123");
    // Pretty-printed with two spaces, fields in record order, no trailing newline.
    std::string text = testkit::read_text(home.file("config.json"));
    // The first 20 characters are exactly the brace, the newline, the two-space indent and
    // `"provider_id": "`, so provider_id must be the first key written.
    EXPECT_EQ(text.substr(0, 20), "{\n  \"provider_id\": \"");
    // The quotes around model restrict the match to that key name.
    EXPECT_LT(text.find("api_key"), text.find("\"model\""));
    EXPECT_NE(text.back(), '\n');
}

TEST(Config, KeyNeverEntersStateOrTrace) {
    testkit::TempHome home;
    auto state = activate("openai", "sk-secret-123", "gpt-4o", "");
    ASSERT_TRUE(state);
    // The search is for a prefix of the key rather than the whole key, so a partly shortened key
    // in the state would still fail the test.
    EXPECT_EQ(state->dump().find("sk-secret"), std::string::npos);
    EXPECT_EQ(current_state().dump().find("sk-secret"), std::string::npos);
    std::string trace_text = testkit::read_text(home.file("trace.jsonl"));
    // The trace line is compact JSON with no space after the colon, which is why this raw-string
    // match works.
    EXPECT_NE(trace_text.find(R"("kind":"activate")"), std::string::npos);
    EXPECT_EQ(trace_text.find("sk-secret"), std::string::npos);
}

// Every refusal runs against the same saved file. Provider ids are matched case-sensitively, so
// the label spelling is refused. A key or model that is only whitespace counts as empty once
// trimmed.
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
    // The file is compared byte for byte only after all four refusals, so it catches a write by
    // any of them.
    EXPECT_EQ(testkit::read_text(home.file("config.json")), before);
}

// A config counts as activated only if it parses, has no duplicate key, has base_url present (even
// empty), has a string model, and has a non-empty api_key and model.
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
        // load_config() and current_state() must agree on every case, because both read the same
        // file.
        EXPECT_EQ(current_state()["activated"], c.activated) << c.text;
    }
    testkit::write_text(home.file("config.json"), R"({"provider_id":"qwen","api_key":"k","model":"m","base_url":""})");
    // Even an activated config reports an empty provider_label for this id, so the label is not
    // taken from the id text itself.
    EXPECT_EQ(current_state()["provider_label"], "");
}

TEST(Config, SetModelAndDeactivate) {
    testkit::TempHome home;
    // With no config saved, set_model() fails with its "not activated" error instead of creating a
    // config.
    auto none = set_model("x");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "未激活");

    ASSERT_TRUE(save_config(sample()));
    // The model is trimmed, and the saved key is kept unchanged.
    auto state = set_model(" gpt ");
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["model"], "gpt");
    EXPECT_EQ(load_config()->api_key, "sk-secret-123");

    // A blank model is not an error. It returns a state that no longer counts as activated.
    auto blank = set_model("  ");
    ASSERT_TRUE(blank);
    EXPECT_EQ((*blank)["activated"], false);

    // Calling deactivate() twice gives the same result, which holds only the activated flag and
    // the version.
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

// For "custom", base_url is required and must carry a scheme, the key may be empty, and the model
// is still trimmed. An accepted address is trimmed and loses its trailing slash.
TEST(Config, CustomProviderNeedsAnAddressNotAKey) {
    testkit::TempHome home;
    struct Case {
        const char* base;
        const char* model;
        const char* error;  // "" when accepted
    } cases[] = {
        {"", "llama3.1", "请填写服务地址"},
        {"127.0.0.1:11434/v1", "llama3.1", "请填写服务地址"},
        {"http://127.0.0.1:11434/v1", " ", "模型不能为空"},
        {" http://127.0.0.1:11434/v1/ ", "llama3.1", ""},
    };
    for (const auto& c : cases) {
        auto r = activate("custom", "", c.model, c.base);
        // An empty error string marks the accepted case, so its first character decides which
        // branch runs.
        if (*c.error) {
            ASSERT_FALSE(r) << c.base;
            // The check uses starts_with because the message may carry more text after the fixed
            // part.
            EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ((*r)["activated"], true);
        EXPECT_EQ((*r)["provider_label"], "自定义 (OpenAI 兼容)");
        EXPECT_EQ((*r)["base_url"], "http://127.0.0.1:11434/v1");
    }
    // The loaded config is the one written by the last, accepted case.
    auto config = load_config();
    ASSERT_TRUE(config) << "an empty key is fine for a local server";
    EXPECT_EQ(config->api_key, "");
    // 设置 moves the server without asking for the key again.
    auto moved = set_base_url(" http://10.0.0.2:8000/v1/ ");
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ((*moved)["base_url"], "http://10.0.0.2:8000/v1");
    EXPECT_FALSE(set_base_url("10.0.0.2:8000"));
    EXPECT_EQ(load_config()->base_url, "http://10.0.0.2:8000/v1");
    // A catalogue provider still needs its key, and shows no address.
    ASSERT_FALSE(activate("deepseek", "", "deepseek-chat", ""));
    ASSERT_TRUE(activate("deepseek", "sk-1", "deepseek-chat", ""));
    // After switching to a catalogue provider, the state has no base_url key and set_base_url() is
    // refused.
    EXPECT_FALSE(current_state().contains("base_url"));
    EXPECT_FALSE(set_base_url("http://10.0.0.2:8000/v1"));
}

// The token budget survives both set_model() and an activate() of another provider.
TEST(Config, TokenBudgetSurvivesSavesAndIgnoresNonsense) {
    testkit::TempHome home;
    testkit::write_text(home.file("config.json"),
                        R"({"provider_id":"qwen","api_key":"k","model":"qwen-plus","base_url":"","max_tokens_per_task":50000})");
    EXPECT_EQ(load_config()->max_tokens_per_task, 50000);
    ASSERT_TRUE(set_model("qwen-max"));
    ASSERT_TRUE(activate("deepseek", "sk-2", "deepseek-chat", ""));
    EXPECT_EQ(load_config()->max_tokens_per_task, 50000);
    // Zero, negative, string, fractional and null values are each read as no budget. The config
    // still loads, so only the budget is dropped.
    for (const char* value : {"0", "-5", "\"many\"", "1.5", "null"}) {
        testkit::write_text(home.file("config.json"),
                            std::string(R"({"provider_id":"qwen","api_key":"k","model":"m","base_url":"","max_tokens_per_task":)") +
                                value + "}");
        auto config = load_config();
        ASSERT_TRUE(config) << value;
        EXPECT_FALSE(config->max_tokens_per_task.has_value()) << value;
    }
    ASSERT_TRUE(save_config(sample()));
    // Saving a config without a budget leaves the key out of the file entirely.
    EXPECT_EQ(testkit::read_text(home.file("config.json")).find("max_tokens_per_task"), std::string::npos);
}

}  // namespace
