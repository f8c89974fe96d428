// How a shell command is cut into the segments a card shows, and the pattern
// language of grants and rules: "git commit *" is the program git with the
// subcommand commit and any further arguments; a pattern without " *" is one exact
// command text. A pattern never covers another program, another subcommand, a
// chained segment, a redirection into a file, sudo, or a catastrophic command.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The segments of a command as the shell runs them: split at ;, &&, ||, |, &,
// line ends, subshells and groups, never inside quotes or $(…). Views into `text`.
std::vector<std::string_view> command_segments(std::string_view text);

// The pattern a card may offer for one segment that asks: "program subcommand *"
// for programs with subcommands, "program *" for others, the exact text for inline
// code and other code that cannot be read; nothing for catastrophic commands and sudo.
std::optional<std::string> grant_pattern(std::string_view segment, const std::string& cwd);

// Whether an allow pattern or a grant lets one segment run without a card (strict:
// the program word as written, no redirection into a file, no variables set).
bool pattern_allows(std::string_view pattern, std::string_view segment, const std::string& cwd);

// Whether a deny or ask pattern names a command anywhere in `command` (loose: any
// path to the program, behind wrappers and sudo, inside sh -c code, in find -exec).
bool pattern_names(std::string_view pattern, std::string_view command);
