// Commands: detect_key, list_models.
#include "app/commands.h"
#include "base/config.h"
#include "providers/models.h"

void bind_provider_commands(Backend& b) {
    b.bind("detect_key", [](Kelvo&, const json& a) -> Result<json> {
        json rows = json::array();
        for (const auto& row : detect_key(jsonx::str_or(a, "key"))) rows.push_back(to_json(row));
        return rows;
    });
    b.bind("list_models", [](Kelvo&, const json&) -> Result<json> {
        auto config = load_config();
        if (!config) return json::array();
        return json(fetch_models(config->provider_id, config->api_key));
    });
}
