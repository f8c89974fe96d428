// Every JSON (and line) file Kelvo keeps in its home and reads back: the first
// byte picks the file, the rest is its content, and the reader that uses it
// runs as it would at start or on a command. Only reads: no undo is run.
#include "base/config.h"
#include "base/hosts.h"
#include "extensions/server_auth.h"
#include "store/change_journal.h"
#include "store/session_store.h"
#include "tests/fuzz/fuzz_home.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view content = fuzz::as_text(data + 1, size - 1);
    switch (data[0] % 7) {
    case 0:
        fuzz::put("config.json", content);
        (void)load_config();
        (void)config_error();
        ::unlink(fuzz::app_file("config.json.bad").c_str());
        break;
    case 1:
        fuzz::put("hosts.json", content);
        (void)hosts::problem();
        (void)hosts::provider_base("deepseek", "https://127.0.0.1:9");
        (void)hosts::search();
        break;
    case 2:
        if (auto session = parse_session(content)) (void)to_json(*session);
        break;
    case 3:
        fuzz::put("sessions/s1700000000000.json", content);
        forget_session_memory();
        (void)load_session("s1700000000000");
        (void)list_sessions();
        break;
    case 4:
        fuzz::put("sessions/index.tsv", content);
        forget_session_memory();
        (void)list_sessions();
        break;
    case 5:
        fuzz::put("undo/s1700000000000/journal.json", content);
        (void)journal::list_changes("s1700000000000");
        break;
    case 6:
        fuzz::put("mcp_tokens/remote.json", content);
        fuzz::put("mcp_tokens/registered-clients.json", content);
        (void)stored_token_secrets();
        break;
    }
    return 0;
}
