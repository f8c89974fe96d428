// Character counting and cutting by Unicode scalar values, Unicode lower case, atomic writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "tests/testkit/testkit.h"
#include "text/files.h"
#include "text/json.h"
#include "text/split.h"
#include "text/utf8.h"

namespace {

// Nesting deeper than the limit is refused before a value is built: the parser and
// the destructor of a value nested 10^6 deep would exhaust the stack.
TEST(Json, NestingBeyondTheLimitIsRefusedNotCrashed) {
    // Builds depth opening brackets followed by the same number of closing ones.
    auto nest = [](size_t depth, char open, char close) {
        return std::string(depth, open) + std::string(depth, close);
    };
    std::string deep_array = nest(1'000'000, '[', ']');
    std::string deep_object;
    for (int i = 0; i < 1'000'000; ++i) deep_object += "{\"a\":";
    // A million levels of {"a": around a 1, then the matching closing braces.
    deep_object += "1" + std::string(1'000'000, '}');
    for (const std::string& text : {deep_array, deep_object}) {
        EXPECT_FALSE(jsonx::check_depth(text));
        EXPECT_TRUE(jsonx::parse_or_null(text).is_null());
        EXPECT_TRUE(jsonx::object_or_empty(text).empty());
        auto strict = jsonx::parse_strict(text);
        ASSERT_FALSE(strict);
        // All four entry points refuse the same text: check_depth returns false, the lenient forms
        // yield null or empty, and the strict one reports the limit in its error.
        EXPECT_EQ(strict.error(), "JSON 嵌套超过 512 层");
    }
    // At the limit it parses; brackets inside strings (escaped quotes included) do not count.
    EXPECT_EQ(jsonx::parse_or_null(nest(jsonx::MAX_DEPTH, '[', ']')).is_array(), true);
    EXPECT_FALSE(jsonx::check_depth(nest(jsonx::MAX_DEPTH + 1, '[', ']')));
    // If the escaped quote were taken as the end of the string, the 2000 braces after it would
    // count as nesting; the string's content is 2000 + 1 + 2000 = 4001 characters.
    std::string quoted = "[\"" + std::string(2000, '[') + "\\\"" + std::string(2000, '{') + "\"]";
    EXPECT_TRUE(jsonx::check_depth(quoted));
    EXPECT_EQ(jsonx::parse_or_null(quoted)[0].get<std::string>().size(), 4001u);
}

// The lenient parser reads its strings itself (each written once, straight
// into the value): whatever the text, it must give what the library's parser gives.
TEST(Json, LenientParseGivesWhatTheLibraryParserGives) {
    // Covers valid values, duplicate keys, escapes and surrogate pairs, malformed numbers and
    // literals, invalid UTF-8, trailing text, and empty or blank input.
    const std::vector<std::string> texts = {
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"a\":1}"}}]}},{"x":[]}],"n":null})",
        R"([[1,[2,{"a":[3,{}]}],"b"],{"k":{"l":{"m":[true,false,null]}}},-7,18446744073709551615,1.5e3])",
        R"({"a":1,"a":2,"b":{"c":"x","c":"y"}})",
        R"({"":"","s":"\u4e2d\ud83d\ude00\n\t\"\\","e":[],"o":{}})",
        "\"just a string\"", "42", "-0.25", "true", "null", "[]", "{}",
        R"({"a":[1,2,]})", R"({"a":1)", R"([01])", R"([1.])", R"([-])", R"([1e5,-0,2E-3,1e400])", R"([tru])",
        R"(["\ud83d"])", R"(["\udc00x"])", R"(["\x"])", R"(["\u12G4"])", "[\"a\tb\"]", "[\"\xc0\xaf\"]",
        "[\"\xed\xa0\x80\"]", R"(["a\"b\\"] )", R"(["\/\b\f\r\u0000\u00e9"])", R"({"a":1,})", R"({,})",
        "[1 2]", "nul", R"({"a":1}{)", R"({"a":1} x)", R"({"a" 1})", "", "   ", "[\"\xff\"]", "{\"\xe4\xb8\":1}",
    };
    for (const auto& text : texts) {
        // With exceptions off the library parser yields a discarded value on error, and that is
        // the reference for every case.
        json expected = json::parse(text, nullptr, false);
        json got = jsonx::parse_lenient(text);
        EXPECT_EQ(got.is_discarded(), expected.is_discarded()) << text;
        if (!expected.is_discarded()) EXPECT_EQ(got, expected) << text;
        // parse_or_null maps any failure to a null value and otherwise returns the same value as
        // the library.
        EXPECT_EQ(jsonx::parse_or_null(text), expected.is_discarded() ? json() : expected) << text;
        ojson ordered = ojson::parse(text, nullptr, false);
        ojson got_ordered = jsonx::parse_lenient_ordered(text);
        EXPECT_EQ(got_ordered.is_discarded(), ordered.is_discarded()) << text;
        // Ordered values are compared by their dump, so key order must match too, duplicates
        // included.
        if (!ordered.is_discarded()) EXPECT_EQ(jsonx::dump(got_ordered), jsonx::dump(ordered)) << text;
    }
    // 600 levels pass the library parser but exceed the depth limit, so the lenient parser alone
    // discards them.
    EXPECT_TRUE(jsonx::parse_lenient(std::string(600, '[') + std::string(600, ']')).is_discarded());
}

TEST(Text, CountsAndCutsByCharacters) {
    // Six scalar values in 13 bytes (1+1+3+3+4+1); each count and cut below is by character.
    std::string s = "ab中文😀c";
    EXPECT_EQ(text::char_count(s), 6u);
    EXPECT_EQ(text::take_chars(s, 3), "ab中");
    EXPECT_EQ(text::drop_chars(s, 4), "😀c");
    EXPECT_EQ(text::last_chars(s, 2), "😀c");
    EXPECT_EQ(text::substr_chars(s, 2, 3), "中文😀");
    EXPECT_EQ(text::take_chars(s, 100), s);
}

TEST(Text, InvalidBytesAreReplacedNotDropped) {
    std::string bad = "a\xff" "b\xe4\xb8";
    EXPECT_FALSE(text::is_valid(bad));
    // The stray 0xff and each byte of the cut-short two-byte sequence become one U+FFFD apiece, so
    // three replacements in all.
    EXPECT_EQ(text::sanitize(bad), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_TRUE(text::is_valid(text::sanitize(bad)));
}

TEST(Text, LowerCaseIsUnicodeAware) {
    // The last Σ of the word lowers to final ς while the inner ones become σ.
    EXPECT_EQ(text::lower("ABC Ärger ΣΊΣΥΦΟΣ"), "abc ärger σίσυφος");
    EXPECT_EQ(text::lower("中文ABC"), "中文abc");
}

TEST(Text, TrimTakesUnicodeSpace) {
    EXPECT_EQ(text::trim("  auto \n"), "auto");
    EXPECT_EQ(text::trim("\u3000模型\u3000"), "模型");
    // An all-space string trims to empty.
    EXPECT_EQ(text::trim("   "), "");
}

TEST(Text, SpaceLengthIsTheWhiteSpaceCharacterAtAByte) {
    struct Case {
        const char* s;
        size_t at;
        size_t length;
    } cases[] = {
        {"a b", 1, 1},       {"a\tb", 1, 1},         {"ab", 0, 0},       {"a\u3000b", 1, 3},
        {"\u00a0", 0, 2},    {"\u2028", 0, 3},       {"中", 0, 0},       {"\u3000", 1, 0},  // inside a character
        {"\xe3\x80", 0, 0}, {"\x1c", 0, 0},         {"", 0, 0},         {"a", 5, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(text::space_length(c.s, c.at), c.length) << c.s << " @" << c.at;
}

TEST(Text, SplitKeepsInnerEmptyPartsButNoTrailingOne) {
    using V = std::vector<std::string_view>;
    struct Case {
        std::string_view input;
        char separator;
        text::EmptyParts empty;
        V parts;
    };
    // An empty input gives no parts; a leading separator gives a leading empty part; a trailing
    // one gives none; Skip drops every empty part.
    const Case cases[] = {
        {"", '/', text::EmptyParts::Keep, {}},
        {"a", '/', text::EmptyParts::Keep, {"a"}},
        {std::string_view("a\0\0b\0", 5), '\0', text::EmptyParts::Keep, {"a", "", "b"}},
        {"/home//me/", '/', text::EmptyParts::Keep, {"", "home", "", "me"}},
        {"/home//me/", '/', text::EmptyParts::Skip, {"home", "me"}},
        {"x\n\ny\n", '\n', text::EmptyParts::Keep, {"x", "", "y"}},
    };
    for (const auto& c : cases) EXPECT_EQ(text::split(c.input, c.separator, c.empty), c.parts) << c.input;
}

TEST(Text, SplitWordsBreaksAtUnicodeSpace) {
    using V = std::vector<std::string_view>;
    // Runs of tabs, U+3000 and newlines all count as one break.
    EXPECT_EQ(text::split_words("  npx\t-y  服务\u3000--flag\n"), (V{"npx", "-y", "服务", "--flag"}));
    EXPECT_EQ(text::split_words(" \u3000 "), V{});
}

TEST(Text, ShortenCutsByCharactersAndMarksTheCut) {
    EXPECT_EQ(text::shorten("你好世界", 4), "你好世界");
    // Past the limit, exactly that many characters are kept and an ellipsis is added; "a" with
    // limit 0 becomes the ellipsis alone.
    EXPECT_EQ(text::shorten("你好世界", 2), "你好…");
    EXPECT_EQ(text::shorten("", 0), "");
    EXPECT_EQ(text::shorten("a", 0), "…");
}

TEST(Files, AtomicWriteReplacesWholeAndSetsModeFromTheStart) {
    std::string dir = testkit::make_temp_dir();
    std::string path = dir + "/f.json";
    testkit::write_text(path, "old");
    ::chmod(path.c_str(), 0644);
    ASSERT_TRUE(files::write_atomic(path, "new", 0600));
    EXPECT_EQ(testkit::read_text(path), "new");
    EXPECT_EQ(testkit::file_mode(path), 0600u);
    // No temporary file is left behind.
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(dir)) (void)e, ++entries;
    // A single entry means the temporary file used for the write is gone.
    EXPECT_EQ(entries, 1);
    testkit::remove_tree(dir);
}

TEST(Files, AtomicWriteIntoMissingFolderFailsWithText) {
    auto written = files::write_atomic("/nonexistent-kelvo-dir/x", "data");
    ASSERT_FALSE(written);
    // Failure carries a non-empty error message rather than failing silently.
    EXPECT_FALSE(written.error().empty());
}

}  // namespace
