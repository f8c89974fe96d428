// Resource templates filled in: which variables a template asks for, and the
// address each value gives, with the encoding the simple expressions require.
#include <gtest/gtest.h>

#include "extensions/uri_template.h"

// Each case expands one template. A null expected means the expansion must be refused, with the
// error text containing the given piece.
TEST(UriTemplate, ValuesAreEncodedAsTheirExpressionRequires) {
    struct Case {
        const char* what;
        const char* uri_template;
        json values;
        const char* expected;    // null: refused
        const char* error = "";  // a piece of the refusal's text
    };
    // Simple {name} values encode everything outside the unreserved set, including "/". {+path}
    // keeps slashes, reserved characters and valid percent triplets, but encodes a lone "%". For
    // example, "a%20b%zz%" keeps "%20", turns "%zz" into "%25zz" and turns the final "%" into
    // "%25". Non-ASCII text becomes UTF-8 bytes in both forms.
    const Case cases[] = {
        {"plain text", "note://{name}", {{"name", "todo"}}, "note://todo"},
        {"unreserved characters stay", "note://{name}", {{"name", "a-b.c_d~e"}}, "note://a-b.c_d~e"},
        {"a slash is encoded in a simple value", "note://{name}", {{"name", "a/b"}}, "note://a%2Fb"},
        {"reserved characters are encoded in a simple value", "q://{term}", {{"term", "a?b#c&d=e:f@g"}},
         "q://a%3Fb%23c%26d%3De%3Af%40g"},
        {"spaces and percent signs", "q://{term}", {{"term", "50% off"}}, "q://50%25%20off"},
        {"unicode as UTF-8 bytes", "note://{name}", {{"name", "北京"}}, "note://%E5%8C%97%E4%BA%AC"},
        {"unicode in a reserved value too", "file:///{+path}", {{"path", "文档/a b"}},
         "file:///%E6%96%87%E6%A1%A3/a%20b"},
        {"a reserved value keeps slashes and reserved characters", "file:///{+path}", {{"path", "home/me/a?x=1#top"}},
         "file:///home/me/a?x=1#top"},
        {"a reserved value keeps a percent triplet but encodes a lone percent", "file:///{+path}",
         {{"path", "a%20b%zz%"}}, "file:///a%20b%25zz%25"},
        {"two variables and a repeated one", "db://{table}/{id}/{table}", {{"table", "users"}, {"id", "7"}},
         "db://users/7/users"},
        {"no variables at all", "note://fixed", json::object(), "note://fixed"},
        {"a missing variable", "db://{table}/{id}", {{"table", "users"}}, nullptr, "「id」"},
        {"an empty variable", "note://{name}", {{"name", ""}}, nullptr, "「name」"},
        {"a value that is not text", "note://{name}", {{"name", 3}}, nullptr, "「name」"},
        {"a query expression is typed whole", "search://q{?term,page}", {{"term", "x"}}, nullptr, "完整地址"},
        {"a fragment expression is typed whole", "doc://a{#part}", {{"part", "x"}}, nullptr, "完整地址"},
        {"a prefix modifier is typed whole", "doc://{name:3}", {{"name", "abcdef"}}, nullptr, "完整地址"},
        {"an unclosed brace", "doc://{name", {{"name", "x"}}, nullptr, "完整地址"},
        {"a stray closing brace", "doc://name}", json::object(), nullptr, "完整地址"},
    };
    for (const auto& c : cases) {
        auto expanded = expand_uri_template(c.uri_template, c.values);
        // A refusal case must fail, and its error must contain the expected piece. A success case
        // must match the expected address exactly.
        if (!c.expected) {
            ASSERT_FALSE(expanded) << c.what << ": " << *expanded;
            EXPECT_NE(expanded.error().find(c.error), std::string::npos) << c.what << ": " << expanded.error();
        } else {
            ASSERT_TRUE(expanded) << c.what << ": " << expanded.error();
            EXPECT_EQ(*expanded, c.expected) << c.what;
        }
    }
}

// Names are listed once each, in order of first appearance. A template without variables gives an
// empty list. Query operators, comma lists, the explode modifier, empty names and names with a
// space give nullopt, while a dot inside a name is accepted.
TEST(UriTemplate, VariablesAreListedOnceInOrderOrNotAtAllForOtherForms) {
    struct Case {
        const char* uri_template;
        std::optional<std::vector<std::string>> expected;
    };
    const Case cases[] = {
        {"db://{table}/{+path}/{table}", std::vector<std::string>{"table", "path"}},
        {"note://fixed", std::vector<std::string>{}},
        {"a://{first.name}", std::vector<std::string>{"first.name"}},
        {"search://q{?term,page}", std::nullopt},
        {"a://{x,y}", std::nullopt},
        {"a://{list*}", std::nullopt},
        {"a://{}", std::nullopt},
        {"a://{+}", std::nullopt},
        {"a://{na me}", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(template_variables(c.uri_template), c.expected) << c.uri_template;
}
