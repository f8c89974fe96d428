/*
 * Builds the HTTP headers of an outgoing stateless-era request and checks the `x-mcp-header`
 * annotations of tool schemas. SchemaWalk walks an inputSchema depth-first, keeping the chain of
 * `properties` keys it is under, and collects every annotation it finds or stops at the first
 * problem. header_params and x_mcp_header_problem expose that walk. modern_request_headers adds
 * the revision, method and name headers first, then looks up each annotated argument with value_at
 * and turns it into text with header_text. Every value that could carry unsafe bytes passes
 * through header_value, which wraps non-plain text in the Base64 marker.
 */
#include "extensions/request_headers.h"

#include <openssl/evp.h>

#include <cmath>
#include <cstdint>

namespace {

// A plain value that starts with this and ends with SENTINEL_END is still encoded, so a literal
// value is never taken for an encoded one.
constexpr std::string_view SENTINEL_START = "=?base64?";
constexpr std::string_view SENTINEL_END = "?=";
constexpr const char* ANNOTATION = "x-mcp-header";
constexpr const char* PARAM_PREFIX = "Mcp-Param-";
// Integers a JavaScript peer reads without rounding; a wider one would compare
// equal to its neighbour, so header and body could disagree unnoticed.
constexpr int64_t SAFE_INTEGER = (int64_t{1} << 53) - 1;

// EVP_EncodeBlock writes 4 padded characters per 3 input bytes, then a NUL; the extra byte holds
// that NUL and the resize drops it. For example, 5 bytes give a 9-byte buffer and 8 written
// characters.
std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(written));
    return out;
}

bool is_tchar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Dotted path for error texts: {"a","b"} gives "a.b"; an empty chain is the schema root.
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : ".") + part;
    return out.empty() ? "(根)" : out;
}

// Keywords whose values are instances rather than schemas: an "x-mcp-header"
// key inside a default value is data, not an annotation.
bool holds_instances(std::string_view keyword) {
    return keyword == "default" || keyword == "const" || keyword == "enum" || keyword == "examples";
}

// A property may be mirrored when it admits only integers, strings or booleans
// (null too, which is never sent): `number` would have no exact text, objects
// and arrays no single one.
bool mirrorable_type(const json& type) {
    // A single type must itself be primitive. A list needs at least one primitive and nothing but
    // "null" besides: ["string","null"] passes, ["null"] and ["integer","number"] fail. An absent
    // type (null) fails.
    auto primitive = [](const json& t) {
        return t == "integer" || t == "string" || t == "boolean";
    };
    if (type.is_string()) return primitive(type);
    if (!type.is_array()) return false;
    bool any = false;
    for (const auto& t : type) {
        if (primitive(t)) any = true;
        else if (t != "null") return false;
    }
    return any;
}

// The first failing check wins, so a control character is reported before the generic token
// message.
std::optional<std::string> name_problem(const json& name) {
    if (!name.is_string()) return "不是文本";
    const std::string& text = name.get_ref<const std::string&>();
    if (text.empty()) return "为空";
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return "含有控制字符";
        if (c >= 0x80) return "含有非 ASCII 字符";
    }
    if (!is_header_token(text)) return "含有请求头名称不允许的字符(如空格、冒号)";
    return std::nullopt;
}

// The first problem found stops all further visiting, so `found` may be partial whenever `problem`
// is set.
struct SchemaWalk {
    std::vector<HeaderParam> found;
    std::vector<std::string> properties;  // the chain of property names down to the current schema
    std::optional<std::string> problem;

    // `via` names the first keyword other than `properties` on the way down;
    // empty while the schema is reachable through properties alone.
    void visit(const json& schema, const std::string& via) {
        if (problem) return;
        if (schema.is_array()) {
            // Array elements (allOf branches, tuple items) keep the same `via` and add nothing to
            // the path.
            for (const auto& item : schema) visit(item, via);
            return;
        }
        if (!schema.is_object()) return;
        // The annotation is checked before the children, so a parent's header precedes nested ones
        // in `found`.
        if (auto annotation = schema.find(ANNOTATION); annotation != schema.end()) check(schema, *annotation, via);
        for (const auto& [keyword, value] : schema.items()) {
            if (problem) return;
            if (keyword == ANNOTATION || holds_instances(keyword)) continue;
            if (keyword == "properties" && value.is_object()) {
                for (const auto& [name, property] : value.items()) {
                    properties.push_back(name);
                    visit(property, via);
                    properties.pop_back();
                }
            } else {
                // The first non-`properties` keyword on the way down sticks as `via`. For example,
                // properties.a → items → properties.b is rejected as reached "via items".
                visit(value, via.empty() ? keyword : via);
            }
        }
    }

    void check(const json& schema, const json& annotation, const std::string& via) {
        std::string where = "参数 " + joined(properties) + " 的 x-mcp-header";
        if (!via.empty()) {
            problem = where + " 经由 " + via + " 才能到达,只允许逐级经由 properties";
            return;
        }
        if (auto bad = name_problem(annotation)) {
            problem = where + " " + *bad;
            return;
        }
        if (!mirrorable_type(schema.value("type", json()))) {
            problem = where + " 只能用于 integer、string 或 boolean 类型的参数";
            return;
        }
        std::string header = annotation.get<std::string>();
        // HTTP header names ignore case, so "Region" and "region" would collide on the wire.
        for (const auto& earlier : found) {
            if (ascii_lower(earlier.header) == ascii_lower(header)) {
                problem = where + "「" + header + "」与参数 " + joined(earlier.path) + " 的重复(不区分大小写)";
                return;
            }
        }
        found.push_back({header, properties});
    }
};

// The argument at a chain of property names; null when any step is missing.
json value_at(const json& arguments, const std::vector<std::string>& path) {
    const json* at = &arguments;
    for (const auto& key : path) {
        if (!at->is_object()) return nullptr;
        auto next = at->find(key);
        if (next == at->end()) return nullptr;
        at = &*next;
    }
    return *at;
}

// Unsigned is tested before signed because the JSON library keeps large positive integers as
// unsigned. For example, 9007199254740992 hits the range error there.
Result<std::string> header_text(const json& value, const std::vector<std::string>& path) {
    std::string type_error = "参数 " + joined(path) + " 需要整数、文本或布尔值,才能作为请求头发送;请改正这个参数。";
    std::string range_error = "参数 " + joined(path) + " 的值超出了整数的安全范围(±9007199254740991),无法作为请求头发送;请换一个值。";
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return std::string(value.get<bool>() ? "true" : "false");
    if (value.is_number_unsigned()) {
        if (value.get<uint64_t>() > static_cast<uint64_t>(SAFE_INTEGER)) return fail(range_error);
        return std::to_string(value.get<uint64_t>());
    }
    if (value.is_number_integer()) {
        int64_t n = value.get<int64_t>();
        if (n > SAFE_INTEGER || n < -SAFE_INTEGER) return fail(range_error);
        return std::to_string(n);
    }
    if (value.is_number_float()) {
        // A model may write 42.0 for an integer; the server compares numerically.
        double d = value.get<double>();
        // 42.0 becomes "42" and 42.5 is a type error. Infinity equals its own trunc and is caught
        // by the range check below.
        if (std::isnan(d) || d != std::trunc(d)) return fail(type_error);
        if (d < -static_cast<double>(SAFE_INTEGER) || d > static_cast<double>(SAFE_INTEGER)) return fail(range_error);
        return std::to_string(static_cast<int64_t>(d));
    }
    return fail(type_error);
}

}  // namespace

// Tab, CR, LF, DEL and every UTF-8 byte fall outside 0x20–0x7e, so "café" is encoded. The empty
// string counts as plain.
bool is_plain_header_value(std::string_view value) {
    for (unsigned char c : value)
        if (c < 0x20 || c > 0x7e) return false;
    if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) return false;
    return !(value.starts_with(SENTINEL_START) && value.ends_with(SENTINEL_END));
}

std::string header_value(std::string_view value) {
    if (is_plain_header_value(value)) return std::string(value);
    return std::string(SENTINEL_START) + base64(value) + std::string(SENTINEL_END);
}

bool is_header_token(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!is_tchar(c)) return false;
    return true;
}

// The walk starts at the root with an empty `via`, so top-level annotations and ones reached
// through properties alone are accepted.
Result<std::vector<HeaderParam>> header_params(const json& input_schema) {
    SchemaWalk walk;
    walk.visit(input_schema, "");
    if (walk.problem) return fail(*walk.problem);
    return walk.found;
}

// A non-object tool or one without inputSchema has nothing to judge. A non-string name is shown as
// its JSON text.
std::optional<std::string> x_mcp_header_problem(const json& tool) {
    if (!tool.is_object()) return std::nullopt;
    auto schema = tool.find("inputSchema");
    if (schema == tool.end()) return std::nullopt;
    auto params = header_params(*schema);
    if (params) return std::nullopt;
    json name = tool.value("name", json());
    return "工具「" + (name.is_string() ? name.get<std::string>() : name.dump()) + "」" + params.error();
}

// Headers are added in a fixed order: revision, method, name, then parameters.
Result<std::vector<HeaderField>> modern_request_headers(const json& message, const json* tool_input_schema) {
    std::vector<HeaderField> headers;
    if (!message.is_object()) return headers;
    // Static so the reference `params` stays valid after the function returns from any branch;
    // missing or non-object params read as empty.
    static const json no_params = json::object();
    auto found = message.find("params");
    const json& params = found != message.end() && found->is_object() ? *found : no_params;
    if (auto meta = params.find("_meta"); meta != params.end() && meta->is_object()) {
        json version = meta->value(PROTOCOL_VERSION_META, json());
        // A revision that is not a token is simply left out rather than sanitised.
        if (version.is_string() && is_header_token(version.get<std::string>()))
            headers.push_back({"MCP-Protocol-Version", version.get<std::string>()});
    }
    json method = message.value("method", json());
    // Methods are Kelvo's own; one that could not stand in a header is simply not named.
    if (!method.is_string() || !is_plain_header_value(method.get<std::string>())) return headers;
    std::string verb = method.get<std::string>();
    headers.push_back({"Mcp-Method", verb});

    // Only these three methods name something; every other method gets no Mcp-Name.
    const char* name_field = verb == "tools/call" || verb == "prompts/get" ? "name"
                             : verb == "resources/read"                    ? "uri"
                                                                           : nullptr;
    if (name_field) {
        json name = params.value(name_field, json());
        if (name.is_string()) headers.push_back({"Mcp-Name", header_value(name.get<std::string>())});
    }
    if (verb != "tools/call" || !tool_input_schema) return headers;
    auto annotated = header_params(*tool_input_schema);
    // Tools whose annotations fail here are also rejected by x_mcp_header_problem when listed.
    if (!annotated) return headers;
    json arguments = params.value("arguments", json::object());
    for (const auto& param : *annotated) {
        json value = value_at(arguments, param.path);
        if (value.is_null()) continue;
        // A failing argument discards every header built so far; the caller gets only the error.
        std::string text = TRY(header_text(value, param.path));
        headers.push_back({PARAM_PREFIX + param.header, header_value(text)});
    }
    return headers;
}

// Only an integer code counts: -32020.0 or "-32020" is not a mismatch.
bool is_header_mismatch(const json& error) {
    if (!error.is_object()) return false;
    json code = error.value("code", json());
    return code.is_number_integer() && code.get<int64_t>() == HEADER_MISMATCH_CODE;
}

std::string curl_header_line(const HeaderField& field) {
    // For example, {"Mcp-Name",""} becomes "Mcp-Name;".
    if (field.second.empty()) return field.first + ";";
    return field.first + ": " + field.second;
}
