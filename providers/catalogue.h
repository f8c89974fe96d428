// The five model providers Kelvo knows: identity, endpoint, wire protocol,
// recommended models and the keywords that mark fast and strong models.
// The order of the catalogue is the order of key detection.
#pragma once
#include <string>
#include <vector>

struct ProviderPreset {
    std::string id;
    std::string label;
    std::string base_url;  // default public endpoint, no trailing slash
    std::vector<std::string> models;
    std::vector<std::string> fallback_models;
    std::vector<std::string> fast_keywords;
    std::vector<std::string> strong_keywords;
    bool anthropic_wire = false;
};

const std::vector<ProviderPreset>& provider_catalogue();
// Exact, case-sensitive match on the id.
const ProviderPreset* find_preset(const std::string& id);
// The row's base URL after the hosts.json override.
std::string preset_base_url(const ProviderPreset& preset);
