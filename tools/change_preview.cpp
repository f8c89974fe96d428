/*
 * Builds the detail text of confirmation cards before a change runs: line diffs for writes and
 * edits, file counts and byte totals for moves, trashing and shell targets, and a note on which
 * parts of a shell command the change journal can undo. Each preview looks at the file system at
 * the moment it is asked for. change_preview picks the preview through the tool's row in the tool
 * table, and confirm_detail puts it together with the call's arguments. Every costly step is
 * bounded: the bytes read for a diff, the size of the diff table, and the entries and time of a
 * folder walk.
 */
#include "tools/change_preview.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "base/home.h"
#include "store/change_journal.h"
#include "text/utf8.h"
#include "tools/access.h"
#include "tools/catalogue.h"
#include "tools/file_io.h"
#include "tools/paths.h"
#include "tools/platform.h"
#include "tools/shell_targets.h"
#include "tools/tool_specs.h"

namespace {

// A file larger than PREVIEW_READ_MAX is not read for a diff; DIFF_CELLS_MAX bounds old lines
// times new lines for the aligned diff; LINE_CHARS is the characters shown per diff line;
// SHELL_PATHS_MAX is the most paths a shell card lists.
constexpr uint64_t PREVIEW_READ_MAX = 5'000'000;
constexpr size_t DIFF_CELLS_MAX = 4'000'000;
constexpr size_t LINE_CHARS = 200;
constexpr size_t SHELL_PATHS_MAX = 5;

// A final newline ends the last line without adding an empty one: "a\n\nb" gives "a", "", "b", and
// "a\n" gives just "a".
std::vector<std::string_view> raw_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    if (text.empty()) return lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            if (start < text.size()) lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool looks_binary(std::string_view data) { return !text::is_valid(data) || data.find('\0') != std::string_view::npos; }

// Divides by 1024 until the value is below 1024 or the unit is TB; the loop runs at least once
// here, so `unit` is never -1 when indexing. 1536 gives "1.5 KB", 5,000,000 gives "4.8 MB".
std::string human_bytes(uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " 字节";
    const char* units[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    int unit = -1;
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f %s", value, units[unit]);
    return buf;
}

// The edit script of the middle lines (after common ends are trimmed): ' ', '-', '+'.
std::vector<std::pair<char, std::string_view>> edit_script(const std::vector<std::string_view>& a,
                                                           const std::vector<std::string_view>& b) {
    std::vector<std::pair<char, std::string_view>> out;
    // Above the cap the LCS table would be too big, so the result is one removal block followed by
    // one addition block.
    if (a.size() * b.size() > DIFF_CELLS_MAX) {
        // Too large to align line by line: everything old goes, everything new comes.
        for (auto line : a) out.push_back({'-', line});
        for (auto line : b) out.push_back({'+', line});
        return out;
    }
    size_t n = a.size(), m = b.size();
    // at(i, j) holds the length of the longest common subsequence of a[i..] and b[j..], filled
    // from the ends backwards; row m and column n stay zero as the base case.
    std::vector<uint32_t> lcs((n + 1) * (m + 1), 0);
    auto at = [&](size_t i, size_t j) -> uint32_t& { return lcs[i * (m + 1) + j]; };
    for (size_t i = n; i-- > 0;)
        for (size_t j = m; j-- > 0;) at(i, j) = a[i] == b[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    size_t i = 0, j = 0;
    while (i < n || j < m) {
        if (i < n && j < m && a[i] == b[j]) {
            out.push_back({' ', a[i]});
            ++i, ++j;
        } else if (i < n && (j == m || at(i + 1, j) >= at(i, j + 1))) {
            out.push_back({'-', a[i++]});
        } else {
            out.push_back({'+', b[j++]});
        }
    }
    return out;
}

bool inside_user_home(const std::string& path) {
    std::string home = canonical_path(user_home());
    // Expects an already canonical path; the "/" in the test keeps "/home/al" from counting as
    // inside "/home/alice".
    return path == home || path.starts_with(home + "/");
}

std::string impact_text(const std::string& path) {
    std::string canonical = canonical_path(path);
    Impact impact = measure_impact(canonical);
    // The counts are measured on the canonical path while the text shows the path as given; "至少"
    // marks both numbers when the walk stopped early.
    std::string text = path + ":" + (impact.cut_short ? "至少 " : "") + std::to_string(impact.files) + " 个文件," +
                       (impact.cut_short ? "至少 " : "共 ") + human_bytes(impact.bytes);
    if (!inside_user_home(canonical)) text += "\n⚠️ 这个位置在你的个人文件夹之外";
    return text;
}

std::optional<std::string> read_for_preview(const std::string& path) {
    auto bytes = read_regular_file(path, PREVIEW_READ_MAX);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

std::string undo_limit_note(uint64_t size) {
    // A file exactly at the journal's single-file limit gets no warning; only a larger one does.
    return size > journal::limits().single_file_bytes ? "\n⚠️ 文件超过撤销上限,这次改动完成后不能撤销。" : "";
}

}  // namespace

std::optional<std::string> write_preview(const json& args) {
    auto raw = arg_string(args, "path");
    auto content = arg_string(args, "content");
    if (!raw || !content) return std::nullopt;
    std::string path = canonical_path(resolve_path(*raw));
    struct stat st {};
    // When stat fails the file is taken as new and diffed against empty text, so every line shows
    // as added.
    if (::stat(path.c_str(), &st) != 0) return "新建 " + path + "(" + human_bytes(content->size()) + ")\n" + text_diff("", *content);
    auto before = read_for_preview(path);
    // Exists but could not be read within PREVIEW_READ_MAX: no diff, and the undo note uses the
    // size stat reported.
    if (!before) return "覆盖 " + path + "(原文件太大或读不到,不显示差异)" + undo_limit_note(static_cast<uint64_t>(st.st_size));
    return "覆盖 " + path + "\n" + text_diff(*before, *content) + undo_limit_note(before->size());
}

std::optional<std::string> edit_preview(const json& args) {
    auto raw = arg_string(args, "path");
    auto old_text = arg_string(args, "old");
    auto new_text = arg_string(args, "new");
    if (!raw || !old_text || !new_text || old_text->empty()) return std::nullopt;
    std::string path = canonical_path(resolve_path(*raw));
    auto before = read_for_preview(path);
    if (!before) return std::nullopt;
    size_t at = before->find(*old_text);
    // The preview is given only when `old` occurs exactly once (the second search starts after the
    // first match): for "aXbXc" and old "X" there is no preview, and confirm_detail then shows
    // only the arguments.
    if (at == std::string::npos || before->find(*old_text, at + old_text->size()) != std::string::npos) return std::nullopt;
    std::string after = before->substr(0, at) + *new_text + before->substr(at + old_text->size());
    return "编辑 " + path + "\n" + text_diff(*before, after) + undo_limit_note(before->size());
}

namespace {

// Splits a command line the way a shell would for plain words: quotes and
// backslashes, with ";", "&", "|" ending a command. Each command is a list of words.
std::vector<std::vector<std::string>> shell_words(std::string_view line) {
    std::vector<std::vector<std::string>> commands(1);
    std::string word;
    bool in_word = false;
    auto end_word = [&] {
        if (in_word) commands.back().push_back(word);
        word.clear();
        in_word = false;
    };
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        // Quoted text is copied without escape handling up to the next matching quote, or to the
        // end when unclosed; "ab'c d'e" is one word "abc de", and '' makes an empty word.
        if (c == '\'' || c == '"') {
            size_t close = line.find(c, i + 1);
            if (close == std::string_view::npos) close = line.size();
            word.append(line.substr(i + 1, close - i - 1));
            in_word = true;
            i = close;
        } else if (c == '\\' && i + 1 < line.size()) {
            word.push_back(line[++i]);
            in_word = true;
        } else if (c == ';' || c == '&' || c == '|' || c == '\n') {
            end_word();
            // A new command starts only when the current one has words, so "&&" and "||" leave no
            // empty commands behind.
            if (!commands.back().empty()) commands.emplace_back();
        } else if (c == ' ' || c == '\t') {
            end_word();
        } else {
            word.push_back(c);
            in_word = true;
        }
    }
    end_word();
    return commands;
}

// The paths a changing command names: the non-option words of rm, mv, chmod …,
// the starting points of find, the output of dd.
std::vector<std::string> command_targets(const std::vector<std::string>& words) {
    static const char* const changing[] = {"rm", "rmdir", "mv", "chmod", "chown", "chgrp", "shred", "truncate",
                                           "unlink", "srm", "find", "dd", "cp", "rsync"};
    std::vector<std::string> targets;
    size_t first = 0;
    while (first < words.size() && (words[first] == "sudo" || words[first].find('=') != std::string::npos)) ++first;
    if (first >= words.size()) return targets;
    // Keeps what follows the last '/', or the whole word when there is none (npos + 1 wraps to 0),
    // so "/bin/rm" is matched as "rm".
    std::string program = words[first].substr(words[first].rfind('/') + 1);
    if (std::find(std::begin(changing), std::end(changing), program) == std::end(changing)) return targets;
    bool mode_word = program == "chmod" || program == "chown" || program == "chgrp";
    for (size_t i = first + 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (program == "dd") {
            if (w.starts_with("of=")) targets.push_back(w.substr(3));
            continue;
        }
        // For find only the starting points before the first option count. "sudo chmod -R 755
        // /srv/x" gives just "/srv/x": the option and the mode word are skipped.
        if (program == "find" && w.starts_with("-")) break;
        if (w.starts_with("-") || w.empty()) continue;
        if (mode_word) {
            mode_word = false;  // the mode or owner comes before the paths
            continue;
        }
        targets.push_back(w);
    }
    return targets;
}

std::string joined(const std::vector<std::string>& parts, const char* separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

// Whether the command's changes can be undone: what the journal will keep before
// it runs, and what it cannot (inline code, programs whose changes cannot be read
// from the command, targets outside the home or over the journal's bounds).
std::string shell_undo_note(const std::string& command, const std::string& cwd) {
    ShellPlan plan = read_shell_targets(command, cwd);
    journal::ShellCost cost = journal::shell_cost(plan.targets);
    std::vector<std::string> covered, reasons;
    for (const auto& target : plan.targets) {
        // A target counts as covered unless shell_cost refused its path.
        bool refused = std::any_of(cost.refused.begin(), cost.refused.end(), [&](const auto& r) { return r.first == target.path; });
        if (!refused) covered.push_back(target.path);
    }
    if (plan.inline_code) reasons.push_back("命令里有内联代码(如 python3 -c),它改动什么无法预先读出");
    if (!plan.unknown.empty()) reasons.push_back(joined(plan.unknown, "、") + " 会改动哪些文件无法预先读出");
    if (plan.hidden) reasons.push_back("有路径写在变量或命令替换里,无法预先读出");
    for (const auto& [path, why] : plan.refused) reasons.push_back(path + " " + why);
    for (const auto& [path, why] : cost.refused) reasons.push_back(path + " " + why);
    // Three outcomes: nothing touched and nothing unknown; nothing the journal will keep, with
    // every reason; or the kept paths, followed by the reasons for the rest.
    if (covered.empty() && reasons.empty()) return "这条命令不改动文件。";
    if (covered.empty()) return "无法撤销:" + joined(reasons, ";") + "。";
    // At most SHELL_PATHS_MAX paths are named; with 7 covered, five are listed followed by "等 7
    // 处".
    std::vector<std::string> shown(covered.begin(), covered.begin() + static_cast<long>(std::min(covered.size(), SHELL_PATHS_MAX)));
    std::string text = "可撤销:执行前先保存 " + joined(shown, "、") +
                       (covered.size() > shown.size() ? " 等 " + std::to_string(covered.size()) + " 处" : "") +
                       " 的原样,做完可用「撤销」找回。";
    if (!reasons.empty()) text += "\n其余改动无法撤销:" + joined(reasons, ";") + "。";
    return text;
}

}  // namespace

std::optional<std::string> shell_preview(const json& args) {
    auto command = arg_string(args, "command");
    std::string cwd = resolve_path(arg_string(args, "cwd").value_or(""));
    if (!command) return std::nullopt;
    std::string text = shell_undo_note(*command, cwd);
    // The undo note is always given; the per-path impact is added only when the command counts as
    // dangerous (judged without `cwd`).
    if (!is_dangerous_command(*command)) return text;
    std::vector<std::string> lines;
    bool unreadable = false;
    for (const auto& words : shell_words(*command)) {
        for (const auto& target : command_targets(words)) {
            if (lines.size() == SHELL_PATHS_MAX) break;
            // A target with a variable, command substitution or glob character is not measured,
            // only flagged by the last line of the card.
            if (target.find_first_of("$`*?[{") != std::string::npos) {
                unreadable = true;
                continue;
            }
            // Relative targets are joined to the starting folder; "/" and "~" paths go through
            // resolve_path.
            std::string path = target.starts_with("/") || target.starts_with("~") ? resolve_path(target) : cwd + "/" + target;
            lines.push_back(impact_text(path));
        }
    }
    if (!lines.empty()) text += "\n这条命令涉及:";
    for (const auto& line : lines) text += "\n" + line;
    if (unreadable) text += "\n另有含通配符或变量的路径,无法预估影响。";
    return text;
}


std::string text_diff(std::string_view before, std::string_view after, size_t max_lines) {
    if (looks_binary(before) || looks_binary(after))
        return "二进制内容:原有 " + human_bytes(before.size()) + " → 新 " + human_bytes(after.size()) + "(不显示差异)";
    if (before == after) return "(内容没有变化)";
    auto a = raw_lines(before), b = raw_lines(after);
    size_t prefix = 0;
    while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
    size_t suffix = 0;
    // The suffix may only use lines past the common prefix, so a line is never counted in both.
    while (suffix < a.size() - prefix && suffix < b.size() - prefix && a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix])
        ++suffix;
    std::vector<std::string_view> mid_a(a.begin() + prefix, a.end() - suffix), mid_b(b.begin() + prefix, b.end() - suffix);

    std::vector<std::pair<char, std::string_view>> ops;
    size_t context = std::min<size_t>(prefix, 2);
    for (size_t i = prefix - context; i < prefix; ++i) ops.push_back({' ', a[i]});
    for (auto& op : edit_script(mid_a, mid_b)) ops.push_back(op);
    for (size_t i = a.size() - suffix; i < std::min(a.size(), a.size() - suffix + 2); ++i) ops.push_back({' ', a[i]});

    // The counts cover every change, including lines later hidden by max_lines.
    size_t removed = 0, added = 0;
    for (const auto& op : ops) {
        if (op.first == '-') ++removed;
        if (op.first == '+') ++added;
    }
    std::string out = "第 " + std::to_string(prefix - context + 1) + " 行起(删 " + std::to_string(removed) + " 行,加 " +
                      std::to_string(added) + " 行):";
    size_t shown = 0, unchanged_run = 0;
    for (size_t i = 0; i < ops.size(); ++i) {
        auto [kind, line] = ops[i];
        // A long unchanged stretch between two changes folds to one line.
        unchanged_run = kind == ' ' ? unchanged_run + 1 : 0;
        // An unchanged run keeps its first two and last two lines; the third becomes "…" and the
        // rest are skipped. A run of 4 shows whole, a run of 5 loses one line. Folding never
        // happens in the last two ops, so trailing context stays.
        if (kind == ' ' && unchanged_run > 2 && i + 2 < ops.size() && ops[i + 1].first == ' ' && ops[i + 2].first == ' ') {
            if (unchanged_run == 3) out += "\n  …";
            continue;
        }
        // Folded lines do not count toward max_lines; the remainder count includes every op not
        // yet reached.
        if (shown == max_lines) {
            out += "\n…(还有 " + std::to_string(ops.size() - i) + " 行未显示)";
            break;
        }
        out += "\n";
        out += kind;
        out += " " + text::shorten(line, LINE_CHARS);
        ++shown;
    }
    return out;
}

Impact measure_impact(const std::string& path, uint64_t max_entries, std::chrono::milliseconds max_time) {
    Impact impact;
    auto deadline = std::chrono::steady_clock::now() + max_time;
    uint64_t seen = 0;
    std::vector<std::string> pending{path};
    while (!pending.empty()) {
        std::string current = std::move(pending.back());
        pending.pop_back();
        // Every popped path counts toward max_entries, folders included; passing it or the
        // deadline returns the partial totals with cut_short set.
        if (++seen > max_entries || std::chrono::steady_clock::now() > deadline) {
            impact.cut_short = true;
            return impact;
        }
        struct stat st {};
        // lstat does not follow links, so a link counts as one file of its own size and a linked
        // folder is not entered; paths that cannot be stat'ed or opened are skipped without
        // setting cut_short.
        if (::lstat(current.c_str(), &st) != 0) continue;
        if (!S_ISDIR(st.st_mode)) {
            ++impact.files;
            impact.bytes += static_cast<uint64_t>(st.st_size);
            continue;
        }
        DIR* dir = ::opendir(current.c_str());
        if (!dir) continue;
        while (dirent* entry = ::readdir(dir)) {
            std::string_view name = entry->d_name;
            if (name != "." && name != "..") pending.push_back(current + "/" + std::string(name));
        }
        ::closedir(dir);
    }
    return impact;
}

std::optional<std::string> trash_preview(const json& args) {
    auto path = arg_string(args, "path");
    if (!path) return std::nullopt;
    return std::string("将移入") + platform::trash_name() + "(可撤销)\n" + impact_text(resolve_path(*path));
}

std::optional<std::string> move_preview(const json& args) {
    auto from = arg_string(args, "from");
    auto to = arg_string(args, "to");
    if (!from || !to) return std::nullopt;
    std::string text = "移动 " + resolve_path(*from) + " → " + resolve_path(*to) + "(可撤销)\n" + impact_text(resolve_path(*from));
    if (!inside_user_home(canonical_path(resolve_path(*to)))) text += "\n⚠️ 目标位置在你的个人文件夹之外";
    return text;
}

std::optional<std::string> change_preview(const std::string& name, const json& args) {
    const ToolSpec* spec = find_tool_spec(name);
    if (!spec || !spec->behaviour.preview) return std::nullopt;
    return spec->behaviour.preview(args);
}

std::string confirm_detail(const std::string& name, const json& args) {
    // Indented by two, non-ASCII kept as is, and invalid UTF-8 replaced by U+FFFD instead of
    // throwing.
    std::string raw = args.dump(2, ' ', false, json::error_handler_t::replace);
    auto preview = change_preview(name, args);
    if (!preview) return raw;
    const ToolSpec* spec = find_tool_spec(name);
    // `spec` is set here, since change_preview returns text only when the row was found; without
    // preview_after_args the card shows only the preview.
    return spec->behaviour.preview_after_args ? raw + "\n\n" + *preview : *preview;
}
