// Skills: the built-ins, the scan, enabling, removal, installs from git, lookups.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "extensions/skills.h"
#include "tests/extensions/ext_helpers.h"

namespace fs = std::filesystem;
using testkit::TempHome;

namespace {

// Exercises the skill store under the home's skills folder. It covers first-run seeding of nine
// built-ins and their enabled.json switch file, frontmatter parsing of SKILL.md, and the recursive
// scan that turns folder paths into ids joined by double underscores. It also covers id checks,
// removal kept inside the folder, lookup by id or label, search, the listing of enabled skills,
// and installs cloned with git from a configured prefix. Each test works in its own TempHome, so
// the seeding marker and the switch file start absent unless the test writes them. Listing skills
// on such a home seeds the built-ins first, as the first test shows.
std::vector<std::string> ids_of(const json& list) {
    std::vector<std::string> ids;
    for (const auto& skill : list) ids.push_back(skill["id"]);
    return ids;
}

void write_skill(const std::string& folder, const std::string& text) {
    fs::create_directories(folder);
    testkit::write_text(folder + "/SKILL.md", text);
}

// Builds a minimal SKILL.md with a closed frontmatter block whose description is "d " plus the
// label. An empty label still gives a valid header, which the scan and install tests use to check
// the id fallback and the unnamed placeholder.
std::string skill_text(const std::string& label, const std::string& body = "body") {
    return "---\nlabel: " + label + "\ndescription: d " + label + "\n---\n" + body + "\n";
}

// The ids skills_list returns on a fresh home, in id order. The fresh-home test and the blank
// search compare against this whole vector.
const std::vector<std::string> kBuiltinIds{"analysis", "data", "deck", "finance", "marketing",
                                           "planning", "research", "webapp", "writing"};

}  // namespace

TEST(Skills, AFreshHomeGetsTheNineBuiltinsEnabledOnce) {
    TempHome home;
    json list = skills_list();
    EXPECT_EQ(ids_of(list), kBuiltinIds);
    for (const auto& skill : list) {
        EXPECT_EQ(skill["builtin"], true);
        EXPECT_EQ(skill["enabled"], true);
    }
    // Index 2 is deck in this order. Its label differs from its id, which is what lets later tests
    // find it by the label PPT.
    EXPECT_EQ(list[2]["label"], "PPT");
    std::string dir = home.file("skills");
    // The marker records that seeding has run. The end of this test shows that a later seed then
    // does not bring back a removed built-in.
    EXPECT_EQ(testkit::read_text(dir + "/.builtins_v1"), "1");
    EXPECT_EQ(testkit::read_text(dir + "/research/SKILL.md"),
              "---\nname: research\nlabel: 调研\ndescription: 查证事实、梳理行业/市场/背景信息、给出数据与来源\n"
              "builtin: true\n---\n你是资深行业调研员。基于领域知识与联网检索,给出结构化、具体、可信的调研结论。"
              "多用要点、数字、对比;明确区分\"已知事实\"与\"估计/假设\";关键结论标注来源。不要空话套话。输出 markdown。\n");
    json enabled = json::parse(testkit::read_text(dir + "/enabled.json"));
    EXPECT_EQ(enabled.size(), 9u);
    // Checks that the switch file is written pretty-printed with two-space indentation, not only
    // that it parses.
    EXPECT_NE(testkit::read_text(dir + "/enabled.json").find("\n  \"analysis\": true"), std::string::npos);

    // Removing a built-in deletes its folder and clears its switch. The following seed must leave
    // it gone, so eight skills remain.
    ASSERT_TRUE(skill_remove("webapp"));
    EXPECT_FALSE(fs::exists(dir + "/webapp"));
    seed_builtin_skills();
    EXPECT_EQ(ids_of(skills_list()).size(), 8u) << "a removed built-in does not come back";
    EXPECT_FALSE(load_enabled().contains("webapp"));
}

TEST(Skills, AnExistingEnabledFileIsKeptWhenSeeding) {
    TempHome home;
    fs::create_directories(home.file("skills"));
    // A pre-existing switch file is kept as it is. Only a literal true enables a skill: the string
    // "yes" for data counts as off, and every built-in absent from the file is off too.
    testkit::write_text(home.file("skills/enabled.json"), R"({"research": true, "data": "yes"})");
    json list = skills_list();
    for (const auto& skill : list) EXPECT_EQ(skill["enabled"], skill["id"] == "research") << skill["id"];
    // Each listing line is "- label(id): description". Here only research contributes a line,
    // since it alone is enabled.
    EXPECT_EQ(enabled_skills_listing(), "- 调研(research): 查证事实、梳理行业/市场/背景信息、给出数据与来源");
}

// A damaged switch file keeps the built-ins on in memory, is traced, and is never
// replaced: a toggle then fails and leaves the bytes as they were.
TEST(Skills, ADamagedEnabledFileIsReportedAndKept) {
    // Three kinds of damage: truncated JSON, valid JSON of the wrong shape (an array), and a
    // million nested open brackets.
    for (std::string damaged : {std::string("{\"research\": tr"), std::string("[true]"), std::string(1'000'000, '[')}) {
        TempHome home;
        // Seeding first creates the built-in folders and the marker. This way the listing shows
        // all nine skills, and only the switch file is damaged.
        seed_builtin_skills();
        testkit::write_text(home.file("skills/enabled.json"), damaged);
        for (const auto& skill : skills_list()) EXPECT_EQ(skill["enabled"], true) << skill["id"];
        // The toggle must fail rather than overwrite the file. Its error contains the word for
        // damaged, and the file keeps its exact bytes.
        auto toggled = skill_set_enabled("research", false);
        ASSERT_FALSE(toggled);
        EXPECT_NE(toggled.error().find("已损坏"), std::string::npos) << toggled.error();
        EXPECT_EQ(testkit::read_text(home.file("skills/enabled.json")), damaged);
        // The damage is also recorded as a skills_enabled_damaged event in the home's trace.jsonl.
        EXPECT_NE(testkit::read_text(home.file("trace.jsonl")).find("\"skills_enabled_damaged\""), std::string::npos);
    }
}

TEST(Skills, HeaderRules) {
    struct Case {
        std::string text;
        bool skill;
        std::string label, description, body;
        bool builtin;
    };
    // Each case gives the text, whether it parses, then the expected label, description, body and
    // builtin. Label wins over name in either order, and name fills in when label is absent. CRLF
    // header lines are accepted, and only the first colon splits key from value. Blank lines after
    // the closing marker are dropped, while trailing spaces in the body are kept. Builtin is set
    // only by the exact lowercase true, and a line without a colon is ignored. Text that does not
    // open with the marker, or never closes it, is no skill.
    std::vector<Case> cases = {
        {"---\nname: Foo\n---\nBody", true, "Foo", "", "Body", false},
        {"---\nlabel: 报告\nname: Foo\n---\nB", true, "报告", "", "B", false},
        {"---\nname: Foo\nlabel: 报告\n---\nB", true, "报告", "", "B", false},
        {"---\r\nlabel: L\r\ndescription: a: b\r\nbuiltin: true\r\n---\n\n\nkeep  \n", true, "L", "a: b", "keep  \n", true},
        {"---\nbuiltin: True\nno colon here\n---\n", true, "", "", "", false},
        {"no header\n---\n", false, "", "", "", false},
        {"---\nlabel: never closed\n", false, "", "", "", false},
    };
    for (const auto& c : cases) {
        auto skill = parse_skill(c.text);
        ASSERT_EQ(skill.has_value(), c.skill) << c.text;
        if (!skill) continue;
        EXPECT_EQ(skill->label, c.label) << c.text;
        EXPECT_EQ(skill->description, c.description) << c.text;
        EXPECT_EQ(skill->body, c.body) << c.text;
        EXPECT_EQ(skill->builtin, c.builtin) << c.text;
    }
}

TEST(Skills, ScanFindsNestedSkillsWithinFourLevelsAndSkipsHiddenAndLinkedFolders) {
    TempHome home;
    std::string dir = skills_dir();
    // Writing the marker by hand keeps skills_list from seeding the built-ins, so only the folders
    // made here are listed.
    testkit::write_text(dir + "/.builtins_v1", "1");
    // An id is the path below the skills folder with each slash replaced by a double underscore,
    // so repo/tools/pdf becomes repo__tools__pdf.
    write_skill(dir + "/repo/tools/pdf", skill_text("PDF"));
    // d sits four folders down and is found. e, in the next line, sits five down and is not.
    write_skill(dir + "/a/b/c/d", skill_text("deep4"));
    write_skill(dir + "/a/b/c/d2/e", skill_text("deep5"));
    write_skill(dir + "/.hidden", skill_text("hidden"));
    write_skill(dir + "/outer", skill_text("outer"));
    // outer holds its own SKILL.md, so inner below it is not listed.
    write_skill(dir + "/outer/inner", skill_text("inner"));
    std::string elsewhere = testkit::make_temp_dir("kelvo-linked");
    write_skill(elsewhere + "/linked", skill_text("linked"));
    // The link points to a valid skill outside the folder, yet no link id appears in the result.
    fs::create_directory_symlink(elsewhere + "/linked", dir + "/link");
    // plain's SKILL.md has no header, so plain is no skill. The scan still descends into it and
    // finds plain/sub.
    write_skill(dir + "/plain", "just text, no header");
    write_skill(dir + "/plain/sub", skill_text(""));
    EXPECT_EQ(ids_of(skills_list()),
              (std::vector<std::string>{"a__b__c__d", "outer", "plain__sub", "repo__tools__pdf"}));
    // plain__sub is third in the sorted result and has an empty label, which falls back to the id.
    EXPECT_EQ(skills_list()[2]["label"], "plain__sub") << "an empty label shows the id";
    testkit::remove_tree(elsewhere);
}

TEST(Skills, TheSkillsFolderItselfCanHoldASkill) {
    TempHome home;
    testkit::write_text(skills_dir() + "/.builtins_v1", "1");
    // A SKILL.md directly in the skills folder gets the id root.
    write_skill(skills_dir(), skill_text("top"));
    EXPECT_EQ(ids_of(skills_list()), (std::vector<std::string>{"root"}));
}

TEST(Skills, IdsAreCheckedBeforeAnythingChanges) {
    TempHome home;
    // Rejected ids: path escapes, empty, 81 characters, a slash, non-ASCII, a space, and any id
    // with two dots in a row. Enabling and removing both answer with the same fixed error.
    for (const std::string& id : std::vector<std::string>{"../x", "", std::string(81, 'a'), "a/b", "é", "a b", "..", "x..y"}) {
        EXPECT_EQ(skill_set_enabled(id, true).error(), "非法技能 id") << id;
        EXPECT_EQ(skill_remove(id).error(), "非法技能 id") << id;
    }
    // Eighty characters is accepted. A switch may be set for an id with no installed folder, and
    // hyphens and single dots are allowed.
    ASSERT_TRUE(skill_set_enabled(std::string(80, 'a'), true));
    ASSERT_TRUE(skill_set_enabled("not-installed.v2", false));
    auto enabled = load_enabled();
    EXPECT_TRUE(enabled.at(std::string(80, 'a')));
    EXPECT_FALSE(enabled.at("not-installed.v2"));
}

TEST(Skills, RemovalDeletesOnlyTheSkillAndNeverOutsideTheFolder) {
    TempHome home;
    std::string dir = skills_dir();
    write_skill(dir + "/repo/tools/pdf", skill_text("PDF"));
    write_skill(dir + "/repo/tools/doc", skill_text("DOC"));
    ASSERT_TRUE(skill_set_enabled("repo__tools__pdf", true));
    // Only the pdf leaf folder goes; its sibling doc survives, and the pdf switch entry is
    // cleared.
    ASSERT_TRUE(skill_remove("repo__tools__pdf"));
    EXPECT_FALSE(fs::exists(dir + "/repo/tools/pdf"));
    EXPECT_TRUE(fs::exists(dir + "/repo/tools/doc/SKILL.md"));
    EXPECT_FALSE(load_enabled().contains("repo__tools__pdf"));
    ASSERT_TRUE(skill_remove("never-was")) << "a missing folder only clears its enabled entry";

    std::string outside = testkit::make_temp_dir("kelvo-outside");
    write_skill(outside + "/precious", skill_text("precious"));
    // A link inside the folder that resolves outside it is refused with the out-of-bounds error.
    // This holds whether the link is the skill itself or, as with up__precious, a parent on the
    // id's path.
    fs::create_directory_symlink(outside + "/precious", dir + "/escape");
    EXPECT_EQ(skill_remove("escape").error(), "路径越界");
    fs::create_directory_symlink(outside, dir + "/up");
    EXPECT_EQ(skill_remove("up__precious").error(), "路径越界");
    // Neither refused removal deleted anything outside the skills folder.
    EXPECT_TRUE(fs::exists(outside + "/precious/SKILL.md"));

    // A link to another skill inside the folder goes, the skill it names stays.
    fs::create_directory_symlink(dir + "/repo/tools/doc", dir + "/alias");
    ASSERT_TRUE(skill_remove("alias"));
    EXPECT_FALSE(fs::exists(dir + "/alias"));
    EXPECT_TRUE(fs::exists(dir + "/repo/tools/doc/SKILL.md"));
    testkit::remove_tree(outside);
}

TEST(Skills, UseSkillFindsByIdOrLabel) {
    TempHome home;
    seed_builtin_skills();
    // The query is trimmed before matching, so the label 调研 with surrounding spaces finds
    // research. The result is the body after the frontmatter, not the whole file.
    auto research = use_skill("  调研 ");
    ASSERT_TRUE(research);
    EXPECT_TRUE(research->starts_with("你是资深行业调研员。")) << *research;
    EXPECT_TRUE(research->ends_with("输出 markdown。\n"));
    // tool_use_skill reads the name field of a JSON object and resolves it the same way. Deck by
    // id and PPT by label give the same body.
    EXPECT_EQ(*use_skill("deck"), *tool_use_skill({{"name", "PPT"}}));
    // Earlier in id order and labelled "zeta": wins over the skill whose id is zeta.
    write_skill(skills_dir() + "/alpha", skill_text("zeta", "alpha body"));
    write_skill(skills_dir() + "/zeta", skill_text("other", "zeta body"));
    EXPECT_EQ(*use_skill("zeta"), "alpha body\n");
    ASSERT_TRUE(skill_set_enabled("alpha", false));
    EXPECT_TRUE(use_skill("alpha")) << "disabled skills still load";
    // A miss quotes the query untrimmed inside the corner brackets.
    EXPECT_EQ(use_skill(" 不存在 ").error(), "没有名为「 不存在 」的技能,先确认它已安装且名字对得上");
    // A name that is not a string is treated as empty, so the brackets show nothing rather than
    // the number.
    EXPECT_EQ(tool_use_skill({{"name", 5}}).error(), "没有名为「」的技能,先确认它已安装且名字对得上");
}

TEST(Skills, SearchMatchesLabelDescriptionOrIdIgnoringCase) {
    TempHome home;
    // Search trims the query and ignores case: ppt and " PPT " match deck's label, RESEARCH
    // matches an id, and the Chinese phrase matches only finance's description.
    EXPECT_EQ(ids_of(skills_search("ppt")), (std::vector<std::string>{"deck"}));
    EXPECT_EQ(ids_of(skills_search(" PPT ")), (std::vector<std::string>{"deck"}));
    EXPECT_EQ(ids_of(skills_search("RESEARCH")), (std::vector<std::string>{"research"}));
    EXPECT_EQ(ids_of(skills_search("现金流")), (std::vector<std::string>{"finance"}));
    // A query that is blank after trimming matches every skill and returns the whole list in id
    // order.
    EXPECT_EQ(ids_of(skills_search("   ")), kBuiltinIds);
    EXPECT_TRUE(skills_search("nothing-like-this").empty());
}

TEST(Skills, ListingHasOneLinePerEnabledSkill) {
    TempHome home;
    seed_builtin_skills();
    // Every built-in is set explicitly, and only research and deck are on, so the listing has
    // exactly two lines.
    for (const auto& id : kBuiltinIds) ASSERT_TRUE(skill_set_enabled(id, id == "research" || id == "deck"));
    // Lines come in id order (deck before research), joined by newlines with no trailing newline.
    // With nothing enabled the listing is an empty string.
    EXPECT_EQ(enabled_skills_listing(),
              "- PPT(deck): 把内容组织成演示文稿结构:每页标题、要点、叙事逻辑\n"
              "- 调研(research): 查证事实、梳理行业/市场/背景信息、给出数据与来源");
    ASSERT_TRUE(skill_set_enabled("research", false));
    ASSERT_TRUE(skill_set_enabled("deck", false));
    EXPECT_EQ(enabled_skills_listing(), "");
}

// Installs from local repositories served through a file:// prefix.
class SkillInstall : public ::testing::Test {
protected:
    void SetUp() override {
        repos = testkit::make_temp_dir("kelvo-repos");
        testkit::write_text(home.file("hosts.json"), json{{"skills", "file://" + repos + "/"}}.dump());
        seed_builtin_skills();
    }
    void TearDown() override { testkit::remove_tree(repos); }

    // A repository with the given files (path under the repository -> content).
    std::string make_repo(const std::string& name, const std::vector<std::pair<std::string, std::string>>& content) {
        std::string path = repos + "/" + name;
        fs::create_directories(path);
        for (const auto& [file, text] : content) {
            fs::create_directories(fs::path(path + "/" + file).parent_path());
            testkit::write_text(path + "/" + file, text);
        }
        // The identity is passed with -c so the commit works where no git user is configured.
        std::string script = "cd '" + path +
                             "' && git init -q && git add -A && git -c user.name=t -c user.email=t@t "
                             "commit -q -m init";
        EXPECT_EQ(std::system(script.c_str()), 0);
        return "file://" + path;
    }
    TempHome home;
    std::string repos;
};

TEST_F(SkillInstall, InstallsAndEnablesOnlyTheRepositorysOwnSkills) {
    // webapp is switched off first so the test can see that installing web leaves its switch
    // alone.
    ASSERT_TRUE(skill_set_enabled("webapp", false));
    std::string url =
        make_repo("web.git", {{"skills/a/SKILL.md", skill_text("网页")}, {"tools/pdf/SKILL.md", skill_text("")}});
    // Surrounding spaces and a trailing slash are tolerated. The repository name web prefixes each
    // id, so skills/a and tools/pdf become web__skills__a and web__tools__pdf.
    auto installed = skill_install_git(" " + url + "/ ");
    ASSERT_TRUE(installed) << installed.error();
    // The summary gives the count and the labels in id order, with a placeholder for the empty
    // label.
    EXPECT_EQ(*installed, "已安装 2 个技能:网页、(未命名)");
    auto enabled = load_enabled();
    EXPECT_TRUE(enabled.at("web__skills__a"));
    EXPECT_TRUE(enabled.at("web__tools__pdf"));
    EXPECT_FALSE(enabled.at("webapp")) << "a repository named web does not claim webapp";

    // A SKILL.md at the repository root takes the repository name itself as its id.
    auto solo = skill_install_git(make_repo("solo", {{"SKILL.md", skill_text("独奏")}}));
    ASSERT_TRUE(solo) << solo.error();
    EXPECT_EQ(*solo, "已安装 1 个技能:独奏");
    EXPECT_TRUE(load_enabled().at("solo"));

    // Installing the same repository again is refused because its folder already exists.
    auto twice = skill_install_git(url);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "「web」已存在,先删除再重装");
}

TEST_F(SkillInstall, ARepositoryWithoutSkillsLeavesNothingBehind) {
    // sub/SKILL.md has no frontmatter, so the repository holds no skill, and no folder is left for
    // it.
    std::string url = make_repo("empty", {{"README.md", "nothing"}, {"sub/SKILL.md", "no header"}});
    auto result = skill_install_git(url);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "这个仓库里没找到 SKILL.md(技能需含 frontmatter 的 SKILL.md)");
    EXPECT_FALSE(fs::exists(skills_dir() + "/empty"));
}

TEST_F(SkillInstall, AFailedCloneLeavesNothingBehind) {
    // Cloning a missing path fails. The error appends git's own message after the fixed prefix,
    // and no folder is left behind.
    auto result = skill_install_git("file://" + repos + "/missing");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("克隆失败: ")) << result.error();
    EXPECT_GT(result.error().size(), std::string("克隆失败: ").size()) << "git's own words are shown";
    EXPECT_FALSE(fs::exists(skills_dir() + "/missing"));
}

TEST_F(SkillInstall, AddressesAreCheckedBeforeGitRuns) {
    std::string base = "file://" + repos + "/";
    std::string prefix_error = "只支持以 " + base + " 开头的公开仓库地址";
    // An address must start with the configured base and have something after it. It must not
    // contain whitespace, semicolon, pipe, dollar, backtick, quotes or ampersand. Its last segment
    // must give a usable repository name, so "..", ".git", non-ASCII and 81 characters are
    // refused.
    std::vector<std::pair<std::string, std::string>> cases = {
        {"https://example.com/a/b", prefix_error},
        {"file:///etc/passwd", prefix_error},
        {base, prefix_error},
        {base + "a b", "地址包含非法字符"},
        {base + "a;touch x", "地址包含非法字符"},
        {base + "a|b", "地址包含非法字符"},
        {base + "a$(x)", "地址包含非法字符"},
        {base + "a`x`", "地址包含非法字符"},
        {base + "a'b", "地址包含非法字符"},
        {base + "a\"b", "地址包含非法字符"},
        {base + "a&b", "地址包含非法字符"},
        {base + "a\nb", "地址包含非法字符"},
        {base + "a\tb", "地址包含非法字符"},
        {base + "x/..", "无法从地址解析出有效仓库名"},
        {base + "x/.git", "无法从地址解析出有效仓库名"},
        {base + "x/名字", "无法从地址解析出有效仓库名"},
        {base + "x/" + std::string(81, 'n'), "无法从地址解析出有效仓库名"},
    };
    for (const auto& [url, error] : cases) {
        auto result = skill_install_git(url);
        ASSERT_FALSE(result) << url;
        EXPECT_EQ(result.error(), error) << url;
    }
}
