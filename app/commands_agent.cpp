// Commands: send_message.
#include "app/commands.h"

void bind_agent_commands(Backend&) {}
