// Configuration, sessions, stop and confirmation, and the window commands.
#include "app/commands.h"
#include "app/config_commands.h"
#include "store/session_store.h"
#include "tools/catalogue.h"
#include "tools/platform.h"
#include "tools/command_rules_file.h"

namespace {

std::string arg(const json& args, const char* key) { return jsonx::str_or(args, key); }

// An optional count the table has checked: absent and null read as nothing.
std::optional<size_t> count_or(const json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<size_t>();
}

// The page words its shortcuts and the machine's name after the platform in the state.
json state_with_platform() {
    json state = current_state();
    state["platform"] = platform::is_macos() ? "macos" : "linux";
    return state;
}

}  // namespace

namespace {

// A reopened conversation labels its tool calls with the very words the live turn showed:
// each stored call gets the label the turn computes from the same name and arguments.
json with_tool_labels(json reply) {
    if (!reply.contains("msgs") || !reply["msgs"].is_array()) return reply;
    for (auto& msg : reply["msgs"]) {
        if (!msg.is_object() || !msg.contains("tool_calls") || !msg["tool_calls"].is_array()) continue;
        for (auto& call : msg["tool_calls"]) {
            if (!call.is_object()) continue;
            std::string name = call.value("name", "");
            json args = json::parse(call.value("args_json", ""), nullptr, false);
            call["summary"] = tool_label(name, args.is_object() ? args : json::object());
        }
    }
    return reply;
}

}  // namespace

void bind_core_commands(Backend& b) {
    b.bind("get_state", [](Kelvo&, const json&) -> Result<json> { return state_with_platform(); });
    b.bind("activate", [](Kelvo&, const json& a) {
        return activate(arg(a, "providerId"), arg(a, "key"), arg(a, "model"), arg(a, "baseUrl"));
    });
    b.bind("deactivate", [](Kelvo&, const json&) -> Result<json> { return deactivate(); });
    b.bind("set_model", [](Kelvo&, const json& a) { return set_model(arg(a, "model")); });
    b.bind("set_base_url", [](Kelvo&, const json& a) { return set_base_url(arg(a, "baseUrl")); });

    b.bind("session_new", [](Kelvo&, const json&) -> Result<json> { return new_session_id(); });
    b.bind("sessions_list", [](Kelvo&, const json& a) -> Result<json> {
        auto offset = count_or(a, "offset"), limit = count_or(a, "limit");
        // Without a page asked for, the reply stays the bare list of the newest, as older pages read it.
        if (!offset && !limit) return to_json(list_sessions());
        size_t total = 0;
        auto rows = list_sessions(offset.value_or(0), limit, &total);
        size_t shown = std::min(offset.value_or(0), total) + rows.size();
        return json{{"rows", to_json(rows)}, {"total", total}, {"more", total - shown}};
    });
    b.bind("sessions_search", [](Kelvo&, const json& a) -> Result<json> {
        auto page = search_sessions(arg(a, "query"), count_or(a, "limit").value_or(SEARCH_LIMIT),
                                    count_or(a, "offset").value_or(0));
        return search_reply(page);
    });
    b.bind("session_load", [](Kelvo&, const json& a) -> Result<json> {
        return with_tool_labels(
            session_load_reply(arg(a, "id"), count_or(a, "before"), count_or(a, "limit").value_or(LOAD_LIMIT)));
    });
    b.bind("session_delete", [](Kelvo&, const json& a) -> Result<json> {
        delete_session(arg(a, "id"));
        return nullptr;
    });
    b.bind("session_restore",
           [](Kelvo&, const json& a) -> Result<json> { return restore_session(arg(a, "id")); });

    b.bind("stop_task", [](Kelvo& k, const json&) -> Result<json> {
        k.stop = true;
        return nullptr;
    });
    b.bind("resolve_confirm", [](Kelvo& k, const json& a) -> Result<json> {
        // An answer for a card that is gone (answered, expired, unknown) is ignored.
        // A refusal may say why, for the model (a face with nobody to answer does).
        bool approve = a.at("approve").get<bool>();
        if (!approve && !arg(a, "reason").empty())
            k.confirmations.refuse(arg(a, "id"), arg(a, "reason"));
        else
            k.confirmations.answer(arg(a, "id"), approve, arg(a, "remember"));
        return nullptr;
    });
    b.bind("rules_get", [](Kelvo&, const json&) -> Result<json> { return command_rules_json(); });
    b.bind("rules_set", [](Kelvo&, const json& a) -> Result<json> { return set_command_rules(a); });

    auto window_call = [](std::function<void()> WindowOps::*member) {
        return [member](Kelvo& k, const json&) -> Result<json> {
            if (k.window.*member) (k.window.*member)();
            return nullptr;
        };
    };
    b.bind("win_minimize", window_call(&WindowOps::minimize));
    b.bind("win_start_drag", window_call(&WindowOps::start_drag));
    b.bind("win_close", window_call(&WindowOps::close));
    b.bind("page_ready", [](Kelvo&, const json&) -> Result<json> { return nullptr; });
}
