// The user's command rules, kept across conversations in rules.json in the
// application home: {"allow": [...], "ask": [...], "deny": [...]}, each entry a
// pattern (tools/command_patterns.h) or {"pattern", "added"} with the date it was
// added. Deny wins over ask, ask over allow. A damaged file is set aside as
// rules.json.bad, reported, and read as no rules at all.
#pragma once
#include <string>
#include <vector>

#include "text/json.h"
#include "text/result.h"

struct CommandRule {
    std::string pattern;
    std::string added;  // "YYYY-MM-DD HH:MM", empty when the file did not say
    bool operator==(const CommandRule&) const = default;
};

struct CommandRules {
    std::vector<CommandRule> allow, ask, deny;
};

// The rules now in force. A damaged file is moved aside on the spot and the
// problem kept for `rules_problem`.
CommandRules load_command_rules();
// What went wrong with rules.json since Kelvo started, in words for the user;
// empty when nothing did.
std::string rules_problem();
// The problem once, the first time after it arose; empty afterwards.
std::string take_new_rules_problem();

// The reply of `rules_get`: the three lists with their dates and the problem, if any.
json command_rules_json();
// Replaces the three lists (absent ones are kept). A pattern already present keeps
// its date; a new one is dated now. Fails on an empty or overlong pattern.
Result<json> set_command_rules(const json& lists);
// Adds patterns to the allow list ("always" on a card).
Status allow_always(const std::vector<std::string>& patterns);
