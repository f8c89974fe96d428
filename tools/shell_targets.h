// What a shell command will change, read from the command before it runs, so the
// journal can keep those paths first: the operands of rm, mv, cp, ln, chmod,
// sed -i, touch, mkdir, truncate, tee and dd, what tar x and unzip unpack (the
// archive listed by its own program), and the files redirections write, with globs, "~" and $HOME expanded as the shell would. What cannot be read
// (inline code, scripts and programs that change things by their own logic,
// targets hidden in variables) is named, so the card can say so.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "store/change_journal.h"

struct ShellPlan {
    // Inside the user's home, absolute, none inside another.
    std::vector<journal::ShellTarget> targets;
    // Named targets the journal does not keep, each with why.
    std::vector<std::pair<std::string, std::string>> refused;
    bool inline_code = false;               // python3 -c, bash -c, node -e, eval …
    std::vector<std::string> unknown;       // programs whose changes cannot be read from the command
    bool hidden = false;                    // a target in a variable or a command substitution

    // Whether the command may also do what was not read: then nothing is kept by
    // hard link, since any name might be written through.
    bool reads_all() const { return !inline_code && unknown.empty() && !hidden; }
};

// `cwd` is the folder the command starts in (absolute).
ShellPlan read_shell_targets(std::string_view command, const std::string& cwd);
