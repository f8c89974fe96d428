// The trace log: one JSON line per notable step in trace.jsonl, for people to
// look back on. Rotated to trace.jsonl.1 past 5,000,000 bytes. Never fails.
#pragma once
#include <cstdint>
#include <string>

#include "text/json.h"

inline constexpr int64_t TRACE_ROTATE_BYTES = 5000000;

// The data is taken, not copied, when the caller hands over a temporary.
void trace(const std::string& kind, json data);
// Called inside a catch block: records the exception being handled as a trace
// record of `kind` ({"err": its description}), so a failure that the caller
// survives still leaves a mark. Never throws.
void trace_exception(const std::string& kind) noexcept;
