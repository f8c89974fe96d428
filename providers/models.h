// Which providers accept a key and which models they offer. Nothing here fails:
// refusals and network trouble become rows with `ok` false or the catalogue's
// fallback models.
#pragma once
#include <chrono>
#include <string>
#include <vector>

#include "providers/catalogue.h"
#include "text/json.h"

struct DetectedProvider {
    std::string provider_id;
    std::string label;
    bool ok = false;
    std::vector<std::string> models;
    std::string default_model;
    std::string error;
};

json to_json(const DetectedProvider& row);

// Time limits of the model list and key probe requests.
struct ProbeTimings {
    std::chrono::milliseconds connect{8'000};
    std::chrono::milliseconds request{10'000};
};

// The provider's chat models, best first; the row's fallbacks when the list
// cannot be had. Empty for an unknown provider. `base_url`, when given, replaces
// the row's address (the custom provider's lives in config.json).
std::vector<std::string> fetch_models(const std::string& provider_id, const std::string& api_key,
                                      ProbeTimings timings = {}, const std::string& base_url = "");
// What a model service at an address turned out to be, asked for its model list.
enum class ServiceFault {
    None,          // an OpenAI-compatible model list came back
    Unreachable,   // no connection: nothing listening, no such host, no answer in time
    NotAnApi,      // something answered, but not with the API's model list (a 404, a web page)
    KeyRefused,    // 401 or 403
    Failed,        // the API answered with another error (a 5xx, a 429)
};

struct ServiceCheck {
    ServiceFault fault = ServiceFault::None;
    std::vector<std::string> models;  // the chat models listed, in the server's order
    std::string text;                 // for the user: which fault, and what to do; "" when none
};

json to_json(const ServiceCheck& check);

// Asks an OpenAI-compatible service at `base_url` (".../v1") for its models
// with `key` (may be empty, as local servers need none) and says which fault
// stands in the way, if any. Never throws and never fails: a fault is a value.
ServiceCheck check_service(const std::string& base_url, const std::string& key, ProbeTimings timings = {});

// Tries the key against one provider: its model list, and for an OpenAI-compatible
// provider whose list is unavailable, a one-token chat request. The chat request
// accepts the key only on a success or an error in the API's own JSON shape.
DetectedProvider probe_key(const ProviderPreset& preset, const std::string& key, ProbeTimings timings = {});
// Probes every candidate provider at once; accepted rows first, each group in
// catalogue order. A key with Anthropic's prefix is tried on Claude only.
std::vector<DetectedProvider> detect_key(const std::string& key, ProbeTimings timings = {});
