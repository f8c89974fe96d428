#include "base/hosts.h"

#include "base/home.h"
#include "text/files.h"
#include "text/json.h"

namespace hosts {

namespace {

struct Settings {
    json value = json::object();
    std::string problem;
};

// A damaged file still means the defaults, but never silently: the user wrote it
// to send requests elsewhere, so the state the page opens with names the file
// (and leaves a trace record there).
Settings load() {
    std::string path = home_path("hosts.json");
    if (!files::entry_exists(path)) return {};
    auto text = files::read_all(path);
    std::string cause;
    if (!text) {
        cause = text.error();
    } else {
        json value = jsonx::parse_or_null(*text);
        if (value.is_object()) return {value, ""};
        cause = "不是有效的 JSON 对象";
    }
    return {json::object(), "hosts.json 已损坏(" + cause + "),现在使用内置的服务地址;请修复或删除 " + path};
}

json settings() { return load().value; }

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

std::string problem() { return load().problem; }

std::string search() { return setting("search", "https://html.duckduckgo.com"); }
std::string update() { return setting("update", "https://updates.kelvo.app"); }
std::string skills() { return setting("skills", "https://github.com/"); }

}  // namespace hosts
