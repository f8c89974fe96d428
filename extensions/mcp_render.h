// A tool server's result as the model and the user read it: text as it is,
// binary content as one-line mentions, pictures beside the text for a model
// that sees, and the content a server marked for the user alone kept apart.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "text/json.h"

// The result as text for the model; the pictures it carries for a model that
// sees (when the calling thread's hooks take pictures) are added to `pictures`.
std::string result_body(const json& result, const std::string& server, std::vector<std::string>& pictures);
// Parses one message from a server (a discarded value when it is not JSON). The
// content of a result keeps its first MAX_CONTENT_BLOCKS blocks and a note of
// how many more there were; those are counted as they are read and never
// built, so a result of countless blocks costs no more than its text.
json parse_capped(std::string_view text);
// The content a server marked for the user alone: the page shows it, the
// model never reads it.
std::string user_only_text(const json& result, const std::string& server);
