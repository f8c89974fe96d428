// The shell command classifiers: read-only, dangerous, catastrophic, and the
// text guard that keeps commands away from the application home. Only judged,
// never run.
#include "tests/fuzz/fuzz_home.h"
#include "tools/access.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& home = fuzz::home();
    std::string command(fuzz::as_text(data, size));
    bool read_only = is_read_only_command(command);
    bool dangerous = is_dangerous_command(command);
    bool catastrophic = is_catastrophic_command(command, home);
    (void)shell_reaches_app_home(command, home, true);
    (void)shell_reaches_app_home(command, home + "/work", false);
    // A catastrophic command is never read-only.
    if (catastrophic && read_only) __builtin_trap();
    (void)dangerous;
    return 0;
}
