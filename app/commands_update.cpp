// Commands: check_update, download_update.
#include "app/commands.h"

void bind_update_commands(Backend&) {}
