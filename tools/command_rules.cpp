// The three shell-command classifiers. They read a command the way zsh would be
// fooled least: every shell separator starts a new command, wrappers are looked
// through to the command they run, and constructs that run hidden code count as
// neither read-only nor harmless.
#include <fnmatch.h>
#include <sys/stat.h>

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
#include "tools/command_patterns.h"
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
// `bare` tells whether a word begins with an unquoted, unescaped character, which
// is what a redirection operator must be to act as one.
Words split_words(std::string_view segment, std::vector<bool>* plain = nullptr, std::vector<bool>* bare = nullptr) {
    Words words;
    std::string word;
    bool in_word = false;
    bool is_plain = true;
    bool bare_start = true;
    char quote = 0;
    auto push = [&] {
        if (plain) plain->push_back(is_plain && !word.starts_with('='));
        if (bare) bare->push_back(bare_start);
        words.push_back(std::move(word));
        is_plain = true;
    };
    for (size_t i = 0; i < segment.size(); ++i) {
        char c = segment[i];
        if (!in_word && !quote) bare_start = !(c == '\\' || c == '\'' || c == '"');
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
// Redirections are taken out of the words; a here-string ("<<< text") is kept,
// because a shell or an interpreter runs it as code.
struct Command {
    Words words;
    size_t at = 0;  // index of the command word (words.size() when there is none)
    bool opaque = false;
    std::vector<bool> plain;  // per word, see split_words
    std::optional<std::string> here_string;
    bool elevated = false;  // run through sudo, doas, su …: always asks
    bool assigns = false;   // sets variables for the command (FOO=1 git …, env FOO=1 …)

    // A command word written other than plainly ("=rm", "$'\x72m'", "${:-rm}",
    // "$x", quoted or escaped) may run anything: it cannot be read.
    bool plain_name() const { return at >= words.size() || (at < plain.size() && plain[at]); }

    std::string name() const { return at < words.size() ? base_name(words[at]) : ""; }
    // The second word of the command as written, leading assignments included
    // (so `FOO=1 git status` reads as git with the subcommand "git").
    std::string subcommand() const { return words.size() > 1 ? words[1] : ""; }
    Words args() const { return at < words.size() ? Words(words.begin() + at + 1, words.end()) : Words{}; }
    // The command from word `from` on, as if it stood alone.
    Command from(size_t from) const {
        Command inner;
        inner.words.assign(words.begin() + static_cast<long>(from), words.end());
        inner.plain.assign(plain.begin() + static_cast<long>(std::min(from, plain.size())), plain.end());
        inner.here_string = here_string;
        inner.elevated = elevated;
        inner.assigns = assigns;
        return inner;
    }
};

struct Wrapper {
    std::string_view name;
    std::initializer_list<std::string_view> value_options;  // options whose value is the next word
    int operands = 0;                                       // words to skip before the command (timeout's duration)
    std::string_view default_command;                       // what runs when none is given
    std::string_view code_option;                           // an option whose value is a shell command line
};

const Wrapper WRAPPERS[] = {
    {"env", {"-u", "--unset", "-C", "--chdir"}, 0, "", ""},
    {"nice", {"-n", "--adjustment"}, 0, "", ""},
    {"time", {"-o", "--output", "-f", "--format"}, 0, "", ""},
    {"nohup", {}, 0, "", ""},
    {"timeout", {"-s", "--signal", "-k", "--kill-after"}, 1, "", ""},
    {"xargs",
     {"-a", "--arg-file", "-d", "--delimiter", "-E", "-I", "-L", "-n", "--max-args", "-P", "--max-procs", "-s",
      "--max-chars", "--process-slot-var"},
     0, "echo", ""},
    {"stdbuf", {"-i", "-o", "-e", "--input", "--output", "--error"}, 0, "", ""},
    {"command", {}, 0, "", ""},
    {"builtin", {}, 0, "", ""},
    {"exec", {"-a"}, 0, "", ""},
    {"noglob", {}, 0, "", ""},
    {"nocorrect", {}, 0, "", ""},
    {"setsid", {}, 0, "", ""},
    {"ionice", {"-c", "--class", "-n", "--classdata", "-p", "--pid", "-P", "--pgid", "-u", "--uid"}, 0, "", ""},
    {"flock", {"-w", "--timeout", "-E", "--conflict-exit-code"}, 1, "", "-c"},
    {"chrt", {}, 1, "", ""},
    {"taskset", {}, 1, "", ""},
    {"unshare", {"-S", "--setuid", "-G", "--setgid", "-R", "--root", "-w", "--wd"}, 0, "", ""},
    {"nsenter", {"-t", "--target", "-S", "--setuid", "-G", "--setgid"}, 0, "", ""},
    {"script", {"-t", "--timing", "-I", "-O", "-B", "-T", "-E", "--echo", "-m", "--logging-format"}, 0, "", "-c"},
    {"su", {"-s", "--shell", "-g", "--group", "-G"}, 0, "", "-c"},
    {"runuser", {"-s", "--shell", "-g", "--group", "-G", "-u", "--user"}, 0, "", "-c"},
    {"sudo", {"-u", "--user", "-g", "--group", "-C", "-D", "--chdir", "-h", "-p", "--prompt", "-r", "-t"}, 0, "", ""},
    {"doas", {"-u", "-C"}, 0, "", ""},
    {"pkexec", {"--user"}, 0, "", ""},
    {"watch", {"-n", "--interval", "-d", "--differences"}, 0, "", ""},
    {"strace", {"-e", "-o", "-p", "-s", "-u", "-E"}, 0, "", ""},
    {"ltrace", {"-e", "-o", "-p", "-s", "-u"}, 0, "", ""},
    {"caffeinate", {"-t", "-w"}, 0, "", ""},
    {"unbuffer", {}, 0, "", ""},
    {"torsocks", {}, 0, "", ""},
    {"proxychains", {"-f"}, 0, "", ""},
    {"proxychains4", {"-f"}, 0, "", ""},
    {"chroot", {"--userspec", "--groups"}, 1, "", ""},
    {"busybox", {}, 0, "", ""},
};

const Wrapper* find_wrapper(std::string_view name) {
    for (const auto& w : WRAPPERS)
        if (w.name == name) return &w;
    return nullptr;
}

// Words that open or close a compound command; what follows them is the command.
bool is_keyword(std::string_view word) {
    return is_one_of(word, {"if", "then", "else", "elif", "do", "while", "until", "!", "fi", "done", "esac",
                            "{", "}", "coproc"});
}

// A redirection operator at the start of a word ("2>", ">>", "<<<", "&>", "<>" …):
// its length, or 0 when the word is not one.
size_t redirection_length(std::string_view w) {
    size_t i = 0;
    while (i < w.size() && std::isdigit(static_cast<unsigned char>(w[i]))) ++i;
    if (i == w.size()) return 0;
    for (std::string_view op : {"<<<", "<<-", "&>>", ">>", "<<", "<>", ">|", ">!", ">&", "<&", "&>", ">", "<"})
        if (w.substr(i).starts_with(op)) return i + op.size();
    return 0;
}

// Removes redirections and their targets from the words, keeping a here-string.
void drop_redirections(Command& cmd, const std::vector<bool>& bare) {
    Words words;
    std::vector<bool> plain;
    for (size_t i = 0; i < cmd.words.size(); ++i) {
        const std::string& w = cmd.words[i];
        size_t op = i < bare.size() && bare[i] ? redirection_length(w) : 0;
        if (op == 0) {
            words.push_back(w);
            plain.push_back(i < cmd.plain.size() && cmd.plain[i]);
            continue;
        }
        std::string target = w.substr(op);
        if (target.empty() && i + 1 < cmd.words.size()) target = cmd.words[++i];
        if (w.find("<<<") != std::string::npos) cmd.here_string = target;
    }
    cmd.words = std::move(words);
    cmd.plain = std::move(plain);
}

// Steps over keywords, assignments and wrappers such as `env`, `nice` or `xargs`
// to the command they run.
void look_through(Command& cmd) {
    for (int depth = 0; depth < 16 && cmd.at < cmd.words.size(); ++depth) {
        size_t keywords = 0;
        while (keywords < cmd.words.size() && is_keyword(cmd.words[keywords])) ++keywords;
        if (keywords > 0) cmd = cmd.from(keywords);
        while (cmd.at < cmd.words.size() && is_assignment(cmd.words[cmd.at])) {
            ++cmd.at;
            cmd.assigns = true;
        }
        if (cmd.at >= cmd.words.size() || !cmd.plain_name()) break;
        const Wrapper* wrapper = find_wrapper(cmd.name());
        if (!wrapper) break;
        if (is_one_of(wrapper->name, {"sudo", "doas", "pkexec", "su", "runuser"})) cmd.elevated = true;
        // `script -c`, `flock … -c`, `su -c`: the value is a command line for a shell.
        if (!wrapper->code_option.empty()) {
            for (size_t k = cmd.at + 1; k < cmd.words.size(); ++k) {
                const std::string& w = cmd.words[k];
                // "-c CODE", "-qc CODE", "-cCODE", "--command CODE", "--command=CODE".
                char letter = wrapper->code_option.back();
                size_t at = w.size() > 1 && w[0] == '-' && w[1] != '-' ? w.find(letter) : std::string::npos;
                bool long_form = w == "--command" || w.starts_with("--command=");
                if (at == std::string::npos && !long_form) continue;
                std::string code = w.starts_with("--command=")        ? w.substr(10)
                                   : !long_form && at + 1 < w.size() ? w.substr(at + 1)
                                   : k + 1 < cmd.words.size()        ? cmd.words[k + 1]
                                                                     : "";
                Command inner{{"sh", "-c", code}, 0, false, {true, true, false}, cmd.here_string, cmd.elevated,
                              cmd.assigns};
                cmd = std::move(inner);
                return;
            }
            // Without it they start an interactive shell, or (script) record one.
            if (wrapper->name != "flock") {
                cmd.opaque = true;
                return;
            }
        }
        size_t i = cmd.at + 1;
        while (i < cmd.words.size()) {
            const std::string& w = cmd.words[i];
            if (w == "--") {
                ++i;
                break;
            }
            if (w.size() < 2 || w[0] != '-') {
                if (wrapper->name == "env" && is_assignment(w)) {
                    cmd.assigns = true;
                    ++i;
                    continue;
                }
                break;
            }
            // env -S runs a command line of its own making; it cannot be read here.
            if (wrapper->name == "env" && (w.starts_with("-S") || w.starts_with("--split-string"))) {
                cmd.opaque = true;
                return;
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
        cmd = cmd.from(i);
    }
}

Command parse_command(std::string_view segment) {
    Command cmd;
    std::vector<bool> bare;
    cmd.words = split_words(segment, &cmd.plain, &bare);
    drop_redirections(cmd, bare);
    look_through(cmd);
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
void look_through(Command& cmd);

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

const std::initializer_list<std::string_view> SHELLS = {"sh", "bash", "zsh", "dash", "ksh", "mksh", "fish", "csh",
                                                         "tcsh"};

bool is_interpreter(const std::string& name) {
    return name.starts_with("python") || is_one_of(name, {"perl", "ruby", "node", "nodejs", "php", "lua", "tclsh",
                                                          "osascript", "Rscript", "julia", "deno", "bun"});
}

// What a shell runs: code it was given (with -c, or as a here-string), a script
// file, or whatever arrives on its input.
struct ShellRun {
    enum class Kind { Code, Script, Input } kind;
    std::string code;
};

ShellRun shell_run(const Command& cmd) {
    Words args = cmd.args();
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& w = args[i];
        if (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find('c') != std::string::npos) {
            for (size_t k = i + 1; k < args.size(); ++k)
                if (!args[k].starts_with("-")) return {ShellRun::Kind::Code, args[k]};
            return {ShellRun::Kind::Input, ""};
        }
        if (w == "-s") break;
        if (!w.starts_with("-") && !w.starts_with("+")) return {ShellRun::Kind::Script, ""};
    }
    if (cmd.here_string) return {ShellRun::Kind::Code, *cmd.here_string};
    return {ShellRun::Kind::Input, ""};
}

// A word quoted for the shell, so judging it again reads it as one word.
std::string shell_quoted(const std::string& word) {
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Shell code inside shell code is judged again, a few levels deep; deeper than
// that it counts as unreadable.
thread_local int nesting = 0;
constexpr int MAX_NESTING = 6;

struct Nested {
    Nested() { ++nesting; }
    ~Nested() { --nesting; }
    bool too_deep() const { return nesting > MAX_NESTING; }
};

// Code that a command runs without it being a program on disk.
bool runs_inline_code(const Command& cmd) {
    std::string name = cmd.name();
    Words args = cmd.args();
    if (is_one_of(name, SHELLS)) {
        ShellRun run = shell_run(cmd);
        if (run.kind == ShellRun::Kind::Script) return false;
        if (run.kind == ShellRun::Kind::Input) return true;
        Nested nested;
        return nested.too_deep() || !is_read_only_command(run.code);
    }
    if (name == "eval") {
        std::string code;
        for (const auto& w : args) code += w + " ";
        Nested nested;
        return nested.too_deep() || !is_read_only_command(code);
    }
    if (name == "source" || name == ".")
        return args.empty() || is_one_of(args[0], {"-", "/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"});
    if (is_interpreter(name)) return cmd.here_string || interpreter_runs_code(name, args);
    if (is_one_of(name, {"awk", "gawk", "mawk", "nawk"})) return awk_changes(args);
    if (is_one_of(name, {"vim", "vi", "nvim", "view", "vimdiff", "ex", "ed", "red"}))
        return editor_runs_commands(name, args);
    return false;
}

const std::initializer_list<std::string_view> READ_ONLY_NAMES = {
    "ls",  "rg",   "wc",   "du",   "df",     "ps",   "id",   "tr",     "cat",   "top",    "cal",
    "pwd", "env",  "cmp",  "cut",  "head",   "tail", "grep", "find",   "file",  "stat",   "date",
    "echo", "diff", "sort", "uniq", "mdls",  "sips", "which", "uname", "mdfind", "whoami", "uptime",
    "printf", "column", "sw_vers", "dirname", "pbpaste", "hostname", "printenv", "basename", "realpath",
    "system_profiler"};

const std::initializer_list<std::string_view> ALWAYS_DANGEROUS = {
    "rm", "dd", "tee", "mkfs", "halt", "kill", "killall", "brew", "chmod", "chown", "nvram", "reboot", "unlink",
    "csrutil", "diskutil", "shutdown", "truncate", "corepack", "launchctl", "softwareupdate",
    // The same powers on Linux.
    "apt", "apt-get", "dpkg", "systemctl", "fdisk", "parted", "wipefs", "shred", "poweroff", "mke2fs", "mkswap",
    "blkdiscard", "sgdisk", "crontab", "chgrp", "pkill", "rmdir", "mkfs.ext4", "snap", "flatpak", "dnf", "yum",
    "pacman", "zypper"};

// Commands whose behaviour this file knows; any other command word in front of
// a changing command may be a wrapper that runs it.
bool is_known_command(const std::string& name) {
    return is_one_of(name, READ_ONLY_NAMES) || is_one_of(name, ALWAYS_DANGEROUS) || is_one_of(name, SHELLS) ||
           is_interpreter(name) ||
           is_one_of(name, {"git", "npm", "pnpm", "yarn", "npx", "pip", "pip3", "gem", "cargo", "defaults", "curl",
                            "wget", "mv", "cp", "ln", "install", "rsync", "scp", "patch", "sed", "awk", "gawk",
                            "mawk", "nawk", "tar", "gzip", "gunzip", "bzip2", "bunzip2", "xz", "unxz", "zip",
                            "unzip", "eval", "source", ".", "vim", "vi", "nvim", "ex", "ed", "cd", "mkdir", "touch",
                            "make", "cmake", "ninja", "go", "rustc", "gcc", "g++", "cc", "clang", "clang++",
                            "javac", "java", "true", "false", "test", "[", "[[", "export", "set", "unset", "alias",
                            "type", "sleep", "seq", "yes", "jq", "less", "more", "open", "xdg-open", "code",
                            "for", "case", "select", "function", "exit", "return", "read", "shift", "local",
                            "declare", "typeset", "printf", "tput", "clear", "history", "man", "help", "diff3",
                            "md5sum", "sha256sum", "shasum", "xxd", "od", "hexdump", "strings", "nl", "fold",
                            "paste", "join", "comm", "tac", "rev", "expand", "unexpand", "fmt", "pr", "bc", "expr",
                            "ping", "dig", "nslookup", "host", "whereis", "locate", "tree", "lsof", "free",
                            "vmstat", "iostat", "nproc", "lscpu", "lsblk", "mount", "journalctl", "docker",
                            "podman", "kubectl", "gh"});
}

// The changing command an unknown command word stands in front of
// (`ionice2 rm x`, `mywrap sh -c …`): its position, or 0 when there is none.
size_t hidden_command_at(const Command& cmd) {
    for (size_t i = cmd.at + 1; i < cmd.words.size(); ++i) {
        if (i >= cmd.plain.size() || !cmd.plain[i]) continue;
        std::string name = base_name(cmd.words[i]);
        if (is_one_of(name, ALWAYS_DANGEROUS) || is_one_of(name, SHELLS) || is_interpreter(name) ||
            is_one_of(name, {"mv", "cp", "eval", "xargs", "find", "git", "sudo", "doas", "env", "ln", "rsync",
                             "install", "tar", "sed"}))
            return i;
    }
    return 0;
}

// The archive `tar c` writes, when it is named.
std::optional<std::string> tar_archive(const Words& args) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& w = args[i];
        if (w.starts_with("--file=")) return w.substr(7);
        if (w == "--file" || w == "-f") return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
        bool cluster = (i == 0 && !w.starts_with("-")) || (w.size() > 1 && w[0] == '-' && w[1] != '-');
        if (!cluster) continue;
        size_t f = w.find('f');
        if (f == std::string::npos) continue;
        if (f + 1 < w.size() && w[0] == '-') return w.substr(f + 1);
        // "cf a.tar": the archive is the next word; in "cvf" the letters before f take no value.
        return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
    }
    return std::nullopt;
}

bool tar_creates(const Words& args) {
    if (!args.empty() && !args[0].starts_with("-") && args[0].find_first_of("cr") != std::string::npos) return true;
    return has_option(args, 'c', "--create", "fCTXbgHIKLNV") || has_option(args, 'r', "--append", "fCTXbgHIKLNV") ||
           has_option(args, 'u', "--update", "fCTXbgHIKLNV");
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

// Why one simple command changes something, or nothing when it does not.
std::optional<std::string> danger_of(const Command& cmd, const std::string& segment, const std::string& cwd) {
    if (cmd.opaque) return "包装命令另起了一条看不清的命令";
    if (cmd.elevated) return "以管理员身份运行(sudo/doas/su)";
    std::string name = cmd.name();
    std::string sub = cmd.subcommand();
    if (is_recursive_delete(cmd) || name == "rm" || name == "unlink") return "删除文件";
    if (runs_inline_code(cmd)) return "运行内联代码,看不清它会做什么";
    if (replaces_files(cmd)) return "替换、移动或删除已有文件";
    if (name == "tar" && tar_creates(cmd.args())) {
        auto archive = tar_archive(cmd.args());
        struct stat st{};
        if (archive && *archive != "-" && ::stat(word_path(*archive, cwd).c_str(), &st) == 0)
            return "覆盖已有文件 " + *archive;
    }
    if (is_one_of(name, ALWAYS_DANGEROUS)) return "会改动系统(" + name + ")";
    if (name == "git" && !is_read_only_git(cmd)) return "改动 git 仓库(git " + sub + ")";
    if (name == "find" && find_changes_things(cmd)) return "find 会删除文件或执行命令";
    if (is_one_of(name, {"npm", "pnpm", "yarn"}) &&
        !is_one_of(sub, {"ls", "-v", "why", "run", "list", "view", "info", "test", "audit", "outdated", "--version"}))
        return "安装或改动软件包(" + name + " " + sub + ")";
    if (is_one_of(name, {"pip", "pip3", "gem"}) && !is_one_of(sub, {"list", "show", "freeze", "--version"}))
        return "安装或改动软件包(" + name + " " + sub + ")";
    if (name == "cargo" &&
        !is_one_of(sub, {"fmt", "test", "tree", "check", "build", "clippy", "metadata", "--version"}))
        return "安装或改动软件包(cargo " + sub + ")";
    if (!name.empty() && cmd.plain_name() && !is_known_command(name)) {
        if (size_t at = hidden_command_at(cmd)) {
            Command inner = cmd.from(at);
            look_through(inner);
            Nested nested;
            if (nested.too_deep()) return "「" + name + "」后面跟着会改动系统的命令";
            if (danger_of(inner, segment, cwd)) return "「" + name + "」后面跟着会改动系统的命令";
        }
    }
    return std::nullopt;
}

bool is_read_only_segment(const std::string& segment) {
    Command cmd = parse_command(segment);
    if (cmd.opaque || cmd.elevated) return false;
    std::string name = cmd.name();
    if (name.empty()) return false;
    if (name == "git") return is_read_only_git(cmd);
    if (name == "defaults") return cmd.subcommand() == "read";
    if (name == "curl") return curl_only_reads(segment, cmd);
    if (name == "find") return !find_changes_things(cmd);
    if (name == "sort") return sort_only_reads(cmd);
    if (name == "uniq") return uniq_only_reads(cmd);
    return is_one_of(name, READ_ONLY_NAMES);
}

// find's -delete, or -exec/-ok running a command that changes things.
bool find_destroys(const Words& args) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-delete") return true;
        if (!is_one_of(args[i], {"-exec", "-execdir", "-ok", "-okdir"})) continue;
        std::string line;
        for (size_t k = i + 1; k < args.size() && args[k] != ";" && args[k] != "+"; ++k) line += shell_quoted(args[k]) + " ";
        Nested nested;
        if (nested.too_deep() || is_dangerous_command(line)) return true;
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

// The folders whose loss is a catastrophe: the root, the user's home and the
// system's own folders.
bool is_protected_folder(const std::string& path) {
    std::string home = lexical_path(user_home());
    return path == "/" || path == home ||
           is_one_of(path, {"/Users", "/System", "/Library", "/Volumes", "/Applications",
                            // Their counterparts on Linux.
                            "/home", "/usr", "/etc", "/var", "/boot", "/opt", "/root", "/bin", "/sbin", "/lib",
                            "/lib64", "/dev", "/proc", "/sys", "/srv", "/mnt", "/media"});
}

// A target whose value is only known when the command runs ("$PWD", "${X:-/}",
// "$(pwd)", "$dir/*"): it may name any folder at all. "$HOME" is known.
bool is_unknown_target(std::string_view word) {
    if (word.empty() || (word[0] != '$' && word[0] != '`')) return false;
    size_t end = 1;
    if (word[0] == '`') {
        end = word.find('`', 1);
    } else if (word.size() > 1 && (word[1] == '{' || word[1] == '(')) {
        end = word.find(word[1] == '{' ? '}' : ')', 2);
    } else {
        while (end < word.size() && (std::isalnum(static_cast<unsigned char>(word[end])) || word[end] == '_')) ++end;
        if (end == 1 && end < word.size()) ++end;  // "$1", "$@", "$$"
        --end;
    }
    end = end == std::string_view::npos ? word.size() : end + 1;
    std::string_view lead = word.substr(0, end), rest = word.substr(std::min(end, word.size()));
    if (lead == "$HOME" || lead == "${HOME}") return false;
    while (!rest.empty() && (rest.back() == '/' || rest.back() == '*' || rest.back() == '.')) rest.remove_suffix(1);
    return rest.empty();
}

// Whether a target names a protected folder or everything in one ("~/*", "/*/",
// "~/**", "/h*", "*" in the home).
bool is_catastrophic_target(const std::string& word, const std::string& cwd) {
    if (is_unknown_target(word)) return true;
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

// Whether code that cannot be read (a script on a shell's input, inline code for
// an interpreter, a command word that is not a plain word) could destroy a
// protected folder: it names one, a value only known at run time, or the home
// the way programs look it up.
bool could_destroy(std::string_view text, const std::string& cwd, bool shell_code) {
    // Inline code of another language counts only where it removes, moves or runs something.
    if (!shell_code) {
        bool acts = false;
        for (std::string_view verb : {"rmtree", "remove", "unlink", "rmdir", "rm ", "rm(", "rmSync", "delete",
                                      "truncate", "system", "popen", "exec", "spawn", "subprocess", "rename",
                                      "move", "chmod", "chown", "write", "`"})
            acts = acts || text.find(verb) != std::string_view::npos;
        if (!acts) return false;
    }
    std::string word;
    auto judge = [&]() {
        bool hit = false;
        if (!word.empty()) {
            if (is_one_of(word, {"HOME", "expanduser", "homedir", "home", "environ", "getenv", "ENV", "Dir.home"}) ||
                word.ends_with(".home") || word.ends_with(".homedir") || word.ends_with(".expanduser"))
                hit = true;
            else if (std::string_view("/~.*").find(word[0]) != std::string_view::npos)
                hit = is_catastrophic_target(word, cwd);
            else if (word[0] == '$')
                hit = shell_code ? is_catastrophic_target(word, cwd) : word == "$HOME";
        }
        word.clear();
        return hit;
    };
    for (char c : text) {
        if (std::string_view(" \t\r\n\v\f'\";|&(){}[]<>=`,:+").find(c) != std::string_view::npos) {
            if (judge()) return true;
        } else {
            word.push_back(c);
        }
    }
    return judge();
}

bool is_catastrophic_text(std::string_view command, const std::string& cwd);

bool is_catastrophic_segment(std::string segment, const std::string& cwd, bool fed_by_xargs_anywhere,
                             const Words& all_words, std::string_view whole) {
    segment = text::trim(segment);
    Command cmd = parse_command(segment);
    std::string name = cmd.name();
    Words args = cmd.args();
    // zsh runs "=rm" as the rm on the path.
    if (name.starts_with("=") && name.size() > 1) {
        cmd.words[cmd.at] = name.substr(1);
        name = cmd.name();
    }
    if (cmd.opaque) return could_destroy(whole, cwd, true);
    // A command word made by an expansion ("$x", "${…}", "$'\x72m'") may be any program.
    bool expanded_name = cmd.at < cmd.words.size() && !cmd.plain_name() &&
                         cmd.words[cmd.at].find_first_of("$`") != std::string::npos;
    if (expanded_name) {
        std::string rest;
        for (const auto& w : args) rest += w + " ";
        return args.empty() || could_destroy(rest, cwd, true);
    }
    if (is_recursive_delete(cmd)) {
        // Under xargs the targets come from the input: any protected folder named
        // anywhere in the command may be one of them.
        Words raw = split_words(segment);
        if (!raw.empty() && base_name(raw[0]) == "xargs" && fed_by_xargs_anywhere)
            return any_catastrophic_target(all_words, cwd);
        return any_catastrophic_target(args, cwd);
    }
    if (is_one_of(name, SHELLS)) {
        ShellRun run = shell_run(cmd);
        if (run.kind == ShellRun::Kind::Script) return false;
        if (run.kind == ShellRun::Kind::Input) return could_destroy(whole, cwd, true);
        Nested nested;
        return nested.too_deep() || is_catastrophic_text(run.code, cwd);
    }
    if (name == "eval") {
        std::string code;
        for (const auto& w : args) code += w + " ";
        Nested nested;
        return nested.too_deep() || is_catastrophic_text(code, cwd);
    }
    if ((name == "source" || name == ".") && !args.empty() && runs_inline_code(cmd))
        return could_destroy(whole, cwd, true);
    if (is_interpreter(name) && runs_inline_code(cmd)) return could_destroy(whole, cwd, false);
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
    // An unknown command word in front of a destructive command: judged as that command.
    if (!name.empty() && !is_known_command(name)) {
        if (size_t at = hidden_command_at(cmd)) {
            std::string rest;
            for (size_t i = at; i < cmd.words.size(); ++i) rest += shell_quoted(cmd.words[i]) + " ";
            Nested nested;
            return nested.too_deep() || is_catastrophic_text(rest, cwd);
        }
    }
    return false;
}

bool is_catastrophic_text(std::string_view command, const std::string& cwd) {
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
        if (is_catastrophic_segment(segment, dir, xargs, all_words, text)) return true;
    }
    return false;
}

// The first reason the whole text gives, before its commands are looked at one by one.
std::optional<std::string> danger_of_text(const std::string& text) {
    if (text.find("$(") != std::string::npos || text.find('`') != std::string::npos)
        return "$(…) 或反引号会先运行另一条命令";
    if (text.find("<(") != std::string::npos || text.find(">(") != std::string::npos)
        return "进程替换会运行另一条命令";
    if (text.find("sudo") != std::string::npos) return "以管理员身份运行(sudo)";
    if (has_hidden_code(text)) return "zsh 的 =(…) 或 glob 限定符会运行代码";
    if (redirects_to_file(text)) return "重定向写入文件";
    if (is_fork_bomb(text)) return "fork 炸弹";
    if (has_unreadable_command_word(text)) return "命令名不是普通写法,看不清运行的是什么";
    if (has_unreadable_command_word(text, true)) return "运行内联代码,看不清它会做什么";
    return std::nullopt;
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

std::optional<std::string> command_danger(std::string_view command, const std::string& cwd) {
    std::string text = text::trim(command);
    if (auto why = danger_of_text(text)) return why;
    std::string dir = cwd.empty() ? user_home() : cwd;
    for (const auto& segment : split_command(text)) {
        Command cmd = parse_command(segment);
        if (cmd.name() == "cd" && cmd.plain_name()) {
            Words args = cmd.args();
            dir = word_path(args.empty() ? "~" : args[0], dir);
            continue;
        }
        if (auto why = danger_of(cmd, segment, dir)) return why;
    }
    return std::nullopt;
}

bool is_dangerous_command(std::string_view command, const std::string& cwd) {
    return command_danger(command, cwd).has_value();
}

bool is_catastrophic_command(std::string_view command, const std::string& cwd) {
    return is_catastrophic_text(command, cwd);
}

// ---- Segments and the pattern language of grants and rules ----

std::vector<std::string_view> command_segments(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    auto flush = [&](size_t end) {
        std::string_view piece = text::trim_view(text.substr(start, end - start));
        if (!piece.empty()) out.push_back(piece);
    };
    char quote = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quote) {
            if (c == quote) quote = 0;
            else if (c == '\\' && quote == '"') ++i;
        } else if (c == '\\') {
            ++i;
        } else if (c == '\'' || c == '"' || c == '`') {
            quote = c;
        } else if (c == '$' && i + 1 < text.size() && (text[i + 1] == '{' || text[i + 1] == '(')) {
            // A parameter or a command substitution stays inside its segment.
            char open = text[i + 1], close = open == '{' ? '}' : ')';
            int depth = 0;
            size_t j = i + 1;
            for (; j < text.size(); ++j) {
                if (text[j] == open) ++depth;
                else if (text[j] == close && --depth == 0) break;
            }
            i = j;
        } else if (is_separator(c) && !is_redirection_ampersand(text, i)) {
            flush(i);
            start = i + 1;
        }
    }
    flush(text.size());
    return out;
}

namespace {

bool is_subcommand_program(const std::string& name) {
    return is_one_of(name, {"git", "npm", "pnpm", "yarn", "pip", "pip3", "gem", "cargo", "brew", "apt", "apt-get",
                            "docker", "podman", "kubectl", "systemctl", "launchctl", "go", "diskutil", "defaults",
                            "corepack", "rustup", "conda", "poetry", "uv", "gh", "snap", "flatpak", "dnf", "yum",
                            "pacman", "zypper", "bundle", "composer", "dotnet", "helm", "terraform", "make"});
}

bool is_plain_subcommand(std::string_view word) {
    if (word.empty() || !std::isalpha(static_cast<unsigned char>(word[0]))) return false;
    for (char c : word)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != ':' && c != '.') return false;
    return true;
}

// A segment a "program subcommand *" pattern can cover: one program, read plainly,
// with no code of its own, no redirection into a file and nothing set around it.
bool is_simple(const Command& cmd, std::string_view segment) {
    std::string text(segment);
    return !cmd.opaque && !cmd.elevated && !cmd.assigns && cmd.plain_name() && cmd.at < cmd.words.size() &&
           !has_hidden_code(text) && !redirects_to_file(text) && !runs_inline_code(cmd) &&
           !has_unreadable_command_word(text, true);
}

struct Pattern {
    Words words;
    bool any_arguments = false;
};

Pattern parse_pattern(std::string_view text) {
    Pattern p;
    std::string trimmed = text::trim(text);
    if (trimmed == "*") return {{}, true};
    if (trimmed.ends_with(" *")) {
        p.any_arguments = true;
        trimmed = text::trim(trimmed.substr(0, trimmed.size() - 2));
    }
    p.words = split_words(trimmed);
    return p;
}

bool words_match(const Pattern& p, const Words& words, bool loose_program) {
    if (p.words.empty() || words.size() < p.words.size()) return false;
    if (!p.any_arguments && words.size() != p.words.size()) return false;
    bool program = loose_program ? base_name(words[0]) == base_name(p.words[0]) : words[0] == p.words[0];
    if (!program) return false;
    for (size_t i = 1; i < p.words.size(); ++i)
        if (words[i] != p.words[i]) return false;
    return true;
}

// Whether a deny or ask pattern names the command anywhere it may run: behind
// wrappers and sudo, inside shell code, behind an unknown command word, in find -exec.
bool names_command(const Pattern& p, std::string_view pattern_text, std::string_view segment) {
    if (text::trim(segment) == text::trim(pattern_text)) return true;
    Nested nested;
    if (nested.too_deep()) return false;
    Command cmd = parse_command(segment);
    if (cmd.at >= cmd.words.size()) return false;
    Words words(cmd.words.begin() + static_cast<long>(cmd.at), cmd.words.end());
    if (words_match(p, words, true)) return true;
    auto names_in = [&](std::string_view code) {
        for (auto piece : command_segments(code))
            if (names_command(p, pattern_text, piece)) return true;
        for (const auto& piece : split_command(code))
            if (names_command(p, pattern_text, piece)) return true;
        return false;
    };
    std::string name = cmd.name();
    if (is_one_of(name, SHELLS)) {
        ShellRun run = shell_run(cmd);
        if (run.kind == ShellRun::Kind::Code && names_in(run.code)) return true;
    }
    Words args = cmd.args();
    if (name == "eval") {
        std::string code;
        for (const auto& w : args) code += w + " ";
        if (names_in(code)) return true;
    }
    for (size_t i = 0; i < args.size(); ++i) {
        if (!is_one_of(args[i], {"-exec", "-execdir", "-ok", "-okdir"})) continue;
        Words line;
        for (size_t k = i + 1; k < args.size() && args[k] != ";" && args[k] != "+"; ++k) line.push_back(args[k]);
        if (words_match(p, line, true)) return true;
    }
    if (!is_known_command(name))
        if (size_t at = hidden_command_at(cmd)) {
            Command inner = cmd.from(at);
            look_through(inner);
            if (inner.at < inner.words.size() &&
                words_match(p, Words(inner.words.begin() + static_cast<long>(inner.at), inner.words.end()), true))
                return true;
        }
    return false;
}

}  // namespace

std::optional<std::string> grant_pattern(std::string_view segment, const std::string& cwd) {
    std::string text = text::trim(segment);
    if (text.empty() || is_catastrophic_command(text, cwd)) return std::nullopt;
    Command cmd = parse_command(text);
    if (cmd.elevated || cmd.opaque || text.find("sudo") != std::string::npos) return std::nullopt;
    if (!is_simple(cmd, text)) return text;  // inline code and the like: only this very text
    std::string program = cmd.words[cmd.at];
    if (is_subcommand_program(base_name(program))) {
        if (cmd.at + 1 >= cmd.words.size() || !is_plain_subcommand(cmd.words[cmd.at + 1])) return text;
        return program + " " + cmd.words[cmd.at + 1] + " *";
    }
    return program + " *";
}

bool pattern_allows(std::string_view pattern, std::string_view segment, const std::string& cwd) {
    std::string text = text::trim(segment);
    if (text.empty() || is_catastrophic_command(text, cwd)) return false;
    Command cmd = parse_command(text);
    // sudo and the like ask every time, whatever was allowed.
    if (cmd.elevated || text.find("sudo") != std::string::npos) return false;
    if (text == text::trim(pattern)) return true;
    Pattern p = parse_pattern(pattern);
    if (!p.any_arguments) return false;
    if (!is_simple(cmd, text)) return false;
    return words_match(p, Words(cmd.words.begin() + static_cast<long>(cmd.at), cmd.words.end()), false);
}

bool pattern_names(std::string_view pattern, std::string_view command) {
    Pattern p = parse_pattern(pattern);
    if (p.words.empty() && !p.any_arguments) return false;
    if (p.words.empty()) return true;  // "*": every command
    std::string text = text::trim(command);
    for (auto piece : command_segments(text))
        if (names_command(p, pattern, piece)) return true;
    for (const auto& piece : split_command(text))
        if (names_command(p, pattern, piece)) return true;
    return false;
}
