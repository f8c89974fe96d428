// mcp.json, the tool servers' settings, as read at every turn and by the
// settings dialog.
#include "extensions/registry.h"
#include "tests/fuzz/fuzz_home.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::put("mcp.json", fuzz::as_text(data, size));
    for (const auto& server : load_servers()) (void)server.name.size();
    (void)load_server_entries();
    return 0;
}
