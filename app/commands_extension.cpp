// Commands: skills and tool servers.
#include "app/commands.h"

void bind_extension_commands(Backend&) {}
