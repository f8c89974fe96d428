// `kelvo bridge`: the headless face. One JSON object per line in on standard
// input, replies and events one JSON object per line out on standard output.
#pragma once
#include <cstdio>
#include <expected>
#include <istream>
#include <string>
#include <string_view>

#include "text/json.h"

// One request line: a JSON object with a string `cmd`, its `id` (null when
// absent), `args` (an empty object when absent) and `check_only` (asks only
// whether the command would take these arguments).
struct BridgeRequest {
    json id;
    std::string cmd;
    json args;
    bool check_only = false;
};
// A line that is no request: the refusal to send back, with the id when it had one.
struct BridgeRefusal {
    json id;
    std::string text;
};
std::expected<BridgeRequest, BridgeRefusal> read_request(std::string_view line);

// Serves commands until the end of input (or win_close); returns the exit status.
int run_bridge(std::istream& in, std::FILE* out);
