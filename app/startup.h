// What every face does once at start and at a deliberate end.
#pragma once

struct Kelvo;

// Seeds the built-in skills and ends tool servers that an earlier run left behind.
// Never fails start-up.
void setup_app(Kelvo& kelvo);
// Ends every running tool server and removes the pid list (win_close, end of the bridge).
void shutdown_app(Kelvo& kelvo);
