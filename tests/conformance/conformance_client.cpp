// The client the conformance suite drives: it starts this program with a
// server's address (MCP_CONFORMANCE_SCENARIO names the scenario) and judges
// what reaches that server. The program does what Kelvo does with a remote
// server in mcp.json: list the tools as a turn offers them, then call each
// one with arguments its schema asks for, through the same client code. It
// fails when Kelvo fails (a listing, a call that never got the server's
// answer); a tool the server itself refuses is output for the model. A
// question a server asks meanwhile is accepted as a user would who leaves every
// field as the card shows it, that is with the server's defaults. A
// server that asks for sign-in is signed in to without a question, as the
// user's own test of a server does; KELVO_OPENER stands in for the browser.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "extensions/mcp_client.h"
#include "extensions/registry.h"
#include "extensions/server_questions.h"
#include "text/files.h"

namespace {

// The parameters offered for the tool a property's description asks about
// ("the inputSchema … of <tool>"), as a model reading the offer would copy them.
json offered_schema_named(const std::string& description, const std::vector<json>& offered) {
    if (description.find("inputSchema") == std::string::npos) return nullptr;
    for (const auto& entry : offered) {
        std::string exposed = entry["function"]["name"].get<std::string>();
        std::string own = exposed.substr(exposed.rfind("__") + 2);
        if (description.find(own) != std::string::npos) return entry["function"]["parameters"];
    }
    return nullptr;
}

// A plausible value for every property the schema declares.
json arguments_for(const json& schema, const std::vector<json>& offered) {
    json args = json::object();
    if (!schema.is_object() || !schema.contains("properties") || !schema["properties"].is_object()) return args;
    for (const auto& [name, property] : schema["properties"].items()) {
        std::string type = property.is_object() ? jsonx::str_or(property, "type", "string") : "string";
        json named = property.is_object() ? offered_schema_named(jsonx::str_or(property, "description"), offered) : json();
        if (type == "object" && named.is_object()) args[name] = named;
        else if (property.is_object() && property.contains("default")) args[name] = property["default"];
        else if (type == "number" || type == "integer") args[name] = 2;
        else if (type == "boolean") args[name] = true;
        else if (type == "array") args[name] = json::array();
        else if (type == "object") args[name] = json::object();
        else args[name] = "kelvo";
    }
    return args;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <server url>\n", argv[0]);
        return 2;
    }
    char home_template[] = "/tmp/kelvo-conformance-XXXXXX";
    const char* home = ::mkdtemp(home_template);
    if (!home) return 2;
    ::setenv("KELVO_HOME", home, 1);
    json entry = {{"name", "conformance"}, {"url", argv[1]}, {"trust", "trusted"}};
    // A scenario whose server allows no registration hands over the client it registered for Kelvo.
    if (const char* context = std::getenv("MCP_CONFORMANCE_CONTEXT")) {
        json given = jsonx::parse_or_null(context);
        if (given.is_object() && given.contains("client_id"))
            entry["oauth"] = {{"client_id", given["client_id"]}, {"client_secret", given.value("client_secret", "")}};
    }
    json config = {{"servers", json::array({entry})}};
    if (!files::write_atomic(mcp_config_path(), config.dump())) return 2;

    // The answer goes from its own thread, as the page's answer does, never from
    // the thread that brought the question.
    ExternalCallScope answering({.show = [](const json& event) {
        if (jsonx::str_or(event, "type", "") != "elicit" || jsonx::str_or(event, "mode", "") != "form") return;
        std::thread([id = event["id"].get<std::string>()] {
            if (auto answered = answer_question(id, "accept", json::object()); !answered)
                std::fprintf(stderr, "question not answered: %s\n", answered.error().c_str());
        }).detach();
    }});

    int failures = 0;
    auto tools = mcp_tools_for_model(ListingWait::UntilListed);
    if (tools.empty()) {
        if (auto failure = server_failure(load_servers().front())) {
            std::fprintf(stderr, "listing failed: %s\n", failure->error.c_str());
            failures++;
        }
    }
    for (const auto& entry : tools) {
        const json& function = entry["function"];
        std::string name = function["name"].get<std::string>();
        auto result = call_mcp_tool(name, arguments_for(function["parameters"], tools));
        std::printf("%s: %s\n", name.c_str(), result ? result->c_str() : result.error().c_str());
        bool refused_by_server = !result && (result.error().find("error=jsonrpc error:") != std::string::npos ||
                                             result.error().starts_with("MCP 结果(status=error"));
        if (!result && !refused_by_server) failures++;
    }
    close_all_servers();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return failures ? 1 : 0;
}
