/*
 * Keeps the three rule lists in rules.json under the application home and turns them into and out
 * of JSON. Every public call rereads the file through load_command_rules, so nothing is cached,
 * and every change goes back through save, which rewrites the whole file. A file that cannot be
 * read or parsed is renamed aside, and a message is kept in the mutex-guarded problem state.
 * rules_problem can read that message at any time, while take_new_rules_problem hands it out only
 * once per failed load.
 */
#include "tools/command_rules_file.h"

#include <cstdio>
#include <mutex>

#include "base/home.h"
#include "text/clock.h"
#include "text/files.h"
#include "text/utf8.h"

namespace {

// Counted in characters by char_count, not bytes, and checked only for patterns that come through
// set_command_rules.
constexpr size_t MAX_PATTERN_CHARS = 500;
// Fixes the order in which the lists are parsed, validated and written.
const char* const LISTS[] = {"allow", "ask", "deny"};

std::mutex problem_mutex;
// A later good load leaves this message in place; only the next failed load replaces it.
std::string problem;
bool problem_told = false;

std::vector<CommandRule>& list_of(CommandRules& rules, std::string_view name) {
    // Any name other than allow or ask lands on deny, so callers pass only entries of LISTS.
    return name == "allow" ? rules.allow : name == "ask" ? rules.ask : rules.deny;
}

Result<CommandRules> parse_rules(const std::string& body) {
    json doc = json::parse(body, nullptr, false);
    // With exceptions off, bad JSON parses to a discarded value instead of throwing.
    if (doc.is_discarded() || !doc.is_object()) return fail("不是一个 JSON 对象");
    CommandRules rules;
    for (const char* name : LISTS) {
        auto it = doc.find(name);
        if (it == doc.end() || it->is_null()) continue;
        if (!it->is_array()) return fail(std::string("“") + name + "”不是列表");
        for (const auto& entry : *it) {
            CommandRule rule;
            if (entry.is_string()) {
                rule.pattern = entry.get<std::string>();
            } else if (entry.is_object() && entry.contains("pattern") && entry["pattern"].is_string()) {
                rule.pattern = entry["pattern"].get<std::string>();
                if (entry.contains("added") && entry["added"].is_string()) rule.added = entry["added"];
            } else {
                return fail(std::string("“") + name + "”里有一条不是规则");
            }
            rule.pattern = text::trim(rule.pattern);
            // Blank patterns are dropped without an error, but duplicates are kept as written.
            if (!rule.pattern.empty()) list_of(rules, name).push_back(std::move(rule));
        }
    }
    return rules;
}

// Moves the damaged file out of the way under a name that loses nothing.
std::string set_aside(const std::string& path) {
    std::string bad = path + ".bad";
    // Tries path.bad, then path.bad.1, path.bad.2 and so on, up to path.bad.999.
    for (int n = 1; files::entry_exists(bad) && n < 1000; ++n) bad = path + ".bad." + std::to_string(n);
    // An empty result tells the caller that the rename failed and the file is still in place.
    if (std::rename(path.c_str(), bad.c_str()) != 0) return "";
    return bad;
}

json to_json(const CommandRules& rules) {
    json out = json::object();
    // list_of needs a mutable reference, so it walks a copy.
    CommandRules copy = rules;
    for (const char* name : LISTS) {
        json list = json::array();
        for (const auto& rule : list_of(copy, name)) list.push_back({{"pattern", rule.pattern}, {"added", rule.added}});
        out[name] = std::move(list);
    }
    return out;
}

Status save(const CommandRules& rules) {
    return files::write_atomic(home_path("rules.json"), to_json(rules).dump(2) + "\n");
}

}  // namespace

CommandRules load_command_rules() {
    std::string path = home_path("rules.json");
    if (!files::entry_exists(path)) return {};
    // 4u << 20 is 4,194,304 bytes. A failed read is handled like a parse failure, so the file is
    // moved aside.
    auto body = files::read_all(path, 4u << 20);
    Result<CommandRules> rules = body ? parse_rules(*body) : fail(body.error());
    if (rules) return *rules;
    std::string bad = set_aside(path);
    std::lock_guard lock(problem_mutex);
    // Cleared so that take_new_rules_problem reports this new problem once, even if an earlier one
    // was already told.
    problem_told = false;
    problem = "命令规则文件 rules.json 已损坏(" + rules.error() + "),现在按没有规则处理。" +
              (bad.empty() ? std::string("请检查这个文件。")
                           : "原文件已另存为 " + bad + ",可以对照它在 设置 里重新添加规则。");
    return {};
}

std::string rules_problem() {
    std::lock_guard lock(problem_mutex);
    return problem;
}

std::string take_new_rules_problem() {
    std::lock_guard lock(problem_mutex);
    if (problem_told) return "";
    problem_told = true;
    return problem;
}

json command_rules_json() {
    json out = to_json(load_command_rules());
    std::string trouble = rules_problem();
    out["problem"] = trouble.empty() ? json(nullptr) : json(trouble);
    return out;
}

Result<json> set_command_rules(const json& lists) {
    // Starting from the loaded lists keeps any list the request leaves out.
    CommandRules old = load_command_rules();
    CommandRules next = old;
    std::string now = local_timestamp();
    for (const char* name : LISTS) {
        auto it = lists.find(name);
        if (it == lists.end() || it->is_null()) continue;
        // Every validation failure returns before save, so nothing is written unless all entries
        // pass.
        if (!it->is_array()) return fail(std::string(name) + " 必须是规则列表");
        std::vector<CommandRule> fresh;
        for (const auto& entry : *it) {
            if (!entry.is_string()) return fail(std::string(name) + " 里的每条规则都必须是文字");
            std::string pattern = text::trim(entry.get<std::string>());
            if (pattern.empty()) return fail("规则不能为空,请写上命令,如 git commit *");
            if (text::char_count(pattern) > MAX_PATTERN_CHARS) return fail("规则太长(最多 500 个字符)");
            std::string added = now;
            // A pattern already in the same old list keeps its date; any other pattern is dated
            // now.
            for (const auto& rule : list_of(old, name))
                if (rule.pattern == pattern) added = rule.added;
            bool duplicate = false;
            // Copies are compared after trimming, so " ls " and "ls" leave one rule, the first
            // one.
            for (const auto& rule : fresh) duplicate = duplicate || rule.pattern == pattern;
            if (!duplicate) fresh.push_back({pattern, added});
        }
        list_of(next, name) = std::move(fresh);
    }
    if (auto saved = save(next); !saved) return fail("保存命令规则失败: " + saved.error());
    // Reloads rather than returning next, so the reply shows what the file now holds.
    return command_rules_json();
}

Status allow_always(const std::vector<std::string>& patterns) {
    CommandRules rules = load_command_rules();
    std::string now = local_timestamp();
    for (const auto& pattern : patterns) {
        bool present = false;
        // Patterns are compared and stored as given, without the trimming or length check of
        // set_command_rules.
        for (const auto& rule : rules.allow) present = present || rule.pattern == pattern;
        if (!present) rules.allow.push_back({pattern, now});
    }
    return save(rules);
}
