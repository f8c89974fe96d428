/*
 * Holds the fixed table of provider presets and the name-matching rules built on it: finding a row
 * by id, its endpoint after the hosts override, its key headers, whether a model id is a chat
 * model or takes images, and which model to pick by default or by tier. Every model choice works
 * on substrings of model ids, so a short preference matches any suffixed id that contains it. The
 * table is built once, on first use, and returned by reference, so row pointers handed out by
 * find_preset stay valid.
 */
#include "providers/catalogue.h"

#include "base/hosts.h"
#include "text/utf8.h"

const std::vector<ProviderPreset>& provider_catalogue() {
    // Each row gives, in order, id, label, base address, preferred models, fallback models, fast
    // keywords, strong keywords and the wire flag; trailing booleans that are left out keep their
    // defaults, so the OpenAI row turns reasoning echo off and the last row also turns
    // stream_options off.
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
         false,
         false},
        {"anthropic", "Claude", "https://api.anthropic.com/v1",
         {"claude-fable-5", "claude-opus-4-8", "claude-sonnet-4-6", "claude-haiku-4-5"},
         {"claude-sonnet-4-6"},
         {"haiku"},
         {"opus", "fable", "sonnet"},
         true},
        {"moonshot", "Kimi (月之暗面)", "https://api.moonshot.cn/v1",
         {"kimi-k2.6", "kimi-k2.5", "kimi-k2-thinking", "kimi-k2", "moonshot-v1-auto"},
         {"kimi-k2.5"},
         {"turbo", "moonshot-v1-8k"},
         {"thinking", "kimi-k2.6", "kimi-k2.5"},
         false},
        {"zhipu", "智谱 (GLM)", "https://open.bigmodel.cn/api/paas/v4",
         {"glm-5", "glm-4.7", "glm-4.6", "glm-4.5", "glm-4-plus"},
         {"glm-4.6"},
         {"flash", "air"},
         {"glm-5", "glm-4.7", "glm-4.6"},
         false,
         true,
         false},
    };
    return rows;
}

const ProviderPreset& custom_preset() {
    // No address of its own: the user gives one when activating, or hosts.json does.
    static const ProviderPreset row{CUSTOM_PROVIDER_ID, "自定义 (OpenAI 兼容)", "", {}, {}, {}, {}, false};
    return row;
}

const ProviderPreset* find_preset(const std::string& id) {
    for (const auto& row : provider_catalogue())
        if (row.id == id) return &row;
    // The custom id is checked after the table, so it resolves even though it is not a catalogue
    // row.
    if (id == CUSTOM_PROVIDER_ID) return &custom_preset();
    return nullptr;
}

std::string preset_base_url(const ProviderPreset& preset) { return hosts::provider_base(preset.id, preset.base_url); }

std::vector<std::string> auth_headers(const ProviderPreset& preset, const std::string& key) {
    // The Anthropic wire carries the key in its own header, plus a fixed protocol-version header,
    // instead of a bearer token.
    if (preset.anthropic_wire) return {"x-api-key: " + key, "anthropic-version: 2023-06-01"};
    // A local server often needs no key; an empty bearer would be refused by some.
    if (key.empty()) return {};
    return {"Authorization: Bearer " + key};
}

namespace {

bool contains_any(const std::string& haystack, std::initializer_list<const char*> needles) {
    for (const char* needle : needles)
        if (haystack.find(needle) != std::string::npos) return true;
    return false;
}

}  // namespace

bool is_chat_model(const std::string& model_id) {
    // Matching is on the lower-cased id, so "Text-Embedding-3" is refused just like
    // "text-embedding-3".
    std::string id = text::lower(model_id);
    // A listed fragment anywhere in the id marks it as not a chat model; every other id, unknown
    // ones included, counts as chat.
    return !contains_any(id, {"embedding", "seedance", "seedream", "seededit", "-i2v-", "-t2v-", "-t2i-", "-i2i-",
                              "whisper", "tts", "dall-e", "audio", "moderation", "-asr", "rerank", "wanx", "babel",
                              "image", "video", "voice", "transcri", "realtime"});
}

bool supports_vision(const std::string& provider_id, const std::string& model) {
    std::string id = text::lower(model);
    if (provider_id == "ark") return contains_any(id, {"vision", "vl", "seed-1-6"});
    if (provider_id == "qwen") return contains_any(id, {"vl", "vision", "omni"});
    // Fragments are matched against the lower-cased name, so "gpt-4o-mini" matches "gpt-4o" and
    // counts as taking images.
    if (provider_id == "openai") return contains_any(id, {"gpt-4o", "gpt-4.1", "gpt-5", "o3", "o4"});
    if (provider_id == "moonshot") return contains_any(id, {"vision", "kimi-k2.5", "kimi-k2.6", "kimi-latest"});
    if (provider_id == "zhipu") return contains_any(id, {"4v", "5v", ".5v", ".6v", "vision"});
    // Whatever a local or relayed server runs, the model's name is the only hint.
    if (provider_id == CUSTOM_PROVIDER_ID)
        return contains_any(id, {"llava", "vl", "vision", "4o", "gpt-4.1", "gpt-5", "claude", "gemini", "pixtral",
                                 "minicpm-v", "gemma3", "llama3.2-vision", "moondream"});
    // Every Anthropic model is taken to accept images, and a provider id matched by no branch
    // above is taken to accept none.
    return provider_id == "anthropic";
}

std::string pick_default_model(const ProviderPreset& preset, const std::vector<std::string>& list) {
    // Preference follows the row's models order, not the list's: with preferred {"a", "b"} and the
    // list {"b-1", "a-2"}, "a-2" is chosen.
    for (const auto& preferred : preset.models)
        for (const auto& model : list)
            if (model.find(preferred) != std::string::npos) return model;
    if (!list.empty()) return list.front();
    if (!preset.fallback_models.empty()) return preset.fallback_models.front();
    return "";
}

std::string pick_tier_model(const std::string& provider_id, const std::vector<std::string>& available, Tier tier) {
    const ProviderPreset* row = find_preset(provider_id);
    if (!row) return "";
    // Without a fetched list, the row's fallbacks stand in as the candidates.
    const auto& list = available.empty() ? row->fallback_models : available;
    const auto& keywords = tier == Tier::Strong ? row->strong_keywords : row->fast_keywords;
    // The keyword order decides first; among models the list order decides.
    for (const auto& keyword : keywords)
        for (const auto& model : list)
            if (text::lower(model).find(keyword) != std::string::npos) return model;
    // With no keyword match, the strong tier takes the default pick and the fast tier takes the
    // list's last entry; an empty list sends both tiers to the default pick.
    if (tier == Tier::Strong || list.empty()) return pick_default_model(*row, list);
    return list.back();
}
