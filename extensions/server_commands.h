// The page's commands for external tool servers: list, save, remove and test.
// They sit above both the registry (mcp.json) and the client (running servers),
// because saving a changed entry must also drop the connection it replaced.
#pragma once
#include <optional>
#include <string>

#include "extensions/mcp_offer.h"

#include "text/json.h"
#include "text/result.h"

json mcp_list();
// One server as the page edits it: a program (`command`, and `args` as a list or
// one line where quotes keep spaces inside an argument) or a remote address
// (`url`, with `headers` sent on every request), never both.
struct ServerEdit {
    std::string name, command;
    json args;
    std::string trust, url;
    json headers;  // an object of text values, or null
};
// Saves one server; an existing entry of that name keeps every field the page
// does not edit, except those of the other kind of server.
Result<json> mcp_save(const ServerEdit& edit);
// Saves a program's entry.
inline Result<json> mcp_save(const std::string& name, const std::string& command, const json& args,
                             const std::string& trust) {
    return mcp_save(ServerEdit{name, command, args, trust, "", json()});
}
Result<json> mcp_remove(const std::string& name);
json mcp_test(const std::string& name);

// "trusted", "ask", "deny", or "unknown" when the name does not split or no server has its key.
// A shortened name the model was offered resolves to its server too.
std::string trust_of_tool(const std::string& tool_name);
// What an offered tool of a trusted server says of itself; nothing for the
// tools of other servers, whose hints change nothing.
std::optional<ToolHints> hints_of_tool(const std::string& tool_name);
