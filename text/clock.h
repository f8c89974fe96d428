// Time helpers.
#pragma once
#include <cstdint>
#include <string>

namespace clock_util {

// Local time as "YYYY-MM-DD HH:MM"; empty text when the clock cannot be read.
std::string local_timestamp();
// Milliseconds since the Unix epoch (0 before the epoch).
int64_t now_ms();

}  // namespace clock_util

using clock_util::local_timestamp;
