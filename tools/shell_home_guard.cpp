// The text guard that keeps shell commands away from the application home when no
// boundary contains them. It cannot be complete (a command can compute a path at
// run time), so it errs towards refusing: every word is read as a path the way the
// shell would expand it (~, $HOME, $KELVO_HOME, the folder a `cd` went to, links
// followed, globs matched against the home's own name), and a recursive command
// aimed at a folder that holds the home counts as reaching it.
#include <fnmatch.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/home.h"
#include "tools/access.h"
#include "tools/paths.h"

namespace {

std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= path.size()) {
        size_t end = path.find('/', i);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(i, end - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = end + 1;
    }
    return parts;
}

std::string joined(const std::vector<std::string>& parts, size_t count) {
    std::string out;
    for (size_t i = 0; i < count && i < parts.size(); ++i) out += "/" + parts[i];
    return out.empty() ? "/" : out;
}

bool has_glob(std::string_view word) { return word.find_first_of("*?[") != std::string_view::npos; }

// Words as broken at blanks, quotes, shell separators, redirections and "=", so
// that quoted code, `of=…` and `--file=…` all give up their paths.
std::vector<std::string> loose_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (std::string_view(" \t\r\n\v\f'\";|&(){}<>=`,").find(c) != std::string_view::npos) {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// The two folders a word may start with, looked up once per command (app_home
// makes sure its folder exists, which is a system call each time).
struct Homes {
    std::string user = user_home();
    std::string app = app_home();
};

// "~", "$HOME" and "$KELVO_HOME" at the start of a word, as the shell would.
std::string expand(const std::string& word, const std::string& cwd, const Homes& homes) {
    const std::string& home = homes.user;
    for (const auto& [prefix, value] : std::vector<std::pair<std::string, std::string>>{
             {"~", home}, {"${HOME}", home}, {"$HOME", home}, {"${KELVO_HOME}", homes.app}, {"$KELVO_HOME", homes.app}}) {
        if (word == prefix || word.starts_with(prefix + "/")) return value + word.substr(prefix.size());
    }
    if (word.starts_with("/")) return word;
    return cwd + "/" + word;
}

// Whether the pattern's components match the first components of `target`,
// "**" standing for any number of folders whose names do not start with a dot.
bool pattern_reaches(const std::vector<std::string>& pattern, size_t p, const std::vector<std::string>& target,
                     size_t t, bool& ancestor) {
    if (t == target.size()) return true;
    if (p == pattern.size()) {
        ancestor = true;
        return false;
    }
    if (pattern[p] == "**") {
        if (pattern_reaches(pattern, p + 1, target, t, ancestor)) return true;
        return !target[t].starts_with(".") && pattern_reaches(pattern, p, target, t + 1, ancestor);
    }
    if (::fnmatch(pattern[p].c_str(), target[t].c_str(), FNM_PERIOD) != 0) return false;
    return pattern_reaches(pattern, p + 1, target, t + 1, ancestor);
}

enum class Reach { None, Inside, Ancestor };

Reach reach_of(const std::string& path, const std::vector<std::string>& home) {
    // The part before the first glob is a real folder whose links can be followed.
    std::vector<std::string> parts = components(path);
    size_t plain = 0;
    while (plain < parts.size() && !has_glob(parts[plain])) ++plain;
    std::vector<std::string> resolved = components(canonical_path(joined(parts, plain)));
    resolved.insert(resolved.end(), parts.begin() + static_cast<long>(plain), parts.end());
    for (const auto& candidate : {parts, resolved}) {
        bool ancestor = false;
        if (pattern_reaches(candidate, 0, home, 0, ancestor)) return Reach::Inside;
        if (ancestor) return Reach::Ancestor;
    }
    return Reach::None;
}

bool is_recursive(const std::vector<std::string>& words) {
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        std::string name = w.substr(w.rfind('/') == std::string::npos ? 0 : w.rfind('/') + 1);
        if (name == "find" || name == "rg" || name == "ag" || name == "tar" || name == "zip" || name == "rsync" ||
            name == "mv" || name == "clean" || name == "xargs")
            return true;
        if (w == "--recursive" || w == "--dereference-recursive") return true;
        if (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find_first_of("rR") != std::string::npos) return true;
    }
    return false;
}

}  // namespace

bool shell_reaches_app_home(std::string_view command, const std::string& cwd, bool ancestors_count) {
    if (command.find("KELVO_HOME") != std::string_view::npos && ancestors_count) return true;
    std::vector<std::string> words = loose_words(command);
    bool recursive = ancestors_count && is_recursive(words);
    Homes known;
    std::vector<std::vector<std::string>> homes = {components(known.app), components(canonical_path(known.app))};
    std::string dir = cwd;
    for (size_t i = 0; i < words.size(); ++i) {
        std::string path = expand(words[i], dir, known);
        if (words[i] == "cd" && i + 1 < words.size()) dir = expand(words[i + 1], dir, known);
        for (const auto& home : homes) {
            Reach reach = reach_of(path, home);
            if (reach == Reach::Inside) return true;
            if (reach == Reach::Ancestor && recursive) return true;
        }
    }
    // `git clean` names no folder: it works on the one it runs in.
    bool cleans = std::find(words.begin(), words.end(), "clean") != words.end();
    if (recursive && cleans)
        for (const auto& home : homes)
            if (reach_of(dir, home) != Reach::None) return true;
    return false;
}

std::vector<std::string> shell_paths(std::string_view command, const std::string& cwd) {
    std::vector<std::string> words = loose_words(command);
    std::vector<std::string> paths;
    Homes homes;
    std::string dir = cwd;
    for (size_t i = 0; i < words.size(); ++i) {
        if (words[i] == "cd" && i + 1 < words.size()) dir = expand(words[i + 1], dir, homes);
        paths.push_back(expand(words[i], dir, homes));
    }
    return paths;
}
