// Whether a tool call may run: the five access modes the user picks per message,
// the risk class of every tool, the shell-command classifiers and the guard that
// keeps tools away from the application home. Decisions only read; nothing here
// changes the system.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/json.h"

enum class AccessMode { Ask, AcceptEdits, Plan, Auto, Bypass };

// "accept_edits", "plan"/"readonly", "auto"/"full", "bypass"; everything else,
// an absent value included, is Ask. Exact comparison.
AccessMode parse_mode(const std::optional<std::string>& text);
// The id written into trace records: "ask", "accept_edits", "plan", "auto", "bypass".
std::string mode_id(AccessMode mode);
// The reply of the `access_modes` command: the five modes in menu order.
json access_modes_json();

// One segment of a shell command as the card shows it: its text, "runs",
// "asks" or "refused", and why in a few words.
struct SegmentVerdict {
    std::string text;
    std::string verdict;
    std::string why;
    bool operator==(const SegmentVerdict&) const = default;
};

struct AccessDecision {
    enum class Kind { Run, Ask, Deny };
    Kind kind = Kind::Run;
    std::string text;  // the card title for Ask, the refusal for Deny
    // For shell commands that ask: each segment's verdict, and the patterns a
    // grant for this conversation would add (none when nothing may be granted).
    std::vector<SegmentVerdict> segments;
    std::vector<std::string> grant;

    static AccessDecision run() { return {Kind::Run, {}}; }
    static AccessDecision ask(std::string title) { return {Kind::Ask, std::move(title)}; }
    static AccessDecision deny(std::string text) { return {Kind::Deny, std::move(text)}; }
    bool operator==(const AccessDecision&) const = default;
};

// `granted`: the patterns the user granted in this conversation. The rules of
// rules.json are read on every call.
AccessDecision check_access(AccessMode mode, const std::string& name, const json& args,
                            const std::vector<std::string>& granted = {});

// The shell part of check_access, once the home guard has let the command pass.
AccessDecision judge_shell(AccessMode mode, const std::string& command, const std::string& cwd,
                           const std::vector<std::string>& granted);

struct ToolRisk {
    bool read_only = false;
    bool dangerous = false;
};
ToolRisk tool_risk(const std::string& name);

// The title of the confirmation card a call needs in ask mode, if any.
std::optional<std::string> confirm_title(const std::string& name, const json& args);

bool is_read_only_command(std::string_view command);
// `cwd` as for is_catastrophic_command: `tar cf` over an existing archive asks.
bool is_dangerous_command(std::string_view command, const std::string& cwd = "");
// Why a command changes something, in words for the card; nothing when it does not.
std::optional<std::string> command_danger(std::string_view command, const std::string& cwd = "");
// `cwd`: the folder the command starts in (empty: the user's home), which a
// relative target such as "*" or "." is taken from.
bool is_catastrophic_command(std::string_view command, const std::string& cwd = "");

// True when writing `path` makes code run later: a shell's start-up file, an
// autostart entry, a timer, or a file that makes git, ssh, npm or an editor run code.
bool runs_code_later(const std::string& path);

// True when `path` (already made absolute) lies inside the application home once
// ".", "..", repeated slashes and symbolic links are accounted for.
bool is_inside_app_home(const std::string& path);

// True when `path` is the home, or lies in it, by device and inode: under another
// mount of it, or as a hard link to a file in it.
bool is_app_home_by_identity(const std::string& path);
// True when `path` is the stored key (config.json), the tool servers' settings
// (mcp.json) or their tokens and registered clients (mcp_tokens/), under any name.
bool is_secret_file(const std::string& path);

// Whether a shell command, run in `cwd`, names the application home or something
// inside it, however spelled (~, $HOME, $KELVO_HOME, after a `cd`, through a link,
// as a glob). With `ancestors_count`, a recursive command (find, grep -r, rm -r…)
// aimed at a folder that holds the home reaches it too.
bool shell_reaches_app_home(std::string_view command, const std::string& cwd, bool ancestors_count);
// The same for a run_shell call: its "command" started in its "cwd", read the
// way the command boundary lets it see (the row of run_shell names this).
bool shell_call_reaches_app_home(const json& args);

// Every word of a shell command read as the path it would name (as
// shell_reaches_app_home reads them), relative words taken from `cwd` or the
// folder a `cd` went to.
std::vector<std::string> shell_paths(std::string_view command, const std::string& cwd);

// The refusal of plan mode with its reason ("这条命令会改动系统" …).
std::string plan_refusal(const char* reason);

// The fixed refusal texts the turn loop may show or test against.
extern const char* const HOME_GUARD_REFUSAL;
extern const char* const DENIED_SERVER_REFUSAL;
