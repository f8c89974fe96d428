#include "providers/models.h"

#include <algorithm>
#include <future>

#include "providers/failure_hint.h"
#include "providers/http.h"
#include "text/utf8.h"

namespace {

bool string_member_of(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string();
}

constexpr const char* NOT_AN_API = "这个地址的应答不是模型服务的 API";

// Anthropic's published prefix of its API keys.
constexpr std::string_view ANTHROPIC_KEY_PREFIX = "sk-ant-";

Result<HttpResponse> get_models(const ProviderPreset& preset, const std::string& key, ProbeTimings timings,
                                const std::string& base_url = "") {
    std::string base = base_url.empty() ? preset_base_url(preset) : base_url;
    HttpRequest request{"GET", base + "/models", auth_headers(preset, key), "", timings.connect, timings.request};
    return http_fetch(request);
}

// Whether a body is a model list at all: a proxy's or a web server's page
// answers 200 as readily as the API does.
bool is_model_list(const std::string& body) {
    json reply = jsonx::parse_or_null(body);
    if (!reply.is_object()) return false;
    auto data = reply.find("data");
    return data != reply.end() && data->is_array();
}

// Whether a refusal comes from the provider's API itself, in its JSON error
// shape ({"error": {"message": …}}); a valid key asking for an unknown model,
// or one that is rate limited, is refused this way.
bool is_api_error(const std::string& body) {
    json reply = jsonx::parse_or_null(body);
    if (!reply.is_object()) return false;
    auto error = reply.find("error");
    return error != reply.end() && error->is_object() && string_member_of(*error, "message");
}

// The chat model ids of a model list reply, in the order received.
std::vector<std::string> chat_model_ids(const std::string& body) {
    std::vector<std::string> ids;
    json reply = jsonx::parse_or_null(body);
    if (!reply.is_object()) return ids;
    auto data = reply.find("data");
    if (data == reply.end() || !data->is_array()) return ids;
    for (const auto& entry : *data) {
        if (!entry.is_object()) continue;
        auto id = entry.find("id");
        if (id != entry.end() && id->is_string() && is_chat_model(id->get<std::string>()))
            ids.push_back(id->get<std::string>());
    }
    return ids;
}

// The provider's own explanation of a refusal, when its body has one.
std::string error_message(const std::string& body) {
    json reply = jsonx::parse_or_null(body);
    if (!reply.is_object()) return "";
    if (auto error = reply.find("error"); error != reply.end() && error->is_object())
        if (auto message = error->find("message"); message != error->end() && message->is_string())
            return message->get<std::string>();
    return jsonx::str_or(reply, "message");
}

DetectedProvider refused(const ProviderPreset& preset, std::string error) {
    return {preset.id, preset.label, false, {}, "", std::move(error)};
}

}  // namespace

json to_json(const DetectedProvider& row) {
    json out;
    out["provider_id"] = row.provider_id;
    out["label"] = row.label;
    out["ok"] = row.ok;
    out["models"] = row.models;
    out["default_model"] = row.default_model;
    out["error"] = row.error;
    return out;
}

std::vector<std::string> fetch_models(const std::string& provider_id, const std::string& api_key,
                                      ProbeTimings timings, const std::string& base_url) {
    const ProviderPreset* preset = find_preset(provider_id);
    if (!preset) return {};
    std::vector<std::string> ids;
    if (auto reply = get_models(*preset, api_key, timings, base_url); reply && reply->status == 200)
        ids = chat_model_ids(reply->body);
    if (ids.empty()) return preset->fallback_models;

    auto rank = [&](const std::string& id) {
        for (size_t i = 0; i < preset->models.size(); ++i)
            if (id.find(preset->models[i]) != std::string::npos) return i;
        return preset->models.size();
    };
    std::stable_sort(ids.begin(), ids.end(), [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
    return ids;
}

DetectedProvider probe_key(const ProviderPreset& preset, const std::string& key, ProbeTimings timings) {
    auto reply = get_models(preset, key, timings);
    if (reply && reply->status == 200 && is_model_list(reply->body)) {
        auto models = chat_model_ids(reply->body);
        std::string chosen = pick_default_model(preset, models);
        return {preset.id, preset.label, true, std::move(models), std::move(chosen), ""};
    }
    long status = reply ? reply->status : 0;
    std::string message = reply ? without_secret(error_message(reply->body), key) : "网络错误: " + reply.error();
    if (status == 0 || status == 401 || status == 403 || preset.anthropic_wire) {
        if (message.empty()) message = status == 200 ? NOT_AN_API : "HTTP " + std::to_string(status);
        return refused(preset, message);
    }

    // Some compatible providers serve no model list; a one-token chat request
    // tells a refused key from a list that simply is not there.
    std::string model = preset.fallback_models.empty() ? "probe" : preset.fallback_models.front();
    json body = {{"model", model},
                 {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})},
                 {"max_tokens", 1}};
    auto headers = auth_headers(preset, key);
    headers.push_back("Content-Type: application/json");
    HttpRequest request{"POST",
                        preset_base_url(preset) + "/chat/completions",
                        std::move(headers),
                        jsonx::dump(body),
                        timings.connect,
                        timings.request};
    auto chat = http_fetch(request);
    if (!chat) return refused(preset, "网络错误: " + chat.error());
    if (chat->status == 401 || chat->status == 403) return refused(preset, "HTTP " + std::to_string(chat->status));
    // Anything but a success or the API's own refusal (an HTML 404 page, a
    // proxy's error page) means the address is not this provider's API.
    bool success = chat->status >= 200 && chat->status < 300;
    if (!success && !is_api_error(chat->body)) return refused(preset, "HTTP " + std::to_string(chat->status) + ": " + NOT_AN_API);
    std::string chosen = preset.fallback_models.empty() ? "" : preset.fallback_models.front();
    return {preset.id, preset.label, true, preset.fallback_models, std::move(chosen), ""};
}

namespace {

const char* fault_name(ServiceFault fault) {
    switch (fault) {
        case ServiceFault::None: return "";
        case ServiceFault::Unreachable: return "unreachable";
        case ServiceFault::NotAnApi: return "not_api";
        case ServiceFault::KeyRefused: return "key_refused";
        case ServiceFault::Failed: return "failed";
    }
    return "";
}

// " (HTTP 404 Not Found: the server's message)" for a refusal, the message cut short.
std::string status_note(long status, const std::string& body, const std::string& key) {
    std::string note = "HTTP " + status_with_reason(status);
    std::string message = without_secret(provider_message(body, 120), key);
    if (!message.empty() && text::lower(note).find(text::lower(message)) == std::string::npos) note += ": " + message;
    return "(" + note + ")";
}

}  // namespace

json to_json(const ServiceCheck& check) {
    return json{{"ok", check.fault == ServiceFault::None},
                {"fault", fault_name(check.fault)},
                {"models", check.models},
                {"text", check.text}};
}

ServiceCheck check_service(const std::string& raw_base, const std::string& key, ProbeTimings timings) {
    std::string base = text::trim(raw_base);
    while (base.ends_with('/')) base.pop_back();
    std::string host = host_of(base);
    std::vector<std::string> headers;
    if (!text::trim(key).empty()) headers.push_back("Authorization: Bearer " + text::trim(key));
    auto reply = http_fetch({"GET", base + "/models", std::move(headers), "", timings.connect, timings.request});
    if (!reply) return {ServiceFault::Unreachable, {}, unreachable_hint(connect_fault(reply.error()), host)};

    long status = reply->status;
    if (status == 200 && is_model_list(reply->body)) {
        ServiceCheck ok{ServiceFault::None, chat_model_ids(reply->body), ""};
        return ok;
    }
    std::string note = status_note(status, reply->body, key);
    if (status == 401 || status == 403)
        return {ServiceFault::KeyRefused, {}, "服务拒绝了这把 Key" + note + "。请检查 Key 是否填对;本地服务不需要 Key 时请留空。"};
    if (status == 429 || status >= 500 || (status >= 400 && is_api_error(reply->body)))
        return {ServiceFault::Failed, {}, "服务在应答,但读取模型列表时出错" + note + "。请稍后再试,或查看服务自己的日志。"};
    // A 404 page, a web server's index, a non-JSON 200: something listens, but not this API.
    std::string hint = base.ends_with("/v1") ? "请检查地址和端口是否指向模型服务的 API。"
                                             : "OpenAI 兼容的地址通常以 /v1 结尾,例如 http://127.0.0.1:11434/v1。";
    return {ServiceFault::NotAnApi, {}, host + " 在应答,但不是 OpenAI 兼容的模型 API" + note + "。" + hint};
}

std::vector<DetectedProvider> detect_key(const std::string& raw_key, ProbeTimings timings) {
    std::string key = text::trim(raw_key);
    bool anthropic_key = key.starts_with(ANTHROPIC_KEY_PREFIX);
    std::vector<std::future<DetectedProvider>> probes;
    for (const auto& preset : provider_catalogue()) {
        if (anthropic_key && !preset.anthropic_wire) continue;
        probes.push_back(std::async(std::launch::async, [&preset, key, timings] { return probe_key(preset, key, timings); }));
    }
    std::vector<DetectedProvider> rows;
    for (auto& probe : probes) rows.push_back(probe.get());
    std::stable_partition(rows.begin(), rows.end(), [](const auto& row) { return row.ok; });
    return rows;
}
