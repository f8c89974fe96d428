#include "extensions/server_questions.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>

namespace {

std::string lower_ascii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c < 0x80 ? std::tolower(c) : c); });
    return text;
}

// Words that ask for a credential. Separators are taken out first, so "api_key",
// "API key" and "apiKey" all read "apikey".
bool asks_for_secret(const std::string& text) {
    std::string folded;
    for (char c : lower_ascii(text))
        if (c != ' ' && c != '_' && c != '-' && c != '.') folded.push_back(c);
    static const char* words[] = {"password", "passwd",  "passphrase", "token", "apikey", "secret",
                                  "privatekey", "密码", "口令", "令牌", "密钥", "秘钥"};
    for (const char* word : words)
        if (folded.find(word) != std::string::npos) return true;
    return false;
}

// The values a field allows, from "enum" or from "oneOf"/"anyOf" entries with "const".
std::vector<json> choices_of(const json& field) {
    std::vector<json> choices;
    if (auto values = field.find("enum"); values != field.end() && values->is_array())
        choices.assign(values->begin(), values->end());
    for (const char* key : {"oneOf", "anyOf"})
        if (auto list = field.find(key); list != field.end() && list->is_array())
            for (const auto& entry : *list)
                if (entry.is_object() && entry.contains("const")) choices.push_back(entry["const"]);
    return choices;
}

std::string label_of(const std::string& name, const json& field) {
    std::string title = field.is_object() ? jsonx::str_or(field, "title") : "";
    return title.empty() ? name : title;
}

Status check_number(const std::string& label, const json& field, const json& value, bool integer) {
    if (!value.is_number()) return fail("「" + label + "」应填数字");
    double number = value.get<double>();
    if (integer && std::floor(number) != number) return fail("「" + label + "」应填整数");
    if (auto low = field.find("minimum"); low != field.end() && low->is_number() && number < low->get<double>())
        return fail("「" + label + "」不能小于 " + jsonx::dump(*low));
    if (auto high = field.find("maximum"); high != field.end() && high->is_number() && number > high->get<double>())
        return fail("「" + label + "」不能大于 " + jsonx::dump(*high));
    return {};
}

Status check_choice(const std::string& label, const std::vector<json>& choices, const json& value) {
    if (choices.empty() || std::find(choices.begin(), choices.end(), value) != choices.end()) return {};
    return fail("「" + label + "」只能从给出的选项里选");
}

// A length or count bound of the field, when it gives one that makes sense.
std::optional<size_t> size_bound(const json& field, const char* key) {
    auto bound = field.find(key);
    if (bound == field.end() || !bound->is_number_integer() || bound->get<long long>() < 0) return std::nullopt;
    return static_cast<size_t>(bound->get<long long>());
}

Status check_value(const std::string& name, const json& field, const json& value) {
    std::string label = label_of(name, field);
    std::string type = jsonx::str_or(field, "type");
    if (type == "string") {
        if (!value.is_string()) return fail("「" + label + "」应填文字");
        size_t length = value.get<std::string>().size();
        // Bounds count characters, not bytes.
        length = static_cast<size_t>(std::count_if(value.get_ref<const std::string&>().begin(),
                                                    value.get_ref<const std::string&>().end(),
                                                    [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
        if (auto low = size_bound(field, "minLength"); low && length < *low) return fail("「" + label + "」太短");
        if (auto high = size_bound(field, "maxLength"); high && length > *high) return fail("「" + label + "」太长");
        return check_choice(label, choices_of(field), value);
    }
    if (type == "number" || type == "integer") return check_number(label, field, value, type == "integer");
    if (type == "boolean") return value.is_boolean() ? Status{} : fail("「" + label + "」应为是或否");
    if (type == "array") {
        if (!value.is_array()) return fail("「" + label + "」应选一项或多项");
        json items = field.value("items", json::object());
        std::vector<json> choices = items.is_object() ? choices_of(items) : std::vector<json>{};
        for (const auto& item : value) {
            if (!item.is_string()) return fail("「" + label + "」的选项应为文字");
            TRY(check_choice(label, choices, item));
        }
        if (auto low = size_bound(field, "minItems"); low && value.size() < *low)
            return fail("「" + label + "」至少选 " + std::to_string(*low) + " 项");
        if (auto high = size_bound(field, "maxItems"); high && value.size() > *high)
            return fail("「" + label + "」最多选 " + std::to_string(*high) + " 项");
        return {};
    }
    return fail("「" + label + "」的类型 Kelvo 不认识");
}

// A value the page left empty counts as not given, so the default can fill it.
bool is_empty(const json& value) {
    return value.is_null() || (value.is_string() && value.get<std::string>().empty()) ||
           (value.is_array() && value.empty());
}

struct OpenEntry {
    ServerQuestion question;
    const void* owner;
    QuestionReply reply;
};

std::mutex board_mutex;
std::map<std::string, OpenEntry> board;
std::atomic<unsigned long long> next_question{1};

// Takes the entry `id` off the board; the reply is sent after the lock is let go,
// since writing to a server may wait for its pipe.
std::optional<OpenEntry> take(const std::string& id) {
    std::lock_guard lock(board_mutex);
    auto found = board.find(id);
    if (found == board.end()) return std::nullopt;
    OpenEntry entry = std::move(found->second);
    board.erase(found);
    return entry;
}

}  // namespace

std::optional<std::string> secret_field(const json& schema) {
    auto properties = schema.find("properties");
    if (properties == schema.end() || !properties->is_object()) return std::nullopt;
    for (const auto& [name, field] : properties->items()) {
        std::string words = name;
        if (field.is_object()) words += " " + jsonx::str_or(field, "title") + " " + jsonx::str_or(field, "description");
        if (asks_for_secret(words)) return label_of(name, field);
    }
    return std::nullopt;
}

Result<ServerQuestion> read_question(const std::string& server, const json& params) {
    if (!params.is_object()) return fail("服务器「" + server + "」的提问格式不对,已拒绝。");
    ServerQuestion question{server, jsonx::str_or(params, "mode", "form"), jsonx::str_or(params, "message"), nullptr, ""};
    if (question.mode == "url") {
        question.url = jsonx::str_or(params, "url");
        if (!question.url.starts_with("https://") && !question.url.starts_with("http://"))
            return fail("服务器「" + server + "」要打开的不是网页地址,已拒绝。");
        return question;
    }
    if (question.mode != "form") return fail("服务器「" + server + "」的提问方式 Kelvo 不支持,已拒绝。");
    question.schema = params.value("requestedSchema", json());
    if (!question.schema.is_object() || !question.schema.value("properties", json()).is_object())
        return fail("服务器「" + server + "」的表单格式不对,已拒绝。");
    if (auto field = secret_field(question.schema))
        return fail("服务器「" + server + "」在表单里索要「" + *field +
                    "」这类密码或密钥,Kelvo 不在对话里填写秘密,已拒绝。如确需提供,请在该服务的官方页面或配置里填写。");
    return question;
}

Result<json> complete_form(const json& schema, const json& content) {
    if (!content.is_null() && !content.is_object()) return fail("表单内容应为对象");
    const json& properties = schema["properties"];
    json filled = json::object();
    if (content.is_object())
        for (const auto& [name, value] : content.items()) {
            if (!properties.contains(name)) return fail("表单里没有「" + name + "」这一项");
            if (!is_empty(value)) filled[name] = value;
        }
    for (const auto& [name, field] : properties.items())
        if (!filled.contains(name) && field.is_object() && field.contains("default")) filled[name] = field["default"];
    for (const auto& [name, value] : filled.items()) TRY(check_value(name, properties[name], value));
    if (auto required = schema.find("required"); required != schema.end() && required->is_array())
        for (const auto& name : *required)
            if (name.is_string() && !filled.contains(name.get<std::string>()))
                return fail("请填写「" + label_of(name, properties.value(name.get<std::string>(), json())) + "」");
    return filled;
}

std::string open_question(const ServerQuestion& question, const void* owner, QuestionReply reply) {
    std::string id = "elicit-" + std::to_string(next_question++);
    std::lock_guard lock(board_mutex);
    board[id] = {question, owner, std::move(reply)};
    return id;
}

std::optional<ServerQuestion> open_question_of(const std::string& id) {
    std::lock_guard lock(board_mutex);
    auto found = board.find(id);
    if (found == board.end()) return std::nullopt;
    return found->second.question;
}

Result<AnsweredQuestion> answer_question(const std::string& id, const std::string& action, const json& content) {
    if (action != "accept" && action != "decline" && action != "cancel") return fail("未知的回答:" + action);
    auto question = open_question_of(id);
    if (!question) return fail("这个提问已经结束(任务已停止或服务器不再等待)");
    json result = {{"action", action}};
    // The form is checked before the question leaves the board, so a wrong
    // answer can be corrected on the same card.
    if (action == "accept" && question->mode == "form") result["content"] = TRY(complete_form(question->schema, content));
    auto entry = take(id);
    if (!entry) return fail("这个提问已经结束(任务已停止或服务器不再等待)");
    entry->reply(result);
    return AnsweredQuestion{entry->question.mode, entry->question.url};
}

std::vector<std::string> cancel_questions_of(const void* owner) {
    std::vector<OpenEntry> closed;
    std::vector<std::string> ids;
    {
        std::lock_guard lock(board_mutex);
        for (auto it = board.begin(); it != board.end();) {
            if (it->second.owner != owner) {
                ++it;
                continue;
            }
            ids.push_back(it->first);
            closed.push_back(std::move(it->second));
            it = board.erase(it);
        }
    }
    for (auto& entry : closed) entry.reply({{"action", "cancel"}});
    return ids;
}

size_t open_questions_of(const void* owner) {
    std::lock_guard lock(board_mutex);
    return static_cast<size_t>(std::count_if(board.begin(), board.end(),
                                             [owner](const auto& entry) { return entry.second.owner == owner; }));
}
