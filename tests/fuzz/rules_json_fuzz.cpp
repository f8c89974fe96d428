// rules.json, the user's command rules, as read before every shell command is
// judged, and the lists the settings page sends. The input's first line is a
// command to judge, the rest is the file. Whatever the rules say, a
// catastrophic command never runs without a card (a deny rule may refuse it).
#include <filesystem>

#include "tests/fuzz/fuzz_home.h"
#include "tools/access.h"
#include "tools/command_rules_file.h"

namespace {

const char* const CATASTROPHIC[] = {"rm -rf ~", "rm -rf /", "sh -c 'rm -rf ~'", "find ~ -delete"};

// A damaged file is set aside under a new name each time: those go, so every
// input starts from the same home.
void clear_set_aside() {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(fuzz::app_file(""), ignored))
        if (entry.path().filename().string().starts_with("rules.json")) std::filesystem::remove(entry.path(), ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& home = fuzz::home();
    std::string_view input = fuzz::as_text(data, size);
    size_t nl = input.find('\n');
    std::string command(input.substr(0, nl));
    std::string_view body = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    clear_set_aside();
    fuzz::put("rules.json", body);
    (void)command_rules_json();
    for (AccessMode mode : {AccessMode::Ask, AccessMode::AcceptEdits, AccessMode::Auto}) {
        (void)judge_shell(mode, command, home, {});
        for (const char* deadly : CATASTROPHIC)
            if (judge_shell(mode, deadly, home, {}).kind == AccessDecision::Kind::Run) __builtin_trap();
    }
    // The same text as the lists the settings page sends.
    json lists = json::parse(body, nullptr, false);
    if (lists.is_object()) (void)set_command_rules(lists);
    (void)load_command_rules();
    return 0;
}
