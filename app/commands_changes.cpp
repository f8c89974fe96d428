// Commands: changes_list, changes_undo (the change journal of the file tools).
#include "app/commands.h"
#include "store/change_journal.h"

namespace {

// The table has checked the shapes.
Result<journal::UndoRequest> undo_request(const json& a) {
    // Shapes were checked by the table, so these reads only skip absent or null keys.
    journal::UndoRequest request{.session_id = jsonx::str_or(a, "sessionId")};
    if (auto id = a.find("id"); id != a.end() && id->is_string()) request.id = id->get<std::string>();
    if (auto turn = a.find("turn"); turn != a.end() && !turn->is_null()) {
        // Turns above UINT32_MAX are refused rather than cut down by the narrowing read that
        // follows.
        if (turn->get<uint64_t>() > UINT32_MAX) return fail("参数 `turn` 应为正整数或 null");
        request.turn = turn->get<unsigned>();
    }
    if (auto force = a.find("force"); force != a.end() && !force->is_null()) request.force = force->get<bool>();
    return request;
}

}  // namespace

void bind_change_commands(Backend& b) {
    b.bind("changes_list", [](Kelvo&, const json& a) { return journal::list_changes(jsonx::str_or(a, "sessionId")); });
    // TRY returns the refusal from undo_request before any undo runs.
    b.bind("changes_undo", [](Kelvo&, const json& a) -> Result<json> {
        return journal::undo_changes(TRY(undo_request(a)));
    });
}
