// What every face does once at start and at a deliberate end.
#pragma once

struct Kelvo;

// Hands the tools their way to the tool servers' tools, the servers' trust and the
// skills. Every Backend does this when it is made; a program that calls the tools
// without a Backend (a test) calls it itself. Calling it again changes nothing.
void wire_extensions();

// Seeds the built-in skills and ends tool servers that an earlier run left behind.
// Never fails start-up.
void setup_app(Kelvo& kelvo);
// Ends every running tool server and removes the pid list (win_close, end of the bridge).
void shutdown_app(Kelvo& kelvo);
