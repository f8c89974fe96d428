// JSON helpers. `json` keeps keys sorted (the order of objects built ad hoc);
// `ojson` keeps insertion order for records whose field order is fixed.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "text/result.h"

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace jsonx {

// The deepest nesting of arrays and objects accepted from outside. The parser and
// the value's destructor recurse once per level, so a deeper text would exhaust
// the stack; it is refused before any value is built.
inline constexpr size_t MAX_DEPTH = 512;
// Fails ("JSON 嵌套超过 512 层") when the text nests deeper than MAX_DEPTH. Every
// parser below checks this first.
Status check_depth(std::string_view text);

// Parses a whole document; fails on bad JSON or on an object key that occurs twice
// ("duplicate field `x`"). Record readers build on this.
Result<ojson> parse_strict(std::string_view text);
// Parses leniently: a discarded value on failure. Each string is written once,
// straight into its value, so a long one is held once while it is read.
json parse_lenient(std::string_view text);
// The same, keeping the order of each object's keys.
ojson parse_lenient_ordered(std::string_view text);
// Parses leniently; null on failure.
json parse_or_null(std::string_view text);
// Tool arguments as the model sent them: anything that is not a JSON object
// reads as an empty object, since tools and the wire read arguments by key.
json object_or_empty(std::string_view text);

// Typed field access for record readers: "missing field `x`" when absent,
// "invalid type: field `x`" when of another type.
Result<std::string> required_string(const ojson& obj, const char* key);
Result<std::string> optional_string(const ojson& obj, const char* key);

// Argument access for commands and tools: the string value, or empty text.
std::string str_or(const json& obj, const char* key, std::string fallback = "");

// Compact text of a value with invalid UTF-8 replaced rather than throwing.
std::string dump(const json& value);
std::string dump(const ojson& value);

// The compact text of a log record, never longer than about `max_bytes`: each
// string is cut to a share of it (marked "…(截断,原 N 字节)"), and a record
// still too long (a huge array) is replaced by a note of its size.
inline constexpr size_t LOG_ENTRY_MAX = 65536;
std::string dump_capped(const json& value, size_t max_bytes = LOG_ENTRY_MAX);
// A copy of `value` with every string and key cut to `max_string` bytes, marked
// as dump_capped marks them: what a log keeps of arguments that may be megabytes.
json capped_strings(const json& value, size_t max_string = LOG_ENTRY_MAX / 4);

}  // namespace jsonx
