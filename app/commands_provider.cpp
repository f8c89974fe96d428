// Commands: detect_key, list_models.
#include "app/commands.h"

void bind_provider_commands(Backend&) {}
