// The judgement of one shell command: the user's rules first (deny in every
// mode), then the mode. A command that asks is shown segment by segment with each
// segment's verdict, and the card offers the patterns that would let the same
// command run for the rest of the conversation, when such patterns exist.
#include <algorithm>

#include "base/home.h"
#include "text/utf8.h"
#include "tools/access.h"
#include "tools/command_patterns.h"
#include "tools/command_rules_file.h"

namespace {

const char* const CATASTROPHIC_WHY = "灾难级:可能毁掉整个主目录、系统文件夹或磁盘";

std::string deny_text(const std::string& pattern) {
    return "【未执行】这条命令符合用户设下的禁止规则「" + pattern +
           "」,在任何模式下都不会执行。不要换个写法重试;如确实需要,请用户在 设置 → 命令规则 里删掉这条规则。";
}

struct Piece {
    std::string text;
    size_t start = 0, end = 0;  // where it stands in the command
    std::string dir;            // the folder it runs in
};

// The segments, each with the folder a `cd` before it moved to.
std::vector<Piece> pieces_of(const std::string& text, const std::string& cwd) {
    std::vector<Piece> out;
    std::string dir = cwd.empty() ? user_home() : cwd;
    for (std::string_view seg : command_segments(text)) {
        size_t start = static_cast<size_t>(seg.data() - text.data());
        out.push_back({std::string(seg), start, start + seg.size(), dir});
        if (seg == "cd" || seg.starts_with("cd ")) {
            auto paths = shell_paths(seg, dir);
            dir = paths.size() > 1 ? paths[1] : user_home();
        }
    }
    return out;
}

// The command with the covered segments replaced by `true`, to judge what is left.
std::string without(const std::string& text, const std::vector<Piece>& pieces, const std::vector<bool>& covered) {
    std::string out;
    size_t from = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (!covered[i]) continue;
        out.append(text, from, pieces[i].start - from).append("true");
        from = pieces[i].end;
    }
    return out.append(text, from, std::string::npos);
}

std::optional<std::string> first_allowing(const std::vector<std::string>& patterns, const Piece& piece) {
    for (const auto& p : patterns)
        if (pattern_allows(p, piece.text, piece.dir)) return p;
    return std::nullopt;
}

std::optional<std::string> later_code_path(const std::string& command, const std::string& cwd) {
    if (is_read_only_command(command)) return std::nullopt;
    for (const auto& path : shell_paths(command, cwd.empty() ? user_home() : cwd))
        if (runs_code_later(path)) return path;
    return std::nullopt;
}

// A card must show which part asks: when only the whole asks (a pipe into
// `xargs`, a fork bomb across segments), every changing segment carries the reason.
void make_one_ask(std::vector<SegmentVerdict>& verdicts, const std::string& why) {
    if (std::any_of(verdicts.begin(), verdicts.end(), [](const auto& v) { return v.verdict == "asks"; })) return;
    for (auto& v : verdicts)
        if (!is_read_only_command(v.text)) v = {v.text, "asks", why};
    if (std::none_of(verdicts.begin(), verdicts.end(), [](const auto& v) { return v.verdict == "asks"; }))
        for (auto& v : verdicts) v = {v.text, "asks", why};
}

AccessDecision ask_with(std::string title, std::vector<SegmentVerdict> segments, std::vector<std::string> grant = {}) {
    AccessDecision d = AccessDecision::ask(std::move(title));
    d.segments = std::move(segments);
    d.grant = std::move(grant);
    return d;
}

// The patterns that would let this very command run, or none when the card may
// not offer a grant (a catastrophic or elevated segment, a start-up file, the
// home, or a command the patterns would still not cover as a whole).
std::vector<std::string> grant_offer(const std::string& text, const std::string& cwd,
                                     const std::vector<Piece>& pieces, const std::vector<SegmentVerdict>& verdicts,
                                     std::vector<std::string> allowed) {
    std::vector<std::string> offer;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (verdicts[i].verdict != "asks") continue;
        if (shell_reaches_app_home(pieces[i].text, pieces[i].dir, false)) return {};
        auto pattern = grant_pattern(pieces[i].text, pieces[i].dir);
        if (!pattern) return {};
        if (std::find(offer.begin(), offer.end(), *pattern) == offer.end()) offer.push_back(*pattern);
    }
    allowed.insert(allowed.end(), offer.begin(), offer.end());
    std::vector<bool> covered(pieces.size());
    for (size_t i = 0; i < pieces.size(); ++i) covered[i] = first_allowing(allowed, pieces[i]).has_value();
    if (is_dangerous_command(without(text, pieces, covered), cwd)) return {};
    return offer;
}

}  // namespace

AccessDecision judge_shell(AccessMode mode, const std::string& command, const std::string& cwd,
                           const std::vector<std::string>& granted) {
    std::string text = text::trim(command);
    CommandRules rules = load_command_rules();
    for (const auto& rule : rules.deny)
        if (pattern_names(rule.pattern, text)) return AccessDecision::deny(deny_text(rule.pattern));
    if (mode == AccessMode::Plan)
        return is_read_only_command(text) ? AccessDecision::run()
                                          : AccessDecision::deny(plan_refusal("这条命令会改动系统"));
    if (mode == AccessMode::Bypass) return AccessDecision::run();

    std::optional<std::string> ask_rule;
    for (const auto& rule : rules.ask)
        if (!ask_rule && pattern_names(rule.pattern, text)) ask_rule = rule.pattern;
    bool catastrophic = is_catastrophic_command(text, cwd);
    std::vector<Piece> pieces = pieces_of(text, cwd);
    std::vector<SegmentVerdict> verdicts;
    std::string shell_title = "执行命令: " + text::shorten(command, 120);

    if (mode == AccessMode::Auto) {
        if (!catastrophic && !ask_rule) return AccessDecision::run();
        for (const auto& p : pieces) {
            if (is_catastrophic_command(p.text, p.dir)) verdicts.push_back({p.text, "asks", CATASTROPHIC_WHY});
            else if (ask_rule && pattern_names(*ask_rule, p.text))
                verdicts.push_back({p.text, "asks", "符合询问规则「" + *ask_rule + "」"});
            else verdicts.push_back({p.text, "runs", "自动模式直接执行"});
        }
        make_one_ask(verdicts, catastrophic ? CATASTROPHIC_WHY : "符合询问规则「" + ask_rule.value_or("") + "」");
        if (catastrophic) return ask_with("灾难级命令(自动模式也需确认): " + text::take_chars(command, 100), verdicts);
        return ask_with(shell_title, verdicts);
    }

    // Ask and accept-edits.
    auto later = later_code_path(text, cwd);
    auto danger = command_danger(text, cwd);
    if (!danger && !later && !ask_rule) return AccessDecision::run();

    std::vector<std::string> allowed = granted;
    for (const auto& rule : rules.allow) allowed.push_back(rule.pattern);
    std::vector<bool> covered(pieces.size(), false);
    for (size_t i = 0; i < pieces.size(); ++i) {
        const Piece& p = pieces[i];
        if (is_catastrophic_command(p.text, p.dir)) {
            verdicts.push_back({p.text, "asks", CATASTROPHIC_WHY});
        } else if (ask_rule && pattern_names(*ask_rule, p.text)) {
            verdicts.push_back({p.text, "asks", "符合询问规则「" + *ask_rule + "」"});
        } else if (auto path = later ? later_code_path(p.text, p.dir) : std::nullopt) {
            verdicts.push_back({p.text, "asks", "改动会自动运行代码的文件 " + *path});
        } else if (auto why = command_danger(p.text, p.dir)) {
            if (auto by = first_allowing(allowed, p)) {
                bool grant = std::find(granted.begin(), granted.end(), *by) != granted.end();
                verdicts.push_back({p.text, "runs", (grant ? "本对话已允许「" : "规则允许「") + *by + "」"});
                covered[i] = true;
            } else {
                verdicts.push_back({p.text, "asks", *why});
            }
        } else {
            verdicts.push_back({p.text, "runs", is_read_only_command(p.text) ? "只读" : "不改动已有文件"});
        }
    }
    if (!catastrophic && !ask_rule && !later && !is_dangerous_command(without(text, pieces, covered), cwd))
        return AccessDecision::run();

    make_one_ask(verdicts, later ? "改动会自动运行代码的文件 " + *later : danger.value_or("会改动系统"));
    std::vector<std::string> offer;
    if (!catastrophic && !ask_rule && !later) offer = grant_offer(text, cwd, pieces, verdicts, allowed);
    if (later) return ask_with("修改会自动运行的文件(登录/启动时执行): " + *later, verdicts);
    return ask_with(shell_title, verdicts, offer);
}
