// The configuration in config.json: provider, API key and model. "Activated"
// means the file reads as a full record with a non-empty key and model (the
// "custom" provider, a server the user runs or relays, may have no key but
// needs its base URL).
// The key lives in the desktop's Secret Service where one runs (config.json then
// says "key_store": "secret_service" and holds an empty key), else in the file;
// it never enters a state object.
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

// A config.json whose text does not read as a record (broken JSON, a missing
// field) is moved aside to config.json.bad (or
// config.json.bad.N beside an older one) and nullopt is returned.
std::optional<AppConfig> load_config();
// While the home has no config.json and a set-aside config.json.bad, or the
// key kept in the Secret Service could not be read: the line the set-up screen
// shows about it; else empty.
std::string config_error();
Status save_config(const AppConfig& config);
void delete_config();
