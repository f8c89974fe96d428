// Commands: skills and tool servers.
#include "app/commands.h"
#include "extensions/server_commands.h"
#include "extensions/skills.h"

namespace {

std::string text_arg(const json& args, const char* key) { return jsonx::str_or(args, key); }

Result<json> status_reply(Status status) {
    if (!status) return fail(status.error());
    return json(nullptr);
}

}  // namespace

void bind_extension_commands(Backend& backend) {
    backend.bind("skills_list", [](Kelvo&, const json&) -> Result<json> { return skills_list(); });
    backend.bind("skills_search",
                 [](Kelvo&, const json& args) -> Result<json> { return skills_search(text_arg(args, "query")); });
    backend.bind("skill_set_enabled", [](Kelvo&, const json& args) -> Result<json> {
        return status_reply(skill_set_enabled(text_arg(args, "id"), args.value("on", false)));
    });
    backend.bind("skill_remove", [](Kelvo&, const json& args) -> Result<json> {
        return status_reply(skill_remove(text_arg(args, "id")));
    });
    backend.bind("skill_install_git", [](Kelvo&, const json& args) -> Result<json> {
        auto installed = skill_install_git(text_arg(args, "url"));
        if (!installed) return fail(installed.error());
        return json(*installed);
    });
    backend.bind("mcp_list", [](Kelvo&, const json&) -> Result<json> { return mcp_list(); });
    backend.bind("mcp_save", [](Kelvo&, const json& args) -> Result<json> {
        ServerEdit edit{text_arg(args, "name"), text_arg(args, "command"),
                        args.is_object() && args.contains("args") ? args["args"] : json(""), text_arg(args, "trust"),
                        text_arg(args, "url"), args.is_object() && args.contains("headers") ? args["headers"] : json()};
        return mcp_save(edit);
    });
    backend.bind("mcp_remove",
                 [](Kelvo&, const json& args) -> Result<json> { return mcp_remove(text_arg(args, "name")); });
    // The page shows a test's answer as it is; a crash of the test is an answer too.
    backend.bind("mcp_test", [](Kelvo&, const json& args) -> Result<json> {
        try {
            return mcp_test(text_arg(args, "name"));
        } catch (const std::exception& e) {
            return json{{"ok", false}, {"error", std::string("测试线程崩溃: ") + e.what()}};
        } catch (...) {
            return json{{"ok", false}, {"error", "测试线程崩溃: unknown"}};
        }
    });
}
