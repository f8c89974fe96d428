// What tool servers offer besides tools: resources (files, records, pages the
// model may read, listed per server) and prompts (message templates the user
// picks in the composer). Both are asked for through the same pooled client as
// the tools; a server that offers neither simply has none.
#pragma once
#include <chrono>
#include <string>

#include "text/json.h"
#include "text/result.h"

// The resources and resource templates of the configured server named `name`:
// {"resources": [{uri, name, description, mimeType}],
//  "templates": [{uriTemplate, name, description, variables}]}, where
// `variables` lists the names to fill in, or is null for a template whose
// address must be typed whole.
Result<json> server_resources(const std::string& name);
// Reads a resource of `name` for the page: `uri` as given, or, when it is empty,
// `uri_template` filled with `values`. Gives {uri, text} with the text as the
// model would read it.
Result<json> read_server_resource(const std::string& name, const std::string& uri, const std::string& uri_template,
                                  const json& values);
// The read_resource tool: {server, uri}. Text contents as they are, anything
// else as a one-line mention.
Result<std::string> tool_read_resource(const json& args);

// The prompts of every configured server that is not denied:
// [{server, name, title, description, arguments: [{name, description, required}]}].
// A server that fails is left out, so one broken server does not hide the rest.
// Each server's list is kept for a while (five minutes unless tests shorten it)
// and asked for again sooner only when the server says it changed, its
// configuration changed, or forget_server_prompts dropped it.
json all_server_prompts();
void set_prompts_lifetime(std::chrono::milliseconds lifetime);
// Drops the kept prompt list of the server named `name` (saved, tested or removed).
void forget_server_prompts(const std::string& name);
// Expands the prompt `name` of `server` with `arguments` (names to strings) into
// the text of a message.
Result<std::string> expand_server_prompt(const std::string& server, const std::string& name, const json& arguments);
