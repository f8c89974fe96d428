#include "app/config_commands.h"

#include "base/home.h"
#include "providers/catalogue.h"
#include "store/trace.h"
#include "text/utf8.h"

json current_state() {
    json state;
    state["version"] = APP_VERSION;
    auto config = load_config();
    state["activated"] = config.has_value();
    if (config) {
        state["provider_id"] = config->provider_id;
        state["provider_label"] = config->provider_label;
        state["model"] = config->model;
    }
    return state;
}

Result<json> activate(const std::string& provider_id, const std::string& key, const std::string& model,
                      const std::string& base_url) {
    const ProviderPreset* preset = find_preset(provider_id);
    if (!preset) return fail("未知 provider");
    AppConfig c{provider_id, text::trim(key), text::trim(model), base_url, preset->label};
    if (c.api_key.empty() || c.model.empty()) return fail("key 和模型不能为空");
    TRY(save_config(c));
    trace("activate", json{{"provider", provider_id}, {"model", model}});
    return current_state();
}

Result<json> set_model(const std::string& model) {
    auto config = load_config();
    if (!config) return fail("未激活");
    config->model = text::trim(model);
    TRY(save_config(*config));
    return current_state();
}

json deactivate() {
    delete_config();
    return current_state();
}
