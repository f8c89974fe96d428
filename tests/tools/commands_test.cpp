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
    EXPECT_EQ(**reply, access_modes_json());
    EXPECT_EQ((**reply)[2]["id"], "plan");
}

}  // namespace
