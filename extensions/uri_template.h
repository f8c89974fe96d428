// Addresses made from a tool server's resource templates ("note://{name}"): the
// simple expressions of RFC 6570, {var} and {+var}, which cover what servers
// offer in practice. A template with any other expression is not filled in
// here; the user types its address whole.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "text/json.h"
#include "text/result.h"

// The variables of `uri_template` in order of first use, each once; nothing when
// the template holds an expression other than {var} and {+var} or a brace that
// does not close.
std::optional<std::vector<std::string>> template_variables(const std::string& uri_template);

// The address `uri_template` names with `values` (variable names to text). {var}
// percent-encodes every byte but letters, digits and "-._~"; {+var} also keeps
// the reserved characters (":/?#[]@!$&'()*+,;=") and "%XX" triplets. Fails,
// naming it, when a variable is missing or empty, and when the template is not
// one of the simple kind.
Result<std::string> expand_uri_template(const std::string& uri_template, const json& values);
