/*
 * Checks command arguments against the table's rows and dispatches each command to its bound
 * handler. The constructor wires extensions, then lets every module bind its handlers into the
 * name-to-handler map. `invoke` looks up the table row and the handler, checks the arguments, then
 * runs Sync handlers inline or hands Async and Worker handlers to the task runner, turning thrown
 * exceptions into failed replies. `check` applies the same checks plus a refusal of unnamed keys,
 * without running anything.
 */
#include <algorithm>

#include "app/commands.h"
#include "app/startup.h"

namespace {

// Gives the wording each shape takes in refusal messages; the final return only serves values
// outside the enum.
const char* type_name(ArgType type) {
    switch (type) {
        case ArgType::Text: return "文本";
        case ArgType::TextOrNull: return "文本或 null";
        case ArgType::Bool: return "布尔值";
        case ArgType::BoolOrNull: return "布尔值或 null";
        case ArgType::TextListOrNull: return "文本数组或 null";
        case ArgType::TextOrTextListOrNull: return "文本、文本数组或 null";
        case ArgType::CountOrNull: return "非负整数或 null";
        case ArgType::PositiveOrNull: return "正整数或 null";
        case ArgType::TextMapOrNull: return "值为文本的对象或 null";
        case ArgType::ObjectOrNull: return "对象或 null";
    }
    return "";
}

// An empty array passes, as a list with no texts.
bool text_list(const json& value) {
    if (!value.is_array()) return false;
    for (const auto& item : value)
        if (!item.is_string()) return false;
    return true;
}

// Numbers must be stored unsigned, so a negative or fractional value fails CountOrNull.
// PositiveOrNull then also needs a value above zero: 0 fails, 3 passes.
bool matches(ArgType type, const json& value) {
    switch (type) {
        case ArgType::Text: return value.is_string();
        case ArgType::TextOrNull: return value.is_null() || value.is_string();
        case ArgType::Bool: return value.is_boolean();
        case ArgType::BoolOrNull: return value.is_null() || value.is_boolean();
        case ArgType::TextListOrNull: return value.is_null() || text_list(value);
        case ArgType::TextOrTextListOrNull: return value.is_null() || value.is_string() || text_list(value);
        case ArgType::CountOrNull: return value.is_null() || value.is_number_unsigned();
        case ArgType::PositiveOrNull: return value.is_null() || (value.is_number_unsigned() && value.get<uint64_t>() > 0);
        case ArgType::ObjectOrNull: return value.is_null() || value.is_object();
        case ArgType::TextMapOrNull:
            if (value.is_null()) return true;
            if (!value.is_object()) return false;
            for (const auto& item : value)
                if (!item.is_string()) return false;
            return true;
    }
    return false;
}

// Only Text and Bool must be present; every other shape may be left out.
bool optional(ArgType type) { return type != ArgType::Text && type != ArgType::Bool; }

// Only the first "{}" is replaced, for example "failed: {}" with "boom" gives "failed: boom"; a
// pattern without one comes back unchanged and the error is lost.
std::string crash_message(const char* pattern, const std::string& error) {
    std::string text = pattern;
    if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, error);
    return text;
}

}  // namespace

// Null arguments count as none, so only a required row can fail, as missing. Keys the table does
// not name are not looked at here.
Status check_args(const CommandSpec& spec, const json& args) {
    if (!args.is_null() && !args.is_object()) return fail("参数必须是 JSON 对象");
    for (const auto& arg : spec.args) {
        bool present = args.is_object() && args.contains(arg.name);
        if (!present) {
            if (optional(arg.type)) continue;
            return fail(std::string("缺少参数 `") + arg.name + "`");
        }
        if (!matches(arg.type, args.at(arg.name)))
            return fail(std::string("参数 `") + arg.name + "` 应为" + type_name(arg.type));
    }
    return {};
}

Backend::Backend(Kelvo& kelvo) : kelvo_(kelvo) {
    wire_extensions();
    bind_core_commands(*this);
    bind_agent_commands(*this);
    bind_provider_commands(*this);
    bind_tool_commands(*this);
    bind_desktop_commands(*this);
    bind_extension_commands(*this);
    bind_update_commands(*this);
    bind_change_commands(*this);
}

// Binding a name twice keeps only the later handler.
void Backend::bind(const std::string& name, Handler handler) { handlers_[name] = std::move(handler); }


// A command needs both a table row and a bound handler to count as known.
Status Backend::check(const std::string& name, const json& args) const {
    const CommandSpec* spec = find_command(name);
    if (!spec || !handlers_.contains(name)) return fail("未知命令: " + name);
    TRY(check_args(*spec, args));
    if (args.is_object())
        for (const auto& [key, value] : args.items())
            if (std::none_of(spec->args.begin(), spec->args.end(), [&](const ArgSpec& a) { return key == a.name; }))
                return fail("未知参数 `" + key + "`");
    return {};
}

void Backend::invoke(const std::string& name, const json& args, Reply reply) {
    const CommandSpec* spec = find_command(name);
    auto handler = handlers_.find(name);
    if (!spec || handler == handlers_.end()) {
        reply(fail("未知命令: " + name));
        return;
    }
    if (auto ok = check_args(*spec, args); !ok) {
        reply(fail(ok.error()));
        return;
    }
    // Handlers always receive an object: absent or null arguments become an empty one.
    json call_args = args.is_object() ? args : json::object();
    if (spec->mode == RunMode::Sync) {
        Result<json> result;
        // The sync path catches only std::exception, while the task path below also catches
        // anything else.
        try {
            result = handler->second(kelvo_, call_args);
        } catch (const std::exception& e) {
            result = fail(std::string("命令失败: ") + e.what());
        }
        reply(std::move(result));
        return;
    }
    // Rows without their own crash text share this pattern.
    const char* crash = spec->crash_text ? spec->crash_text : "命令线程崩溃: {}";
    // Shared, so the command is still answered when its task cannot be started.
    auto answer = std::make_shared<Reply>(std::move(reply));
    try {
        // The handler and the arguments are copied into the task, so neither depends on this
        // call's frame; `this` is captured, so the Backend must outlive the task.
        kelvo_.tasks.spawn([this, fn = handler->second, call_args, answer, crash] {
            Result<json> result;
            try {
                result = fn(kelvo_, call_args);
            } catch (const std::exception& e) {
                result = fail(crash_message(crash, e.what()));
            } catch (...) {
                result = fail(crash_message(crash, "unknown"));
            }
            (*answer)(std::move(result));
        });
    } catch (const std::exception& e) {
        (*answer)(fail(std::string("无法启动命令,请稍后重试: ") + e.what()));
    }
}
