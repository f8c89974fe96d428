// Where the outside services live. Defaults are the public services; an optional
// hosts.json in the application home overrides them (mirrors, relays, tests).
// Read at each use; a missing file means the defaults, and so does a damaged
// one, which problem() reports.
#pragma once
#include <string>

namespace hosts {

// Base URL of a provider's API (scheme, host, path), for chat, model lists and key probes.
std::string provider_base(const std::string& provider_id, const std::string& catalogue_default);
// Empty, or a line for the user saying hosts.json is damaged and what to do.
std::string problem();
// Scheme and host of the search results page.
std::string search();
// Scheme and host of the update server.
std::string update();
// The address prefix that skill installs must begin with.
std::string skills();

}  // namespace hosts
