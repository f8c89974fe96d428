/*
 * Reads the wall clock two ways: a local timestamp to the minute, and milliseconds since the
 * epoch.
 */
#include "text/clock.h"

#include <chrono>
#include <ctime>

namespace clock_util {

std::string local_timestamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // A failed time() or a failed localtime_r gives empty text.
    if (now == static_cast<std::time_t>(-1) || !localtime_r(&now, &local)) return "";
    char buf[32];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
    return std::string(buf, n);
}

int64_t now_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : ms;
}

}  // namespace clock_util
