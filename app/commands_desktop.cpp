// Commands: open_target, the page's own way to open an output or a source. The
// user clicked it, so no access mode or confirmation applies.
#include "app/commands.h"
#include "tools/desktop_tools.h"

void bind_desktop_commands(Backend& b) {
    b.bind("open_target", [](Kelvo&, const json& a) -> Result<json> {
        std::string reply = TRY(tool_open_target(json{{"target", jsonx::str_or(a, "target")}}));
        return reply;
    });
}
