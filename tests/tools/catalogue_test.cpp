// The catalogue as the model clients and the page see it: definitions in both
// wire shapes (as the codecs send them), the tool table rows, call labels, the
// truncation rule and the argument conventions.
#include <gtest/gtest.h>

#include "providers/anthropic_codec.h"
#include "providers/chat_codec.h"
#include "text/utf8.h"
#include "tools/access.h"
#include "tools/catalogue.h"
#include "tools/dispatch.h"
#include "tools/platform.h"
#include "tools/tool_specs.h"

namespace {

// Builds n copies of unit, so lengths can be stated in characters: repeat("中", 30000) is 30000
// characters but 90000 bytes of UTF-8.
std::string repeat(std::string_view unit, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += unit;
    return out;
}

// The offer holds the table's rows in order, less those the platform lacks:
// AppleScript exists on macOS only.
TEST(Catalogue, DefinitionsInOrderInBothShapes) {
    const auto& defs = tool_definitions();
    std::vector<std::string> names;
    for (const auto& d : defs) names.push_back(d.name);
    std::vector<std::string> expected = {"run_shell", "read_file", "write_file", "edit_file", "list_dir",
                                         "find_files", "search_text", "move_file", "trash_path", "make_dir",
                                         "open_target", "web_search", "web_fetch", "screenshot", "clipboard",
                                         "run_applescript", "update_plan", "use_skill", "read_resource",
                                         "save_memory"};
    // The expected list has 20 names. Off macOS the offer drops run_applescript and has 19, while
    // tool_specs() stays at 20: only the offered definitions are filtered by platform, not the
    // spec table.
    if (!platform::is_macos()) std::erase(expected, "run_applescript");
    EXPECT_EQ(names, expected);
    EXPECT_EQ(tool_specs().size(), 20u);
    // The two shapes as the model clients really send them.
    AppConfig config{"deepseek", "k", "deepseek-chat", "", "DeepSeek"};
    json chat = build_chat_body(config, {Msg::make("user", "hi")}, defs, {})["tools"];
    json anthropic = build_anthropic_body(config, {Msg::make("user", "hi")}, defs, {})["tools"];
    ASSERT_EQ(chat.size(), defs.size());
    ASSERT_EQ(anthropic.size(), defs.size());
    for (size_t i = 0; i < defs.size(); ++i) {
        const auto& d = defs[i];
        // Both shapes keep the definitions' order by index. The chat shape wraps each one as a
        // "function" with its schema under "parameters"; the Anthropic shape is flat and puts the
        // same schema under "input_schema".
        EXPECT_EQ(chat[i], (json{{"type", "function"},
                                 {"function", {{"name", d.name}, {"description", d.description}, {"parameters", d.parameters}}}}));
        EXPECT_EQ(anthropic[i], (json{{"name", d.name}, {"description", d.description}, {"input_schema", d.parameters}}));
        EXPECT_EQ(d.parameters["type"], "object");
        EXPECT_TRUE(d.parameters["properties"].is_object());
        // Descriptions go into both bodies verbatim, so each must be valid UTF-8.
        EXPECT_TRUE(text::is_valid(d.description));
    }
}

// Every row of the tool table is whole: a label for its card, a runner unless the
// turn runs the tool itself, and a risk class that plan mode and the ask modes agree on.
TEST(Catalogue, EverySpecRowIsWhole) {
    for (const auto& spec : tool_specs()) {
        EXPECT_FALSE(spec.label(json::object()).empty()) << spec.def.name;
        // update_plan is the only row allowed a null runner. Any other row without one fails here,
        // and so would update_plan if it gained a runner.
        EXPECT_EQ(spec.run == nullptr, spec.def.name == "update_plan") << spec.def.name;
        ToolRisk risk = tool_risk(spec.def.name);
        // No tool may be both read-only and dangerous. A row with a confirm_title asks before
        // running, so it must not be classed read-only either.
        EXPECT_FALSE(risk.read_only && risk.dangerous) << spec.def.name;
        if (spec.confirm_title) EXPECT_FALSE(risk.read_only) << spec.def.name << " asks, so it changes something";
    }
    // External names have no row in the built-in table.
    EXPECT_EQ(find_tool_spec("mcp__a__b"), nullptr);
    // With no runner, run_builtin_tool reports update_plan with the same unknown-tool text a
    // nonexistent name would get.
    auto plan = run_builtin_tool("update_plan", json::object());
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), "未知工具: update_plan");
}

TEST(Catalogue, SchemasCarryTheirRequiredKeysAndDetails) {
    // Returns the named definition's schema, or null json when no definition has that name.
    auto find = [](const std::string& name) {
        for (const auto& d : tool_definitions())
            if (d.name == name) return d.parameters;
        return json();
    };
    // A tool with no required arguments omits the "required" key entirely rather than carrying an
    // empty array.
    EXPECT_FALSE(find("list_dir").contains("required"));
    EXPECT_FALSE(find("screenshot").contains("required"));
    EXPECT_EQ(find("edit_file")["required"], json({"path", "old", "new"}));
    EXPECT_EQ(find("move_file")["required"], json({"from", "to"}));
    EXPECT_EQ(find("run_shell")["properties"]["timeout_secs"]["type"], "integer");
    EXPECT_EQ(find("clipboard")["properties"]["action"]["enum"], json({"read", "write"}));
    EXPECT_EQ(find("screenshot")["properties"]["region"]["description"], "可选,截图区域 \"x,y,宽,高\";不填截全屏");
    // The items of update_plan's steps are object schemas of their own, with their own required
    // keys and status enum.
    json items = find("update_plan")["properties"]["steps"]["items"];
    EXPECT_EQ(items["required"], json({"text", "status"}));
    EXPECT_EQ(items["properties"]["status"]["enum"], json({"pending", "in_progress", "done"}));
}

TEST(Catalogue, ExternalToolNameTest) {
    struct Case {
        const char* name;
        bool external;
    };
    // A name is external only when it starts with "mcp__" and the rest still contains "__". So
    // "mcp____" counts, with both parts empty. "mcp__fs", "mcp__fsread" and "mcp___x" (rest "_x")
    // do not, and the prefix must sit at the very start.
    for (auto c : {Case{"mcp__fs__read", true}, Case{"mcp____", true}, Case{"mcp__fs", false},
                   Case{"mcp__fsread", false}, Case{"mcp_", false}, Case{"mcp__", false}, Case{"xmcp__a__b", false},
                   Case{"mcp___x", false}, Case{"run_shell", false}})
        EXPECT_EQ(is_external_tool_name(c.name), c.external) << c.name;
}

TEST(Catalogue, TruncateMiddleCountsCharactersNotBytes) {
    // Text put in place of the dropped middle; it does not count toward the limit.
    std::string marker = "\n…[输出过长,中间已截断]…\n";
    std::string exact = repeat("a", 30000);
    // At exactly the limit nothing is cut. The Chinese string is 90000 bytes but only 30000
    // characters, and it is kept whole, which shows the limit counts characters.
    EXPECT_EQ(truncate_middle(exact, 30000), exact);
    std::string chinese = repeat("中", 30000);
    EXPECT_EQ(truncate_middle(chinese, 30000), chinese);

    // One character over the limit drops exactly the "M". The head keeps limit*2/3 = 20000
    // characters and the tail limit/3 = 10000.
    std::string over = repeat("h", 20000) + "M" + repeat("t", 10000);
    EXPECT_EQ(truncate_middle(over, 30000), repeat("h", 20000) + marker + repeat("t", 10000));

    std::string mixed = repeat("字", 20) + repeat("x", 10);  // 30 characters, limit 8
    // Limit 8: head 8*2/3 = 5 and tail 8/3 = 2, both rounded down, so only 7 characters survive
    // around the marker.
    EXPECT_EQ(truncate_middle(mixed, 8), repeat("字", 5) + marker + repeat("x", 2));
}

TEST(Catalogue, LabelsOfCalls) {
    // A run_shell label keeps 80 characters of the command and adds "…" only when there are more.
    std::string cmd80 = repeat("e", 80);
    struct Case {
        std::string name;
        json args;
        std::string label;
    };
    // A missing or non-string argument shows as "?". list_dir defaults to "~" and clipboard to
    // read, and save_memory is cut at 60 characters. Screenshot, plan and AppleScript labels
    // ignore their arguments. External names split into server / tool, while unknown or malformed
    // names show raw.
    std::vector<Case> cases = {
        {"run_shell", {{"command", cmd80}}, "执行: " + cmd80},
        {"run_shell", {{"command", cmd80 + "z"}}, "执行: " + cmd80 + "…"},
        {"run_shell", json::object(), "执行: ?"},
        {"read_file", {{"path", "~/a.txt"}}, "读取: ~/a.txt"},
        {"write_file", {{"path", 5}}, "写入: ?"},
        {"edit_file", {{"path", "x"}}, "编辑: x"},
        {"list_dir", json::object(), "浏览: ~"},
        {"make_dir", {{"path", "d"}}, "建目录: d"},
        {"find_files", {{"query", "q"}}, "找文件: q"},
        {"search_text", {{"query", "q"}}, "搜内容: q"},
        {"move_file", json::object(), "移动: ? → ?"},
        {"move_file", {{"from", "a"}, {"to", "b"}}, "移动: a → b"},
        {"trash_path", {{"path", "p"}}, "删除: p"},
        {"open_target", {{"target", "https://x"}}, "打开: https://x"},
        {"web_search", {{"query", "天气"}}, "搜索: 天气"},
        {"web_fetch", {{"url", "u"}}, "抓取: u"},
        {"clipboard", json::object(), "剪贴板: read"},
        {"clipboard", {{"action", "write"}}, "剪贴板: write"},
        {"use_skill", {{"name", "pdf"}}, "调用技能: pdf"},
        {"save_memory", {{"fact", repeat("记", 61)}}, "记住: " + repeat("记", 60) + "…"},
        {"screenshot", {{"region", "1,2,3,4"}}, "截屏"},
        {"update_plan", json::object(), "更新计划"},
        {"run_applescript", {{"script", "x"}}, "AppleScript"},
        {"mcp__files__read_text", json::object(), "外部工具: files / read_text"},
        {"something_else", json::object(), "something_else"},
        {"mcp__nope", json::object(), "mcp__nope"},
    };
    for (const auto& c : cases) EXPECT_EQ(tool_label(c.name, c.args), c.label) << c.name << " " << c.args;
}

TEST(Catalogue, ArgumentConventions) {
    // One key per JSON kind, so each accessor is checked against every type it must refuse.
    json args = {{"s", "x"},      {"n", 7},        {"zero", 0},     {"neg", -5},
                 {"frac", 1.5},   {"text", "120"}, {"flag", true},  {"null", nullptr},
                 {"big", 1e30},   {"num_str", 3}};
    EXPECT_EQ(arg_string(args, "s"), "x");
    // arg_string accepts only JSON strings; a number, null or an absent key all give no value.
    EXPECT_FALSE(arg_string(args, "n"));
    EXPECT_FALSE(arg_string(args, "null"));
    EXPECT_FALSE(arg_string(args, "absent"));
    // arg_count takes only non-negative whole numbers. Zero is allowed; -5, 1.5, the text "120"
    // and 1e30 are all refused.
    EXPECT_EQ(arg_count(args, "n"), 7u);
    EXPECT_EQ(arg_count(args, "zero"), 0u);
    EXPECT_FALSE(arg_count(args, "neg"));
    EXPECT_FALSE(arg_count(args, "frac"));
    EXPECT_FALSE(arg_count(args, "text"));
    EXPECT_FALSE(arg_count(args, "big"));
    EXPECT_EQ(arg_bool(args, "flag"), true);
    // arg_bool takes only a JSON boolean; the number 7 is not read as true.
    EXPECT_FALSE(arg_bool(args, "n"));
    // The error is "缺 " plus the key, whether the key is absent or the arguments are not an object
    // at all.
    EXPECT_EQ(require_string(args, "absent").error(), "缺 absent");
    EXPECT_EQ(require_string(json::array(), "path").error(), "缺 path");
    EXPECT_EQ(*require_string(args, "s"), "x");
}

}  // namespace
