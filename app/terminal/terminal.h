// The terminal faces: `kelvo run` does one task and exits with a status a script
// can read; `kelvo chat` is a conversation at the prompt. Both drive the same
// backend as the window and `kelvo bridge`, through the same commands and events.
#pragma once

// Exit statuses of `kelvo run`.
inline constexpr int EXIT_DONE = 0;       // the task completed
inline constexpr int EXIT_FAILED = 1;     // the model or a tool failed
inline constexpr int EXIT_USAGE = 2;      // bad usage
inline constexpr int EXIT_NOT_DONE = 3;   // an approval was refused or the turn was stopped

// `args` are the words after "run" / "chat".
int run_task(int argc, char** argv);
int run_chat(int argc, char** argv);
