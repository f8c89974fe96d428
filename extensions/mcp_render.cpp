#include "extensions/mcp_render.h"

#include <algorithm>
#include <optional>

#include "extensions/mcp_types.h"

namespace {

bool for_user_only(const json& item) {
    auto annotations = item.find("annotations");
    if (annotations == item.end() || !annotations->is_object()) return false;
    auto audience = annotations->find("audience");
    return audience != annotations->end() && audience->is_array() && !audience->empty() &&
           std::find(audience->begin(), audience->end(), "assistant") == audience->end();
}

size_t decoded_bytes(const json& item, const char* key) {
    auto data = item.find(key);
    if (data == item.end() || !data->is_string()) return 0;
    return data->get_ref<const std::string&>().size() * 3 / 4;
}

std::string size_note(const json& item, const char* key) {
    if (!item.contains(key) || !item[key].is_string()) return "";
    return ",约 " + std::to_string((decoded_bytes(item, key) + 1023) / 1024) + " KB";
}

// A picture the turn can hand to a model that sees: a data address, or nothing
// when nobody takes pictures, the item is no picture or it is too large.
std::optional<std::string> picture_of(const json& item) {
    if (!call_hooks().picture || jsonx::str_or(item, "type") != "image") return std::nullopt;
    std::string mime = jsonx::str_or(item, "mimeType");
    auto data = item.find("data");
    if (!mime.starts_with("image/") || data == item.end() || !data->is_string() || data->get_ref<const std::string&>().empty())
        return std::nullopt;
    if (decoded_bytes(item, "data") > MAX_TOOL_PICTURE_BYTES) return std::nullopt;
    return "data:" + mime + ";base64," + data->get<std::string>();
}

// One content item as the model reads it: text as it is, a binary resource as
// a one-line mention (base64 would only be noise to it), a link to a resource
// as a mention that says how to read it. A picture is a
// mention too; when the turn takes it, it travels beside the text to a model
// that sees, and the mention then only says where it was.
std::string content_text(const json& item, const std::string& server, std::vector<std::string>* pictures = nullptr) {
    std::string type = jsonx::str_or(item, "type");
    if (type == "text" && item.contains("text") && item["text"].is_string()) return item["text"].get<std::string>();
    if (type == "image" && pictures) {
        std::string mention = "[图片 " + jsonx::str_or(item, "mimeType") + size_note(item, "data");
        if (auto picture = picture_of(item)) {
            pictures->push_back(std::move(*picture));
            return mention + "]";
        }
        if (decoded_bytes(item, "data") > MAX_TOOL_PICTURE_BYTES)
            return mention + ",超过 " + std::to_string(MAX_TOOL_PICTURE_BYTES / 1024 / 1024) + " MB,未转给模型]";
    }
    if (type == "image" || type == "audio")
        return std::string(type == "image" ? "[图片" : "[音频") + " " + jsonx::str_or(item, "mimeType") +
               size_note(item, "data") + ",未转给模型]";
    if (type == "resource_link")
        return "[资源链接 " + jsonx::str_or(item, "uri") + " " + jsonx::str_or(item, "name") +
               ",可用 read_resource 工具读取:server=" + json(server).dump() + ",uri=" + json(jsonx::str_or(item, "uri")).dump() + "]";
    if (type == "resource" && item.contains("resource") && item["resource"].is_object()) {
        const json& resource = item["resource"];
        if (resource.contains("text") && resource["text"].is_string()) return resource["text"].get<std::string>();
        return "[二进制资源 " + jsonx::str_or(resource, "uri") + " " + jsonx::str_or(resource, "mimeType") +
               size_note(resource, "blob") + "]";
    }
    return jsonx::dump(item);
}

}  // namespace

json parse_capped(std::string_view text) {
    // The key of each open value by depth ("" for an element of an array), so
    // the content array of a result is known when it opens, wherever the
    // message sits (alone or in a batch).
    std::vector<std::string> keys;
    int capped_depth = -1;  // the depth of the open content array, -1 when none is open
    size_t kept = 0, dropped = 0;
    json::parser_callback_t keep = [&](int depth, json::parse_event_t event, json& parsed) {
        using Event = json::parse_event_t;
        auto at = static_cast<size_t>(depth);
        switch (event) {
            case Event::key:
                keys.resize(at + 1);
                keys[at] = parsed.get<std::string>();
                return true;
            case Event::object_start:
            case Event::array_start:
            case Event::value:
                if (capped_depth >= 0 && depth == capped_depth + 1 && ++kept > MAX_CONTENT_BLOCKS) {
                    ++dropped;
                    return false;  // never built: its children are skipped as they are read
                }
                if (event == Event::value) return true;
                keys.resize(at + 1);
                if (event == Event::array_start && capped_depth < 0 && at >= 1 && keys[at] == "content" &&
                    keys[at - 1] == "result") {
                    capped_depth = depth;
                    kept = dropped = 0;
                }
                if (event == Event::array_start) keys.push_back("");
                return true;
            case Event::array_end:
                if (depth == capped_depth) {
                    capped_depth = -1;
                    if (dropped > 0)
                        parsed.push_back({{"type", "text"}, {"text", "…(另有 " + std::to_string(dropped) + " 个内容块未显示)"}});
                }
                return true;
            case Event::object_end:
                return true;
        }
        return true;
    };
    return json::parse(text.begin(), text.end(), keep, false);
}

std::string result_body(const json& result, const std::string& server, std::vector<std::string>& pictures) {
    std::string body;
    bool any = false;
    if (result.is_object()) {
        if (auto content = result.find("content"); content != result.end() && content->is_array()) {
            for (const auto& item : *content) {
                if (item.is_object() && for_user_only(item)) continue;
                if (any) body += "\n";
                any = true;
                body += item.is_object() ? content_text(item, server, &pictures) : jsonx::dump(item);
            }
        }
        // Structured output stands in for text the server did not give.
        if (!any && result.contains("structuredContent")) return jsonx::dump(result["structuredContent"]);
    }
    return any ? body : jsonx::dump(result);
}

std::string user_only_text(const json& result, const std::string& server) {
    std::string text;
    if (!result.is_object()) return text;
    auto content = result.find("content");
    if (content == result.end() || !content->is_array()) return text;
    for (const auto& item : *content) {
        if (!item.is_object() || !for_user_only(item)) continue;
        if (!text.empty()) text += "\n";
        text += content_text(item, server);
    }
    return text;
}

