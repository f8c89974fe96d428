// The typed event constructors are the page protocol: every event they build
// must be one the page handles, and a tool's end reads the same way everywhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "base/events.h"
#include "tests/testkit/testkit.h"

namespace {

// The page's event cases, read from its modules (ui/js).
std::set<std::string> page_cases() {
    // directory_iterator is not recursive, so only .js files directly in ui/js are read. The regex
    // collects single-quoted case labels made only of lowercase letters and underscores.
    std::string page;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(KELVO_SOURCE_DIR) + "/ui/js"))
        if (entry.path().extension() == ".js") page += testkit::read_text(entry.path().string());
    std::set<std::string> cases;
    std::regex pattern("case '([a-z_]+)'");
    for (std::sregex_iterator it(page.begin(), page.end(), pattern), end; it != end; ++it) cases.insert((*it)[1]);
    return cases;
}

TEST(Events, EveryConstructedEventIsOneThePageHandles) {
    auto handled = page_cases();
    // An empty set means nothing was read or nothing matched. Stopping here avoids a misleading
    // "no case" failure for every event.
    ASSERT_FALSE(handled.empty()) << "the page could not be read";
    // Besides one call per constructor, the list includes the longer argument forms of status,
    // error and done, since those forms could build a different type.
    const json built[] = {
        event::delta("a"),
        event::think("b"),
        event::status("c"),
        event::error("d"),
        event::auto_model("m", "快"),
        event::tool_start("c1", "list_dir", "列目录"),
        event::tool_end("c1", event::ToolEnd::Succeeded, "ok"),
        event::confirm("c1", "t", "{}"),
        event::done("完成", "completed", false),
        event::idle("completed"),
        event::compact(3),
        event::title("s1", "标题"),
        event::plan(json::array()),
        event::output_file("/tmp/a", "a"),
        event::output_image("/tmp/b.png", "截图"),
        event::source("https://example.com"),
        event::tool_progress("c1", "[1/9] 编译"),
        event::tool_user_note("c1", "给用户看的"),
        event::retry(2, 3),
        event::unverified(),
        event::status("图片留在对话里", event::Lasting::UntilDismissed),
        event::error("模型调用失败: 401", "请到 设置 检查 key"),
        event::done("完成", "completed", false, json{{"input", 3}}, json{{"input", 9}}),
    };
    for (const auto& e : built) {
        // The type must be a string before get<std::string>(), which throws on any other JSON
        // type.
        ASSERT_TRUE(e.contains("type") && e["type"].is_string()) << e.dump();
        EXPECT_TRUE(handled.contains(e["type"].get<std::string>())) << "the page has no case for " << e.dump();
    }
}

// Each ToolEnd value maps to one (ok, denied) pair: Succeeded gives true/false, Failed gives
// false/false, NotRun gives false/true. The whole event is compared, so any extra key also fails.
TEST(Events, AToolEndSaysWhetherTheCallRanAndWhetherItSucceeded) {
    struct Case {
        event::ToolEnd end;
        bool ok, denied;
    };
    for (auto c : {Case{event::ToolEnd::Succeeded, true, false}, Case{event::ToolEnd::Failed, false, false},
                   Case{event::ToolEnd::NotRun, false, true}}) {
        json e = event::tool_end("c7", c.end, "预览");
        EXPECT_EQ(e, (json{{"type", "tool_end"}, {"id", "c7"}, {"ok", c.ok}, {"denied", c.denied}, {"preview", "预览"}}));
    }
}

}  // namespace
