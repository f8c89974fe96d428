#include "base/config.h"

#include <unistd.h>

#include "base/home.h"
#include "text/files.h"
#include "text/utf8.h"

namespace {

std::string config_path() { return home_path("config.json"); }

Result<AppConfig> parse_config(std::string_view text) {
    ojson obj = TRY(jsonx::parse_strict(text));
    if (!obj.is_object()) return fail("invalid type: expected an object");
    AppConfig c;
    c.provider_id = TRY(jsonx::required_string(obj, "provider_id"));
    c.api_key = TRY(jsonx::required_string(obj, "api_key"));
    c.model = TRY(jsonx::required_string(obj, "model"));
    c.base_url = TRY(jsonx::required_string(obj, "base_url"));
    c.provider_label = TRY(jsonx::optional_string(obj, "provider_label"));
    // A budget that is not a positive whole number is ignored rather than
    // costing the user the whole configuration.
    if (auto it = obj.find("max_tokens_per_task"); it != obj.end() && it->is_number_integer() && it->get<int64_t>() > 0)
        c.max_tokens_per_task = it->get<int64_t>();
    return c;
}

std::string without_trailing_slashes(std::string url) {
    while (url.ends_with('/')) url.pop_back();
    return url;
}

bool is_complete(const AppConfig& c) {
    if (c.model.empty()) return false;
    if (is_custom(c.provider_id)) return !c.base_url.empty();
    return !c.api_key.empty();
}

}  // namespace

Result<std::string> custom_base_url(const std::string& entered) {
    std::string url = without_trailing_slashes(text::trim(entered));
    if (!url.starts_with("http://") && !url.starts_with("https://"))
        return fail("请填写服务地址,以 http:// 或 https:// 开头,例如 http://127.0.0.1:11434/v1");
    return url;
}

bool is_custom(const std::string& provider_id) { return provider_id == CUSTOM_PROVIDER_ID; }

std::optional<AppConfig> load_config() {
    auto text = files::read_all(config_path());
    if (!text) return std::nullopt;
    auto config = parse_config(*text);
    if (!config || !is_complete(*config)) return std::nullopt;
    return *config;
}

Status save_config(const AppConfig& c) {
    ojson obj;
    obj["provider_id"] = c.provider_id;
    obj["api_key"] = c.api_key;
    obj["model"] = c.model;
    obj["base_url"] = c.base_url;
    obj["provider_label"] = c.provider_label;
    if (c.max_tokens_per_task) obj["max_tokens_per_task"] = *c.max_tokens_per_task;
    std::string text;
    try {
        text = obj.dump(2);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    // Created 0600 before the key is in it, then renamed into place.
    return files::write_atomic(config_path(), text, 0600);
}

void delete_config() { ::unlink(config_path().c_str()); }
