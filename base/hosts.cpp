#include "base/hosts.h"

#include "base/home.h"
#include "text/files.h"
#include "text/json.h"

namespace hosts {

namespace {

json settings() {
    auto text = files::read_all(home_path("hosts.json"));
    if (!text) return json::object();
    json value = jsonx::parse_or_null(*text);
    return value.is_object() ? value : json::object();
}

std::string setting(const char* key, const char* fallback) {
    std::string value = jsonx::str_or(settings(), key);
    return value.empty() ? fallback : value;
}

}  // namespace

std::string provider_base(const std::string& provider_id, const std::string& catalogue_default) {
    json all = settings();
    auto providers = all.find("providers");
    if (providers == all.end()) return catalogue_default;
    std::string value = jsonx::str_or(*providers, provider_id.c_str());
    return value.empty() ? catalogue_default : value;
}

std::string search() { return setting("search", "https://html.duckduckgo.com"); }
std::string update() { return setting("update", "https://updates.kelvo.app"); }
std::string skills() { return setting("skills", "https://github.com/"); }

}  // namespace hosts
