// A tool server's result as the model and the user read it: text as it is,
// binary content as one-line mentions, pictures beside the text for a model
// that sees, and the content a server marked for the user alone kept apart.
#pragma once
#include <string>
#include <vector>

#include "text/json.h"

// The result as text for the model; the pictures it carries for a model that
// sees (when the calling thread's hooks take pictures) are added to `pictures`.
std::string result_body(const json& result, const std::string& server, std::vector<std::string>& pictures);
// A result of countless blocks keeps its first ones and a note of the rest:
// every later copy (text, page, trace) would otherwise be as large.
void cap_content_blocks(json& result);
// The content a server marked for the user alone: the page shows it, the
// model never reads it.
std::string user_only_text(const json& result, const std::string& server);
