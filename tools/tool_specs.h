// The built-in tools, one row each: what the model is offered (the definition),
// the label of a call on its card, the risk class of each call that the access
// modes read, the title of the confirmation card when a call needs one, what the
// card previews, what the result shows beside the answer, and the runner.
// Dispatch, access, the card and the turn all read this table and never a
// tool's name, so a tool is added in one place and the compiler checks that the
// row is whole.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/tool_types.h"
#include "text/json.h"
#include "text/result.h"

struct ToolSpec {
    // How far a call reaches, which the access modes read. ReadOnly calls never
    // change anything (plan mode allows them); Edit ones write files that undo
    // restores (accept-edits mode runs them without asking); Harmless ones
    // change files, the desktop or memory in ways that are easy to undo;
    // Dangerous ones ask first in the modes that ask; Catastrophic ones ask in
    // auto mode as well.
    enum class Risk { ReadOnly, Edit, Harmless, Dangerous, Catastrophic };

    // How the guard of the application home reads the call's path arguments
    // ("path", "from", "to", "dir", "cwd").
    enum class Paths {
        Plain,     // refused inside the home when the tool changes things, at the secrets when it reads
        Searched,  // folders searched through: never inside the home, whatever the tool's risk
        Written,   // files written or made: one that runs code at login or start-up asks first
        OwnHome,   // the tool keeps its own records in the home (memory, plan): no guard
    };

    // What a finished call shows the user beside the answer.
    enum class Output { Text, WrittenFile, Screenshot, Sources };

    // What the row says beyond the definition, label and runner; every field
    // has the plain default, so a row names only where its tool differs.
    struct Behaviour {
        // The risk of one call where it depends on the arguments (a shell
        // command, a clipboard write); nullptr: every call has the row's risk.
        Risk (*call_risk)(const json& args) = nullptr;
        // What plan mode names when it refuses a call (nullptr: the tool in general).
        const char* plan_refusal = nullptr;
        Paths paths = Paths::Plain;
        // Whether a call reaches the application home by other means than its
        // path arguments (a shell command naming it); nullptr: never.
        bool (*reaches_app_home)(const json& args) = nullptr;
        // The confirmation card's preview of what the call will do (a diff, the
        // files a deletion touches); nullptr or nullopt: the raw arguments say enough.
        std::optional<std::string> (*preview)(const json& args) = nullptr;
        // The preview follows the arguments instead of replacing them (a command
        // is only readable as itself).
        bool preview_after_args = false;
        Output output = Output::Text;
        // Whether the tool works on this platform; the model is offered only
        // the tools that do. nullptr: everywhere.
        bool (*available)() = nullptr;
    };

    ToolDef def;
    // The most any call of this tool can do (the catalogue's and the guard's view).
    Risk risk;
    std::string (*label)(const json& args);
    // The confirmation card's title when this call needs one in ask mode; nullptr
    // when the tool never asks by itself.
    std::optional<std::string> (*confirm_title)(const json& args);
    // nullptr for update_plan, which the turn runs itself on its session.
    Result<std::string> (*run)(const json& args);
    Behaviour behaviour;  // rows that leave it out get the defaults

    // The risk of this call: the row's risk, or the call's own where it has one.
    Risk risk_of(const json& args) const { return behaviour.call_risk ? behaviour.call_risk(args) : risk; }
    bool available() const { return !behaviour.available || behaviour.available(); }
};

// The 20 built-in tools in the order they are offered (those this platform
// lacks are left out of the offer, see tool_definitions()).
const std::vector<ToolSpec>& tool_specs();
// The row of `name`; nullptr for any other name (external tools included).
const ToolSpec* find_tool_spec(std::string_view name);
