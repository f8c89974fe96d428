// The tools that live outside this folder: the tools of external tool servers
// ("mcp__<server>__<tool>") and the skills. The extensions library sits beside
// the tools library, not below it, so the tools never include it; the
// application hands these entry points in once at start-up (`wire_extensions`),
// before the first tool call.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "text/json.h"
#include "text/result.h"

// What an external tool says of itself, taken only from servers the user trusts.
struct ExternalToolHints {
    bool read_only = false;    // it changes nothing
    bool destructive = false;  // it may destroy or overwrite something
};

struct ExternalTools {
    // Runs an external server's tool; the error is the server's own text.
    std::function<Result<std::string>(const std::string& name, const json& args)> call_server_tool;
    // "trusted", "ask", "deny", or "unknown" when no configured server has the name's key.
    std::function<std::string(const std::string& name)> server_trust;
    // The use_skill tool.
    std::function<Result<std::string>(const json& args)> use_skill;
    // The read_resource tool: a resource of an external server, as text.
    std::function<Result<std::string>(const json& args)> read_resource;
    // The values the configured servers are given in their environment (tokens),
    // which tool results must not carry.
    std::function<std::vector<std::string>()> server_secrets;
    // The hints of a trusted server's tool; none for other servers' tools.
    std::function<ExternalToolHints(const std::string& name)> tool_hints;
};

void set_external_tools(ExternalTools tools);
// Members that were never set stand for "no such tool": calls fail with
// "未知工具: <name>" and every server's trust is "unknown".
Result<std::string> external_call(const std::string& name, const json& args);
std::string external_trust(const std::string& name);
ExternalToolHints external_tool_hints(const std::string& name);
Result<std::string> external_use_skill(const json& args);
Result<std::string> external_read_resource(const json& args);
std::vector<std::string> external_server_secrets();
