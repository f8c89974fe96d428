// Commands: changes_list, changes_undo (the change journal of the file tools).
#include "app/commands.h"
#include "store/change_journal.h"

namespace {

// `turn` is a positive whole number and `force` a truth value when given; the
// table's argument types have neither optional form, so they are read here.
Result<journal::UndoRequest> undo_request(const json& a) {
    journal::UndoRequest request{.session_id = jsonx::str_or(a, "sessionId")};
    if (auto id = a.find("id"); id != a.end() && id->is_string()) request.id = id->get<std::string>();
    if (auto turn = a.find("turn"); turn != a.end() && !turn->is_null()) {
        if (!turn->is_number_unsigned() || turn->get<uint64_t>() == 0 || turn->get<uint64_t>() > UINT32_MAX)
            return fail("参数 `turn` 应为正整数");
        request.turn = turn->get<unsigned>();
    }
    if (auto force = a.find("force"); force != a.end() && !force->is_null()) {
        if (!force->is_boolean()) return fail("参数 `force` 应为布尔值");
        request.force = force->get<bool>();
    }
    return request;
}

}  // namespace

void bind_change_commands(Backend& b) {
    b.bind("changes_list", [](Kelvo&, const json& a) { return journal::list_changes(jsonx::str_or(a, "sessionId")); });
    b.bind("changes_undo", [](Kelvo&, const json& a) -> Result<json> {
        return journal::undo_changes(TRY(undo_request(a)));
    });
}
