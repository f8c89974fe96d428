// The configuration in config.json: provider, API key and model. "Activated"
// means the file reads as a full record with a non-empty key and model.
// The key stays in this record and the file; it never enters a state object.
#pragma once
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
};

std::optional<AppConfig> load_config();
Status save_config(const AppConfig& config);
void delete_config();
