/*
 * Implements the page's configuration commands over the config record: current_state reports what
 * config.json holds, and activate, set_model and set_base_url each load, change and save the
 * record before answering with current_state. The custom provider is handled apart: its address
 * must pass custom_base_url and is reported back, and it may be activated without a key.
 * max_tokens_per_task is carried over when a new activation replaces an existing record.
 */
#include "app/config_commands.h"

#include "base/home.h"
#include "base/hosts.h"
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
        // Only the custom provider's address is shown; a catalogue provider's base_url stays out
        // of the state.
        if (is_custom(config->provider_id)) state["base_url"] = config->base_url;
    }
    // A reason from config_error is added only when no record loads, so a missing file and a
    // damaged one can be told apart.
    if (!config)
        if (std::string damaged = config_error(); !damaged.empty()) state["config_error"] = damaged;
    if (std::string problem = hosts::problem(); !problem.empty()) {
        state["hosts_problem"] = problem;
        // Logged on every call that finds a problem, so each state request leaves a trace record.
        trace("hosts_damaged", json{{"problem", problem}});
    }
    return state;
}

Result<json> activate(const std::string& provider_id, const std::string& key, const std::string& model,
                      const std::string& base_url) {
    const ProviderPreset* preset = find_preset(provider_id);
    if (!preset) return fail("未知 provider");
    AppConfig c{provider_id, text::trim(key), text::trim(model), base_url, preset->label};
    // For the custom provider the key may be empty, but the address must pass custom_base_url and
    // the model must not be empty; every other provider needs both key and model.
    if (is_custom(provider_id)) {
        c.base_url = TRY(custom_base_url(base_url));
        if (c.model.empty()) return fail("模型不能为空");
    } else if (c.api_key.empty() || c.model.empty()) {
        return fail("key 和模型不能为空");
    }
    // A budget set by hand survives choosing another provider or key.
    if (auto old = load_config()) c.max_tokens_per_task = old->max_tokens_per_task;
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

// Refused unless activated on the custom provider; the new address goes through the same check as
// at activation, and key and model are kept.
Result<json> set_base_url(const std::string& base_url) {
    auto config = load_config();
    if (!config) return fail("未激活");
    if (!is_custom(config->provider_id)) return fail("只有自定义服务商可以改服务地址");
    config->base_url = TRY(custom_base_url(base_url));
    TRY(save_config(*config));
    return current_state();
}

json deactivate() {
    delete_config();
    return current_state();
}
