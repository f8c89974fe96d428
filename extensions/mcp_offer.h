// The tools of the configured servers as the model is offered them: one
// ToolDef per listed tool, named "mcp__<server>__<tool>" (shortened with a hash
// past the 64 characters providers take) and marked with its server and trust
// in the description. The names offered are remembered, so a shortened name
// finds its tool again when the model calls it.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "base/tool_types.h"
#include "extensions/server_names.h"

// Whether asking for the tool entries waits for servers whose listing is not known yet.
enum class ListingWait {
    UntilListed,  // start them side by side and wait for their listings
    Background,   // start them in the background and offer the tools known now
};
// The tools of every configured server that is not denied and not cooling
// down. A turn asks with ListingWait::Background so it never waits for a
// server it does not call; the server's tools are offered from the next turn on.
std::vector<ToolDef> mcp_tools_for_model(ListingWait wait = ListingWait::UntilListed);
// The server key and the server's own tool name of a name the model was offered.
std::optional<SplitName> offered_tool(const std::string& name);
// A name the model was offered, taken apart into the server key and the
// server's own tool name; other names as split_tool_name takes them apart.
std::optional<SplitName> resolve_tool_name(const std::string& name);
// Forgets the offer and its names.
void forget_offer();
