// The configuration in config.json: provider, API key and model. "Activated"
// means the file reads as a full record with a non-empty key and model (the
// "custom" provider, a server the user runs or relays, may have no key but
// needs its base URL).
// The key stays in this record and the file; it never enters a state object.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "text/json.h"
#include "text/result.h"

struct AppConfig {
    std::string provider_id;
    std::string api_key;
    std::string model;
    std::string base_url;
    std::string provider_label;
    // A turn stops before the model step that would take its tokens past this;
    // set by hand in config.json, kept by every later save.
    std::optional<int64_t> max_tokens_per_task;
};

// The provider that is a server the user runs or relays (Ollama, vLLM, a company relay).
inline constexpr const char* CUSTOM_PROVIDER_ID = "custom";
bool is_custom(const std::string& provider_id);
// The custom provider's address as entered: http(s) only, without trailing slashes.
Result<std::string> custom_base_url(const std::string& entered);

std::optional<AppConfig> load_config();
Status save_config(const AppConfig& config);
void delete_config();
