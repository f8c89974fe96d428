// Commands: skills and tool servers.
#include "app/commands.h"
#include "extensions/server_commands.h"
#include "extensions/server_questions.h"
#include "extensions/server_resources.h"
#include "tools/platform.h"
#include "extensions/skills.h"

namespace {

std::string text_arg(const json& args, const char* key) { return jsonx::str_or(args, key); }

// An object argument the table lets be null or absent, as an object.
json object_arg(const json& args, const char* key) {
    // Null, absent or any non-object value reads as an empty object, so callees always get an
    // object.
    auto it = args.find(key);
    return it != args.end() && it->is_object() ? *it : json::object();
}

// Turns a bare Status into a command reply: null on success, the same error text on failure.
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
        // The table requires a boolean `on`, so the false default is reached only by a caller that
        // skips the argument check.
        return status_reply(skill_set_enabled(text_arg(args, "id"), args.value("on", false)));
    });
    backend.bind("skill_remove", [](Kelvo&, const json& args) -> Result<json> {
        return status_reply(skill_remove(text_arg(args, "id")));
    });
    backend.bind("skill_install_git", [](Kelvo&, const json& args) -> Result<json> {
        // The installed value is wrapped as the reply; a failure passes its error text on
        // unchanged.
        auto installed = skill_install_git(text_arg(args, "url"));
        if (!installed) return fail(installed.error());
        return json(*installed);
    });
    backend.bind("mcp_list", [](Kelvo&, const json&) -> Result<json> { return mcp_list(); });
    backend.bind("mcp_save", [](Kelvo&, const json& args) -> Result<json> {
        // Absent `args` becomes an empty text and absent `headers` becomes null. `args` may be one
        // text line or a list, as the table allows, and is passed on as it is.
        ServerEdit edit{text_arg(args, "name"), text_arg(args, "command"),
                        args.is_object() && args.contains("args") ? args["args"] : json(""), text_arg(args, "trust"),
                        text_arg(args, "url"), args.is_object() && args.contains("headers") ? args["headers"] : json()};
        return mcp_save(edit);
    });
    backend.bind("mcp_remove",
                 [](Kelvo&, const json& args) -> Result<json> { return mcp_remove(text_arg(args, "name")); });
    backend.bind("mcp_resources",
                 [](Kelvo&, const json& args) -> Result<json> { return server_resources(text_arg(args, "name")); });
    backend.bind("mcp_read_resource", [](Kelvo&, const json& args) -> Result<json> {
        return read_server_resource(text_arg(args, "name"), text_arg(args, "uri"), text_arg(args, "template"),
                                    object_arg(args, "values"));
    });
    // The prompts of all servers come back under a single "prompts" key.
    backend.bind("mcp_prompts", [](Kelvo&, const json&) -> Result<json> { return json{{"prompts", all_server_prompts()}}; });
    backend.bind("mcp_prompt_get", [](Kelvo&, const json& args) -> Result<json> {
        auto text = expand_server_prompt(text_arg(args, "server"), text_arg(args, "name"), object_arg(args, "arguments"));
        if (!text) return fail(text.error());
        return json{{"text", *text}};
    });
    // A web address opens only once the user agreed, and before the server hears
    // so; if it cannot be opened the question stays open for another answer.
    backend.bind("resolve_elicit", [](Kelvo&, const json& args) -> Result<json> {
        // Missing text arguments read through str_or, and missing content reads as null.
        std::string id = text_arg(args, "id"), action = text_arg(args, "action");
        json content = args.value("content", json());
        // Only an accepted question in url mode opens anything; every other action, or any other
        // mode, goes straight to answer_question.
        if (action == "accept")
            if (auto question = open_question_of(id); question && question->mode == "url")
                if (auto opened = platform::open_target(question->url); !opened)
                    return fail("打不开这个网址:" + opened.error() + "。可以选择拒绝或取消。");
        // Any refusal from answer_question becomes the command's failure text.
        auto answered = answer_question(id, action, content);
        if (!answered) return fail(answered.error());
        return json(nullptr);
    });
    // The page shows a test's answer as it is; a crash of the test is an answer too.
    backend.bind("mcp_test", [](Kelvo&, const json& args) -> Result<json> {
        // Exceptions become an object with ok false instead of a failed reply, so the page
        // receives the same shape whether the test ran or crashed, and the Worker crash text is
        // never used for this command.
        try {
            return mcp_test(text_arg(args, "name"));
        } catch (const std::exception& e) {
            return json{{"ok", false}, {"error", std::string("测试线程崩溃: ") + e.what()}};
        } catch (...) {
            return json{{"ok", false}, {"error", "测试线程崩溃: unknown"}};
        }
    });
}
