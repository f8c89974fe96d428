#include "tools/access.h"

#include "base/home.h"
#include "text/utf8.h"
#include "tools/catalogue.h"
#include "tools/external.h"
#include "tools/paths.h"
#include "tools/shell_boundary.h"
#include "tools/tool_specs.h"

const char* const HOME_GUARD_REFUSAL =
    "【操作未执行】目标是Kelvo自身的配置/记忆/留痕文件,工具层不允许修改它们。如需更新记忆请用 "
    "save_memory;其他控制面文件只有用户本人能改。";
const char* const DENIED_SERVER_REFUSAL =
    "【未执行】这个 MCP server 被你设为「拒绝」。如需用它,去技能/连接器设置改成「询问」或「信任」。";

namespace {

struct ModeRow {
    AccessMode mode;
    const char* id;
    const char* label;
    const char* desc;
    bool needs_enable;
};

const ModeRow MODES[] = {
    {AccessMode::Ask, "ask", "询问", "默认:危险操作先问你,其余直接做", false},
    {AccessMode::AcceptEdits, "accept_edits", "接受编辑", "写文件/改文件自动放行,删除等危险仍先问", false},
    {AccessMode::Plan, "plan", "计划", "只调查不动手,先给你一份可执行计划,确认后再做", false},
    {AccessMode::Auto, "auto", "自动", "全自动:除灾难级命令外都不打扰你", false},
    {AccessMode::Bypass, "bypass", "绕过", "完全放手:连灾难级命令也不拦(慎用)", true},
};

}  // namespace

std::string plan_refusal(const char* reason) {
    return std::string("【计划模式】现在只做规划不动手,") + reason +
           "被拒绝。继续用只读工具(读文件/列目录/搜索/联网)把情况摸清,最后用 update_plan "
           "输出一份可执行的完整计划;用户确认后会切到执行模式真正落地。";
}

namespace {

bool within(const std::string& path, std::string home) {
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    if (home == "/") return true;
    return path == home || (path.size() > home.size() && path.starts_with(home) && path[home.size()] == '/');
}

}  // namespace

// Files that make code run later, at the next login, shell or desktop start, on a
// timer, or when another program starts (git, ssh, npm, the editor): writing one
// is as grave as running the code it holds.
bool runs_code_later(const std::string& given) {
    std::string path = lexical_path(given);
    std::string home = lexical_path(user_home());
    for (const std::string& p : {path, canonical_path(path)}) {
        if (!within(p, home) || p == home) {
            if (p.starts_with("/var/spool/cron") || p.starts_with("/etc/cron")) return true;
            continue;
        }
        std::string rel = p.substr(home.size() + 1);
        for (const char* name : {".zshenv", ".zprofile", ".zlogin", ".zlogout", ".zshrc", ".bashrc", ".bash_profile",
                                 ".bash_login", ".bash_logout", ".profile", ".xprofile", ".xinitrc", ".xsession",
                                 ".xsessionrc", ".pam_environment", ".config/fish/config.fish",
                                 // Other programs run what these name: git's core.fsmonitor and
                                 // hooks, ssh's rc and ProxyCommand, npm's and yarn's scripts,
                                 // the editors' start-up commands, gdb's init.
                                 ".gitconfig", ".ssh/rc", ".ssh/config", ".npmrc", ".yarnrc", ".yarnrc.yml",
                                 ".vimrc", ".exrc", ".gdbinit"})
            if (rel == name) return true;
        for (const char* dir : {".config/autostart", ".local/share/applications", ".config/systemd/user",
                                ".config/environment.d", ".config/fish/conf.d", "Library/LaunchAgents",
                                ".config/git", ".config/nvim", ".vim/plugin", ".config/plasma-workspace/env",
                                ".config/autostart-scripts"})
            if (within(p, home + "/" + dir)) return true;
    }
    return false;
}

namespace {

std::optional<std::string> later_code_title(const ToolSpec& spec, const json& args) {
    if (spec.behaviour.paths != ToolSpec::Paths::Written) return std::nullopt;
    for (const char* key : {"path", "to"}) {
        auto value = arg_string(args, key);
        if (value && runs_code_later(resolve_path(*value)))
            return "修改会自动运行的文件(登录/启动时执行): " + resolve_path(*value);
    }
    return std::nullopt;
}

// A trusted server's word about its tool counts (only trusted ones: the
// protocol's annotations are hints anyone can write): a tool that only reads
// runs in plan mode, one that destroys asks where changes ask.
AccessDecision check_external(AccessMode mode, const std::string& name) {
    std::string trust = external_trust(name);
    if (trust == "deny") return AccessDecision::deny(DENIED_SERVER_REFUSAL);
    ExternalToolHints hints = trust == "trusted" ? external_tool_hints(name) : ExternalToolHints{};
    if (mode == AccessMode::Plan) {
        if (hints.read_only && !hints.destructive) return AccessDecision::run();
        return AccessDecision::deny(plan_refusal("外部 MCP 工具调用"));
    }
    if ((mode == AccessMode::Ask || mode == AccessMode::AcceptEdits) && (trust != "trusted" || hints.destructive))
        return AccessDecision::ask("调用外部工具: " + external_tool_display(name));
    return AccessDecision::run();
}

bool touches_home(const ToolSpec* spec, const std::string& name, const json& args) {
    bool read_only = tool_risk(name).read_only;
    bool searched = spec && spec->behaviour.paths == ToolSpec::Paths::Searched;
    for (const char* key : {"path", "from", "to", "dir", "cwd"}) {
        auto value = arg_string(args, key);
        if (!value) continue;
        std::string path = resolve_path(*value);
        if (!read_only && is_inside_app_home(path)) return true;
        // The key and the tokens of tool servers are never read by a tool, and the
        // searches never look inside the home, in any mode.
        if (read_only && is_secret_file(path)) return true;
        if (searched && is_inside_app_home(path)) return true;
    }
    return spec && spec->behaviour.reaches_app_home && spec->behaviour.reaches_app_home(args);
}

}  // namespace

bool shell_call_reaches_app_home(const json& args) {
    auto command = arg_string(args, "command");
    if (!command) return false;
    std::string cwd = resolve_path(arg_string(args, "cwd").value_or(""));
    // Contained commands cannot see the home, so only a change aimed at it is
    // refused (it would do nothing); without the boundary reading it is refused
    // as well, and so is a recursive command over a folder that holds it.
    if (boundary::available())
        return !is_read_only_command(*command) && shell_reaches_app_home(*command, cwd, false);
    return shell_reaches_app_home(*command, cwd, true);
}

AccessMode parse_mode(const std::optional<std::string>& text) {
    if (!text) return AccessMode::Ask;
    if (*text == "accept_edits") return AccessMode::AcceptEdits;
    if (*text == "plan" || *text == "readonly") return AccessMode::Plan;
    if (*text == "auto" || *text == "full") return AccessMode::Auto;
    if (*text == "bypass") return AccessMode::Bypass;
    return AccessMode::Ask;
}

std::string mode_id(AccessMode mode) {
    for (const auto& row : MODES)
        if (row.mode == mode) return row.id;
    return "ask";
}

json access_modes_json() {
    json out = json::array();
    int key = 1;
    for (const auto& row : MODES)
        out.push_back({{"id", row.id},
                       {"label", row.label},
                       {"desc", row.desc},
                       {"key", std::to_string(key++)},
                       {"needs_enable", row.needs_enable}});
    return out;
}

ToolRisk tool_risk(const std::string& name) {
    const ToolSpec* spec = find_tool_spec(name);
    // Anything outside the table (external tools, unknown names) counts as dangerous.
    if (!spec) return {false, true};
    return {spec->risk == ToolSpec::Risk::ReadOnly, spec->risk >= ToolSpec::Risk::Dangerous};
}

bool is_inside_app_home(const std::string& path) {
    // Both sides are compared as written (normalised) and with their links
    // followed, so neither "~/Desktop/../.kelvo" nor a link into the home slips by,
    // and a home reached through a link is still recognised.
    std::string home = lexical_path(app_home());
    std::string real_home = canonical_path(home);
    for (const std::string& p : {lexical_path(path), canonical_path(path)})
        if (within(p, home) || within(p, real_home)) return true;
    return is_app_home_by_identity(path);
}

std::optional<std::string> confirm_title(const std::string& name, const json& args) {
    const ToolSpec* spec = find_tool_spec(name);
    if (!spec || !spec->confirm_title) return std::nullopt;
    return spec->confirm_title(args);
}

AccessDecision check_access(AccessMode mode, const std::string& name, const json& args,
                            const std::vector<std::string>& granted) {
    using Risk = ToolSpec::Risk;
    const ToolSpec* spec = find_tool_spec(name);
    bool guarded = !spec || spec->behaviour.paths != ToolSpec::Paths::OwnHome;
    if (guarded && touches_home(spec, name, args)) return AccessDecision::deny(HOME_GUARD_REFUSAL);
    if (is_external_tool_name(name)) return check_external(mode, name);
    if (name == "run_shell")
        return judge_shell(mode, arg_string(args, "command").value_or(""),
                           resolve_path(arg_string(args, "cwd").value_or("")), granted);

    // Anything outside the table (unknown names) counts as dangerous.
    Risk risk = spec ? spec->risk_of(args) : Risk::Dangerous;
    switch (mode) {
    case AccessMode::Ask:
    case AccessMode::AcceptEdits:
        if (spec)
            if (auto title = later_code_title(*spec, args)) return AccessDecision::ask(*title);
        if (mode == AccessMode::AcceptEdits && risk == Risk::Edit) return AccessDecision::run();
        if (auto title = confirm_title(name, args)) return AccessDecision::ask(*title);
        if (risk >= Risk::Dangerous) return AccessDecision::ask(tool_label(name, args));
        return AccessDecision::run();
    case AccessMode::Plan:
        if (risk == Risk::ReadOnly) return AccessDecision::run();
        return AccessDecision::deny(
            plan_refusal(spec && spec->behaviour.plan_refusal ? spec->behaviour.plan_refusal : "这个工具会改动文件或系统"));
    case AccessMode::Auto:
        // Only a shell command is ever catastrophic; the card shows the command.
        if (risk == Risk::Catastrophic)
            return AccessDecision::ask("灾难级命令(自动模式也需确认): " +
                                       text::take_chars(arg_string(args, "command").value_or(""), 100));
        return AccessDecision::run();
    case AccessMode::Bypass:
        return AccessDecision::run();
    }
    return AccessDecision::run();
}
