// The client the conformance suite drives: it starts this program with a
// server's address (MCP_CONFORMANCE_SCENARIO names the scenario) and judges
// what reaches that server. The program does what Kelvo does with a remote
// server in mcp.json: list the tools as a turn offers them, then call each
// one with the arguments the scenario chose for it (as a model would) or that
// its schema asks for, then read its resources and expand its prompts as the
// 技能 dialog and the composer do, through the same client code. It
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
#include "extensions/server_resources.h"
#include "text/files.h"

namespace {

// The parameters offered for the tool a property's description asks about
// ("the inputSchema … of <tool>"), as a model reading the offer would copy them.
json offered_schema_named(const std::string& description, const std::vector<ToolDef>& offered) {
    if (description.find("inputSchema") == std::string::npos) return nullptr;
    for (const auto& tool : offered) {
        std::string own = tool.name.substr(tool.name.rfind("__") + 2);
        if (description.find(own) != std::string::npos) return tool.parameters;
    }
    return nullptr;
}

// A plausible value for every property the schema declares.
json arguments_for(const json& schema, const std::vector<ToolDef>& offered) {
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

// The arguments a scenario chose for a tool (its context's "toolCalls"), as a
// model would fill them in for the tool offered under `exposed`; null when it chose none.
json chosen_arguments(const json& context, const std::string& exposed) {
    if (!context.is_object() || !context.contains("toolCalls") || !context["toolCalls"].is_array()) return nullptr;
    for (const auto& chosen : context["toolCalls"]) {
        std::string own = jsonx::str_or(chosen, "name");
        if (!own.empty() && exposed.ends_with("__" + own) && chosen.contains("arguments")) return chosen["arguments"];
    }
    return nullptr;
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
    // The user has published Kelvo's client metadata document at the address the
    // suite's authorization servers expect; servers that do not accept such
    // documents are signed in to by registration as before.
    json entry = {{"name", "conformance"},
                  {"url", argv[1]},
                  {"trust", "trusted"},
                  {"oauth", {{"client_id_metadata_document", "https://conformance-test.local/client-metadata.json"}}}};
    // A scenario whose server allows no registration hands over the client it registered for Kelvo.
    const char* context = std::getenv("MCP_CONFORMANCE_CONTEXT");
    json given = context ? jsonx::parse_or_null(context) : json();
    if (given.is_object() && given.contains("client_id"))
        entry["oauth"].update({{"client_id", given["client_id"]}, {"client_secret", given.value("client_secret", "")}});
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
    for (const auto& tool : tools) {
        const std::string& name = tool.name;
        json arguments = chosen_arguments(given, name);
        if (arguments.is_null()) arguments = arguments_for(tool.parameters, tools);
        auto result = call_mcp_tool(name, arguments);
        std::printf("%s: %s\n", name.c_str(), result ? result->c_str() : result.error().c_str());
        bool refused_by_server = !result && (result.error().find("error=jsonrpc error:") != std::string::npos ||
                                             result.error().starts_with("MCP 结果(status=error"));
        if (!result && !refused_by_server) failures++;
    }
    // What the 资源 button and the composer's prompt list do: list, then read
    // or expand each one. A server that offers neither is not asked.
    if (auto offered = server_resources("conformance"); offered && (*offered)["resources"].is_array()) {
        for (const auto& resource : (*offered)["resources"]) {
            auto read = tool_read_resource({{"server", "conformance"}, {"uri", resource.value("uri", "")}});
            std::printf("resource %s: %s\n", resource.value("uri", "").c_str(), read ? "read" : read.error().c_str());
        }
    }
    for (const auto& prompt : all_server_prompts()) {
        json arguments = json::object();
        for (const auto& argument : prompt["arguments"]) arguments[argument["name"].get<std::string>()] = "kelvo";
        auto expanded = expand_server_prompt("conformance", prompt["name"].get<std::string>(), arguments);
        std::printf("prompt %s: %s\n", prompt["name"].get<std::string>().c_str(), expanded ? "expanded" : expanded.error().c_str());
    }
    close_all_servers();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return failures ? 1 : 0;
}
