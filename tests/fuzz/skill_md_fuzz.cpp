// SKILL.md as a user or an installed repository wrote it, and the skills
// folder's enabled.json beside it.
#include "extensions/skills.h"
#include "tests/fuzz/fuzz_home.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(fuzz::as_text(data, size));
    if (auto skill = parse_skill(text)) (void)skill->label.size();
    fuzz::put("skills/enabled.json", text);
    (void)load_enabled();
    return 0;
}
