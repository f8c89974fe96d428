// The offsets table beside a long conversation, as a reader may find it: beside a
// real conversation's file, a table whose first lines name that very file (as a
// true table does) followed by the fuzzer's bytes, or a true table with the
// fuzzer's bytes written over part of it. Opening windows of the conversation
// and listing it must never crash, whatever the table says.
#include <sys/stat.h>

#include "store/session_store.h"
#include "tests/fuzz/fuzz_home.h"

namespace {

const std::string ID = "s1700000000000";

// The conversation's file and its true table, made once.
const std::string& true_table() {
    static const std::string table = [] {
        fuzz::home();
        Session s{ID, "长", "2026-01-01 10:00", {}, {}};
        for (int i = 0; s.msgs.size() < 420; ++i) {
            s.msgs.push_back(Msg::make("user", "问 {\"a\":[1,{}]}, " + std::to_string(i)));
            Msg call = Msg::make("assistant", "");
            call.tool_calls = {{"c" + std::to_string(i), "list_dir", "{}"}};
            s.msgs.push_back(call);
            s.msgs.push_back(Msg::tool("c" + std::to_string(i), "结果,{"));
        }
        s.notes.push_back({400, "thinking", "想", ""});
        (void)save_session(s);
        auto text = files::read_all(fuzz::app_file("sessions/" + ID + ".offsets"));
        return text ? *text : std::string();
    }();
    return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& table = true_table();
    if (size < 3 || table.empty()) return 0;
    std::string_view bytes = fuzz::as_text(data + 3, size - 3);
    std::string made;
    switch (data[0] % 3) {
    case 0:  // the fuzzer's bytes whole
        made = std::string(bytes);
        break;
    case 1: {  // the true header and identity, then the fuzzer's bytes
        size_t second = table.find('\n', table.find('\n') + 1);
        made = table.substr(0, second + 1) + std::string(bytes);
        break;
    }
    default: {  // the true table, the fuzzer's bytes written over part of it
        made = table;
        size_t at = (static_cast<size_t>(data[1]) << 8 | data[2]) % made.size();
        made.replace(at, std::min(bytes.size(), made.size() - at), bytes);
        break;
    }
    }
    fuzz::put("sessions/" + ID + ".offsets", made);
    forget_session_memory();
    (void)session_load_reply(ID);
    (void)session_load_reply(ID, static_cast<size_t>(data[1]) * 2, data[2] % 50 + 1);
    fuzz::put("sessions/" + ID + ".offsets", made);
    ::unlink(fuzz::app_file("sessions/index.tsv").c_str());
    forget_session_memory();
    (void)list_sessions();
    return 0;
}
