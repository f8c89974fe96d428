// What tool servers offer besides tools: resources (files, records, pages the
// model may read, listed per server) and prompts (message templates the user
// picks in the composer). Both are asked for through the same pooled client as
// the tools; a server that offers neither simply has none.
#pragma once
#include <string>

#include "text/json.h"
#include "text/result.h"

// The resources and resource templates of the configured server named `name`:
// {"resources": [{uri, name, description, mimeType}], "templates": [{uriTemplate, name, description}]}.
Result<json> server_resources(const std::string& name);
// The read_resource tool: {server, uri}. Text contents as they are, anything
// else as a one-line mention.
Result<std::string> tool_read_resource(const json& args);

// The prompts of every configured server that is not denied:
// [{server, name, title, description, arguments: [{name, description, required}]}].
// A server that fails is left out, so one broken server does not hide the rest.
json all_server_prompts();
// Expands the prompt `name` of `server` with `arguments` (names to strings) into
// the text of a message.
Result<std::string> expand_server_prompt(const std::string& server, const std::string& name, const json& arguments);
