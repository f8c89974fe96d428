// The access_modes command as the page calls it.
#include <gtest/gtest.h>

#include "app/commands.h"
#include "tools/access.h"

namespace {

TEST(ToolCommands, AccessModesReplies) {
    Kelvo kelvo;
    Backend backend(kelvo);
    bind_tool_commands(backend);
    std::optional<Result<json>> reply;
    backend.invoke("access_modes", json::object(), [&](Result<json> r) { reply = std::move(r); });
    ASSERT_TRUE(reply && *reply);
    // The menu as the page shows it: order, keys and which mode must be enabled first.
    // Each mode's id must also read back as that mode, or the menu sends what the turn ignores.
    struct Row {
        const char* id;
        const char* label;
        const char* key;
        bool needs_enable;
        AccessMode mode;
    };
    const Row rows[] = {
        {"ask", "询问", "1", false, AccessMode::Ask},
        {"accept_edits", "接受编辑", "2", false, AccessMode::AcceptEdits},
        {"plan", "计划", "3", false, AccessMode::Plan},
        {"auto", "自动", "4", false, AccessMode::Auto},
        {"bypass", "绕过", "5", true, AccessMode::Bypass},
    };
    const json& menu = **reply;
    ASSERT_EQ(menu.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        EXPECT_EQ(menu[i]["id"], row.id) << i;
        EXPECT_EQ(menu[i]["label"], row.label) << i;
        EXPECT_EQ(menu[i]["key"], row.key) << i;
        EXPECT_EQ(menu[i]["needs_enable"], row.needs_enable) << i;
        EXPECT_FALSE(menu[i]["desc"].get<std::string>().empty()) << i;
        EXPECT_EQ(parse_mode(menu[i]["id"].get<std::string>()), row.mode) << row.id;
        EXPECT_EQ(mode_id(row.mode), row.id);
    }
}

}  // namespace
