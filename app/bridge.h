// `kelvo bridge`: the headless face. One JSON object per line in on standard
// input, replies and events one JSON object per line out on standard output.
#pragma once
#include <cstdio>
#include <istream>

// Serves commands until the end of input (or win_close); returns the exit status.
int run_bridge(std::istream& in, std::FILE* out);
