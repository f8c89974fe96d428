#include "app/commands.h"

namespace {

using enum RunMode;
using enum ArgType;

}  // namespace

const std::vector<CommandSpec>& command_table() {
    static const std::vector<CommandSpec> table = {
        {"get_state", Sync, {}},
        {"activate", Sync, {{"providerId", Text}, {"key", Text}, {"model", Text}, {"baseUrl", TextOrNull}}},
        {"deactivate", Sync, {}},
        {"set_model", Sync, {{"model", Text}}},
        {"set_base_url", Sync, {{"baseUrl", Text}}},
        {"detect_key", Async, {{"key", Text}}},
        {"list_models", Async, {{"providerId", TextOrNull}, {"baseUrl", TextOrNull}, {"key", TextOrNull}}},
        // Asks a custom (OpenAI-compatible) address for its models and names the fault, if any.
        {"check_service", Async, {{"baseUrl", Text}, {"key", TextOrNull}}},
        {"access_modes", Sync, {}},
        {"send_message", Sync, {{"sessionId", Text}, {"text", Text}, {"mode", TextOrNull}, {"images", TextListOrNull}, {"model", TextOrNull}}},
        {"stop_task", Sync, {}},
        // `remember`: "conversation" or "always" keeps the card's grant; anything else nothing.
        // `reason`: why a refusal was made, told to the model.
        {"resolve_confirm", Async, {{"id", Text}, {"approve", Bool}, {"reason", TextOrNull}, {"remember", TextOrNull}}},
        // The command rules of rules.json: read, and replace lists of patterns.
        {"rules_get", Sync, {}},
        {"rules_set", Sync, {{"allow", TextListOrNull}, {"ask", TextListOrNull}, {"deny", TextListOrNull}}},
        {"session_new", Sync, {}},
        // Listing and search may read thousands of files in a fresh process: off the main thread.
        {"sessions_list", Worker, {{"offset", CountOrNull}, {"limit", CountOrNull}}, "读取对话列表失败: {}"},
        {"sessions_search", Worker, {{"query", Text}, {"limit", CountOrNull}, {"offset", CountOrNull}}, "搜索对话失败: {}"},
        {"session_load", Sync, {{"id", Text}, {"before", CountOrNull}, {"limit", CountOrNull}}},
        {"session_delete", Sync, {{"id", Text}}},
        {"session_restore", Sync, {{"id", Text}}},
        {"skills_list", Sync, {}},
        {"skills_search", Sync, {{"query", Text}}},
        {"skill_set_enabled", Sync, {{"id", Text}, {"on", Bool}}},
        {"skill_remove", Sync, {{"id", Text}}},
        {"skill_install_git", Worker, {{"url", Text}}, "安装线程崩溃: {}"},
        {"mcp_list", Sync, {}},
        // A server is a program (command, and args as a list or as one line where quotes keep
        // spaces inside an argument) or a remote address (url, headers).
        {"mcp_save", Sync,
         {{"name", Text}, {"command", TextOrNull}, {"args", TextOrTextListOrNull}, {"trust", Text},
          {"url", TextOrNull}, {"headers", TextMapOrNull}}},
        {"mcp_remove", Sync, {{"name", Text}}},
        {"mcp_test", Worker, {{"name", Text}}, "测试线程崩溃: {}"},
        // What servers offer besides tools, and the answer to a server's question
        // ("content" is the accepted form, an object the handler checks).
        {"mcp_resources", Worker, {{"name", Text}}, "读取线程崩溃: {}"},
        // A resource by its address, or by a template and the values of its variables.
        {"mcp_read_resource", Worker,
         {{"name", Text}, {"uri", TextOrNull}, {"template", TextOrNull}, {"values", TextMapOrNull}}, "读取线程崩溃: {}"},
        {"mcp_prompts", Worker, {}, "读取线程崩溃: {}"},
        {"mcp_prompt_get", Worker, {{"server", Text}, {"name", Text}, {"arguments", ObjectOrNull}}, "展开线程崩溃: {}"},
        {"resolve_elicit", Async, {{"id", Text}, {"action", Text}, {"content", ObjectOrNull}}},
        {"check_update", Async, {}},
        {"download_update", Async, {{"url", Text}}},
        // The change journal: what the file tools changed, and undoing it (one change by id, or
        // a whole turn; force undoes over a later change of the same file).
        {"changes_list", Sync, {{"sessionId", Text}}},
        {"changes_undo", Worker, {{"sessionId", Text}, {"id", TextOrNull}, {"turn", PositiveOrNull}, {"force", BoolOrNull}},
         "撤销线程崩溃: {}"},
        {"open_target", Worker, {{"target", Text}}, "打开线程崩溃: {}"},
        {"win_minimize", Sync, {}},
        {"win_close", Sync, {}},
        // The window's own plumbing: the page asks for a move from its top bar,
        // and says when it listens so queued events can be released.
        {"win_start_drag", Sync, {}},
        {"page_ready", Sync, {}},
    };
    return table;
}

const CommandSpec* find_command(const std::string& name) {
    for (const auto& spec : command_table())
        if (name == spec.name) return &spec;
    return nullptr;
}
