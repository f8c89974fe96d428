// The three shell-command classifiers. They read a command the way zsh would be
// fooled least: every shell separator starts a new command, wrappers are looked
// through to the command they run, and constructs that run hidden code count as
// neither read-only nor harmless.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "text/utf8.h"
#include "tools/access.h"

namespace {

using Words = std::vector<std::string>;

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Single "&" (background), subshells, groups and pipes all start a new command.
bool is_separator(char c) { return c == ';' || c == '|' || c == '&' || c == '\n' || c == '(' || c == ')' || c == '{' || c == '}'; }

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
        } else if (is_separator(text[i])) {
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
Words split_words(std::string_view segment) {
    Words words;
    std::string word;
    bool in_word = false;
    char quote = 0;
    for (size_t i = 0; i < segment.size(); ++i) {
        char c = segment[i];
        if (quote) {
            if (c == quote) {
                quote = 0;
            } else if (c == '\\' && quote == '"' && i + 1 < segment.size()) {
                word.push_back(segment[++i]);
            } else {
                word.push_back(c);
            }
        } else if (is_blank(c)) {
            if (in_word) words.push_back(std::move(word));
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
    if (in_word) words.push_back(std::move(word));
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
    Command cmd{split_words(segment)};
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
                cmd.at = 0;
            }
            break;  // the wrapper alone: it is the command
        }
        cmd.words.erase(cmd.words.begin(), cmd.words.begin() + static_cast<long>(i));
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
            w.starts_with("--libcurl") || w == "--post301" || w == "--post302" || w == "--post303")
            return false;
        if (w == "--request" || w.starts_with("--request=")) {
            std::string method = w == "--request" ? (i + 1 < args.size() ? args[i + 1] : "") : w.substr(10);
            if (method != "GET" && method != "HEAD") return false;
        }
    }
    bool changes = any_short_option(args, [](char letter, const std::string& value) {
        if (std::string_view("dFTKcD").find(letter) != std::string_view::npos) return 1;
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
    if (is_recursive_delete(cmd)) return true;
    std::string name = cmd.name();
    std::string sub = cmd.subcommand();
    if (is_one_of(name, {"rm", "dd", "tee", "mkfs", "halt", "kill", "killall", "brew", "chmod", "chown", "nvram",
                         "reboot", "unlink", "csrutil", "diskutil", "shutdown", "truncate", "corepack", "launchctl",
                         "softwareupdate",
                         // The same powers on Linux.
                         "apt", "apt-get", "dpkg", "systemctl", "fdisk", "parted", "wipefs", "shred", "poweroff"}))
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

// A recursive delete aimed at the root, the home folder or a system folder.
bool is_catastrophic_target(std::string word) {
    bool all_of = word.size() >= 2 && word.ends_with("/*");
    if (all_of) word.resize(word.size() - 2);
    while (!word.empty() && word.back() == '/') word.pop_back();
    if (word.empty()) return true;
    const char* home = std::getenv("HOME");
    if (home && *home) {
        std::string h = home;
        while (h.size() > 1 && h.back() == '/') h.pop_back();
        if (word == h) return true;
    }
    return is_one_of(word, {"~", "$HOME", "${HOME}", "/Users", "/System", "/Library", "/Volumes", "/Applications",
                            // Their counterparts on Linux.
                            "/home", "/usr", "/etc", "/var", "/boot", "/opt", "/root", "/bin", "/sbin", "/lib"});
}

bool is_catastrophic_segment(std::string segment) {
    segment = text::trim(segment);
    if (segment.starts_with("sudo ")) segment = text::trim(segment.substr(5));
    Command cmd = parse_command(segment);
    if (is_recursive_delete(cmd)) {
        for (const auto& w : cmd.args()) {
            if (w.starts_with("-")) continue;
            if (is_catastrophic_target(w)) return true;
        }
        return false;
    }
    std::string name = cmd.name();
    if (name == "dd") return segment.find("of=/dev/") != std::string::npos;
    if (is_one_of(name, {"mkfs", "halt", "reboot", "shutdown", "poweroff"})) return true;
    if (name == "diskutil") {
        std::string sub = cmd.subcommand();
        return text::lower(sub).find("erase") != std::string::npos || sub == "partitionDisk";
    }
    return false;
}

}  // namespace

bool is_read_only_command(std::string_view command) {
    std::string text = text::trim(command);
    if (text.empty() || has_hidden_code(text) || text.find('>') != std::string::npos) return false;
    for (const auto& segment : split_command(text))
        if (!is_read_only_segment(segment)) return false;
    return true;
}

bool is_dangerous_command(std::string_view command) {
    std::string text = text::trim(command);
    if (has_hidden_code(text) || text.find(" > ") != std::string::npos || text.find(">>") != std::string::npos)
        return true;
    for (const auto& segment : split_command(text))
        if (is_dangerous_segment(segment)) return true;
    return false;
}

bool is_catastrophic_command(std::string_view command) {
    for (const auto& segment : split_command(command))
        if (is_catastrophic_segment(segment)) return true;
    return false;
}
