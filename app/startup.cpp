#include "app/startup.h"

#include "app/kelvo.h"
#include "extensions/mcp_client.h"
#include "extensions/skills.h"

void setup_app(Kelvo&) {
    seed_builtin_skills();
    kill_leftover_servers();
}

void shutdown_app(Kelvo&) { close_all_servers(); }
