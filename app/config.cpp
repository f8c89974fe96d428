/*
 * Reads and writes the activation record kept as config.json in the home folder, and builds from
 * it the state the page shows. parse_config checks the text strictly, and load_config treats an
 * unreadable, malformed, key-less or model-less file as not activated, so callers get either a
 * usable record or none. activate, set_model and deactivate each change the file through
 * save_config or delete_config and then answer with current_state, which reads the file back from
 * disk.
 */
#include "app/config.h"

#include <unistd.h>

#include "app/home.h"
#include "app/hosts.h"
#include "providers/catalogue.h"
#include "store/trace.h"
#include "text/files.h"
#include "text/utf8.h"

namespace {

// Resolved on each call, so home_path decides the folder every time the file is read or written.
std::string config_path() { return home_path("config.json"); }

// provider_id, api_key, model and base_url must all be present as strings or the whole parse
// fails; only provider_label may be absent.
Result<AppConfig> parse_config(std::string_view text) {
    ojson obj = TRY(jsonx::parse_strict(text));
    if (!obj.is_object()) return fail("invalid type: expected an object");
    AppConfig c;
    c.provider_id = TRY(jsonx::required_string(obj, "provider_id"));
    c.api_key = TRY(jsonx::required_string(obj, "api_key"));
    c.model = TRY(jsonx::required_string(obj, "model"));
    c.base_url = TRY(jsonx::required_string(obj, "base_url"));
    c.provider_label = TRY(jsonx::optional_string(obj, "provider_label"));
    return c;
}

}  // namespace

std::optional<AppConfig> load_config() {
    auto text = files::read_all(config_path());
    if (!text) return std::nullopt;
    auto config = parse_config(*text);
    // An empty key or model counts as not activated, the same as a missing or damaged file; the
    // parse error itself is dropped.
    if (!config || config->api_key.empty() || config->model.empty()) return std::nullopt;
    return *config;
}

// Every field is written, even an empty base_url or label, so the file parses back with
// parse_config.
Status save_config(const AppConfig& c) {
    ojson obj;
    obj["provider_id"] = c.provider_id;
    obj["api_key"] = c.api_key;
    obj["model"] = c.model;
    obj["base_url"] = c.base_url;
    obj["provider_label"] = c.provider_label;
    std::string text;
    // dump can throw; the exception becomes a failed Status instead of leaving the function.
    try {
        text = obj.dump(2);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    // Created 0600 before the key is in it, then renamed into place.
    return files::write_atomic(config_path(), text, 0600);
}

// A file that is already gone is not reported; the result of unlink is not looked at.
void delete_config() { ::unlink(config_path().c_str()); }

// activated is true exactly when load_config yields a record, so a damaged file shows as not
// activated; version is always present.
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
    if (std::string problem = hosts::problem(); !problem.empty()) state["hosts_problem"] = problem;
    return state;
}

// Only a provider known to find_preset is accepted, and its preset label is stored. Key and model
// are trimmed before the emptiness check, so a key of only spaces fails; base_url is kept as
// given.
Result<json> activate(const std::string& provider_id, const std::string& key, const std::string& model,
                      const std::string& base_url) {
    const ProviderPreset* preset = find_preset(provider_id);
    if (!preset) return fail("未知 provider");
    AppConfig c{provider_id, text::trim(key), text::trim(model), base_url, preset->label};
    if (c.api_key.empty() || c.model.empty()) return fail("key 和模型不能为空");
    TRY(save_config(c));
    // The trace records provider and model as passed, before trimming; the key is left out.
    trace("activate", json{{"provider", provider_id}, {"model", model}});
    return current_state();
}

// Needs an existing record; only the model changes, trimmed but not checked for emptiness here.
Result<json> set_model(const std::string& model) {
    auto config = load_config();
    if (!config) return fail("未激活");
    config->model = text::trim(model);
    TRY(save_config(*config));
    return current_state();
}

// Answers with the state read after the removal.
json deactivate() {
    delete_config();
    return current_state();
}
