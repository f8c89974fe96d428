#include "base/config.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "base/home.h"
#include "base/key_store.h"
#include "text/files.h"
#include "text/utf8.h"

namespace {

std::string config_path() { return home_path("config.json"); }
std::string damaged_path() { return config_path() + ".bad"; }

std::mutex damage_mutex;
std::string damage_reason;  // what was wrong with the file set aside in this run

// A file that does not read is set aside whole, never replaced by the next
// save: the key and settings in it may still be wanted. An older `.bad` stays
// as it is and the newer one takes a numbered name beside it.
void set_aside(const std::string& reason) {
    std::lock_guard lock(damage_mutex);
    std::string target = damaged_path();
    for (int n = 1; files::entry_exists(target) && n < 100; ++n) target = damaged_path() + "." + std::to_string(n);
    if (::rename(config_path().c_str(), target.c_str()) == 0) damage_reason = reason;
}

// Where config.json says the key is kept instead of in itself.
constexpr const char* KEY_IN_SECRET_SERVICE = "secret_service";

std::atomic<bool> key_missing{false};  // the last load found the key in neither place

Result<AppConfig> parse_config(std::string_view text, bool* key_elsewhere = nullptr) {
    ojson obj = TRY(jsonx::parse_strict(text));
    if (!obj.is_object()) return fail("invalid type: expected an object");
    if (key_elsewhere) {
        auto store = obj.find("key_store");
        *key_elsewhere = store != obj.end() && store->is_string() && *store == KEY_IN_SECRET_SERVICE;
    }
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
    // Missing, unreadable or not a regular file (left where it is: only a file
    // whose text is damaged is set aside).
    if (!text) return std::nullopt;
    bool key_elsewhere = false;
    auto config = parse_config(*text, &key_elsewhere);
    if (!config) {
        set_aside(config.error());
        return std::nullopt;
    }
    if (key_elsewhere) {
        auto key = key_store::load();
        key_missing = !key;
        config->api_key = key.value_or("");
    } else {
        key_missing = false;
    }
    if (!is_complete(*config)) return std::nullopt;
    return *config;
}

std::string config_error() {
    if (files::entry_exists(config_path()) && key_missing)
        return "API Key 保存在系统钥匙串(Secret Service)里,但现在读不到:请解锁钥匙串后重启 Kelvo,或重新激活。";
    if (files::entry_exists(config_path()) || !files::entry_exists(damaged_path())) return "";
    std::string reason;
    {
        std::lock_guard lock(damage_mutex);
        reason = damage_reason;
    }
    std::string line = "配置文件 config.json 已损坏";
    if (!reason.empty()) line.append("(").append(text::take_chars(text::sanitize(reason), 120)).append(")");
    line.append(",原文件已原样保存为 config.json.bad,没有被覆盖。请重新激活;想找回原来的设置,可修好那个文件后改回 config.json。");
    return line;
}

Status save_config(const AppConfig& c) {
    ojson obj;
    obj["provider_id"] = c.provider_id;
    // The key goes to the desktop's Secret Service where one takes it; the file
    // keeps it only where there is none.
    bool key_elsewhere = !c.api_key.empty() && key_store::save(c.api_key);
    if (!key_elsewhere && key_store::session_bus_named()) key_store::forget();
    obj["api_key"] = key_elsewhere ? "" : c.api_key;
    if (key_elsewhere) obj["key_store"] = KEY_IN_SECRET_SERVICE;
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
    // A damaged file still there is set aside first, never written over.
    if (files::entry_exists(config_path())) (void)load_config();
    // Created 0600 before the key is in it, then renamed into place.
    return files::write_atomic(config_path(), text, 0600);
}

void delete_config() {
    ::unlink(config_path().c_str());
    key_store::forget();
}
