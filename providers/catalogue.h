// The model providers Kelvo knows: identity, endpoint, wire protocol,
// recommended models and the keywords that mark fast and strong models.
// The order of the catalogue is the order of key detection. The "custom" row,
// for any OpenAI-compatible server at an address the user gives, is found by
// its id but is not in the catalogue: a key alone cannot find its server.
#pragma once
#include <string>
#include <vector>

#include "base/config.h"

struct ProviderPreset {
    std::string id;
    std::string label;
    std::string base_url;  // default public endpoint, no trailing slash
    std::vector<std::string> models;
    std::vector<std::string> fallback_models;
    std::vector<std::string> fast_keywords;
    std::vector<std::string> strong_keywords;
    bool anthropic_wire = false;
    // Sends an assistant message's reasoning back with its tool calls. OpenAI
    // refuses members it does not know in a message, and never streams reasoning.
    bool echoes_reasoning = true;
    // Takes stream_options {"include_usage": true}; 智谱 reports usage without it.
    bool takes_stream_options = true;
};

const std::vector<ProviderPreset>& provider_catalogue();
const ProviderPreset& custom_preset();
// Exact, case-sensitive match on the id.
const ProviderPreset* find_preset(const std::string& id);
// The row's base URL after the hosts.json override.
std::string preset_base_url(const ProviderPreset& preset);
// The header lines that carry the key, in the row's wire protocol.
std::vector<std::string> auth_headers(const ProviderPreset& preset, const std::string& key);

// Whether a model id names a chat model (not embeddings, speech, images, video...).
bool is_chat_model(const std::string& model_id);
// Whether the provider's model accepts images in the conversation.
bool supports_vision(const std::string& provider_id, const std::string& model);
// The first list entry that contains a recommended model (in the row's order of
// preference), else the list's first entry, else the row's first fallback, else "".
std::string pick_default_model(const ProviderPreset& preset, const std::vector<std::string>& list);
// The model of the fast or strong tier among `available` (the row's fallbacks when
// empty); "" for an unknown provider.
enum class Tier { Fast, Strong };
std::string pick_tier_model(const std::string& provider_id, const std::vector<std::string>& available, Tier tier);
inline std::string pick_tier_model(const std::string& provider_id, const std::vector<std::string>& available,
                                   bool strong) {
    return pick_tier_model(provider_id, available, strong ? Tier::Strong : Tier::Fast);
}
