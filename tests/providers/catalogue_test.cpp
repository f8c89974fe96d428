#include <gtest/gtest.h>

#include "providers/catalogue.h"

TEST(Catalogue, RowsInDetectionOrderWithOneAnthropicWire) {
    std::vector<std::string> ids;
    for (const auto& row : provider_catalogue()) {
        ids.push_back(row.id);
        EXPECT_TRUE(row.base_url.starts_with("https://")) << row.id;
        EXPECT_FALSE(row.base_url.ends_with("/")) << row.id;
        EXPECT_EQ(row.anthropic_wire, row.id == "anthropic");
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"deepseek", "qwen", "ark", "openai", "anthropic", "moonshot", "zhipu"}));
    // The custom row is found by id but never probed: a key cannot find its server.
    ASSERT_NE(find_preset("custom"), nullptr);
    EXPECT_EQ(find_preset("custom")->label, "自定义 (OpenAI 兼容)");
    EXPECT_EQ(find_preset("custom")->base_url, "");
    EXPECT_FALSE(find_preset("custom")->anthropic_wire);
    EXPECT_EQ(find_preset("DeepSeek"), nullptr);
    ASSERT_NE(find_preset("qwen"), nullptr);
    EXPECT_TRUE(find_preset("qwen")->base_url.ends_with("/compatible-mode/v1"));
}

TEST(Catalogue, ChatModelsExcludeOtherKinds) {
    struct Case {
        const char* id;
        bool chat;
    } cases[] = {
        {"gpt-4o", true},
        {"deepseek-chat", true},
        {"text-embedding-3-small", false},
        {"tts-1-hd", false},
        {"gpt-4o-realtime-preview", false},
        {"Whisper-1", false},
        {"doubao-seedream-3-0-t2i-250415", false},
        {"wan2.1-t2v-turbo", false},
        {"qwen-vl-max", true},
        {"gpt-image-1", false},
        {"paraformer-realtime-v2", false},
        {"omni-moderation-latest", false},
        {"gte-rerank", false},
        {"qwen3-asr-flash", false},
        {"gpt-4o-transcribe", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_chat_model(c.id), c.chat) << c.id;
}

TEST(Catalogue, VisionByProviderAndModel) {
    struct Case {
        const char* provider;
        const char* model;
        bool vision;
    } cases[] = {
        {"deepseek", "deepseek-vl2", false},      {"anthropic", "claude-haiku-4-5", true},
        {"anthropic", "anything", true},          {"ark", "doubao-seed-1-6-250615", true},
        {"ark", "doubao-1-5-vision-pro", true},   {"ark", "doubao-1-5-pro", false},
        {"qwen", "qwen-vl-max", true},            {"qwen", "Qwen-Omni-Turbo", true},
        {"qwen", "qwen-plus", false},             {"openai", "GPT-4o-mini", true},
        {"openai", "o3-pro", true},               {"openai", "gpt-3.5-turbo", false},
        {"unknown", "gpt-4o", false},
        {"custom", "llava:13b", true},            {"custom", "Qwen2.5-VL-7B-Instruct", true},
        {"custom", "gpt-4o-mini", true},          {"custom", "llama3.1:8b", false},
        {"custom", "deepseek-r1:14b", false},     {"zhipu", "glm-4.5v", true},
        {"zhipu", "glm-4.6", false},              {"moonshot", "moonshot-v1-8k-vision-preview", true},
        {"moonshot", "moonshot-v1-8k", false},
    };
    for (const auto& c : cases) EXPECT_EQ(supports_vision(c.provider, c.model), c.vision) << c.provider << " " << c.model;
}

TEST(Catalogue, DefaultModelFollowsPreferenceThenListThenFallback) {
    const ProviderPreset& deepseek = *find_preset("deepseek");
    EXPECT_EQ(pick_default_model(deepseek, {"deepseek-reasoner", "deepseek-chat"}), "deepseek-chat");
    EXPECT_EQ(pick_default_model(deepseek, {"other-a", "other-b"}), "other-a");
    EXPECT_EQ(pick_default_model(deepseek, {}), "deepseek-chat");
    // Containment is case-sensitive.
    EXPECT_EQ(pick_default_model(deepseek, {"x", "DeepSeek-Chat"}), "x");
    ProviderPreset bare;
    EXPECT_EQ(pick_default_model(bare, {}), "");
}

TEST(Catalogue, TierModels) {
    struct Case {
        const char* provider;
        std::vector<std::string> available;
        bool strong;
        const char* expected;
    } cases[] = {
        {"openai", {"gpt-5", "gpt-4o-mini", "gpt-4o"}, false, "gpt-4o-mini"},
        {"openai", {"gpt-5", "gpt-4o-mini", "gpt-4o"}, true, "gpt-5"},
        // No keyword: the strong tier takes the default, the fast tier the last model.
        {"qwen", {}, true, "qwen-plus"},
        {"openai", {"gpt-4o", "x-1"}, true, "gpt-4o"},
        {"openai", {"x-1", "x-2"}, false, "x-2"},
        {"deepseek", {"deepseek-reasoner", "deepseek-v4-flash"}, false, "deepseek-v4-flash"},
        {"deepseek", {"deepseek-chat", "deepseek-reasoner"}, true, "deepseek-reasoner"},
        // The keyword order decides before the list order.
        {"anthropic", {"claude-sonnet-4-6", "claude-opus-4-8"}, true, "claude-opus-4-8"},
        {"anthropic", {"Claude-HAIKU-4-5", "claude-sonnet-4-6"}, false, "Claude-HAIKU-4-5"},
        {"nope", {"a"}, true, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pick_tier_model(c.provider, c.available, c.strong), c.expected) << c.provider << " " << c.strong;
}
