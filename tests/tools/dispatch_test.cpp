// Routing of one tool call and the folding of its result for the model.
#include <gtest/gtest.h>

#include "tests/tools/tool_env.h"
#include "tools/dispatch.h"

namespace {

class Dispatch : public tooltest::ToolHome {};

TEST_F(Dispatch, SuccessesAndFailuresAreFolded) {
    // A successful call is ok, not denied, and its text is the tool's own result.
    ToolOutcome made = execute_tool("make_dir", {{"path", "made"}});
    EXPECT_TRUE(made.ok);
    EXPECT_FALSE(made.denied);
    EXPECT_EQ(made.text, "已创建目录 " + in_home("made"));

    struct Case {
        std::string name;
        json args;
        std::string text;
    };
    // Each failure becomes "工具失败: " plus the tool's error. update_plan has no runner here, and a
    // name like "mcp__lonely" with no second separator is not routed as external, so both read as
    // unknown tools.
    for (const auto& c : std::vector<Case>{
             {"read_file", json::object(), "工具失败: 缺 path"},
             {"update_plan", {{"steps", json::array()}}, "工具失败: 未知工具: update_plan"},
             {"mcp__lonely", json::object(), "工具失败: 未知工具: mcp__lonely"},
             {"no_such_tool", json::object(), "工具失败: 未知工具: no_such_tool"},
         }) {
        ToolOutcome out = execute_tool(c.name, c.args);
        EXPECT_FALSE(out.ok) << c.name;
        EXPECT_FALSE(out.denied) << c.name;
        EXPECT_EQ(out.text, c.text);
    }

    // A non-zero exit status is part of the result, not a failed call.
    ToolOutcome shell = execute_tool("run_shell", {{"command", "exit 4"}});
    EXPECT_TRUE(shell.ok) << "a failing command is still a successful call";
    EXPECT_EQ(shell.text, "[exit=4]");
}

TEST_F(Dispatch, ExternalFailureShowsTheServerTextAsAFailure) {
    // A well-formed external name whose server is not available fails without the built-in failure
    // prefix.
    ToolOutcome out = execute_tool("mcp__absent__tool", json::object());
    EXPECT_FALSE(out.ok);
    EXPECT_FALSE(out.text.empty());
    EXPECT_FALSE(out.text.starts_with("工具失败: ")) << out.text;
}

TEST_F(Dispatch, BuiltinNamesReachTheirTools) {
    // The listing starts with the resolved home path and a colon.
    EXPECT_EQ(run_builtin_tool("list_dir", {{"path", "~"}}).value().substr(0, home.size() + 1), home + ":");
    auto skill = run_builtin_tool("use_skill", json::object());
    // use_skill with no arguments may fail, but only for its own reasons, never as an unknown
    // tool.
    EXPECT_FALSE(skill && skill->starts_with("未知工具"));
    // The web tools are rows of the same table; a refused address needs no network.
    auto fetched = run_builtin_tool("web_fetch", {{"url", "file:///etc/passwd"}});
    ASSERT_FALSE(fetched);
    EXPECT_FALSE(fetched.error().starts_with("未知工具")) << fetched.error();
}

}  // namespace
