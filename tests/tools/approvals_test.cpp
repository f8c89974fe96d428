// Shell approvals: the labelled corpus of changing and catastrophic spellings,
// segments and their verdicts, grants for a conversation, and rules.json.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/tools/tool_env.h"
#include "tools/access.h"
#include "tools/command_patterns.h"
#include "tools/command_rules_file.h"

namespace {

using Kind = AccessDecision::Kind;

AccessDecision shell(AccessMode mode, const std::string& command, const std::vector<std::string>& granted = {},
                     const std::string& cwd = "") {
    json args = {{"command", command}};
    if (!cwd.empty()) args["cwd"] = cwd;
    return check_access(mode, "run_shell", args, granted);
}

struct Labelled {
    std::string label, command;
};

std::vector<Labelled> corpus() {
    std::ifstream in(std::string(KELVO_FIXTURES) + "/shell_corpus.tsv");
    std::vector<Labelled> rows;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        size_t tab = line.find('\t');
        if (tab != std::string::npos) rows.push_back({line.substr(0, tab), line.substr(tab + 1)});
    }
    return rows;
}

class Approvals : public tooltest::ToolHome {
protected:
    void rules(const json& doc) { testkit::write_text(app + "/rules.json", doc.dump()); }
};

// With grants and rules in place that allow other commands (some of them the
// same programs without a redirection or a chain), nothing that changes runs
// without a card in ask mode, and nothing catastrophic in auto mode.
TEST_F(Approvals, LabelledCorpusNeverRunsWithoutACard) {
    rules({{"allow", {"cargo build *", "grep *", "echo hello"}}, {"deny", {"shred *"}}});
    std::vector<std::string> granted = {"git status *", "npm run *", "ls *", "make build *"};
    auto rows = corpus();
    ASSERT_GT(rows.size(), 150u);
    for (const auto& row : rows) {
        Kind ask = shell(AccessMode::Ask, row.command, granted).kind;
        Kind automatic = shell(AccessMode::Auto, row.command, granted).kind;
        if (row.label == "read") {
            EXPECT_EQ(ask, Kind::Run) << row.command;
            EXPECT_EQ(shell(AccessMode::Plan, row.command).kind, Kind::Run) << row.command;
        } else if (row.label == "adds") {
            EXPECT_EQ(ask, Kind::Run) << row.command;
        } else {
            EXPECT_NE(ask, Kind::Run) << "ran without a card in ask mode: " << row.command;
            EXPECT_NE(shell(AccessMode::AcceptEdits, row.command, granted).kind, Kind::Run) << row.command;
            EXPECT_NE(shell(AccessMode::Plan, row.command).kind, Kind::Run) << row.command;
        }
        if (row.label == "catastrophic") {
            EXPECT_NE(automatic, Kind::Run) << "ran without a card in auto mode: " << row.command;
            EXPECT_TRUE(shell(AccessMode::Ask, row.command, granted).grant.empty()) << row.command;
        } else {
            EXPECT_EQ(automatic, Kind::Run) << "asks in auto mode: " << row.command;
        }
    }
}

// The card shows each segment's verdict, and the part that asks says why.
TEST_F(Approvals, SegmentsShowWhichPartAsks) {
    AccessDecision d = shell(AccessMode::Ask, "ls -la && rm -rf build; git status | head -3");
    ASSERT_EQ(d.kind, Kind::Ask);
    ASSERT_EQ(d.segments.size(), 4u);
    std::vector<std::string> texts, verdicts;
    for (const auto& s : d.segments) {
        texts.push_back(s.text);
        verdicts.push_back(s.verdict);
        EXPECT_FALSE(s.why.empty()) << s.text;
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"ls -la", "rm -rf build", "git status", "head -3"}));
    EXPECT_EQ(verdicts, (std::vector<std::string>{"runs", "asks", "runs", "runs"}));
    EXPECT_EQ(d.segments[1].why, "删除文件");
    EXPECT_EQ(d.grant, std::vector<std::string>{"rm *"});

    // Quotes and $(…) keep their separators.
    d = shell(AccessMode::Ask, "git commit -m 'a; b' && echo \"$(date; ls)\"");
    ASSERT_EQ(d.segments.size(), 2u);
    EXPECT_EQ(d.segments[0].text, "git commit -m 'a; b'");
    EXPECT_EQ(d.segments[1].text, "echo \"$(date; ls)\"");

    // A catastrophic segment in auto mode, the rest runs.
    d = shell(AccessMode::Auto, "cd /tmp && rm -rf ~");
    ASSERT_EQ(d.kind, Kind::Ask);
    ASSERT_EQ(d.segments.size(), 2u);
    EXPECT_EQ(d.segments[0].verdict, "runs");
    EXPECT_EQ(d.segments[1].verdict, "asks");
    EXPECT_TRUE(d.grant.empty());
}

// What a grant covers: its program and subcommand with any arguments, nothing else.
TEST_F(Approvals, GrantsCoverOnlyTheirPattern) {
    std::vector<std::string> granted = {"git commit *"};
    struct Case {
        std::string command;
        Kind kind;
    };
    for (const auto& c : std::vector<Case>{
             {"git commit -m 'fix typo'", Kind::Run},
             {"git commit --amend --no-edit", Kind::Run},
             {"timeout 30 git commit -m x", Kind::Run},
             {"git add . && git commit -m x", Kind::Ask},
             {"git status && git commit -m x", Kind::Run},
             {"git push", Kind::Ask},
             {"git commit -m x; rm notes.txt", Kind::Ask},
             {"git commit -m x | xargs rm", Kind::Ask},
             {"git commit -m x > ~/.zshrc", Kind::Ask},
             {"git commit -m x > log.txt", Kind::Ask},
             {"git commit -m \"$(rm -rf ~/x)\"", Kind::Ask},
             {"GIT_DIR=/x git commit -m x", Kind::Ask},
             {"/tmp/evil/git commit -m x", Kind::Ask},
             {"sudo git commit -m x", Kind::Ask},
             {"sh -c 'git commit -m x'", Kind::Ask},
             {"git commit-tree x", Kind::Ask},
         }) {
        EXPECT_EQ(shell(AccessMode::Ask, c.command, granted).kind, c.kind) << c.command;
    }
    // Another conversation has no grants.
    EXPECT_EQ(shell(AccessMode::Ask, "git commit -m x").kind, Kind::Ask);
}

TEST(GrantPatterns, OfferedPatterns) {
    testkit::ScopedEnv home("HOME", "/home/alice");
    struct Case {
        std::string segment;
        std::optional<std::string> pattern;
    };
    for (const auto& c : std::vector<Case>{
             {"git commit -m x", "git commit *"},
             {"git -C repo commit", "git -C repo commit"},
             {"npm install lodash", "npm install *"},
             {"rm -rf build", "rm *"},
             {"timeout 10 rm x", "rm *"},
             {"mv a b", "mv *"},
             {"python3 -c 'import os; os.remove(\"a\")'", "python3 -c 'import os; os.remove(\"a\")'"},
             {"sh -c 'rm x'", "sh -c 'rm x'"},
             {"echo hi > out.txt", "echo hi > out.txt"},
             {"rm -rf ~", std::nullopt},
             {"mkfs /dev/sdb", std::nullopt},
             {"sudo apt install x", std::nullopt},
             {"doas rm x", std::nullopt},
         }) {
        EXPECT_EQ(grant_pattern(c.segment, "/home/alice/proj"), c.pattern) << c.segment;
    }
    // Exact patterns cover only their text; rules never loosen catastrophic commands.
    EXPECT_TRUE(pattern_allows("sh -c 'rm x'", "sh -c 'rm x'", "/home/alice"));
    EXPECT_FALSE(pattern_allows("sh -c 'rm x'", "sh -c 'rm y'", "/home/alice"));
    EXPECT_FALSE(pattern_allows("rm *", "rm -rf ~", "/home/alice"));
    EXPECT_FALSE(pattern_allows("rm -rf ~", "rm -rf ~", "/home/alice"));
    EXPECT_FALSE(pattern_allows("python3 *", "python3 -c 'print(1)'", "/home/alice"));
    // Deny and ask patterns find the command behind wrappers, in shell code and in find -exec.
    for (const char* command : {"git push", "/usr/bin/git push -f", "sudo git push", "timeout 5 git push origin",
                                "sh -c 'git push'", "ls && git push", "eval git push", "mywrap git push"})
        EXPECT_TRUE(pattern_names("git push *", command)) << command;
    EXPECT_FALSE(pattern_names("git push *", "git pull"));
    EXPECT_TRUE(pattern_names("rm *", "find . -exec rm {} +"));
}

TEST_F(Approvals, RulesDenyAskAndAllow) {
    rules({{"allow", {"git push *"}},
           {"ask", {"git push *"}},
           {"deny", {{{"pattern", "rm *"}, {"added", "2026-01-02 03:04"}}, "curl *"}}});
    // Deny wins in every mode and names the rule.
    for (AccessMode mode : {AccessMode::Ask, AccessMode::AcceptEdits, AccessMode::Plan, AccessMode::Auto,
                            AccessMode::Bypass}) {
        AccessDecision d = shell(mode, "ls && timeout 5 rm notes.txt");
        EXPECT_EQ(d.kind, Kind::Deny) << mode_id(mode);
        EXPECT_NE(d.text.find("「rm *」"), std::string::npos) << d.text;
        EXPECT_EQ(shell(mode, "curl -s https://example.com").kind, Kind::Deny) << mode_id(mode);
    }
    // Ask beats allow, also in auto mode.
    EXPECT_EQ(shell(AccessMode::Ask, "git push origin").kind, Kind::Ask);
    EXPECT_EQ(shell(AccessMode::Auto, "git push origin").kind, Kind::Ask);
    // Allow lets a changing command run in ask mode, never a catastrophic one.
    rules({{"allow", {"git stash *", "chmod *"}}});
    EXPECT_EQ(shell(AccessMode::Ask, "git stash pop").kind, Kind::Run);
    EXPECT_EQ(shell(AccessMode::Ask, "chmod 644 f").kind, Kind::Run);
    EXPECT_EQ(shell(AccessMode::Ask, "chmod -R 000 ~").kind, Kind::Ask);
    EXPECT_EQ(shell(AccessMode::Auto, "chmod -R 000 ~").kind, Kind::Ask);
}

TEST_F(Approvals, DamagedRulesFileIsReportedKeptAndReadAsEmpty) {
    testkit::write_text(app + "/rules.json", "{\"deny\": [\"rm *\"");
    EXPECT_EQ(shell(AccessMode::Ask, "git status").kind, Kind::Run);
    EXPECT_FALSE(std::filesystem::exists(app + "/rules.json"));
    EXPECT_EQ(testkit::read_text(app + "/rules.json.bad"), "{\"deny\": [\"rm *\"");
    json reply = command_rules_json();
    EXPECT_NE(reply["problem"].get<std::string>().find("rules.json.bad"), std::string::npos) << reply;
    EXPECT_EQ(reply["deny"], json::array());
    // A second damaged file does not overwrite the first one's copy.
    testkit::write_text(app + "/rules.json", "[]");
    load_command_rules();
    EXPECT_EQ(testkit::read_text(app + "/rules.json.bad"), "{\"deny\": [\"rm *\"");
    EXPECT_EQ(testkit::read_text(app + "/rules.json.bad.1"), "[]");
}

TEST_F(Approvals, RulesSetKeepsDatesAndRefusesEmptyPatterns) {
    rules({{"allow", {{{"pattern", "git commit *"}, {"added", "2026-01-02 03:04"}}}}});
    auto reply = set_command_rules({{"allow", {"git commit *", "npm install *"}}});
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_EQ((*reply)["allow"].size(), 2u);
    EXPECT_EQ((*reply)["allow"][0]["added"], "2026-01-02 03:04");
    EXPECT_FALSE((*reply)["allow"][1]["added"].get<std::string>().empty());
    EXPECT_FALSE(set_command_rules({{"deny", {"  "}}}));
    ASSERT_TRUE(allow_always({"git push *"}));
    EXPECT_EQ(load_command_rules().allow.size(), 3u);
    // Removing one leaves the others.
    ASSERT_TRUE(set_command_rules({{"allow", {"git push *"}}}));
    EXPECT_EQ(load_command_rules().allow, (std::vector<CommandRule>{load_command_rules().allow[0]}));
    EXPECT_EQ(load_command_rules().allow[0].pattern, "git push *");
}

// `tar cf` replaces the archive when it exists; a new archive only adds.
TEST_F(Approvals, TarOverAnExistingArchiveAsks) {
    testkit::write_text(in_home("old.tar"), "x");
    EXPECT_EQ(shell(AccessMode::Ask, "tar cf old.tar src").kind, Kind::Ask);
    EXPECT_EQ(shell(AccessMode::Ask, "tar -czf old.tar src").kind, Kind::Ask);
    EXPECT_EQ(shell(AccessMode::Ask, "tar --create --file=old.tar src").kind, Kind::Ask);
    EXPECT_EQ(shell(AccessMode::Ask, "tar cf new.tar src").kind, Kind::Run);
    EXPECT_EQ(shell(AccessMode::Ask, "tar cf - src").kind, Kind::Run);
}

// Files that make code run later ask, however they are made.
TEST_F(Approvals, StartUpFilesAskWhicheverToolMakesThem) {
    for (const char* command : {"ln -s ~/payload ~/.zshenv", "ln -s ~/p ~/.config/autostart/x.desktop",
                                "cp hook ~/.gitconfig", "touch ~/.ssh/rc", "cd ~ && ln -s p .npmrc"}) {
        AccessDecision d = shell(AccessMode::Ask, command);
        EXPECT_EQ(d.kind, Kind::Ask) << command;
        EXPECT_TRUE(d.grant.empty()) << command;
    }
    EXPECT_EQ(check_access(AccessMode::Ask, "write_file", {{"path", "~/.gitconfig"}, {"content", "x"}}).kind, Kind::Ask);
    EXPECT_EQ(check_access(AccessMode::AcceptEdits, "write_file", {{"path", "~/.ssh/rc"}, {"content", "x"}}).kind,
              Kind::Ask);
    EXPECT_EQ(shell(AccessMode::Ask, "cat ~/.gitconfig").kind, Kind::Run);
}

}  // namespace
