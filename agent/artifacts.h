// What a successful tool call produced that the page can offer: written files
// and screenshots ("output") and the web addresses a search or fetch returned
// ("source").
#pragma once
#include <string>

#include "base/events.h"
#include "text/json.h"

inline constexpr size_t MAX_SOURCES = 7;

void report_artifacts(const std::string& tool, const json& args, const std::string& output, const EventSink& sink);
