#include "providers/catalogue.h"

#include "app/hosts.h"

const std::vector<ProviderPreset>& provider_catalogue() {
    static const std::vector<ProviderPreset> rows = {
        {"deepseek", "DeepSeek", "https://api.deepseek.com",
         {"deepseek-v4-pro", "deepseek-chat", "deepseek-v4", "deepseek-reasoner", "deepseek-v4-flash"},
         {"deepseek-chat", "deepseek-v4-pro"},
         {"flash", "deepseek-chat", "v4-flash"},
         {"v4-pro", "reasoner", "pro"},
         false},
        {"qwen", "通义千问", "https://dashscope.aliyuncs.com/compatible-mode/v1",
         {"qwen3-max", "qwen-max", "qwen-plus", "qwen-turbo"},
         {"qwen-plus"},
         {"turbo", "flash", "qwen-plus"},
         {"max", "qwen3-max"},
         false},
        {"ark", "火山方舟", "https://ark.cn-beijing.volces.com/api/v3",
         {"doubao-seed-1-6-250615", "doubao-seed-1-6-thinking", "doubao-seed-1-6", "doubao-1-5-pro", "doubao-pro"},
         {"doubao-seed-1-6-250615"},
         {"flash", "lite", "seed-1-6-flash"},
         {"thinking", "pro", "seed-1-6-250615"},
         false},
        {"openai", "OpenAI", "https://api.openai.com/v1",
         {"gpt-5.2", "gpt-5.1", "gpt-5", "gpt-4.1", "gpt-4o"},
         {"gpt-4o"},
         {"mini", "gpt-4o-mini", "gpt-4.1-mini"},
         {"gpt-5", "o3", "o4", "gpt-4.1"},
         false},
        {"anthropic", "Claude", "https://api.anthropic.com/v1",
         {"claude-fable-5", "claude-opus-4-8", "claude-sonnet-4-6", "claude-haiku-4-5"},
         {"claude-sonnet-4-6"},
         {"haiku"},
         {"opus", "fable", "sonnet"},
         true},
    };
    return rows;
}

const ProviderPreset* find_preset(const std::string& id) {
    for (const auto& row : provider_catalogue())
        if (row.id == id) return &row;
    return nullptr;
}

std::string preset_base_url(const ProviderPreset& preset) { return hosts::provider_base(preset.id, preset.base_url); }
