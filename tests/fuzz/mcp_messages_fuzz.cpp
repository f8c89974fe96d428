// The messages a stdio tool server writes: the input is what the server
// prints (a real process, `cat`, writes it into the real reader's pipe), read
// until the server ends.
#include <chrono>

#include "extensions/server_process.h"
#include "tests/fuzz/fuzz_home.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string file = fuzz::app_file("server-output");
    (void)files::write_atomic(file, fuzz::as_text(data, size));
    auto process = ServerProcess::start({"/bin/cat", {file}, {}});
    if (!process) return 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    json message;
    while ((*process)->next_message(message, deadline) == McpTransport::Wait::Message) (void)message.type();
    (*process)->terminate(std::chrono::milliseconds(100), std::chrono::milliseconds(100));
    return 0;
}
