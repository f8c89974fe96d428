// Commands: access_modes.
#include "app/commands.h"

void bind_tool_commands(Backend&) {}
