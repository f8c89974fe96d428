/*
 * Turns a tool server's questions to the user into cards and the user's answers back into replies.
 * parse_server_message tags each form's fields with their written order, read_question checks a
 * request and refuses forms that ask for credentials, and open_question puts it on a shared board
 * under a generated id with its owner and a reply callback. answer_question validates the form,
 * takes the entry off the board and calls the reply outside the lock, while cancel and withdraw
 * remove entries and leave a reason for a late answer. walk_url_questions opens one card per
 * address, polls every 50 ms and ends on stop, refusal, server completion or the user's go-ahead.
 */
#include "extensions/server_questions.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "base/events.h"
#include "extensions/mcp_render.h"
#include "extensions/mcp_types.h"

namespace {

// Only bytes below 0x80 are lowered, so the bytes of multi-byte UTF-8 characters stay intact and
// the Chinese words below still match byte for byte.
std::string lower_ascii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c < 0x80 ? std::tolower(c) : c); });
    return text;
}

// Words that ask for a credential. Separators are taken out first, so "api_key",
// "API key" and "apiKey" all read "apikey".
bool asks_for_secret(const std::string& text) {
    // For example "API-Key" folds to "apikey".
    std::string folded;
    for (char c : lower_ascii(text))
        if (c != ' ' && c != '_' && c != '-' && c != '.') folded.push_back(c);
    // Matching is by substring anywhere in the folded text, so a word that merely contains one of
    // these, such as "tokens", also counts as a request for a secret.
    static const char* words[] = {"password", "passwd",  "passphrase", "token", "apikey", "secret",
                                  "privatekey", "密码", "口令", "令牌", "密钥", "秘钥"};
    for (const char* word : words)
        if (folded.find(word) != std::string::npos) return true;
    return false;
}

// The values a field allows, from "enum" or from "oneOf"/"anyOf" entries with "const".
std::vector<json> choices_of(const json& field) {
    // Entries from all three keys are appended together and duplicates are kept; an empty result
    // means the field allows any value.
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
    // A title that is missing or empty falls back to the property name, as does a field that is
    // not an object.
    std::string title = field.is_object() ? jsonx::str_or(field, "title") : "";
    return title.empty() ? name : title;
}

Status check_number(const std::string& label, const json& field, const json& value, bool integer) {
    if (!value.is_number()) return fail("「" + label + "」应填数字");
    // Values are compared as doubles, so for an integer field 3.0 passes while 2.5 fails the floor
    // test.
    double number = value.get<double>();
    if (integer && std::floor(number) != number) return fail("「" + label + "」应填整数");
    // Both bounds are inclusive, and a bound that is not a number is ignored.
    if (auto low = field.find("minimum"); low != field.end() && low->is_number() && number < low->get<double>())
        return fail("「" + label + "」不能小于 " + jsonx::dump(*low));
    if (auto high = field.find("maximum"); high != field.end() && high->is_number() && number > high->get<double>())
        return fail("「" + label + "」不能大于 " + jsonx::dump(*high));
    return {};
}

Status check_choice(const std::string& label, const std::vector<json>& choices, const json& value) {
    // The comparison is JSON equality, so the string "1" does not match the number 1.
    if (choices.empty() || std::find(choices.begin(), choices.end(), value) != choices.end()) return {};
    return fail("「" + label + "」只能从给出的选项里选");
}

// A length or count bound of the field, when it gives one that makes sense.
std::optional<size_t> size_bound(const json& field, const char* key) {
    auto bound = field.find(key);
    // A bound that is negative or not an integer, such as 2.5, is treated as absent.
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
        // The count includes only UTF-8 lead bytes, so "密码" is 6 bytes but 2 characters against
        // minLength and maxLength, both inclusive.
        if (auto low = size_bound(field, "minLength"); low && length < *low) return fail("「" + label + "」太短");
        if (auto high = size_bound(field, "maxLength"); high && length > *high) return fail("「" + label + "」太长");
        return check_choice(label, choices_of(field), value);
    }
    if (type == "number" || type == "integer") return check_number(label, field, value, type == "integer");
    if (type == "boolean") return value.is_boolean() ? Status{} : fail("「" + label + "」应为是或否");
    if (type == "array") {
        if (!value.is_array()) return fail("「" + label + "」应选一项或多项");
        // A missing or non-object "items" yields no choices, so any string item is accepted.
        json items = field.value("items", json::object());
        std::vector<json> choices = items.is_object() ? choices_of(items) : std::vector<json>{};
        // Each item is type- and choice-checked before the count bounds, so a wrong item is
        // reported before a wrong count.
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
    // A field with a missing or unknown "type" fails whenever a value, given or default, reaches
    // it.
    return fail("「" + label + "」的类型 Kelvo 不认识");
}

// A value the page left empty counts as not given, so the default can fill it.
bool is_empty(const json& value) {
    // false and 0 are not empty, so they are kept as the user gave them.
    return value.is_null() || (value.is_string() && value.get<std::string>().empty()) ||
           (value.is_array() && value.empty());
}

// owner is only compared for identity, to find the questions of one caller.
struct OpenEntry {
    ServerQuestion question;
    const void* owner;
    QuestionReply reply;
};

// Open questions by card id; every access to board, endings and ending_order holds board_mutex.
std::mutex board_mutex;
std::map<std::string, OpenEntry> board;
// Atomic so ids stay unique even though open_question increments it before taking the lock.
std::atomic<unsigned long long> next_question{1};

// Why a question left the board without the user's answer, for the page's late
// answer; only the latest few are kept.
constexpr size_t KEPT_ENDINGS = 64;
// endings holds the reason by id; ending_order keeps insertion order so the oldest can be evicted.
std::map<std::string, std::string> endings;
std::deque<std::string> ending_order;

const char* ENDED = "这个提问已经结束(任务已停止或服务器不再等待)";
const char* WITHDRAWN = "服务器已撤回这个提问,不用再回答了。";
const char* NO_LONGER_NEEDED = "这个网址已不再需要打开(服务器已确认完成,或这次调用已结束)。";

// Callers hold board_mutex. With KEPT_ENDINGS at 64, the 65th ending evicts the first, whose late
// answer then gets the generic ENDED text.
void note_ending(const std::string& id, const char* why) {
    endings[id] = why;
    ending_order.push_back(id);
    if (ending_order.size() > KEPT_ENDINGS) {
        endings.erase(ending_order.front());
        ending_order.pop_front();
    }
}

// Takes the entry `id` off the board; the reply is sent after the lock is let go,
// since writing to a server may wait for its pipe. `why` is kept for a late
// answer when the entry leaves without one.
std::optional<OpenEntry> take(const std::string& id, const char* why = nullptr) {
    // Without a reason, no ending is noted, so a later answer to the same id falls back to ENDED.
    std::lock_guard lock(board_mutex);
    auto found = board.find(id);
    if (found == board.end()) return std::nullopt;
    OpenEntry entry = std::move(found->second);
    board.erase(found);
    if (why) note_ending(id, why);
    return entry;
}

// Unknown ids, evicted ones and those taken without a reason all read as ENDED.
std::string ending_of(const std::string& id) {
    std::lock_guard lock(board_mutex);
    auto found = endings.find(id);
    return found == endings.end() ? ENDED : found->second;
}

// One walk through the addresses a refused call needs: the state of each card
// ("open", then the user's action) by the server's elicitation id, "" for the
// last card, and the ids the server said are done.
struct WalkState {
    // mutex guards status and completed; changed wakes the walk when a card's reply or the
    // server's completion notice arrives.
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::string> status;
    std::set<std::string> completed;
};
std::mutex walks_mutex;
// One owner may have several walks running; complete_url_question visits all of them.
std::vector<std::pair<const void*, std::shared_ptr<WalkState>>> walks;

}  // namespace

// Returns a discarded value for overly deep text; any message that is not a well-formed
// elicitation/create with an object of properties comes back exactly as parsed.
json parse_server_message(std::string_view text) {
    // Too deep to parse without exhausting the stack.
    if (!jsonx::check_depth(text)) return json(json::value_t::discarded);
    json message = parse_capped(text);
    if (!message.is_object() || jsonx::str_or(message, "method") != "elicitation/create") return message;
    auto params = message.find("params");
    if (params == message.end() || !params->is_object()) return message;
    auto schema = params->find("requestedSchema");
    if (schema == params->end() || !schema->is_object() || !schema->value("properties", json()).is_object())
        return message;
    // Questions are rare and small: the second parse, keeping the order, costs nothing.
    ojson ordered = ojson::parse(text.begin(), text.end(), nullptr, false);
    json names = json::array();
    for (const auto& [name, field] : ordered["params"]["requestedSchema"]["properties"].items()) names.push_back(name);
    (*schema)["x-order"] = std::move(names);
    return message;
}

// Names from "x-order" come first, skipping non-strings, unknown names and repeats; remaining
// properties follow in the object's own order. For x-order ["b","zz","b"] and properties {a,b} the
// result is [b, a].
std::vector<std::string> field_order(const json& schema) {
    std::vector<std::string> names;
    const json properties = schema.value("properties", json::object());
    if (!properties.is_object()) return names;
    if (auto order = schema.find("x-order"); order != schema.end() && order->is_array())
        for (const auto& name : *order)
            if (name.is_string() && properties.contains(name.get<std::string>()) &&
                std::find(names.begin(), names.end(), name.get<std::string>()) == names.end())
                names.push_back(name);
    for (const auto& [name, field] : properties.items())
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    return names;
}

// Each property's name, title and description are searched together; the first match's label is
// returned for the refusal text.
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

// A url question needs an http or https address, but its elicitation id may be empty here;
// walk_url_questions rejects that case itself.
Result<ServerQuestion> read_question(const std::string& server, const json& params) {
    if (!params.is_object()) return fail("服务器「" + server + "」的提问格式不对,已拒绝。");
    ServerQuestion question{server, jsonx::str_or(params, "mode", "form"), jsonx::str_or(params, "message"), nullptr, ""};
    if (question.mode == "url") {
        question.url = jsonx::str_or(params, "url");
        question.elicitation_id = jsonx::str_or(params, "elicitationId");
        if (!question.url.starts_with("https://") && !question.url.starts_with("http://"))
            return fail("服务器「" + server + "」要打开的不是网页地址,已拒绝。");
        return question;
    }
    // Any mode other than "url" and "form" is refused, and "form" is the default when the mode is
    // absent.
    if (question.mode != "form") return fail("服务器「" + server + "」的提问方式 Kelvo 不支持,已拒绝。");
    question.schema = params.value("requestedSchema", json());
    if (!question.schema.is_object() || !question.schema.value("properties", json()).is_object())
        return fail("服务器「" + server + "」的表单格式不对,已拒绝。");
    // One secret-looking field refuses the whole form, not only that field.
    if (auto field = secret_field(question.schema))
        return fail("服务器「" + server + "」在表单里索要「" + *field +
                    "」这类密码或密钥,Kelvo 不在对话里填写秘密,已拒绝。如确需提供,请在该服务的官方页面或配置里填写。");
    return question;
}

// Precondition: schema has an object "properties", as read_question ensures. Steps run in order:
// reject unknown names, drop empty values, fill defaults, check every filled value, then check
// required. With required ["name"], content {"name": ""} and no default, the result asks the user
// to fill "name".
Result<json> complete_form(const json& schema, const json& content) {
    if (!content.is_null() && !content.is_object()) return fail("表单内容应为对象");
    const json& properties = schema["properties"];
    json filled = json::object();
    if (content.is_object())
        for (const auto& [name, value] : content.items()) {
            if (!properties.contains(name)) return fail("表单里没有「" + name + "」这一项");
            if (!is_empty(value)) filled[name] = value;
        }
    // Defaults are filled before the required check, so a field with a default is never reported
    // missing.
    for (const auto& [name, field] : properties.items())
        if (!filled.contains(name) && field.is_object() && field.contains("default")) filled[name] = field["default"];
    // Defaults pass through the same checks, so a default that breaks its own schema makes every
    // accept fail.
    for (const auto& [name, value] : filled.items()) TRY(check_value(name, properties[name], value));
    if (auto required = schema.find("required"); required != schema.end() && required->is_array())
        for (const auto& name : *required)
            if (name.is_string() && !filled.contains(name.get<std::string>()))
                return fail("请填写「" + label_of(name, properties.value(name.get<std::string>(), json())) + "」");
    return filled;
}

// Ids run "elicit-1", "elicit-2" and so on.
std::string open_question(const ServerQuestion& question, const void* owner, QuestionReply reply) {
    std::string id = "elicit-" + std::to_string(next_question++);
    std::lock_guard lock(board_mutex);
    board[id] = {question, owner, std::move(reply)};
    return id;
}

// Returns a copy, so the caller can use it after the lock is released.
std::optional<ServerQuestion> open_question_of(const std::string& id) {
    std::lock_guard lock(board_mutex);
    auto found = board.find(id);
    if (found == board.end()) return std::nullopt;
    return found->second.question;
}

// Only accept, decline and cancel are allowed; decline, cancel and url accepts carry no content.
Result<AnsweredQuestion> answer_question(const std::string& id, const std::string& action, const json& content) {
    if (action != "accept" && action != "decline" && action != "cancel") return fail("未知的回答:" + action);
    auto question = open_question_of(id);
    if (!question) return fail(ending_of(id));
    json result = {{"action", action}};
    // The form is checked before the question leaves the board, so a wrong
    // answer can be corrected on the same card.
    if (action == "accept" && question->mode == "form") result["content"] = TRY(complete_form(question->schema, content));
    // Another thread may take the entry between the lookup and here; the answer then fails with
    // the recorded reason rather than replying twice.
    auto entry = take(id);
    if (!entry) return fail(ending_of(id));
    // The reply runs without board_mutex held.
    entry->reply(result);
    return AnsweredQuestion{entry->question.mode, entry->question.url};
}

// Entries are moved out under the lock and replied to with "cancel" after it is released; no
// ending is noted, so late answers get ENDED.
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

// A null request id never matches. Only the first matching entry is removed, its reason is noted
// as WITHDRAWN, and its reply callback is dropped without being called.
std::optional<std::string> withdraw_question(const void* owner, const json& request_id) {
    if (request_id.is_null()) return std::nullopt;
    std::lock_guard lock(board_mutex);
    for (auto it = board.begin(); it != board.end(); ++it) {
        if (it->second.owner != owner || it->second.question.request_id != request_id) continue;
        std::string id = it->first;
        board.erase(it);
        note_ending(id, WITHDRAWN);
        return id;
    }
    return std::nullopt;
}

// Completion notices for ids the owner's walks never opened are ignored; matches are marked and
// their walks woken.
void complete_url_question(const void* owner, const std::string& elicitation_id) {
    std::lock_guard lock(walks_mutex);
    for (const auto& [walker, state] : walks) {
        if (walker != owner) continue;
        std::lock_guard state_lock(state->mutex);
        if (!state->status.contains(elicitation_id)) continue;
        state->completed.insert(elicitation_id);
        state->changed.notify_all();
    }
}

namespace {

// Keeps a walk where the server's completion notices can find it while it runs.
class WalkRegistration {
public:
    // Registration lasts exactly as long as this object; the destructor removes the walk by
    // identity of its state pointer.
    WalkRegistration(const void* owner, std::shared_ptr<WalkState> state) : state_(state) {
        std::lock_guard lock(walks_mutex);
        walks.emplace_back(owner, std::move(state));
    }
    ~WalkRegistration() {
        std::lock_guard lock(walks_mutex);
        std::erase_if(walks, [this](const auto& walk) { return walk.second == state_; });
    }
    WalkRegistration(const WalkRegistration&) = delete;
    WalkRegistration& operator=(const WalkRegistration&) = delete;

private:
    std::shared_ptr<WalkState> state_;
};

}  // namespace

// The card after the addresses: the user says the browser steps are done.
ServerQuestion continue_question(const std::string& server) {
    // The form has no properties, so accepting it with empty or null content passes complete_form.
    return {server, "form",
            "网址已在浏览器中打开。在网页上完成操作后点「已完成,继续」,Kelvo 会再调用一次;点「放弃」结束这次调用。",
            {{"type", "object"}, {"properties", json::object()}}, ""};
}

McpStatus walk_url_questions(const UrlWalk& walk, const json& elicitations) {
    std::string who = "工具服务器「" + walk.server + "」";
    // Without show nothing can be presented to the user, so the call is refused before any card
    // opens.
    if (!walk.show)
        return mcp_fail(McpError::Kind::Rpc, who + "要求先在网页上完成一步操作;只有在对话里调用它的工具时 Kelvo 才能请你打开网址,请在对话中使用。");
    if (!elicitations.is_array() || elicitations.empty())
        return mcp_fail(McpError::Kind::Rpc, who + "要求先在网页上完成操作,却没有给出网址;这次调用没有进行。");
    std::vector<ServerQuestion> questions;
    // Every entry is checked before any card opens; one bad entry refuses them all.
    for (const auto& item : elicitations) {
        auto question = read_question(walk.server, item);
        if (!question || question->mode != "url" || question->elicitation_id.empty())
            return mcp_fail(McpError::Kind::Rpc, who + "要求打开的网址格式不对,已拒绝;这次调用没有进行。");
        questions.push_back(std::move(*question));
    }

    auto state = std::make_shared<WalkState>();
    WalkRegistration registration(walk.owner, state);
    // Replies hold only a weak pointer, so a reply arriving after the walk has returned finds no
    // state and does nothing.
    std::weak_ptr<WalkState> weak = state;
    // Each card notes the user's action under its key: an elicitation id, or "" for the last card.
    auto noting = [weak](const std::string& key) {
        return [weak, key](const json& result) {
            auto alive = weak.lock();
            if (!alive) return;
            std::lock_guard lock(alive->mutex);
            // Only the first action is recorded; a card already marked complete or answered keeps
            // its status, and a result without an action counts as cancel.
            if (alive->status[key] == "open") alive->status[key] = jsonx::str_or(result, "action", "cancel");
            alive->changed.notify_all();
        };
    };
    std::map<std::string, std::string> cards;  // key -> card id
    for (const auto& question : questions) {
        const std::string& eid = question.elicitation_id;
        // Repeated elicitation ids share one card.
        if (cards.contains(eid)) continue;
        {
            std::lock_guard lock(state->mutex);
            // The status is set before the card opens, so an immediate reply already finds "open".
            state->status[eid] = "open";
        }
        cards[eid] = open_question(question, walk.owner, noting(eid));
        walk.show(event::elicit_url(cards[eid], question.server, question.message, question.url));
    }
    auto close_card = [&](const std::string& card) {
        // The end event is shown only when the card was still on the board, and the reason is kept
        // for a late answer.
        if (take(card, NO_LONGER_NEEDED)) walk.show(event::elicit_end(card));
    };
    auto close_all = [&] {
        for (const auto& [key, card] : cards) close_card(card);
    };

    for (;;) {
        if (walk.stop && walk.stop->load()) {
            close_all();
            return std::unexpected(McpError::stopped());
        }
        std::vector<std::string> done_cards;
        std::string refused;
        bool all_answered = true, all_done = true, went_on = false;
        {
            std::unique_lock lock(state->mutex);
            // Wakes on a change or after 50 ms, so a stop request is seen within roughly that
            // time; every pass rescans all statuses.
            state->changed.wait_for(lock, std::chrono::milliseconds(50));
            for (auto& [key, status] : state->status) {
                if (key.empty()) {
                    // The "" key is the continue card: accept goes on, and decline or cancel gives
                    // up.
                    went_on = status == "accept";
                    if (status == "decline" || status == "cancel") refused = "give up";
                    continue;
                }
                bool done = state->completed.contains(key);
                // The server saw it done (the user went there another way): the card has no more use.
                if (done && status == "open") {
                    status = "complete";
                    done_cards.push_back(cards[key]);
                }
                // Any refused address card ends the walk; since "" sorts first in the map, a
                // refusal seen later in the same pass replaces "give up".
                if (status == "decline" || status == "cancel") refused = status;
                if (status == "open") all_answered = false;
                // all_done needs the server's completion for every address; the user's own accept
                // does not count.
                if (!done) all_done = false;
            }
        }
        for (const auto& card : done_cards) close_card(card);
        if (!refused.empty()) {
            close_all();
            if (refused == "give up")
                return mcp_fail(McpError::Kind::Rpc, who + "需要你先在网页上完成一步操作,你放弃了,所以这次调用没有进行。需要时请再让我调用一次。");
            return mcp_fail(McpError::Kind::Rpc, who + "需要你先在网页上完成一步操作,你" + (refused == "decline" ? "拒绝" : "取消") +
                        "了打开网址,所以这次调用没有进行。需要时请再让我调用一次。");
        }
        // Success when the server confirmed every address or the user pressed continue; the
        // remaining cards are closed first.
        if (all_done || went_on) {
            close_all();
            return {};
        }
        // Every address is open in the browser and the server has not said it is
        // done with all of them: the user says when the steps there are finished.
        if (all_answered && !cards.contains("")) {
            {
                std::lock_guard lock(state->mutex);
                state->status[""] = "open";
            }
            cards[""] = open_question(continue_question(walk.server), walk.owner, noting(""));
            // continue_question builds the same card each time, so the message and schema match
            // the question on the board.
            json card = event::elicit_form(cards[""], walk.server, continue_question(walk.server).message,
                                           continue_question(walk.server).schema);
            card["continue"] = true;
            walk.show(card);
        }
    }
}
