/*
 * Reads a shell command's text into segments of words and redirections, quoting and expanding them
 * the way a shell would, then works out which files and folders the command would create, change
 * or remove. Reader is one pass over the text that yields Segments whose Words carry both a plain
 * value and an escaped glob pattern. Planner then walks the segments in order: a `cd` moves its
 * current folder, globs are matched against the real file system, and each known program names its
 * targets through name_target. Programs it cannot read are listed by name, and variables or
 * substitutions mark the plan hidden. Finally, finish sorts the named paths, refuses those outside
 * the user home, the home itself or anything touching the application home, and folds paths inside
 * an already kept folder into that folder.
 */
#include "tools/shell_targets.h"

#include <glob.h>
#include <cctype>
#include <sys/stat.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <set>

#include "base/home.h"
#include "base/process.h"
#include "tools/access.h"
#include "tools/paths.h"

namespace {

// A word as the shell will see it: its value, and, for the shell's own
// expansion, the same text as a glob pattern with quoted characters escaped.
struct Word {
    // The word with quotes removed and a leading ~ or $HOME replaced by the home folder; this is
    // what the command receives when no glob applies.
    std::string value;
    // The same characters, but those that came from quotes (glob characters, backslash, `]`) are
    // escaped with a backslash so glob() matches them literally. For example, `'a*'b*` gives value
    // `a*b*`, pattern `a\*b*` and glob true.
    std::string pattern;
    bool glob = false;    // an unquoted * ? [
    bool hidden = false;  // a variable or substitution whose value is unknown here
};

// `writes` is set for >, >>, >|, >!, &> and <>; a plain < read or a here-string keeps it false.
struct Redirect {
    Word target;
    bool writes = false;
};

// `text` is the raw span from just after the previous separator up to this one, redirections and
// comments included.
struct Segment {
    std::string text;
    std::vector<Word> words;
    std::vector<Redirect> redirects;
};

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

bool is_glob_char(char c) { return c == '*' || c == '?' || c == '['; }

// A single cursor i_ runs over the text and is never reset, so segments() gives a meaningful
// result only on its first call.
class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    // Splits at ; & | newline ( and ). `out` always keeps an open segment at its back, and close()
    // opens a new one only when the current one got words or redirections. As a result `a && b` or
    // `a;;b` yield just two segments, because the empty piece between the separators is closed in
    // place.
    std::vector<Segment> segments() {
        std::vector<Segment> out(1);
        size_t start = 0;
        // An empty segment may be closed several times; each close overwrites its text, so the
        // last span wins.
        auto close = [&](size_t end) {
            out.back().text = std::string(s_.substr(start, end - start));
            if (!out.back().words.empty() || !out.back().redirects.empty()) out.emplace_back();
        };
        while (i_ < s_.size()) {
            char c = s_[i_];
            // Blanks only separate words; a word starts at the first character that is not a
            // blank.
            if (c == ' ' || c == '\t' || c == '\r') {
                ++i_;
            } else if (c == '#' && (i_ == 0 || s_[i_ - 1] == ' ' || s_[i_ - 1] == '\n')) {
                while (i_ < s_.size() && s_[i_] != '\n') ++i_;
            } else if (c == ';' || c == '&' || c == '|' || c == '\n' || c == '(' || c == ')') {
                // `&>` redirects both outputs rather than sending the command to the background,
                // so it has to be caught before '&' closes the segment.
                if (c == '&' && i_ + 1 < s_.size() && s_[i_ + 1] == '>') {
                    read_redirect(out.back());
                    continue;
                }
                close(i_);
                ++i_;
                // The bodies of here-documents opened on the line just ended are skipped, so their
                // lines are not read as commands.
                if (c == '\n') skip_heredocs();
                start = i_;
            } else if (c == '<' || c == '>' || (std::isdigit(static_cast<unsigned char>(c)) && redirect_after_digits())) {
                // A leading digit counts as a redirection only when redirect_after_digits agrees,
                // as in `2>err`; `10 > x` reads 10 as a word.
                read_redirect(out.back());
            } else {
                Word w = read_word();
                // A `{` or `}` at the start of a segment is grouping and is dropped, so `{ rm x;
                // }` still has rm as its program.
                if (out.back().words.empty() && (w.value == "{" || w.value == "}")) continue;
                out.back().words.push_back(std::move(w));
            }
        }
        close(s_.size());
        // The final close always leaves an open segment; it is dropped when nothing was put in it.
        if (out.back().words.empty() && out.back().redirects.empty()) out.pop_back();
        return out;
    }

private:
    std::string_view s_;
    size_t i_ = 0;
    std::vector<std::string> heredocs_;

    // True when the digits at i_ are followed at once by > or <, and they start a word (at the
    // very beginning or after a blank or tab).
    bool redirect_after_digits() const {
        size_t j = i_;
        while (j < s_.size() && std::isdigit(static_cast<unsigned char>(s_[j]))) ++j;
        return j < s_.size() && (s_[j] == '>' || s_[j] == '<') && (i_ == 0 || s_[i_ - 1] == ' ' || s_[i_ - 1] == '\t');
    }

    void skip_blanks() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
    }

    // Consumes an optional descriptor number, the operator and its target. `<<` and `<<-` record
    // their delimiter for skip_heredocs instead of a target, `<<<` records its word as a target
    // that is not written, and a descriptor copy records nothing.
    void read_redirect(Segment& seg) {
        while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
        bool writes = false, heredoc = false;
        if (s_[i_] == '&') ++i_;  // &> and &>>
        if (s_[i_] == '>') {
            writes = true;
            ++i_;
            // `>>`, `>|` and `>!` are single operators, and all of them write.
            if (i_ < s_.size() && (s_[i_] == '>' || s_[i_] == '|' || s_[i_] == '!')) ++i_;
        } else {
            ++i_;
            if (i_ < s_.size() && s_[i_] == '<') {
                ++i_;
                heredoc = true;
                if (i_ < s_.size() && s_[i_] == '<') {
                    ++i_;  // a here-string is one word
                    heredoc = false;
                } else if (i_ < s_.size() && s_[i_] == '-') {
                    ++i_;
                }
            } else if (i_ < s_.size() && s_[i_] == '>') {
                ++i_;  // <> opens for reading and writing
                writes = true;
            }
        }
        if (i_ < s_.size() && s_[i_] == '&') {  // 2>&1, >&2: a copy of a descriptor
            ++i_;
            (void)read_word();
            return;
        }
        // A blank is allowed between the operator and its target, as in `> out.txt`.
        skip_blanks();
        Word target = read_word();
        // The delimiter has already lost its quotes in read_word; body lines are compared against
        // that value.
        if (heredoc) {
            heredocs_.push_back(target.value);
            return;
        }
        seg.redirects.push_back({std::move(target), writes});
    }

    // The bodies of here-documents opened on the line just ended.
    void skip_heredocs() {
        // Each delimiter in order consumes whole lines up to and including the line that matches
        // it. A body without its delimiter runs to the end of the text.
        for (const auto& end : heredocs_) {
            while (i_ < s_.size()) {
                size_t eol = s_.find('\n', i_);
                std::string_view line = s_.substr(i_, eol == std::string_view::npos ? std::string_view::npos : eol - i_);
                i_ = eol == std::string_view::npos ? s_.size() : eol + 1;
                // Leading tabs are ignored when comparing, which is what the `<<-` form allows.
                size_t tabs = line.find_first_not_of('\t');
                if (tabs != std::string_view::npos && line.substr(tabs) == end) break;
            }
        }
        // Cleared so that the next newline does not skip the same bodies again.
        heredocs_.clear();
    }

    // Every character goes into both value and pattern. Quoted glob characters, backslash and `]`
    // are escaped in the pattern, and only an unquoted glob character marks the word for
    // expansion.
    void add(Word& w, char c, bool quoted) {
        w.value.push_back(c);
        if (quoted && (is_glob_char(c) || c == '\\' || c == ']')) w.pattern.push_back('\\');
        if (!quoted && is_glob_char(c)) w.glob = true;
        w.pattern.push_back(c);
    }

    // Text from single quotes, ~ or $HOME is taken literally, so a home folder whose name holds
    // `*` is never expanded as a glob.
    void add_text(Word& w, std::string_view text) {
        for (char c : text) add(w, c, true);
    }

    // $NAME, ${NAME}, $(…) and `…` at i_; only the home is known.
    void read_dollar(Word& w) {
        // Called with i_ at `$` or a backquote. A backquoted command skips to the next backquote
        // and hides the word.
        if (s_[i_] == '`') {
            w.hidden = true;
            size_t end = s_.find('`', i_ + 1);
            i_ = end == std::string_view::npos ? s_.size() : end + 1;
            return;
        }
        ++i_;  // '$'
        if (i_ < s_.size() && s_[i_] == '(') {
            w.hidden = true;
            // depth starts at 0 while i_ is on the '(' after '$', so the first step raises it to
            // 1. For example, `$(a (b))` ends just after its second ')'.
            int depth = 0;
            for (; i_ < s_.size(); ++i_) {
                if (s_[i_] == '(') ++depth;
                if (s_[i_] == ')' && --depth == 0) {
                    ++i_;
                    break;
                }
            }
            return;
        }
        std::string name;
        if (i_ < s_.size() && s_[i_] == '{') {
            size_t end = s_.find('}', i_);
            if (end == std::string_view::npos) end = s_.size();
            // The braced name is taken whole, so `${HOME}` expands, while `${HOME:-x}` or any
            // other name hides the word.
            name = std::string(s_.substr(i_ + 1, end - i_ - 1));
            i_ = std::min(end + 1, s_.size());
        } else {
            while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) name += s_[i_++];
            if (name.empty()) {
                // Special parameters such as $?, $1 or $@ have values unknown here.
                if (i_ < s_.size() && std::string_view("?#$!@*-0123456789").find(s_[i_]) != std::string_view::npos) {
                    ++i_;
                    w.hidden = true;
                } else {
                    // A `$` followed by nothing usable, as in `$/` or at the end of the text,
                    // stays a literal dollar.
                    add(w, '$', true);
                }
                return;
            }
        }
        if (name == "HOME")
            add_text(w, user_home());
        else
            w.hidden = true;
    }

    // Reads until an unquoted blank or operator character; quoted and unquoted parts next to each
    // other join into one word. `started` lets ~ expand only as the first character, and only
    // before the end of the text, `/` or a blank, so `~user` stays literal; `~/x` becomes the home
    // followed by `/x`.
    Word read_word() {
        Word w;
        bool started = false;
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ';' || c == '&' || c == '|' || c == '<' ||
                c == '>' || c == '(' || c == ')')
                break;
            if (c == '~' && !started && (i_ + 1 == s_.size() || s_[i_ + 1] == '/' || s_[i_ + 1] == ' ')) {
                add_text(w, user_home());
                ++i_;
            } else if (c == '\'') {
                size_t end = s_.find('\'', i_ + 1);
                if (end == std::string_view::npos) end = s_.size();
                add_text(w, s_.substr(i_ + 1, end - i_ - 1));
                i_ = std::min(end + 1, s_.size());
            } else if (c == '"') {
                ++i_;
                while (i_ < s_.size() && s_[i_] != '"') {
                    // Inside double quotes a backslash escapes only ", \, $ and `; any other
                    // backslash is kept as a character, while $ and ` still expand.
                    if (s_[i_] == '\\' && i_ + 1 < s_.size() && std::string_view("\"\\$`").find(s_[i_ + 1]) != std::string_view::npos) {
                        add(w, s_[i_ + 1], true);
                        i_ += 2;
                    } else if (s_[i_] == '$' || s_[i_] == '`') {
                        read_dollar(w);
                    } else {
                        add(w, s_[i_++], true);
                    }
                }
                ++i_;
            } else if (c == '\\' && i_ + 1 < s_.size()) {
                // A backslash before a newline joins the lines and adds nothing; any other escaped
                // character is taken literally.
                if (s_[i_ + 1] != '\n') add(w, s_[i_ + 1], true);
                i_ += 2;
            } else if (c == '$' || c == '`') {
                read_dollar(w);
            } else {
                add(w, c, false);
                ++i_;
            }
            started = true;
        }
        return w;
    }
};

// The command's words as shell text, for the classifier: its redirections are
// read here.
std::string quoted(const std::vector<Word>& words, size_t first) {
    std::string out;
    for (size_t i = first; i < words.size(); ++i) {
        if (i > first) out += ' ';
        const std::string& v = words[i].value;
        // Words made only of harmless characters are written bare; the rest go in single quotes,
        // with an embedded ' written as '\'' (`it's` becomes `'it'\''s'`). Redirections are left
        // out because the Reader already read them.
        bool plain = !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("_./=:,+-@%").find(c) != std::string_view::npos;
        });
        if (plain) {
            out += v;
            continue;
        }
        out += '\'';
        for (char c : v) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        out += '\'';
    }
    return out;
}

// rfind gives npos when there is no slash, and npos + 1 wraps to 0, so the whole word is kept;
// `/usr/bin/rm` gives `rm`.
std::string base_name(const std::string& word) { return word.substr(word.rfind('/') + 1); }

// stat follows links, so a link to a folder counts as a folder.
bool is_dir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat does not follow links, so a dangling link still exists here.
bool entry_exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The operands of one command: options and their values taken out.
struct Operands {
    // Operands in order, including everything after `--` and a lone `-`.
    std::vector<Word> words;
    std::vector<std::string> options;  // as written, values attached where the option took one
};

// A two-character short option listed in with_value takes the next word, so `-t dir` becomes
// "-t=dir", while `-tdir` stays as written. A listed long option without '=' also takes the next
// word, so `--suffix .bak` becomes "--suffix=.bak".
Operands split_options(const std::vector<Word>& args, std::initializer_list<std::string_view> with_value) {
    Operands out;
    bool ended = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& v = args[i].value;
        if (ended || v.size() < 2 || v[0] != '-') {
            out.words.push_back(args[i]);
            continue;
        }
        if (v == "--") {
            ended = true;
            continue;
        }
        std::string option = v;
        bool takes = is_one_of(v, with_value) && !v.starts_with("--");
        if (!v.starts_with("--") && v.size() == 2 && takes && i + 1 < args.size()) option += "=" + args[++i].value;
        if (v.starts_with("--") && v.find('=') == std::string::npos && is_one_of(v, with_value) && i + 1 < args.size())
            option += "=" + args[++i].value;
        out.options.push_back(option);
    }
    return out;
}

// Matches the long name alone or with a value, or the letter anywhere in a bundle of short
// options, so `-pv` has 'p'. Options holding '=' are not searched, which keeps letters inside a
// joined value from counting.
bool has_option(const Operands& ops, char letter, std::string_view long_name = "") {
    for (const auto& o : ops.options) {
        if (!long_name.empty() && (o == long_name || o.starts_with(std::string(long_name) + "="))) return true;
        if (o.size() >= 2 && o[0] == '-' && o[1] != '-' && o.find(letter) != std::string::npos && o.find('=') == std::string::npos)
            return true;
    }
    return false;
}

// Returns the value of the first option in the joined form that split_options builds.
std::optional<std::string> option_value(const Operands& ops, std::string_view short_name, std::string_view long_name) {
    for (const auto& o : ops.options) {
        if (o.starts_with(std::string(short_name) + "=")) return o.substr(short_name.size() + 1);
        if (!long_name.empty() && o.starts_with(std::string(long_name) + "=")) return o.substr(long_name.size() + 1);
    }
    return std::nullopt;
}

// True when an option before the first non-option word tells the interpreter to run code given on
// the command line, as with `python3 -c`, `bash -lc` or `node -e`. Options after that word belong
// to the script, so the scan stops there.
bool is_interpreter_code(const std::string& name, const std::vector<Word>& args) {
    auto any = [&](auto test) {
        for (const auto& a : args) {
            if (!a.value.starts_with("-")) return false;  // the script or code file comes first
            if (test(a.value)) return true;
        }
        return false;
    };
    if (name.starts_with("python")) return any([](const std::string& a) { return a.find('c') != std::string::npos && !a.starts_with("--"); });
    if (is_one_of(name, {"node", "nodejs", "deno", "bun"}))
        return any([](const std::string& a) { return is_one_of(a, {"-e", "--eval", "-p", "--print"}); }) ||
               (name == "deno" && !args.empty() && args[0].value == "eval");
    if (is_one_of(name, {"perl", "ruby"}))
        return any([](const std::string& a) { return !a.starts_with("--") && a.find_first_of("eE") != std::string::npos; });
    if (name == "php") return any([](const std::string& a) { return a == "-r"; });
    if (is_one_of(name, {"bash", "sh", "zsh", "dash", "ksh", "fish"}))
        return any([](const std::string& a) { return !a.starts_with("--") && a.find('c') != std::string::npos; });
    if (is_one_of(name, {"lua", "luajit"})) return any([](const std::string& a) { return a == "-e"; });
    return false;
}

// The first parts of the names an archive holds, as its own program lists them;
// nullopt when it cannot be listed in full.
std::optional<std::set<std::string>> archive_tops(const std::string& program, std::vector<std::string> args,
                                                  const std::string& cwd) {
    // Any failure to list the archive in full yields nullopt: no result, a non-zero exit, or
    // output that was cut off. Each listed line loses its leading "./" and "/" and keeps its first
    // component, so "./src/a.c" gives "src"; "." and ".." are dropped.
    RunLimits limits;
    limits.limit = std::chrono::seconds(10);
    auto out = run_process({.program = program, .args = std::move(args), .cwd = cwd}, limits);
    if (!out || out->exit_code != 0 || out->stdout_dropped) return std::nullopt;
    std::set<std::string> tops;
    size_t start = 0;
    const std::string& text = out->stdout_text;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string name = text.substr(start, end - start);
        start = end + 1;
        while (name.starts_with("./")) name.erase(0, 2);
        while (name.starts_with("/")) name.erase(0, 1);
        std::string top = name.substr(0, name.find('/'));
        if (!top.empty() && top != "." && top != "..") tops.insert(top);
    }
    return tops;
}

// Keeps the current folder that `cd` segments change, the plan being filled, and the raw paths
// that name_target gathers before finish sorts and filters them. plan() moves plan_ out, so each
// Planner serves one command.
class Planner {
public:
    Planner(std::string cwd) : cwd_(std::move(cwd)) {}

    ShellPlan plan(std::string_view command) {
        for (auto& seg : Reader(command).segments()) read_segment(seg);
        finish();
        return std::move(plan_);
    }

private:
    std::string cwd_;
    ShellPlan plan_;
    struct Named {
        std::string path;
        bool in_place;
    };
    std::vector<Named> named_;

    // Relative values are taken against cwd_ as it stands when the segment is read, then passed
    // through lexical_path.
    std::string absolute(const std::string& value) const {
        return lexical_path(value.starts_with("/") ? value : cwd_ + "/" + value);
    }

    // The words a word stands for once the shell expanded its glob; none when
    // its value cannot be known.
    std::vector<std::string> expand(const Word& w) {
        // A word whose value is unknown names nothing but marks the whole plan hidden.
        if (w.hidden) {
            plan_.hidden = true;
            return {};
        }
        if (!w.glob) return {w.value};
        // The escaped pattern, not the value, goes to glob so quoted wildcards match literally.
        // Relative patterns are anchored at cwd_, so every match is absolute.
        std::string pattern = w.pattern.starts_with("/") ? w.pattern : cwd_ + "/" + w.pattern;
        std::vector<std::string> out;
        glob_t found{};
        if (::glob(pattern.c_str(), 0, nullptr, &found) == 0)
            for (size_t i = 0; i < found.gl_pathc; ++i) out.emplace_back(found.gl_pathv[i]);
        ::globfree(&found);
        // zsh stops on a pattern without a match, so nothing changes.
        return out;
    }

    // A glob that matches nothing adds no words, so its command names nothing through it.
    std::vector<std::string> values(const std::vector<Word>& words) {
        std::vector<std::string> out;
        for (const auto& w : words)
            for (auto& v : expand(w)) out.push_back(std::move(v));
        return out;
    }

    // `follows`: the command writes through a link at the path, so what changes
    // is where the link leads.
    void name_target(const std::string& value, bool in_place, bool follows) {
        std::string path = absolute(value);
        // Device paths such as /dev/null are not files the command changes.
        if (path.starts_with("/dev/") || path == "/dev") return;
        if (follows) {
            path = canonical_path(path);
        } else if (path != "/") {
            size_t slash = path.rfind('/');
            std::string parent = canonical_path(slash == 0 ? "/" : path.substr(0, slash));
            path = (parent == "/" ? "" : parent) + path.substr(slash);
        }
        named_.push_back({path, in_place});
    }

    void unknown(const std::string& what) {
        if (std::find(plan_.unknown.begin(), plan_.unknown.end(), what) == plan_.unknown.end()) plan_.unknown.push_back(what);
    }

    // mv, cp, ln: the last operand is the destination, a folder receiving the
    // others by their names when it is one.
    void destinations(const Operands& ops, const std::vector<std::string>& all, bool in_place, bool sources_change) {
        // With `-t dir` every operand is a source; otherwise at least two operands are needed, so
        // `mv a` alone names nothing.
        auto target_dir = option_value(ops, "-t", "--target-directory");
        std::vector<std::string> sources = all;
        std::string dest;
        if (target_dir) {
            dest = *target_dir;
        } else {
            if (sources.size() < 2) return;
            dest = sources.back();
            sources.pop_back();
        }
        // For example, `cp a.txt b` names b/a.txt when b is an existing folder and -T is absent,
        // and b itself otherwise.
        bool into = target_dir || (is_dir(absolute(dest)) && !has_option(ops, 'T', "--no-target-directory"));
        for (const auto& source : sources) {
            // mv takes its sources away, so they are named as changed too, not in place.
            if (sources_change) name_target(source, false, false);
            std::string name = base_name(lexical_path(absolute(source)));
            // in_place also decides `follows`: cp writes through a link at the destination, while
            // mv and ln replace the entry itself.
            name_target(into ? dest + "/" + name : dest, in_place, in_place);
        }
    }

    void read_segment(Segment& seg) {
        // Written redirection targets are named first, following links, since the shell opens them
        // whatever the program is.
        for (const auto& r : seg.redirects) {
            if (!r.writes) continue;
            for (const auto& v : expand(r.target)) name_target(v, true, true);
        }
        std::vector<Word> words = seg.words;
        size_t first = 0;
        // Assignments and wrappers that run the rest as it is.
        while (first < words.size()) {
            const std::string& v = words[first].value;
            // A leading `NAME=value` whose name is letters, digits or `_` is an assignment and is
            // skipped; a word with an unquoted glob never counts as one.
            bool assignment = v.find('=') != std::string::npos && v.find('=') > 0 && !words[first].glob &&
                              std::all_of(v.begin(), v.begin() + static_cast<long>(v.find('=')),
                                          [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
            if (assignment || is_one_of(v, {"command", "builtin", "nohup", "time", "exec", "noglob"})) {
                ++first;
            } else if (v == "env") {
                ++first;
                while (first < words.size() && words[first].value.starts_with("-")) ++first;
            } else if (v == "nice") {
                ++first;
                // `nice -n 5 cmd` skips both the option and its number.
                if (first < words.size() && words[first].value == "-n") first += 2;
            } else {
                break;
            }
        }
        // A segment holding only assignments and wrappers runs nothing to plan.
        if (first >= words.size()) return;
        const Word& program = words[first];
        if (program.hidden) {
            plan_.hidden = true;
            return;
        }
        std::string name = base_name(program.value);
        std::vector<Word> args(words.begin() + static_cast<long>(first) + 1, words.end());

        // Without an argument cd goes home. `cd -` and a hidden argument make the folder unknown.
        // A glob takes its first match, and a glob with no match leaves cwd_ as it was.
        if (name == "cd") {
            if (args.empty()) {
                cwd_ = user_home();
            } else if (args[0].hidden || args[0].value == "-") {
                plan_.hidden = true;
            } else {
                auto dirs = expand(args[0]);
                if (!dirs.empty()) cwd_ = absolute(dirs[0]);
            }
            return;
        }
        // Code given inline cannot be read for targets, so the plan only records that there was
        // some.
        if (name == "eval" || name == "source" || name == "." || is_interpreter_code(name, args)) {
            plan_.inline_code = true;
            return;
        }
        if (is_one_of(name, {"rm", "unlink", "rmdir", "shred", "srm"})) {
            auto ops = split_options(args, {});
            // Every operand is removed as an entry, so links are named, not followed.
            for (const auto& v : values(ops.words)) name_target(v, false, false);
            return;
        }
        if (name == "mv") {
            auto ops = split_options(args, {"-t", "--target-directory", "-S", "--suffix"});
            destinations(ops, values(ops.words), false, true);
            return;
        }
        if (name == "cp") {
            auto ops = split_options(args, {"-t", "--target-directory", "-S", "--suffix"});
            destinations(ops, values(ops.words), true, false);
            return;
        }
        if (name == "ln") {
            auto ops = split_options(args, {"-t", "--target-directory", "-S", "--suffix"});
            auto all = values(ops.words);
            // `ln -s target` alone makes the link in the current folder, so "." stands in as the
            // destination.
            if (all.size() == 1 && !option_value(ops, "-t", "--target-directory")) all.push_back(".");
            destinations(ops, all, false, false);
            return;
        }
        if (is_one_of(name, {"chmod", "chown", "chgrp"})) {
            // The mode comes first; for chmod it may look like an option ("-x").
            bool mode_seen = false;
            // The first word that is not an option is the mode or owner and is skipped. For chmod,
            // a dashed word made only of mode letters also counts as the mode: in `chmod -x f` the
            // `-x` is the mode, while in `chmod -R 755 d` the `-R` is an option and 755 is the
            // mode. `--reference` supplies the mode, so every word after it is a file.
            std::vector<Word> rest;
            for (const auto& a : args) {
                const std::string& v = a.value;
                bool looks_mode = name == "chmod" && v.size() > 1 && (v[0] == '-' || v[0] == '+' || v[0] == '=') &&
                                  v.find_first_not_of("-+=rwxXstugoa,0123456789", 1) == std::string::npos;
                if (!mode_seen && (looks_mode || !v.starts_with("-"))) {
                    mode_seen = true;
                    continue;
                }
                if (v.starts_with("--reference")) mode_seen = true;
                rest.push_back(a);
            }
            auto ops = split_options(rest, {});
            for (const auto& v : values(ops.words)) name_target(v, false, true);
            return;
        }
        if (name == "sed" || name == "gsed") {
            // In-place editing comes from `--in-place[=SUF]` or a short bundle holding 'i', whose
            // remaining text is the backup suffix: `-i.bak` gives ".bak" and `-ni` gives "".
            // Without -e or -f the first operand is the script and is skipped, and each file also
            // names its backup file.
            auto ops = split_options(args, {"-e", "--expression", "-f", "--file", "-l", "--line-length"});
            std::optional<std::string> suffix;
            bool script_given = false;
            for (const auto& o : ops.options) {
                if (o.starts_with("-e=") || o.starts_with("-f=") || o.starts_with("--expression") || o.starts_with("--file"))
                    script_given = true;
                if (o.starts_with("--in-place")) suffix = o.find('=') == std::string::npos ? "" : o.substr(o.find('=') + 1);
                if (o.size() >= 2 && o[1] != '-' && o.find('=') == std::string::npos) {
                    size_t at = o.find('i');
                    if (at != std::string::npos) suffix = o.substr(at + 1);
                }
            }
            if (!suffix) return;  // prints only
            std::vector<Word> files(ops.words.begin() + (script_given || ops.words.empty() ? 0 : 1), ops.words.end());
            for (const auto& v : values(files)) {
                name_target(v, false, false);
                if (!suffix->empty()) name_target(v + *suffix, false, false);
            }
            return;
        }
        if (is_one_of(name, {"truncate", "tee", "touch"})) {
            auto ops = split_options(args, {"-s", "--size", "-r", "--reference", "-d", "--date", "-t"});
            // truncate and tee rewrite contents, so they count as in place; touch only creates
            // files or sets their times. All three follow links.
            for (const auto& v : values(ops.words)) name_target(v, name != "touch", true);
            return;
        }
        // With -p the loop climbs while a path does not exist, so for ~/a/b/c, where only ~/a
        // exists, ~/a/b is named.
        if (name == "mkdir") {
            auto ops = split_options(args, {"-m", "--mode"});
            bool parents = has_option(ops, 'p', "--parents");
            for (const auto& v : values(ops.words)) {
                std::string path = absolute(v);
                // With -p the outermost folder that does not exist yet is what appears.
                if (parents)
                    for (std::string up = path; up.size() > 1 && !entry_exists(up); up = up.substr(0, up.rfind('/')))
                        path = up;
                name_target(path, false, false);
            }
            return;
        }
        if (name == "dd") {
            for (const auto& a : args)
                if (a.value.starts_with("of=")) {
                    Word w = a;
                    // Both value and pattern drop the three characters of "of=", so the glob
                    // reading stays aligned with the value.
                    w.value = a.value.substr(3);
                    w.pattern = a.pattern.substr(3);
                    for (const auto& v : expand(w)) name_target(v, true, true);
                }
            return;
        }
        if (name == "tar" || name == "bsdtar") {
            read_tar(args);
            return;
        }
        if (name == "unzip") {
            read_unzip(args);
            return;
        }
        // Builtins that change no files, and whatever the read-only classifier accepts, name
        // nothing; any other program is listed as unknown.
        if (is_one_of(name, {"true", "false", ":", "test", "[", "exit", "sleep", "wait", "export", "set", "unset", "echo",
                             "printf", "pwd"}) ||
            is_read_only_command(quoted(words, first)))
            return;
        unknown(name);
    }

    // Extracting replaces what the archive holds at the top of the folder it
    // goes to, in place; creating or adding to one writes the archive.
    void read_tar(const std::vector<Word>& args) {
        // The old form `tar xzf a.tgz -C out` takes values for f and C from the following words in
        // order. In a dashed bundle the rest of the bundle is the value, else the next word, so
        // `-xzfa.tgz` gives the archive "a.tgz".
        bool extract = false, writes_archive = false, hidden_part = false;
        std::optional<std::string> archive, dir;
        std::vector<std::string> members;
        auto value_of = [&](size_t& i) -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            hidden_part = hidden_part || args[i + 1].hidden;
            return args[++i].value;
        };
        for (size_t i = 0; i < args.size(); ++i) {
            std::string v = args[i].value;
            hidden_part = hidden_part || args[i].hidden;
            if (i == 0 && !v.empty() && v[0] != '-' && std::all_of(v.begin(), v.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); })) {
                // The old form: letters without a dash, their values after them in order.
                for (char c : v) {
                    if (c == 'x') extract = true;
                    if (c == 'c' || c == 'r' || c == 'u') writes_archive = true;
                    if (c == 'f') archive = value_of(i);
                    if (c == 'C') dir = value_of(i);
                }
                continue;
            }
            if (v.starts_with("--")) {
                if (v == "--extract" || v == "--get") extract = true;
                if (v == "--create" || v == "--append" || v == "--update") writes_archive = true;
                if (v.starts_with("--file=")) archive = v.substr(7);
                if (v.starts_with("--directory=")) dir = v.substr(12);
                if (v == "--file") archive = value_of(i);
                if (v == "--directory") dir = value_of(i);
                continue;
            }
            if (v.size() > 1 && v[0] == '-') {
                for (size_t j = 1; j < v.size(); ++j) {
                    char c = v[j];
                    if (c == 'x') extract = true;
                    if (c == 'c' || c == 'r' || c == 'u') writes_archive = true;
                    if (c == 'f' || c == 'C') {
                        auto value = j + 1 < v.size() ? std::optional<std::string>(v.substr(j + 1)) : value_of(i);
                        (c == 'f' ? archive : dir) = value;
                        break;
                    }
                }
                continue;
            }
            members.push_back(v);
        }
        if (hidden_part) {
            plan_.hidden = true;
            return;
        }
        // Creating, appending or updating names the archive in place; an archive on standard
        // output, or none at all, cannot be placed.
        if (writes_archive) {
            if (archive && *archive != "-") name_target(*archive, true, true);
            else unknown("tar");
            return;
        }
        if (!extract) return;  // a listing
        if (!archive || *archive == "-") return unknown("tar");
        // Members given by name give their first components; otherwise the archive is listed. Each
        // top is named under the -C folder, or ".", in place and without following links.
        std::set<std::string> tops;
        for (const auto& m : members) tops.insert(m.substr(0, m.find('/')));
        if (members.empty()) {
            auto listed = archive_tops("tar", {"-tf", absolute(*archive)}, cwd_);
            if (!listed) return unknown("tar");
            tops = *listed;
        }
        std::string into = dir ? *dir : ".";
        for (const auto& top : tops) name_target(into + "/" + top, true, false);
    }

    // The first operand is the archive and the rest are members. A listing option (l, v, t, z, Z)
    // writes nothing, and everything after -x is ignored.
    void read_unzip(const std::vector<Word>& args) {
        std::optional<std::string> archive, dir;
        bool lists = false;
        std::vector<std::string> members;
        for (size_t i = 0; i < args.size(); ++i) {
            if (args[i].hidden) {
                plan_.hidden = true;
                return;
            }
            const std::string& v = args[i].value;
            if (v == "-d" && i + 1 < args.size()) {
                dir = args[++i].value;
            } else if (v == "-x") {
                break;  // what follows is left out; extracting the rest is still covered
            } else if (v.size() > 1 && v[0] == '-') {
                if (v.find_first_of("lvtzZ") != std::string::npos) lists = true;
            } else if (!archive) {
                archive = v;
            } else {
                members.push_back(v);
            }
        }
        if (lists || !archive) return;
        std::set<std::string> tops;
        for (const auto& m : members) tops.insert(m.substr(0, m.find('/')));
        if (members.empty()) {
            // `unzip -Z1` prints one name per line, which is the form archive_tops reads.
            auto listed = archive_tops("unzip", {"-Z1", absolute(*archive)}, cwd_);
            if (!listed) return unknown("unzip");
            tops = *listed;
        }
        std::string into = dir ? *dir : ".";
        for (const auto& top : tops) name_target(into + "/" + top, true, false);
    }

    void finish() {
        std::string home = canonical_path(user_home());
        std::string app = canonical_path(app_home());
        // A folder sorts right before what is inside it.
        auto key = [](std::string path) {
            // '/' becomes \x01, so a folder sorts right before what is inside it. With plain '/',
            // the order /h/a, /h/a-b, /h/a/x would put a-b between a folder and its content, since
            // '-' sorts before '/'; with \x01 the order is /h/a, /h/a/x, /h/a-b.
            std::replace(path.begin(), path.end(), '/', '\x01');
            return path;
        };
        std::sort(named_.begin(), named_.end(), [&](const Named& a, const Named& b) { return key(a.path) < key(b.path); });
        for (const auto& n : named_) {
            auto within = [](const std::string& path, const std::string& root) {
                // A root of "/" contains every path.
                return path == root || path.starts_with(root == "/" ? root : root + "/");
            };
            // Paths outside the user home, and the home itself, are refused once each by path.
            if (!within(n.path, home) || n.path == home) {
                if (std::none_of(plan_.refused.begin(), plan_.refused.end(), [&](const auto& r) { return r.first == n.path; }))
                    plan_.refused.push_back({n.path, n.path == home ? "个人文件夹本身" : "在个人文件夹之外"});
                continue;
            }
            // Both directions count: a path inside the application home, and a folder that holds
            // it.
            if (within(n.path, app) || within(app, n.path)) {
                plan_.refused.push_back({n.path, "含有 Kelvo 自己的数据"});
                continue;
            }
            auto& kept = plan_.targets;
            // Thanks to the sort, anything inside a kept folder follows it directly or after more
            // of its contents, so checking only the last kept target is enough to merge, for
            // example, ~/p/a into ~/p.
            if (!kept.empty() && within(n.path, kept.back().path)) {
                // Kept whole with the folder it is in, copied if written in place.
                kept.back().in_place = kept.back().in_place || n.in_place;
                continue;
            }
            kept.push_back({n.path, n.in_place});
        }
    }
};

}  // namespace

// A fresh Planner per call, starting in `cwd`.
ShellPlan read_shell_targets(std::string_view command, const std::string& cwd) { return Planner(cwd).plan(command); }
