// Commands: access_modes.
#include "app/commands.h"
#include "tools/access.h"

void bind_tool_commands(Backend& b) {
    // Takes no arguments; the reply is whatever access_modes_json builds.
    b.bind("access_modes", [](Kelvo&, const json&) -> Result<json> { return access_modes_json(); });
}
