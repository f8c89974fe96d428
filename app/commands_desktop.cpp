// Commands: open_target.
#include "app/commands.h"

void bind_desktop_commands(Backend&) {}
