// The commands the page (or the bridge, or a test) can call. One table names
// every command with its arguments and how it runs; modules bind the handlers.
// `Backend::invoke` always answers exactly once (except `win_close`, which ends
// the application), also for an unknown command or undecodable arguments.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/kelvo.h"
#include "text/json.h"
#include "text/result.h"

enum class RunMode {
    Sync,    // runs to completion on the caller's (main) thread
    Async,   // runs as a task of the runtime
    Worker,  // runs as a task like Async, for blocking work; a crash gives `crash_text`
};

// Every argument a command reads has a row in its table entry with one of these shapes; the
// page is checked against the same rows (`Backend::check`). Each `…OrNull` may also be absent.
// CountOrNull: a whole number of zero or more, or null. PositiveOrNull: one of 1 or more, or null.
// TextMapOrNull: an object whose values are all text (names to values), or null.
// TextOrTextListOrNull: one line of text or a list of texts (a program's arguments), or null.
// ObjectOrNull: any object (its fields are the handler's to check), or null.
enum class ArgType {
    Text,
    TextOrNull,
    Bool,
    BoolOrNull,
    TextListOrNull,
    TextOrTextListOrNull,
    CountOrNull,
    PositiveOrNull,
    TextMapOrNull,
    ObjectOrNull,
};

struct ArgSpec {
    const char* name;
    ArgType type;
};

struct CommandSpec {
    const char* name;
    RunMode mode;
    std::vector<ArgSpec> args;
    const char* crash_text = nullptr;  // "{}" stands for the thread's error
};

const std::vector<CommandSpec>& command_table();
const CommandSpec* find_command(const std::string& name);

using Reply = std::function<void(Result<json>)>;
using Handler = std::function<Result<json>(Kelvo&, const json& args)>;

class Backend {
public:
    explicit Backend(Kelvo& kelvo);

    void bind(const std::string& name, Handler handler);
    // Runs `name`; `reply` is called on this thread for sync commands, on a task
    // thread for the others.
    void invoke(const std::string& name, const json& args, Reply reply);
    // Whether `name` with `args` would be accepted, without running it: the command is
    // known and bound, its arguments have their table shapes, and no argument is one the
    // table does not name (which `invoke` ignores, but a caller sending it has a fault).
    Status check(const std::string& name, const json& args) const;

private:
    Kelvo& kelvo_;
    std::map<std::string, Handler> handlers_;
};

// Decodes arguments by the command's table row: fails with a plain description.
Status check_args(const CommandSpec& spec, const json& args);

// Handlers by module; each module binds its own rows of the table.
void bind_core_commands(Backend& backend);       // configuration, sessions, stop, confirm, window
void bind_agent_commands(Backend& backend);      // send_message
void bind_provider_commands(Backend& backend);   // detect_key, list_models
void bind_tool_commands(Backend& backend);       // access_modes
void bind_desktop_commands(Backend& backend);    // open_target
void bind_extension_commands(Backend& backend);  // skills and tool servers
void bind_update_commands(Backend& backend);     // check_update, download_update
void bind_change_commands(Backend& backend);     // changes_list, changes_undo
