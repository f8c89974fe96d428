// The tools of the configured servers as the model is offered them: one
// ToolDef per listed tool, named "mcp__<server>__<tool>" (shortened with a hash
// past the 64 characters providers take) and marked with its server and trust
// in the description. The names offered are remembered, so a shortened name
// finds its tool again when the model calls it.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/tool_types.h"
#include "extensions/server_names.h"

// How long the start of a turn waits, in all, for servers whose listing is not
// known yet (or whose list changed): those listed by then are offered in this
// turn, the others from the turn after their listing arrives. A server is
// waited for once per start, so one that hangs delays a single turn.
inline constexpr std::chrono::milliseconds TURN_LISTING_WAIT{3000};

// Whether asking for the tool entries waits for servers whose listing is not
// known yet or whose list changed.
enum class ListingWait {
    UntilListed,  // list them side by side and wait for their listings
    Briefly,      // list them in the background and wait up to TURN_LISTING_WAIT
    Background,   // list them in the background and offer the tools known now
};
// The tools of every configured server that is not denied and not cooling
// down: every server whose listing is known (fetched by this process, else
// stored in the home for the same configuration) is offered at once; a server
// whose list changed is offered as last listed until its new listing arrives.
// A turn asks with ListingWait::Briefly; `note` is told, before the wait, which
// servers without a listing yet it waits for, as a line for the user.
std::vector<ToolDef> mcp_tools_for_model(ListingWait wait = ListingWait::UntilListed,
                                         const std::function<void(const std::string&)>& note = {});
// What an offered tool says of itself in its listing's annotations. Only true
// when the server said so; a tool that says both is taken as destructive.
struct ToolHints {
    bool read_only = false;
    bool destructive = false;
};
// The hints of a name the model was offered in the latest offer.
std::optional<ToolHints> offered_tool_hints(const std::string& name);
// The server key and the server's own tool name of a name the model was offered.
std::optional<SplitName> offered_tool(const std::string& name);
// A name the model was offered, taken apart into the server key and the
// server's own tool name; other names as split_tool_name takes them apart.
std::optional<SplitName> resolve_tool_name(const std::string& name);
// Forgets the offer and its names.
void forget_offer();
