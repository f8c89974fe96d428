// The page's configuration commands: the state the page opens with, and the
// activation, model change and sign-out that rewrite config.json. They sit above
// the record in base/ because activation reads the provider catalogue and leaves
// a trace record.
#pragma once
#include <string>

#include "base/config.h"
#include "text/json.h"
#include "text/result.h"

// {"activated": false, "version"} or {"activated": true, "provider_id", "provider_label", "model", "version"},
// with "base_url" as well for the custom provider, whose address the user chose.
json current_state();

Result<json> activate(const std::string& provider_id, const std::string& key, const std::string& model,
                      const std::string& base_url);
Result<json> set_model(const std::string& model);
// Moves the custom provider to another address, keeping its key and model.
Result<json> set_base_url(const std::string& base_url);
json deactivate();
