// Client of external tool servers (Model Context Protocol over stdio).
#pragma once

// Ends server processes that an earlier run left behind (from mcp.pids).
void kill_leftover_servers();
// Ends every running server and removes mcp.pids.
void close_all_servers();
