// Reading what a shell command will change before it runs: operands of the
// changing programs, redirections, globs and "~" expanded as the shell would,
// folders entered with cd, and what cannot be read named rather than guessed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "tests/tools/tool_env.h"
#include "tools/shell_targets.h"

namespace {

using testkit::write_text;

class ShellTargets : public tooltest::ToolHome {
protected:
    // Under w: two folders, five small files (one name with a space), and "link" pointing at
    // x.txt, which the redirection cases resolve through.
    void SetUp() override {
        std::filesystem::create_directories(in_home("w/sub"));
        std::filesystem::create_directories(in_home("w/dest"));
        for (const char* name : {"w/a.log", "w/b c.log", "w/x.txt", "w/sub/y.txt", "w/tmpl"}) write_text(in_home(name), "1");
        std::filesystem::create_symlink(in_home("w/x.txt"), in_home("w/link"));
    }

    // "path" for a kept target, "path>" for one written in place, relative to w/.
    std::vector<std::string> targets(const ShellPlan& plan) {
        std::vector<std::string> out;
        std::string base = in_home("w") + "/";
        for (const auto& t : plan.targets)
            out.push_back((t.path.starts_with(base) ? t.path.substr(base.size()) : t.path) + (t.in_place ? ">" : ""));
        return out;
    }
};

TEST_F(ShellTargets, ChangingCommandsNameTheirTargets) {
    struct Case {
        std::string command;
        std::vector<std::string> want;
    } cases[] = {
        {"rm -rf sub 'b c.log'", {"b c.log", "sub"}},
        {"rm -f *.log", {"a.log", "b c.log"}},
        {"rm -f '*.log'", {"*.log"}},
        {"rm -- -odd", {"-odd"}},
        {"cd sub && rm y.txt", {"sub/y.txt"}},
        {"mv x.txt dest", {"dest/x.txt", "x.txt"}},
        {"mv x.txt new.txt", {"new.txt", "x.txt"}},
        {"mv -t dest a.log x.txt", {"a.log", "dest/a.log", "dest/x.txt", "x.txt"}},
        {"cp tmpl x.txt", {"x.txt>"}},
        {"cp -r sub dest", {"dest/sub>"}},
        {"ln -sf tmpl x.txt", {"x.txt"}},
        {"chmod -R 755 sub; chmod +x tmpl; chmod -x a.log", {"a.log", "sub", "tmpl"}},
        {"sed -i 's/a/b/' x.txt", {"x.txt"}},
        {"sed -i.bak -e 's/a/b/' x.txt", {"x.txt", "x.txt.bak"}},
        {"sed -n 's/a/b/p' x.txt", {}},
        {"echo hi > out.txt 2>&1; cat x.txt >> x.txt", {"out.txt>", "x.txt>"}},
        {"echo hi > link", {"x.txt>"}},
        {"rm link", {"link"}},
        {"echo hi | tee -a t1 t2 >/dev/null", {"t1>", "t2>"}},
        {"truncate -s 0 x.txt && touch new", {"new", "x.txt>"}},
        {"mkdir -p n1/n2/n3 sub/n4", {"n1", "sub/n4"}},
        {"dd if=/dev/zero of=disk.img bs=1 count=1", {"disk.img>"}},
        {"rm -rf sub && echo x > sub/y.txt", {"sub>"}},
        {"cat <<'EOF' > gen.txt\nrm -rf sub\nEOF\nrm a.log", {"a.log", "gen.txt>"}},
    };
    // Every case must read completely with nothing refused. A quoted glob stays literal, cd
    // prefixes later paths, a redirect through "link" names x.txt, and "rm link" names the link
    // itself. mkdir -p names only the outermost new folder, and a heredoc body is not parsed as
    // commands.
    for (const auto& c : cases) {
        ShellPlan plan = read_shell_targets(c.command, in_home("w"));
        EXPECT_EQ(targets(plan), c.want) << c.command;
        EXPECT_TRUE(plan.reads_all()) << c.command;
        EXPECT_TRUE(plan.refused.empty()) << c.command;
    }
}

TEST_F(ShellTargets, ArchivesNameWhatTheyHoldAtTheTop) {
    std::filesystem::create_directories(in_home("pack/top1/deep"));
    write_text(in_home("pack/top1/deep/f"), "f");
    write_text(in_home("pack/top2.txt"), "t");
    std::string pack = in_home("pack");
    // tar is given "./top2.txt" to show that a leading "./" is stripped. Extraction names only
    // top-level entries, and a member filter like top1/deep still yields top1.
    ASSERT_EQ(std::system(("cd '" + pack + "' && tar -cf '" + in_home("w/pkg.tar") + "' top1 ./top2.txt").c_str()), 0);
    ASSERT_EQ(std::system(("cd '" + pack + "' && python3 -m zipfile -c '" + in_home("w/pkg.zip") + "' top1 top2.txt").c_str()), 0);
    struct Case {
        std::string command;
        std::vector<std::string> want;
    } cases[] = {
        {"tar xf pkg.tar", {"top1>", "top2.txt>"}},
        {"tar -xvf pkg.tar -C dest", {"dest/top1>", "dest/top2.txt>"}},
        {"tar --extract --file=pkg.tar top1/deep", {"top1>"}},
        {"tar tf pkg.tar", {}},
        {"tar czf out.tgz sub", {"out.tgz>"}},
        {"unzip -o pkg.zip", {"top1>", "top2.txt>"}},
        {"unzip -q pkg.zip -d dest", {"dest/top1>", "dest/top2.txt>"}},
        {"unzip -l pkg.zip", {}},
    };
    for (const auto& c : cases) {
        ShellPlan plan = read_shell_targets(c.command, in_home("w"));
        EXPECT_EQ(targets(plan), c.want) << c.command;
        EXPECT_TRUE(plan.reads_all()) << c.command;
    }
    // An archive that cannot be opened cannot be listed, so the command is reported as unknown.
    EXPECT_EQ(read_shell_targets("tar xf missing.tar", in_home("w")).unknown, std::vector<std::string>{"tar"});
}

TEST_F(ShellTargets, HomeVariablesAndTildeAreTheHome) {
    for (const char* command : {"rm ~/w/x.txt", "rm $HOME/w/x.txt", "rm \"${HOME}/w/x.txt\""}) {
        // The working folder is w/sub, yet each spelling of the home resolves to w/x.txt.
        ShellPlan plan = read_shell_targets(command, in_home("w/sub"));
        EXPECT_EQ(targets(plan), std::vector<std::string>{"x.txt"}) << command;
    }
}

TEST_F(ShellTargets, WhatCannotBeReadIsNamed) {
    ShellPlan code = read_shell_targets("python3 -c 'import os; os.remove(\"x.txt\")'", in_home("w"));
    EXPECT_TRUE(code.inline_code);
    EXPECT_TRUE(read_shell_targets("bash -lc 'rm x'", in_home("w")).inline_code);
    EXPECT_TRUE(read_shell_targets("perl -pi -e 's/a/b/' x.txt", in_home("w")).inline_code);
    // Running a script file is not inline code; the program is reported as unknown instead.
    EXPECT_FALSE(read_shell_targets("python3 tool.py", in_home("w")).inline_code);
    EXPECT_EQ(read_shell_targets("python3 tool.py", in_home("w")).unknown, std::vector<std::string>{"python3"});

    // Other variables, $(...) and backticks hide the paths, so nothing is named at all.
    ShellPlan hidden = read_shell_targets("rm -rf $DIR $(cat list) `pwd`/x", in_home("w"));
    EXPECT_TRUE(hidden.hidden);
    EXPECT_TRUE(hidden.targets.empty());

    // No pkg.tar exists here, so tar is unknown. The outside path and the bare home folder are
    // refused, each paired with a reason, and the plan no longer reads all.
    ShellPlan mixed = read_shell_targets("rm a.log && tar xf pkg.tar && rm /tmp/elsewhere ~", in_home("w"));
    EXPECT_EQ(targets(mixed), std::vector<std::string>{"a.log"});
    EXPECT_EQ(mixed.unknown, std::vector<std::string>{"tar"});
    EXPECT_FALSE(mixed.reads_all());
    ASSERT_EQ(mixed.refused.size(), 2u);
    EXPECT_EQ(mixed.refused[0].first, "/tmp/elsewhere");
    EXPECT_EQ(mixed.refused[1].second, "个人文件夹本身");

    // Kelvo's own folder is never kept in its own journal.
    ShellPlan own = read_shell_targets("rm -rf ~/.kelvo/x", in_home("w"));
    EXPECT_TRUE(own.targets.empty());
    EXPECT_EQ(own.refused.size(), 1u);
}

}  // namespace
