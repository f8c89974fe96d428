// The three shell-command classifiers. They read a command the way zsh would be
// fooled least: every shell separator starts a new command, wrappers are looked
// through to the command they run, and constructs that run hidden code count as
// neither read-only nor harmless.
#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "text/utf8.h"
#include "base/home.h"
#include "tools/access.h"
#include "tools/paths.h"

namespace {

using Words = std::vector<std::string>;

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Single "&" (background), subshells, groups and pipes all start a new command.
bool is_separator(char c) { return c == ';' || c == '|' || c == '&' || c == '\n' || c == '(' || c == ')' || c == '{' || c == '}'; }

// The "&" of "2>&1", ">&2" and "&>file" belongs to a redirection, not a separator.
bool is_redirection_ampersand(std::string_view text, size_t i) {
    return text[i] == '&' && ((i > 0 && text[i - 1] == '>') || (i + 1 < text.size() && text[i + 1] == '>'));
}

// Splits at every separator, ignoring quotes (a separator inside quotes splits all
// the same, which can only find more commands). "${…}" is a parameter, not a group.
std::vector<std::string> split_command(std::string_view text) {
    std::vector<std::string> segments;
    std::string current;
    auto flush = [&] {
        std::string piece = text::trim(current);
        if (!piece.empty()) segments.push_back(std::move(piece));
        current.clear();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '{') {
            size_t close = text.find('}', i + 2);
            size_t end = close == std::string_view::npos ? text.size() : close + 1;
            current.append(text.substr(i, end - i));
            i = end - 1;
        } else if (is_separator(text[i]) && !is_redirection_ampersand(text, i)) {
            flush();
        } else {
            current.push_back(text[i]);
        }
    }
    flush();
    return segments;
}

// Words as the shell sees them: blanks inside quotes do not split, quotes are
// removed, and a backslash takes the next character literally ("\rm" is rm).
// `plain` tells for each word whether it was written as it reads: no quote, no
// backslash, no "$" and no leading "=" (zsh's path lookup).
Words split_words(std::string_view segment, std::vector<bool>* plain = nullptr) {
    Words words;
    std::string word;
    bool in_word = false;
    bool is_plain = true;
    char quote = 0;
    auto push = [&] {
        if (plain) plain->push_back(is_plain && !word.starts_with('='));
        words.push_back(std::move(word));
        is_plain = true;
    };
    for (size_t i = 0; i < segment.size(); ++i) {
        char c = segment[i];
        if (c == '\\' || c == '$' || (!quote && (c == '\'' || c == '"'))) is_plain = false;
        if (quote) {
            if (c == quote) {
                quote = 0;
            } else if (c == '\\' && quote == '"' && i + 1 < segment.size()) {
                word.push_back(segment[++i]);
            } else {
                word.push_back(c);
            }
        } else if (is_blank(c)) {
            if (in_word) push();
            word.clear();
            in_word = false;
        } else if (c == '\'' || c == '"') {
            quote = c;
            in_word = true;
        } else if (c == '\\' && i + 1 < segment.size()) {
            word.push_back(segment[++i]);
            in_word = true;
        } else {
            word.push_back(c);
            in_word = true;
        }
    }
    if (in_word) push();
    return words;
}

bool is_assignment(std::string_view word) {
    return word.find('=') != std::string_view::npos && !word.starts_with('/') && !word.starts_with('=');
}

std::string base_name(std::string_view word) {
    size_t slash = word.rfind('/');
    std::string name(slash == std::string_view::npos ? word : word.substr(slash + 1));
    // mkfs.ext4 and friends are mkfs.
    if (name.starts_with("mkfs.")) return "mkfs";
    return name;
}

// One simple command: its words, where its command word is, and whether a wrapper
// hid it in a way that cannot be read (then nothing about it is known).
struct Command {
    Words words;
    size_t at = 0;  // index of the command word (words.size() when there is none)
    bool opaque = false;
    std::vector<bool> plain;  // per word, see split_words

    // A command word written other than plainly ("=rm", "$'\x72m'", "${:-rm}",
    // "$x", quoted or escaped) may run anything: it cannot be read.
    bool plain_name() const { return at >= words.size() || (at < plain.size() && plain[at]); }

    std::string name() const { return at < words.size() ? base_name(words[at]) : ""; }
    // The second word of the command as written, leading assignments included.
    std::string subcommand() const { return words.size() > 1 ? words[1] : ""; }
    Words args() const { return at < words.size() ? Words(words.begin() + at + 1, words.end()) : Words{}; }
};

struct Wrapper {
    std::string_view name;
    std::initializer_list<std::string_view> value_options;  // options whose value is the next word
    int operands = 0;                                       // words to skip before the command (timeout's duration)
    std::string_view default_command;                       // what runs when none is given
};

const std::array<Wrapper, 12> WRAPPERS = {{
    {"env", {"-u", "--unset", "-C", "--chdir"}, 0, ""},
    {"nice", {"-n", "--adjustment"}, 0, ""},
    {"time", {"-o", "--output", "-f", "--format"}, 0, ""},
    {"nohup", {}, 0, ""},
    {"timeout", {"-s", "--signal", "-k", "--kill-after"}, 1, ""},
    {"xargs",
     {"-a", "--arg-file", "-d", "--delimiter", "-E", "-I", "-L", "-n", "--max-args", "-P", "--max-procs", "-s",
      "--max-chars", "--process-slot-var"},
     0, "echo"},
    {"stdbuf", {"-i", "-o", "-e", "--input", "--output", "--error"}, 0, ""},
    {"command", {}, 0, ""},
    {"builtin", {}, 0, ""},
    {"exec", {"-a"}, 0, ""},
    {"noglob", {}, 0, ""},
    {"nocorrect", {}, 0, ""},
}};

const Wrapper* find_wrapper(std::string_view name) {
    for (const auto& w : WRAPPERS)
        if (w.name == name) return &w;
    return nullptr;
}

// Looks through wrappers such as `env`, `nice` or `xargs` to the command they run.
Command parse_command(std::string_view segment) {
    Command cmd;
    cmd.words = split_words(segment, &cmd.plain);
    while (cmd.at < cmd.words.size() && is_assignment(cmd.words[cmd.at])) ++cmd.at;
    for (int depth = 0; depth < 16 && cmd.at < cmd.words.size(); ++depth) {
        const Wrapper* wrapper = find_wrapper(cmd.name());
        if (!wrapper) break;
        size_t i = cmd.at + 1;
        while (i < cmd.words.size()) {
            const std::string& w = cmd.words[i];
            if (w == "--") {
                ++i;
                break;
            }
            if (w.size() < 2 || w[0] != '-') {
                if (wrapper->name == "env" && is_assignment(w)) {
                    ++i;
                    continue;
                }
                break;
            }
            // env -S runs a command line of its own making; it cannot be read here.
            if (wrapper->name == "env" && (w.starts_with("-S") || w.starts_with("--split-string"))) {
                cmd.opaque = true;
                return cmd;
            }
            i += is_one_of(w, wrapper->value_options) ? 2 : 1;
        }
        i += static_cast<size_t>(wrapper->operands);
        if (i >= cmd.words.size()) {
            if (!wrapper->default_command.empty()) {
                cmd.words = {std::string(wrapper->default_command)};
                cmd.plain = {true};
                cmd.at = 0;
            }
            break;  // the wrapper alone: it is the command
        }
        cmd.words.erase(cmd.words.begin(), cmd.words.begin() + static_cast<long>(i));
        cmd.plain.erase(cmd.plain.begin(), cmd.plain.begin() + static_cast<long>(std::min(i, cmd.plain.size())));
        cmd.at = 0;
    }
    return cmd;
}

// "$(…)", backticks, "<(…)", ">(…)", "sudo", and a "(" glued to a word: zsh's
// "=(…)" and glob qualifiers such as "*(e:…:)" run code of their own.
bool has_hidden_code(std::string_view text) {
    if (text.find("$(") != std::string_view::npos || text.find('`') != std::string_view::npos ||
        text.find("<(") != std::string_view::npos || text.find(">(") != std::string_view::npos ||
        text.find("sudo") != std::string_view::npos)
        return true;
    for (size_t i = 1; i < text.size(); ++i) {
        if (text[i] != '(') continue;
        char before = text[i - 1];
        if (!is_blank(before) && !is_separator(before)) return true;
    }
    return false;
}

// The files written by the command's redirections, however spaced ("x>f",
// "x > f", "&>f", ">|f", ">&f", "<>f"); descriptor copies ("2>&1", ">&-") name
// none. Redirections inside quotes are text, not redirections.
std::vector<std::string> redirect_targets(std::string_view text) {
    std::vector<std::string> targets;
    char quote = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quote) {
            if (c == quote) quote = 0;
            else if (c == '\\' && quote == '"') ++i;
            continue;
        }
        if (c == '\\') {
            ++i;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            continue;
        }
        if (c != '>') continue;
        size_t j = i + 1;
        if (j < text.size() && (text[j] == '>' || text[j] == '|' || text[j] == '!')) ++j;
        if (j < text.size() && text[j] == '(') continue;  // process substitution, judged as hidden code
        if (j < text.size() && text[j] == '&') {
            ++j;
            if (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == '-')) {
                i = j;
                continue;
            }
        }
        while (j < text.size() && is_blank(text[j])) ++j;
        size_t end = j;
        while (end < text.size() && !is_blank(text[end]) && !is_separator(text[end]) && text[end] != '<' &&
               text[end] != '>')
            ++end;
        Words words = split_words(text.substr(j, end - j));
        targets.push_back(words.empty() ? "" : words.front());
        i = end - 1;
    }
    return targets;
}

bool runs_inline_code(const Command& cmd);

// Whether some command word is not written plainly, or a command runs inline code
// (with `hides_code`). The text is split here the way
// the shell splits it, quotes respected, so a separator inside quoted text does
// not make the rest of the quote look like a command.
bool has_unreadable_command_word(std::string_view text, bool hides_code = false) {
    char quote = 0;
    size_t start = 0;
    auto check = [&](size_t end) {
        Command cmd = parse_command(text.substr(start, end - start));
        return !cmd.plain_name() || (hides_code && runs_inline_code(cmd));
    };
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quote) {
            if (c == quote) quote = 0;
            else if (c == '\\' && quote == '"') ++i;
        } else if (c == '\\') {
            ++i;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '$' && i + 1 < text.size() && text[i + 1] == '{') {
            size_t close = text.find('}', i + 2);
            i = close == std::string_view::npos ? text.size() : close;
        } else if (is_separator(c) && !is_redirection_ampersand(text, i)) {
            if (check(i)) return true;
            start = i + 1;
        }
    }
    return check(text.size());
}

bool is_harmless_target(std::string_view target) {
    return is_one_of(target, {"/dev/null", "/dev/stdout", "/dev/stderr", "/dev/tty"});
}

bool redirects_to_file(std::string_view text) {
    for (const auto& target : redirect_targets(text))
        if (!is_harmless_target(target)) return true;
    return false;
}

bool is_recursive_delete(const Command& cmd) {
    std::string name = cmd.name();
    if (name == "rmdir") return true;
    if (name != "rm") return false;
    for (const auto& w : cmd.args()) {
        if (w == "--force" || w == "--recursive") return true;
        if (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find_first_of("rRf") != std::string::npos) return true;
    }
    return false;
}

bool find_changes_things(const Command& cmd) {
    for (const auto& w : cmd.args()) {
        if (is_one_of(w, {"-delete", "-exec", "-execdir", "-ok", "-okdir", "-fls"}) || w.starts_with("-fprint"))
            return true;
    }
    return false;
}

// `git branch`, `git tag` and `git remote` only list unless given something that
// creates, deletes, renames or reconfigures.
bool git_listing_only(const std::string& sub, const Words& rest) {
    if (sub == "remote") {
        for (const auto& w : rest) {
            if (w == "-v" || w == "--verbose") continue;
            return w == "show" || w == "get-url";
        }
        return true;
    }
    bool listing = false;
    bool positional = false;
    bool expect_value = false;
    for (const auto& w : rest) {
        if (expect_value) {
            expect_value = false;
            continue;
        }
        if (w == "-l" || w == "--list") {
            listing = true;
        } else if (is_one_of(w, {"--contains", "--no-contains", "--merged", "--no-merged", "--points-at", "--sort",
                                 "--format"})) {
            expect_value = true;
        } else if (is_one_of(w, {"-a", "--all", "-r", "--remotes", "-v", "-vv", "--verbose", "--show-current",
                                 "--color", "--no-color", "--column", "--no-column", "-i", "--ignore-case",
                                 "--no-abbrev", "--omit-empty"}) ||
                   w.starts_with("--sort=") || w.starts_with("--format=") || w.starts_with("--abbrev=") ||
                   w.starts_with("--color=") || w.starts_with("--column=") || w.starts_with("--contains=") ||
                   w.starts_with("--merged=") || w.starts_with("--no-merged=") || w.starts_with("--points-at=") ||
                   (sub == "tag" && w.starts_with("-n"))) {
        } else if (w.starts_with("-")) {
            return false;
        } else {
            positional = true;
        }
    }
    return !positional || listing;
}

const std::array<std::string_view, 12> GIT_READ_ONLY = {"log",      "tag",      "diff",     "show",
                                                        "blame",    "status",   "branch",   "remote",
                                                        "describe", "ls-files", "shortlog", "rev-parse"};

bool is_read_only_git(const Command& cmd) {
    std::string sub = cmd.subcommand();
    if (std::find(GIT_READ_ONLY.begin(), GIT_READ_ONLY.end(), sub) == GIT_READ_ONLY.end()) return false;
    Words rest = cmd.args();
    if (!rest.empty()) rest.erase(rest.begin());
    for (const auto& w : rest)
        if (w == "--output" || w.starts_with("--output=")) return false;
    if (sub == "branch" || sub == "tag" || sub == "remote") return git_listing_only(sub, rest);
    return true;
}

// Short option clusters ("-sX POST"): calls `on_letter` with each letter and the
// value that follows it (the rest of the cluster, else the next word).
template <typename F>
bool any_short_option(const Words& args, F on_letter) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& w = args[i];
        if (w.size() < 2 || w[0] != '-' || w[1] == '-') continue;
        for (size_t k = 1; k < w.size(); ++k) {
            std::string value = k + 1 < w.size() ? w.substr(k + 1) : (i + 1 < args.size() ? args[i + 1] : "");
            int verdict = on_letter(w[k], value);
            if (verdict > 0) return true;
            if (verdict < 0) break;  // the letter took the rest as its value
        }
    }
    return false;
}

bool curl_only_reads(const std::string& segment, const Command& cmd) {
    if (segment.find("-o") != std::string::npos || segment.find("-O") != std::string::npos ||
        segment.find("--output") != std::string::npos)
        return false;
    Words args = cmd.args();
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& w = args[i];
        if (w.starts_with("--data") || w.starts_with("--form") || w.starts_with("--upload-file") ||
            w.starts_with("--json") || w.starts_with("--config") || w.starts_with("--cookie-jar") ||
            w.starts_with("--dump-header") || w.starts_with("--trace") || w.starts_with("--stderr") ||
            w.starts_with("--libcurl") || w.starts_with("--remote-name") || w == "--post301" || w == "--post302" ||
            w == "--post303")
            return false;
        if (w == "--request" || w.starts_with("--request=")) {
            std::string method = w == "--request" ? (i + 1 < args.size() ? args[i + 1] : "") : w.substr(10);
            if (method != "GET" && method != "HEAD") return false;
        }
    }
    bool changes = any_short_option(args, [](char letter, const std::string& value) {
        if (std::string_view("dFTKcDoO").find(letter) != std::string_view::npos) return 1;
        if (letter == 'X') return (value == "GET" || value == "HEAD") ? -1 : 1;
        if (std::string_view("HAeEuUxbwmr").find(letter) != std::string_view::npos) return -1;  // take a value
        return 0;
    });
    return !changes;
}

bool sort_only_reads(const Command& cmd) {
    Words args = cmd.args();
    for (const auto& w : args)
        if (w == "--output" || w.starts_with("--output=") || w.starts_with("--compress-program")) return false;
    return !any_short_option(args, [](char letter, const std::string&) {
        if (letter == 'o') return 1;
        if (std::string_view("ktST").find(letter) != std::string_view::npos) return -1;
        return 0;
    });
}

// uniq's second name is the file it writes.
bool uniq_only_reads(const Command& cmd) {
    int names = 0;
    Words args = cmd.args();
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& w = args[i];
        if (is_one_of(w, {"-f", "-s", "-w", "--skip-fields", "--skip-chars", "--check-chars"})) {
            ++i;
        } else if (w == "-" || !w.starts_with("-")) {
            ++names;
        }
    }
    return names < 2;
}

Words positional(const Words& args) {
    Words out;
    for (const auto& w : args)
        if (!w.starts_with("-")) out.push_back(w);
    return out;
}

// Whether a short-option cluster or a long option holds `letter` / `long_name`.
bool has_option(const Words& args, char letter, std::string_view long_name, std::string_view value_letters = "") {
    for (const auto& w : args)
        if (!long_name.empty() && (w == long_name || w.starts_with(std::string(long_name) + "="))) return true;
    return any_short_option(args, [&](char l, const std::string&) {
        if (l == letter) return 1;
        return value_letters.find(l) != std::string_view::npos ? -1 : 0;
    });
}

// A shell given code with -c runs it; given no script, it runs what comes on its
// input ("… | sh"). A script file is a program like any other.
bool shell_runs_changes(const Words& args) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& w = args[i];
        if (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find('c') != std::string::npos) {
            for (size_t k = i + 1; k < args.size(); ++k)
                if (!args[k].starts_with("-")) return !is_read_only_command(args[k]);
            return true;
        }
        if (w == "-s") return true;
        if (!w.starts_with("-") && !w.starts_with("+")) return false;
    }
    return true;
}

// Interpreters given inline code (-c, -e, -i…) or nothing to run but their input.
bool interpreter_runs_code(const std::string& name, const Words& args) {
    for (const auto& w : args)
        if (is_one_of(w, {"--version", "-V", "--help", "-h"})) return false;
    if (name.starts_with("python")) return has_option(args, 'c', "", "mWXQ") || positional(args).empty();
    if (name == "perl") return has_option(args, 'e', "", "IMmxl") || has_option(args, 'E', "") ||
                               has_option(args, 'i', "") || positional(args).empty();
    if (name == "ruby") return has_option(args, 'e', "", "IrCEFx") || has_option(args, 'i', "") ||
                               positional(args).empty();
    if (name == "node" || name == "nodejs")
        return has_option(args, 'e', "--eval", "r") || has_option(args, 'p', "--print", "r") ||
               positional(args).empty();
    if (name == "php") return has_option(args, 'r', "") || positional(args).empty();
    return false;
}

bool awk_changes(const Words& args) {
    for (const auto& w : args) {
        if (w.find("system") != std::string::npos || w.find('|') != std::string::npos ||
            w.find(">>") != std::string::npos || w == "inplace" || w.find("-i") == 0)
            return true;
        size_t gt = w.find('>');
        if (gt != std::string::npos) {
            size_t next = w.find_first_not_of(' ', gt + 1);
            if (next != std::string::npos && (w[next] == '"' || std::isalpha(static_cast<unsigned char>(w[next]))))
                return true;
        }
    }
    return false;
}

// vim and friends run commands given with -c, +cmd, --cmd, -S or in ex mode.
bool editor_runs_commands(const std::string& name, const Words& args) {
    if (is_one_of(name, {"ex", "ed", "red"})) return true;
    for (const auto& w : args)
        if (w.starts_with("+") || w == "--cmd" || w == "-S") return true;
    return has_option(args, 'c', "") || has_option(args, 'e', "") || has_option(args, 'E', "") ||
           has_option(args, 's', "");
}

bool wget_only_prints(const Words& args) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& w = args[i];
        if (w == "--spider" || w == "--output-document=-" || (w == "--output-document" && i + 1 < args.size() &&
                                                              args[i + 1] == "-"))
            return true;
    }
    bool to_stdout = false;
    any_short_option(args, [&](char letter, const std::string& value) {
        if (letter == 'O') {
            to_stdout = value == "-";
            return -1;
        }
        return std::string_view("oaeiPUTtwQBhDA").find(letter) != std::string_view::npos ? -1 : 0;
    });
    return to_stdout;
}

// Commands that replace, move or remove files that may already exist.
bool replaces_files(const Command& cmd) {
    std::string name = cmd.name();
    Words args = cmd.args();
    if (is_one_of(name, {"mv", "cp", "install", "rsync", "shred", "scp", "patch"})) return true;
    if (name == "ln") return has_option(args, 'f', "--force") || has_option(args, 'b', "--backup");
    if (name == "sed") return has_option(args, 'i', "--in-place", "ef");
    if (is_one_of(name, {"gzip", "gunzip", "bzip2", "bunzip2", "xz", "unxz", "lzma", "unlzma", "compress",
                         "uncompress"}))
        return !(has_option(args, 'k', "--keep", "S") || has_option(args, 'c', "--stdout", "S") ||
                 has_option(args, 'l', "--list", "S") || has_option(args, 't', "--test", "S"));
    if (name == "tar") {
        if (!args.empty() && !args[0].starts_with("-") && args[0].find('x') != std::string::npos) return true;
        return has_option(args, 'x', "--extract", "fCTXbgHIKLNV") || has_option(args, 'x', "--get") ||
               has_option(args, 'x', "--delete");
    }
    if (name == "curl") return has_option(args, 'o', "--output", "HAeEuUxbwmrdFTKcDX") ||
                               has_option(args, 'O', "--remote-name", "HAeEuUxbwmrdFTKcDX");
    if (name == "wget") return !wget_only_prints(args);
    if (name == "sort") return !sort_only_reads(cmd);
    if (name == "uniq") return !uniq_only_reads(cmd);
    return false;
}

// Code that a command runs without it being a program on disk.
bool runs_inline_code(const Command& cmd) {
    std::string name = cmd.name();
    Words args = cmd.args();
    if (is_one_of(name, {"sh", "bash", "zsh", "dash", "ksh", "mksh", "fish", "csh", "tcsh"}))
        return shell_runs_changes(args);
    if (name == "eval") {
        std::string code;
        for (const auto& w : args) code += w + " ";
        return !is_read_only_command(code);
    }
    if (name == "source" || name == ".")
        return args.empty() || is_one_of(args[0], {"-", "/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"});
    if (name.starts_with("python") || is_one_of(name, {"perl", "ruby", "node", "nodejs", "php"}))
        return interpreter_runs_code(name, args);
    if (is_one_of(name, {"awk", "gawk", "mawk", "nawk"})) return awk_changes(args);
    if (is_one_of(name, {"vim", "vi", "nvim", "view", "vimdiff", "ex", "ed", "red"}))
        return editor_runs_commands(name, args);
    return false;
}

bool is_read_only_segment(const std::string& segment) {
    Command cmd = parse_command(segment);
    if (cmd.opaque) return false;
    std::string name = cmd.name();
    if (name.empty()) return false;
    if (name == "git") return is_read_only_git(cmd);
    if (name == "defaults") return cmd.subcommand() == "read";
    if (name == "curl") return curl_only_reads(segment, cmd);
    if (name == "find") return !find_changes_things(cmd);
    if (name == "sort") return sort_only_reads(cmd);
    if (name == "uniq") return uniq_only_reads(cmd);
    return is_one_of(name, {"ls",      "rg",      "wc",       "du",       "df",       "ps",       "id",
                            "tr",      "cat",     "top",      "cal",      "pwd",      "env",      "cmp",
                            "cut",     "head",    "tail",     "grep",     "find",     "file",     "stat",
                            "date",    "echo",    "diff",     "sort",     "uniq",     "mdls",     "sips",
                            "which",   "uname",   "mdfind",   "whoami",   "uptime",   "printf",   "column",
                            "sw_vers", "dirname", "pbpaste",  "hostname", "printenv", "basename", "realpath",
                            "system_profiler"});
}

bool is_dangerous_segment(const std::string& segment) {
    Command cmd = parse_command(segment);
    if (cmd.opaque) return true;
    if (is_recursive_delete(cmd) || runs_inline_code(cmd) || replaces_files(cmd)) return true;
    std::string name = cmd.name();
    std::string sub = cmd.subcommand();
    if (is_one_of(name, {"rm", "dd", "tee", "mkfs", "halt", "kill", "killall", "brew", "chmod", "chown", "nvram",
                         "reboot", "unlink", "csrutil", "diskutil", "shutdown", "truncate", "corepack", "launchctl",
                         "softwareupdate",
                         // The same powers on Linux.
                         "apt", "apt-get", "dpkg", "systemctl", "fdisk", "parted", "wipefs", "shred", "poweroff", "mke2fs",
                         "mkswap", "blkdiscard", "sgdisk", "crontab"}))
        return true;
    if (name == "git") return !is_read_only_git(cmd);
    if (name == "find") return find_changes_things(cmd);
    if (is_one_of(name, {"npm", "pnpm", "yarn"}))
        return !is_one_of(sub, {"ls", "-v", "why", "run", "list", "view", "info", "test", "audit", "outdated",
                                "--version"});
    if (is_one_of(name, {"pip", "pip3", "gem"})) return !is_one_of(sub, {"list", "show", "freeze", "--version"});
    if (name == "cargo")
        return !is_one_of(sub, {"fmt", "test", "tree", "check", "build", "clippy", "metadata", "--version"});
    return false;
}

// The folders whose loss is a catastrophe: the root, the user's home and the
// system's own folders.
// find's -delete, or -exec/-ok running a command that removes or strips files.
bool find_destroys(const Words& args) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-delete") return true;
        if (is_one_of(args[i], {"-exec", "-execdir", "-ok", "-okdir"}) && i + 1 < args.size() &&
            is_one_of(base_name(args[i + 1]), {"rm", "rmdir", "shred", "unlink", "mv", "chmod", "chown", "truncate"}))
            return true;
    }
    return false;
}

// A function that calls itself twice, once in the background, each time it runs:
// ":(){ :|:& };:" and every renaming of it.
bool is_fork_bomb(std::string_view text) {
    std::string flat;
    for (char c : text)
        if (!is_blank(c) && c != '\n') flat.push_back(c);
    for (size_t open = flat.find("(){"); open != std::string::npos; open = flat.find("(){", open + 3)) {
        size_t start = open;
        while (start > 0 && !is_separator(flat[start - 1])) --start;
        std::string name = flat.substr(start, open - start);
        if (name.starts_with("function")) name = name.substr(8);
        if (name.empty()) continue;
        std::string body = flat.substr(open + 3);
        if (body.find(name + "|" + name + "&") != std::string::npos ||
            body.find(name + "&" + name) != std::string::npos)
            return true;
    }
    return false;
}

bool is_protected_folder(const std::string& path) {
    std::string home = lexical_path(user_home());
    return path == "/" || path == home ||
           is_one_of(path, {"/Users", "/System", "/Library", "/Volumes", "/Applications",
                            // Their counterparts on Linux.
                            "/home", "/usr", "/etc", "/var", "/boot", "/opt", "/root", "/bin", "/sbin", "/lib",
                            "/lib64", "/dev", "/proc", "/sys", "/srv", "/mnt", "/media"});
}

// A word as the path it names: "~", "$HOME" and "${HOME}" expanded, a relative
// path taken from `cwd`, "." and ".." resolved.
std::string word_path(const std::string& word, const std::string& cwd) {
    std::string home = user_home();
    for (std::string_view prefix : {"~", "${HOME}", "$HOME"})
        if (word == prefix || word.starts_with(std::string(prefix) + "/"))
            return lexical_path(home + word.substr(prefix.size()));
    return lexical_path(word.starts_with("/") ? word : cwd + "/" + word);
}

// Whether a target names a protected folder or everything in one ("~/*", "/*/",
// "~/**", "/h*", "*" in the home).
bool is_catastrophic_target(const std::string& word, const std::string& cwd) {
    std::string path = word_path(word, cwd);
    while (true) {
        size_t slash = path.rfind('/');
        std::string last = path.substr(slash + 1);
        if (!is_one_of(last, {"*", "**", ".*", "*/"}) || path == "/") break;
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
    if (is_protected_folder(path)) return true;
    if (path.find_first_of("*?[") == std::string::npos) return false;
    std::string home = lexical_path(user_home());
    for (const std::string& folder : {std::string("/"), home, std::string("/home"), std::string("/usr"),
                                      std::string("/etc"), std::string("/bin"), std::string("/boot"),
                                      std::string("/var"), std::string("/lib"), std::string("/root")})
        if (::fnmatch(path.c_str(), folder.c_str(), FNM_PATHNAME | FNM_PERIOD) == 0) return true;
    return false;
}

bool any_catastrophic_target(const Words& words, const std::string& cwd) {
    for (const auto& w : words)
        if (!w.starts_with("-") && is_catastrophic_target(w, cwd)) return true;
    return false;
}

bool is_block_device(std::string_view path) {
    for (std::string_view prefix : {"/dev/sd", "/dev/hd", "/dev/vd", "/dev/xvd", "/dev/nvme", "/dev/mmcblk",
                                    "/dev/disk", "/dev/rdisk", "/dev/mapper/", "/dev/md", "/dev/dm-", "/dev/loop"})
        if (path.starts_with(prefix)) return true;
    return false;
}

bool is_catastrophic_segment(std::string segment, const std::string& cwd, bool fed_by_xargs_anywhere,
                             const Words& all_words) {
    segment = text::trim(segment);
    if (segment.starts_with("sudo ")) segment = text::trim(segment.substr(5));
    Command cmd = parse_command(segment);
    std::string name = cmd.name();
    Words args = cmd.args();
    if (is_recursive_delete(cmd)) {
        // Under xargs the targets come from the input: any protected folder named
        // anywhere in the command may be one of them.
        Words raw = split_words(segment);
        if (!raw.empty() && base_name(raw[0]) == "xargs" && fed_by_xargs_anywhere)
            return any_catastrophic_target(all_words, cwd);
        return any_catastrophic_target(args, cwd);
    }
    if (name == "find") {
        Words roots;
        for (const auto& w : args) {
            if (w.starts_with("-") || w == "(" || w == "!") break;
            roots.push_back(w);
        }
        if (roots.empty()) roots.push_back(".");
        return find_destroys(args) && any_catastrophic_target(roots, cwd);
    }
    if (is_one_of(name, {"chmod", "chown", "chgrp"}))
        return has_option(args, 'R', "--recursive") && any_catastrophic_target(positional(args), cwd);
    if (name == "mv") {
        Words names = positional(args);
        if (!names.empty()) names.pop_back();
        return any_catastrophic_target(names, cwd);
    }
    if (name == "git" && cmd.subcommand() == "clean") {
        Words rest(args.begin() + 1, args.end());
        if (has_option(rest, 'n', "--dry-run")) return false;
        Words targets = positional(rest);
        if (targets.empty()) targets.push_back(".");
        return any_catastrophic_target(targets, cwd);
    }
    if (name == "dd") {
        for (const auto& w : args)
            if (w.starts_with("of=") && is_block_device(w.substr(3))) return true;
        return false;
    }
    if (name == "wipefs") return has_option(args, 'a', "--all", "otp") || has_option(args, 'o', "--offset");
    if (is_one_of(name, {"mkfs", "mke2fs", "mkswap", "blkdiscard", "halt", "reboot", "shutdown", "poweroff"}))
        return true;
    if (name == "sgdisk") return has_option(args, 'Z', "--zap-all") || has_option(args, 'o', "--clear");
    if (name == "diskutil") {
        std::string sub = cmd.subcommand();
        return text::lower(sub).find("erase") != std::string::npos || sub == "partitionDisk";
    }
    return false;
}

}  // namespace

bool is_read_only_command(std::string_view command) {
    std::string text = text::trim(command);
    if (text.empty() || has_hidden_code(text) || redirects_to_file(text) || has_unreadable_command_word(text))
        return false;
    for (const auto& segment : split_command(text))
        if (!is_read_only_segment(segment)) return false;
    return true;
}

bool is_dangerous_command(std::string_view command) {
    std::string text = text::trim(command);
    if (has_hidden_code(text) || redirects_to_file(text) || is_fork_bomb(text) ||
        has_unreadable_command_word(text, true))
        return true;
    for (const auto& segment : split_command(text))
        if (is_dangerous_segment(segment)) return true;
    return false;
}

bool is_catastrophic_command(std::string_view command, const std::string& cwd) {
    std::string text = text::trim(command);
    if (is_fork_bomb(text)) return true;
    for (const auto& target : redirect_targets(text))
        if (is_block_device(target)) return true;
    std::vector<std::string> segments = split_command(text);
    Words all_words;
    bool xargs = false;
    for (const auto& segment : segments) {
        Words words = split_words(segment);
        for (const auto& w : words) xargs = xargs || base_name(w) == "xargs";
        all_words.insert(all_words.end(), words.begin(), words.end());
    }
    // A `cd` moves where the later commands' relative names point.
    std::string dir = cwd.empty() ? user_home() : cwd;
    for (const auto& segment : segments) {
        Command cmd = parse_command(segment);
        if (cmd.name() == "cd") {
            Words args = cmd.args();
            dir = word_path(args.empty() ? "~" : args[0], dir);
            continue;
        }
        if (is_catastrophic_segment(segment, dir, xargs, all_words)) return true;
    }
    return false;
}
