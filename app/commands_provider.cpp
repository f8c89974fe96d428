// Commands: detect_key, list_models, check_service.
#include "app/commands.h"
#include "base/config.h"
#include "providers/catalogue.h"
#include "providers/models.h"

void bind_provider_commands(Backend& b) {
    b.bind("detect_key", [](Kelvo&, const json& a) -> Result<json> {
        json rows = json::array();
        for (const auto& row : detect_key(jsonx::str_or(a, "key"))) rows.push_back(to_json(row));
        return rows;
    });
    // With {providerId, baseUrl, key} it lists a server before activation (the
    // setup screen's custom provider); without, the configured provider's models.
    b.bind("list_models", [](Kelvo&, const json& a) -> Result<json> {
        if (std::string provider = jsonx::str_or(a, "providerId"); !provider.empty())
            return json(fetch_models(provider, jsonx::str_or(a, "key"), {}, jsonx::str_or(a, "baseUrl")));
        auto config = load_config();
        if (!config) return json::array();
        // A catalogue row's list comes from its own host (hosts.json may move it);
        // only the custom provider's address lives in config.json.
        std::string base = config->provider_id == CUSTOM_PROVIDER_ID ? config->base_url : "";
        return json(fetch_models(config->provider_id, config->api_key, {}, base));
    });
    // Before a custom address is used or changed: {ok, fault, models, text}. Without a
    // key given, the configured custom provider's key is sent (the settings keep it).
    b.bind("check_service", [](Kelvo&, const json& a) -> Result<json> {
        std::string base = TRY(custom_base_url(jsonx::str_or(a, "baseUrl")));
        std::string key = jsonx::str_or(a, "key");
        if (!a.contains("key") || a["key"].is_null())
            if (auto config = load_config(); config && is_custom(config->provider_id)) key = config->api_key;
        return to_json(check_service(base, key));
    });
}
