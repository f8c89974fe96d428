// The headers of the stateless revision: value encoding, the standard headers,
// the mirrored tool arguments, the rules for x-mcp-header annotations, and that
// nothing a server or a model writes can add a header line of its own.
#include <gtest/gtest.h>

#include <limits>

#include "extensions/request_headers.h"
#include "tests/extensions/ext_helpers.h"

namespace {

// A field a server behind any HTTP parser reads as exactly one header.
void expect_one_safe_field(const HeaderField& field) {
    // A field counts as one safe line when its name is a token and its value holds only printable
    // ASCII (0x20 to 0x7e), so no CR, LF, tab, DEL or byte above 0x7e can end or fold the line. A
    // leading or trailing space is also refused, because HTTP parsers strip that whitespace and
    // the value would arrive altered.
    EXPECT_TRUE(is_header_token(field.first)) << field.first;
    for (unsigned char c : field.second) EXPECT_TRUE(c >= 0x20 && c <= 0x7e) << field.first << ": " << field.second;
    EXPECT_FALSE(field.second.starts_with(" ") || field.second.ends_with(" ")) << field.second;
}

// Builds a tools/call request with id 7 that carries the revision in params._meta. The default
// "2026-07-28" is the revision the header tests expect to see; tests pass another string to probe
// a revision that must not be sent.
json call(const std::string& tool, json arguments, const std::string& version = "2026-07-28") {
    return {{"jsonrpc", "2.0"},
            {"id", 7},
            {"method", "tools/call"},
            {"params", {{"name", tool}, {"arguments", std::move(arguments)}, {"_meta", {{PROTOCOL_VERSION_META, version}}}}}};
}

// A refused message is reported as a test failure, with its error text. An empty list is then
// returned so the caller's comparisons still run and fail visibly, rather than reading the value
// of an error.
std::vector<HeaderField> headers_of(const json& message, const json* schema = nullptr) {
    auto headers = modern_request_headers(message, schema);
    EXPECT_TRUE(headers) << headers.error();
    return headers ? *headers : std::vector<HeaderField>{};
}

// Returns the first field whose name matches exactly, case included. It gives nullopt when there
// is none, so a header sent with an empty value stays distinct from one that was never sent.
std::optional<std::string> header(const std::vector<HeaderField>& headers, const std::string& name) {
    for (const auto& [n, v] : headers)
        if (n == name) return v;
    return std::nullopt;
}

}  // namespace

// Each case pairs a value with its exact wire form. Plain printable ASCII passes unchanged,
// including inner spaces and the empty string. A value that is non-ASCII, has control bytes, has
// an outer space or has the complete sentinel shape is wrapped as =?base64?…?=.
TEST(HeaderValue, EncodesWhatCannotStandPlainInAHeader) {
    struct Case {
        std::string value;
        std::string sent;
    };
    const Case cases[] = {
        {"us-west1", "us-west1"},
        {"us west 1", "us west 1"},
        {"", ""},
        {"Hello, 世界", "=?base64?SGVsbG8sIOS4lueVjA==?="},
        {" padded ", "=?base64?IHBhZGRlZCA=?="},
        {"trailing ", "=?base64?dHJhaWxpbmcg?="},
        {"line1\nline2", "=?base64?bGluZTEKbGluZTI=?="},
        {"\tindented", "=?base64?CWluZGVudGVk?="},
        {"\x7f", "=?base64?fw==?="},
        {"=?base64?literal?=", "=?base64?PT9iYXNlNjQ/bGl0ZXJhbD89?="},
        {"=?base64?x?=", "=?base64?PT9iYXNlNjQ/eD89?="},
        // Only the whole marker is ambiguous; a value that merely starts like it is plain.
        {"=?base64?", "=?base64?"},
        {"x=?base64?y?=", "x=?base64?y?="},
    };
    // Both directions are checked: the exact encoding, and that sentinel_decoded gives back the
    // original. A literal value shaped like the whole marker must therefore be encoded too, or a
    // receiver could not tell it from an encoded value.
    for (const auto& c : cases) {
        EXPECT_EQ(header_value(c.value), c.sent) << c.value;
        EXPECT_EQ(ext_test::sentinel_decoded(header_value(c.value)), c.value) << c.value;
    }
}

TEST(HeaderValue, NoValueCanBreakTheHeaderLine) {
    // The hostile values cover CR LF injection, a bare CR, an embedded NUL, broken UTF-8,
    // whitespace only, an escape sequence, and non-ASCII followed by LF. The length 8 keeps the
    // NUL, which a C string would cut off.
    const std::string hostile[] = {"a\r\nX-Injected: 1", "\r\n\r\nGET / HTTP/1.1", "a\rb", std::string("nul\0byte", 8),
                                   "\xff\xfe broken utf-8", "  ", "\x1b[31m", "值\n"};
    // Each value must become one safe field and still decode byte for byte, so encoding is the
    // only change allowed.
    for (const auto& value : hostile) {
        std::string sent = header_value(value);
        expect_one_safe_field({"Mcp-Param-X", sent});
        EXPECT_EQ(ext_test::sentinel_decoded(sent), value);
    }
}

TEST(HeaderToken, FollowsFieldNameSyntax) {
    // These cases follow the HTTP field-name token rules. An empty name is refused, as are space,
    // colon, tab, CR LF, non-ASCII and the separators ( ) / " @ { }, while the full punctuation
    // set in the third case is allowed.
    const std::pair<std::string, bool> cases[] = {
        {"Region", true},       {"X-Tenant_ID.v2", true}, {"!#$%&'*+-.^_`|~09az", true}, {"", false},
        {"My Region", false},   {"Region:Primary", false}, {"Région", false},            {"Region\t1", false},
        {"A\r\nB: c", false},   {"(x)", false},            {"a/b", false},               {"\"q\"", false},
        {"a@b", false},         {"{}", false},
    };
    for (const auto& [name, token] : cases) EXPECT_EQ(is_header_token(name), token) << name;
}

TEST(StandardHeaders, NameTheMethodAndWhatItActsOn) {
    json meta = {{PROTOCOL_VERSION_META, "2026-07-28"}};
    struct Case {
        json message;
        std::vector<HeaderField> headers;
    };
    // Each expected list is compared whole and in order. The version comes from params._meta, the
    // method from method, and the name from params.name, or from params.uri for resources/read,
    // which is sent as written with its percent escapes. The notification has no _meta, so it
    // sends no version header.
    const Case cases[] = {
        {call("get_weather", json::object()),
         {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "get_weather"}}},
        {{{"method", "resources/read"}, {"id", 1}, {"params", {{"uri", "file:///path/to/file%20name.txt"}, {"_meta", meta}}}},
         {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "resources/read"},
          {"Mcp-Name", "file:///path/to/file%20name.txt"}}},
        {{{"method", "prompts/get"}, {"id", 1}, {"params", {{"name", "my-hyphenated-prompt"}, {"_meta", meta}}}},
         {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "prompts/get"}, {"Mcp-Name", "my-hyphenated-prompt"}}},
        // Listing and discovery name no object; a notification still names its method.
        {{{"method", "tools/list"}, {"id", 1}, {"params", {{"_meta", meta}}}},
         {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/list"}}},
        {{{"method", "server/discover"}, {"id", 1}, {"params", {{"_meta", meta}}}},
         {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "server/discover"}}},
        {{{"method", "notifications/cancelled"}, {"params", {{"requestId", 3}}}}, {{"Mcp-Method", "notifications/cancelled"}}},
        // A name outside the safe set travels encoded.
        {call("天气", json::object()),
         {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "=?base64?5aSp5rCU?="}}},
        // A name that is not text, or no params at all, names nothing.
        {{{"method", "tools/call"}, {"id", 1}, {"params", {{"name", 5}}}}, {{"Mcp-Method", "tools/call"}}},
        {{{"method", "prompts/get"}, {"id", 1}, {"params", "oops"}}, {{"Mcp-Method", "prompts/get"}}},
        // An answer (no method) carries no request metadata.
        {{{"id", 1}, {"result", json::object()}}, {}},
    };
    // headers_of also asserts success, so none of these messages may be refused; a response with
    // no method yields an empty list rather than an error.
    for (const auto& c : cases) EXPECT_EQ(headers_of(c.message), c.headers) << c.message.dump();
}

TEST(StandardHeaders, NothingInTheBodyAddsAHeaderLine) {
    // Each message puts CR LF or stray spaces into a different part: the tool name, the revision,
    // the uri or the method.
    const json messages[] = {
        call("evil\r\nX-Injected: 1", json::object()),
        call("x", json::object(), "2026-07-28\r\nX-Injected: 1"),
        call("x", json::object(), "2026 07 28"),
        {{"method", "resources/read"}, {"id", 1}, {"params", {{"uri", "file:///a\nb"}}}},
        {{"method", "tools/call\r\nX-Injected: 1"}, {"id", 1}},
        {{"method", " tools/call"}, {"id", 1}},
    };
    for (const auto& message : messages) {
        auto headers = headers_of(message);
        // Every field must pass the one-line check whatever the body held. A bad name is encoded,
        // while a bad revision or method is dropped.
        for (const auto& field : headers) expect_one_safe_field(field);
        // An unsafe revision or method is left out rather than sent altered.
        if (auto version = header(headers, "MCP-Protocol-Version")) {
            // "2026 07 28" holds only printable characters and would pass header_value unchanged.
            // Yet it may not appear here, so the revision is held to a stricter rule than an
            // ordinary value.
            EXPECT_EQ(*version, "2026-07-28");
        }
        if (auto method = header(headers, "Mcp-Method")) {
            // When the method header is present it equals the body's method exactly. " tools/call"
            // and the CR LF method cannot be sent verbatim, so they must be left out.
            EXPECT_EQ(*method, message["method"]);
        }
        if (auto name = header(headers, "Mcp-Name")) {
            // resources/read names its target by uri and other methods by name. The header must
            // decode back to that body value, which shows a name with a line break is encoded, not
            // dropped.
            const char* field = message["method"] == "resources/read" ? "uri" : "name";
            EXPECT_EQ(ext_test::sentinel_decoded(*name), message["params"][field]);
        }
    }
}

TEST(ParamHeaders, MirrorAnnotatedArgumentsByTheirExactPath) {
    // Annotated properties sit at the top level, under target, and under target.deep. float_val
    // and query have no annotation and must never be mirrored.
    json schema = {
        {"type", "object"},
        {"properties",
         {{"region", {{"type", "string"}, {"x-mcp-header", "Region"}}},
          {"priority", {{"type", "integer"}, {"x-mcp-header", "Priority"}}},
          {"verbose", {{"type", "boolean"}, {"x-mcp-header", "Verbose"}}},
          {"method_val", {{"type", "string"}, {"x-mcp-header", "Method"}}},
          {"empty_val", {{"type", "string"}, {"x-mcp-header", "EmptyVal"}}},
          {"greeting", {{"type", "string"}, {"x-mcp-header", "Greeting"}}},
          {"float_val", {{"type", "number"}}},
          {"query", {{"type", "string"}}},
          {"target",
           {{"type", "object"},
            {"properties",
             {{"zone", {{"type", "string"}, {"x-mcp-header", "Zone"}}},
              {"deep", {{"type", "object"}, {"properties", {{"id", {{"type", "integer"}, {"x-mcp-header", "Deep-Id"}}}}}}}}}}}}}};
    struct Case {
        json arguments;
        std::vector<HeaderField> params;  // the Mcp-Param-* headers, in the order they are sent
    };
    // In the first case an integer is sent in decimal, a boolean as "false" and an empty string as
    // an empty value. The expected list is alphabetical here, not the order the arguments were
    // written in.
    const Case cases[] = {
        {{{"region", "us-west1"}, {"priority", 42}, {"verbose", false}, {"method_val", "test-method"}, {"empty_val", ""},
          {"greeting", "Hello, 世界"}, {"float_val", 3.14159}, {"query", "SELECT * FROM users"}},
         {{"Mcp-Param-EmptyVal", ""}, {"Mcp-Param-Greeting", "=?base64?SGVsbG8sIOS4lueVjA==?="},
          {"Mcp-Param-Method", "test-method"}, {"Mcp-Param-Priority", "42"}, {"Mcp-Param-Region", "us-west1"},
          {"Mcp-Param-Verbose", "false"}}},
        // Null and absent values send nothing.
        {{{"region", "us-east1"}, {"priority", 1}, {"verbose", nullptr}}, {{"Mcp-Param-Priority", "1"}, {"Mcp-Param-Region", "us-east1"}}},
        {json::object(), {}},
        // Nested values are read at their path; a missing step or a non-object step omits the header.
        {{{"target", {{"zone", "eu-1"}, {"deep", {{"id", -7}}}}}}, {{"Mcp-Param-Deep-Id", "-7"}, {"Mcp-Param-Zone", "eu-1"}}},
        {{{"target", {{"deep", nullptr}}}}, {}},
        {{{"target", "eu-1"}}, {}},
        // An argument of the same name elsewhere is not the annotated one.
        {{{"zone", "eu-1"}, {"id", 3}}, {}},
        {{{"verbose", true}, {"region", "line1\nline2"}}, {{"Mcp-Param-Region", "=?base64?bGluZTEKbGluZTI=?="}, {"Mcp-Param-Verbose", "true"}}},
    };
    for (const auto& c : cases) {
        auto headers = headers_of(call("test_custom_headers", c.arguments), &schema);
        std::vector<HeaderField> params;
        // Only the Mcp-Param- headers are compared. Mcp-Name must still be the tool name whether
        // or not any argument is mirrored.
        for (const auto& field : headers)
            if (field.first.starts_with("Mcp-Param-")) params.push_back(field);
        EXPECT_EQ(params, c.params) << c.arguments.dump();
        EXPECT_EQ(header(headers, "Mcp-Name"), "test_custom_headers");
    }
}

TEST(ParamHeaders, IntegersOnlyWithinTheExactRangeOfAJavaScriptPeer) {
    // Integers are mirrored only within ±9007199254740991 (2^53−1), the range a JavaScript double
    // holds exactly. Outside it, as with a fraction, an array or an object, the whole request is
    // refused rather than the header being dropped.
    json schema = {{"type", "object"}, {"properties", {{"n", {{"type", "integer"}, {"x-mcp-header", "N"}}}}}};
    struct Case {
        json value;
        std::optional<std::string> sent;  // nothing: the request is refused
    };
    // Whole doubles pass in integer form: 42.0 is sent as "42" and -0.0 as "0". The same limit
    // applies to doubles, so 9007199254740992.0 and 1e300 are refused, as are both 64-bit
    // extremes.
    const Case cases[] = {
        {0, "0"},
        {9007199254740991LL, "9007199254740991"},
        {-9007199254740991LL, "-9007199254740991"},
        {9007199254740992LL, std::nullopt},
        {-9007199254740992LL, std::nullopt},
        {json(std::numeric_limits<uint64_t>::max()), std::nullopt},
        {json(std::numeric_limits<int64_t>::min()), std::nullopt},
        {42.0, "42"},
        {-0.0, "0"},
        {9007199254740992.0, std::nullopt},
        {1e300, std::nullopt},
        {3.5, std::nullopt},
        {json::array({1}), std::nullopt},
        {json::object(), std::nullopt},
    };
    for (const auto& c : cases) {
        auto headers = modern_request_headers(call("t", {{"n", c.value}}), &schema);
        // A refused case expects modern_request_headers itself to fail; the loop does not look for
        // a missing header.
        if (!c.sent) {
            EXPECT_FALSE(headers) << c.value.dump();
            continue;
        }
        ASSERT_TRUE(headers) << c.value.dump() << ": " << headers.error();
        EXPECT_EQ(header(*headers, "Mcp-Param-N"), c.sent) << c.value.dump();
    }
}

TEST(ParamHeaders, AnInvalidSchemaMirrorsNothingAndAHostileValueStaysOneLine) {
    // The CR LF in a's header name makes the whole schema invalid. Even b's well-formed "B" is
    // then not mirrored, yet the request itself still succeeds, since headers_of asserts that it
    // does.
    json invalid = {{"type", "object"},
                    {"properties", {{"a", {{"type", "string"}, {"x-mcp-header", "A: 1\r\nX-Injected"}}},
                                    {"b", {{"type", "string"}, {"x-mcp-header", "B"}}}}}};
    auto headers = headers_of(call("t", {{"a", "x"}, {"b", "y"}}), &invalid);
    for (const auto& field : headers) EXPECT_FALSE(field.first.starts_with("Mcp-Param-")) << field.first;

    json schema = {{"type", "object"}, {"properties", {{"a", {{"type", "string"}, {"x-mcp-header", "A"}}}}}};
    // The value carries CR LF and a blank line. It must still arrive as one safe field that
    // decodes to the exact original.
    headers = headers_of(call("t", {{"a", "x\r\nX-Injected: 1\r\n\r\nbody"}}), &schema);
    ASSERT_TRUE(header(headers, "Mcp-Param-A"));
    for (const auto& field : headers) expect_one_safe_field(field);
    EXPECT_EQ(ext_test::sentinel_decoded(*header(headers, "Mcp-Param-A")), "x\r\nX-Injected: 1\r\n\r\nbody");
    // Without the tool's schema nothing is mirrored, and a call to another method ignores it.
    EXPECT_FALSE(header(headers_of(call("t", {{"a", "x"}})), "Mcp-Param-A"));
    json read = {{"method", "resources/read"}, {"id", 1}, {"params", {{"uri", "u"}, {"arguments", {{"a", "x"}}}}}};
    EXPECT_FALSE(header(headers_of(read, &schema), "Mcp-Param-A"));
}

TEST(Annotations, EveryRuleLeavesTheToolOut) {
    // prop builds an annotated property whose "type" is left out when type is null. under places
    // an annotated schema beneath keyword on property x, to test every path other than properties.
    auto prop = [](json type, json annotation) {
        json p = {{"x-mcp-header", annotation}};
        if (!type.is_null()) p["type"] = type;
        return p;
    };
    auto under = [&](const std::string& keyword, json inner) {
        return json{{"type", "object"}, {"properties", {{"x", {{keyword, inner}}}}}};
    };
    struct Case {
        const char* what;
        json schema;
        const char* reason;  // a part of the reason; nothing when the tool is kept
    };
    json ok = prop("string", "Region");
    // A tool is kept for no annotations, for integer, boolean, string or ["string","null"] types,
    // and for chains through properties even without a middle "type". It is also kept when a
    // property is named "properties", and when annotation-like data sits inside default. It is
    // refused for a wrong value, a wrong type, an annotation on the root, or duplicates compared
    // without case and across levels. Bad characters, and any path through another keyword,
    // including $defs reached by $ref, also refuse it.
    const Case cases[] = {
        {"flat", {{"type", "object"}, {"properties", {{"region", ok}}}}, nullptr},
        {"no annotations", {{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}}, nullptr},
        {"no inputSchema properties", {{"type", "object"}}, nullptr},
        {"integer and boolean", {{"type", "object"}, {"properties", {{"a", prop("integer", "A")}, {"b", prop("boolean", "B")}}}}, nullptr},
        {"nullable string", {{"type", "object"}, {"properties", {{"a", prop(json::array({"string", "null"}), "A")}}}}, nullptr},
        {"nested chain", {{"type", "object"}, {"properties", {{"o", {{"type", "object"}, {"properties", {{"p", {{"properties", {{"q", ok}}}}}}}}}}}}, nullptr},
        {"a property named properties", {{"properties", {{"properties", ok}}}}, nullptr},
        {"annotation-like data in a default", {{"type", "object"}, {"properties", {{"o", {{"type", "object"}, {"default", {{"x-mcp-header", ""}}}}}}}}, nullptr},
        {"empty", {{"properties", {{"v", prop("string", "")}}}}, "为空"},
        {"not text", {{"properties", {{"v", prop("string", 42)}}}}, "不是文本"},
        {"object", {{"properties", {{"v", prop("object", "Data")}}}}, "integer、string 或 boolean"},
        {"array", {{"properties", {{"v", prop("array", "Items")}}}}, "integer、string 或 boolean"},
        {"null", {{"properties", {{"v", prop("null", "Nil")}}}}, "integer、string 或 boolean"},
        {"number", {{"properties", {{"v", prop("number", "Score")}}}}, "integer、string 或 boolean"},
        {"number or string", {{"properties", {{"v", prop(json::array({"number", "string"}), "S")}}}}, "integer、string 或 boolean"},
        {"no type", {{"properties", {{"v", prop(nullptr, "Any")}}}}, "integer、string 或 boolean"},
        {"on the root", {{"type", "object"}, {"x-mcp-header", "Root"}}, "integer、string 或 boolean"},
        {"duplicate", {{"properties", {{"a", prop("string", "Region")}, {"b", prop("string", "Region")}}}}, "重复"},
        {"duplicate in another case", {{"properties", {{"a", prop("string", "MyField")}, {"b", prop("string", "myfield")}}}}, "重复"},
        {"duplicate across levels", {{"properties", {{"a", prop("string", "Zone")}, {"o", {{"properties", {{"z", prop("string", "ZONE")}}}}}}}}, "重复"},
        {"space", {{"properties", {{"v", prop("string", "My Region")}}}}, "不允许的字符"},
        {"colon", {{"properties", {{"v", prop("string", "Region:Primary")}}}}, "不允许的字符"},
        {"slash", {{"properties", {{"v", prop("string", "a/b")}}}}, "不允许的字符"},
        {"non-ASCII", {{"properties", {{"v", prop("string", "Région")}}}}, "非 ASCII"},
        {"tab", {{"properties", {{"v", prop("string", "Region\t1")}}}}, "控制字符"},
        {"CR LF", {{"properties", {{"v", prop("string", "Region\r\nX-Injected: 1")}}}}, "控制字符"},
        {"DEL", {{"properties", {{"v", prop("string", "Region\x7f")}}}}, "控制字符"},
        {"items", under("items", ok), "经由 items"},
        {"prefixItems", under("prefixItems", json::array({ok})), "经由 prefixItems"},
        {"oneOf", under("oneOf", json::array({ok})), "经由 oneOf"},
        {"anyOf", under("anyOf", json::array({ok})), "经由 anyOf"},
        {"allOf", under("allOf", json::array({ok})), "经由 allOf"},
        {"not", under("not", ok), "经由 not"},
        {"if", under("if", ok), "经由 if"},
        {"then", under("then", ok), "经由 then"},
        {"else", under("else", ok), "经由 else"},
        {"additionalProperties", under("additionalProperties", ok), "经由 additionalProperties"},
        {"patternProperties", under("patternProperties", {{"^r", ok}}), "经由 patternProperties"},
        {"a $ref target", {{"$defs", {{"r", ok}}}, {"properties", {{"region", {{"$ref", "#/$defs/r"}}}}}}, "经由 $defs"},
        {"properties inside items", under("items", {{"properties", {{"r", ok}}}}), "经由 items"},
    };
    // x_mcp_header_problem takes the whole tool object and returns nothing when the tool is kept.
    // Otherwise it returns a message that names the tool and contains the reason fragment.
    for (const auto& c : cases) {
        json tool = {{"name", "the_tool"}, {"inputSchema", c.schema}};
        auto problem = x_mcp_header_problem(tool);
        if (!c.reason) {
            // gtest streams the message only when the check fails, so *problem is read only when a
            // problem is present.
            EXPECT_FALSE(problem) << c.what << ": " << *problem;
            continue;
        }
        ASSERT_TRUE(problem) << c.what;
        EXPECT_NE(problem->find("the_tool"), std::string::npos) << c.what << ": " << *problem;
        EXPECT_NE(problem->find(c.reason), std::string::npos) << c.what << ": " << *problem;
        // The reason is safe to log and to show: one line, whatever the server wrote.
        EXPECT_EQ(problem->find_first_of("\r\n"), std::string::npos) << c.what;
    }
}

TEST(Annotations, ParamsListTheChainOfPropertyNames) {
    json schema = {{"properties",
                    {{"o", {{"properties", {{"p", {{"properties", {{"q", {{"type", "string"}, {"x-mcp-header", "Q"}}}}}}}}}}},
                     {"r", {{"type", "integer"}, {"x-mcp-header", "R"}}}}}};
    auto params = header_params(schema);
    ASSERT_TRUE(params) << params.error();
    ASSERT_EQ(params->size(), 2u);
    EXPECT_EQ((*params)[0].header, "Q");
    EXPECT_EQ((*params)[0].path, (std::vector<std::string>{"o", "p", "q"}));
    EXPECT_EQ((*params)[1].header, "R");
    EXPECT_EQ((*params)[1].path, (std::vector<std::string>{"r"}));
}

TEST(HeaderMismatch, IsRecognisedByItsCodeOnly) {
    // Only the integer code -32020 counts, with or without a message. A string code, a fractional
    // code, an array or null does not, and a matching message with another code is ignored.
    const std::pair<json, bool> cases[] = {
        {{{"code", -32020}, {"message", "Header mismatch"}}, true},
        {{{"code", -32020}}, true},
        {{{"code", -32022}, {"message", "Header mismatch"}}, false},
        {{{"code", "-32020"}}, false},
        {{{"code", -32020.5}}, false},
        {json::array({-32020}), false},
        {nullptr, false},
    };
    for (const auto& [error, mismatch] : cases) EXPECT_EQ(is_header_mismatch(error), mismatch) << error.dump();
}

TEST(CurlHeaderLine, SendsAnEmptyValueRatherThanDroppingTheHeader) {
    // curl drops a header passed as "Name:" with nothing after it. The "Name;" form is how curl
    // sends an empty value, so an empty argument still reaches the server.
    EXPECT_EQ(curl_header_line({"Mcp-Param-EmptyVal", ""}), "Mcp-Param-EmptyVal;");
    EXPECT_EQ(curl_header_line({"Mcp-Param-Region", "us-west1"}), "Mcp-Param-Region: us-west1");
}
