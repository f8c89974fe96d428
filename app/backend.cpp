#include "app/commands.h"
#include "app/startup.h"

namespace {

const char* type_name(ArgType type) {
    switch (type) {
        case ArgType::Text: return "文本";
        case ArgType::TextOrNull: return "文本或 null";
        case ArgType::Bool: return "布尔值";
        case ArgType::TextListOrNull: return "文本数组或 null";
        case ArgType::CountOrNull: return "非负整数或 null";
        case ArgType::TextMapOrNull: return "值为文本的对象或 null";
    }
    return "";
}

bool matches(ArgType type, const json& value) {
    switch (type) {
        case ArgType::Text: return value.is_string();
        case ArgType::TextOrNull: return value.is_null() || value.is_string();
        case ArgType::Bool: return value.is_boolean();
        case ArgType::TextListOrNull:
            if (value.is_null()) return true;
            if (!value.is_array()) return false;
            for (const auto& item : value)
                if (!item.is_string()) return false;
            return true;
        case ArgType::CountOrNull: return value.is_null() || value.is_number_unsigned();
        case ArgType::TextMapOrNull:
            if (value.is_null()) return true;
            if (!value.is_object()) return false;
            for (const auto& item : value)
                if (!item.is_string()) return false;
            return true;
    }
    return false;
}

bool optional(ArgType type) {
    return type == ArgType::TextOrNull || type == ArgType::TextListOrNull || type == ArgType::CountOrNull ||
           type == ArgType::TextMapOrNull;
}

std::string crash_message(const char* pattern, const std::string& error) {
    std::string text = pattern;
    if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, error);
    return text;
}

}  // namespace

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

void Backend::bind(const std::string& name, Handler handler) { handlers_[name] = std::move(handler); }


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
    json call_args = args.is_object() ? args : json::object();
    if (spec->mode == RunMode::Sync) {
        Result<json> result;
        try {
            result = handler->second(kelvo_, call_args);
        } catch (const std::exception& e) {
            result = fail(std::string("命令失败: ") + e.what());
        }
        reply(std::move(result));
        return;
    }
    const char* crash = spec->crash_text ? spec->crash_text : "命令线程崩溃: {}";
    // Shared, so the command is still answered when its task cannot be started.
    auto answer = std::make_shared<Reply>(std::move(reply));
    try {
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
