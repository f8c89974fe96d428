// A request line of `kelvo bridge`: read as the bridge reads it, the command
// looked up in the table and its arguments checked against its row. Nothing
// is run.
#include "app/bridge.h"
#include "app/commands.h"
#include "tests/fuzz/fuzz_home.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto request = read_request(fuzz::as_text(data, size));
    if (!request) return 0;
    if (const CommandSpec* spec = find_command(request->cmd)) (void)check_args(*spec, request->args);
    return 0;
}
