#include <gtest/gtest.h>

#include "providers/sse_reader.h"
#include "text/utf8.h"

namespace {

std::vector<std::string> read_all(const std::vector<std::string>& chunks) {
    std::vector<std::string> out;
    SseReader reader([&](std::string_view payload) { out.emplace_back(payload); });
    for (const auto& chunk : chunks) reader.feed(chunk);
    return out;
}

// Every way of cutting `stream` in two, plus one byte at a time.
std::vector<std::vector<std::string>> all_splits(const std::string& stream) {
    std::vector<std::vector<std::string>> splits;
    for (size_t cut = 0; cut <= stream.size(); ++cut) splits.push_back({stream.substr(0, cut), stream.substr(cut)});
    std::vector<std::string> bytes;
    for (char c : stream) bytes.emplace_back(1, c);
    splits.push_back(bytes);
    return splits;
}

}  // namespace

TEST(SseReader, LineShapesOfRealProviders) {
    struct Case {
        const char* name;
        std::string stream;
        std::vector<std::string> payloads;
    } cases[] = {
        {"space after colon", "data: {\"a\":1}\n\n", {"{\"a\":1}"}},
        {"no space after colon", "data:{\"a\":1}\n", {"{\"a\":1}"}},
        {"CRLF line ends", "data: {\"a\":1}\r\n\r\ndata: x\r\n", {"{\"a\":1}", "x"}},
        {"keep-alive comments and event names", ": keep-alive\nevent: ping\ndata: {\"type\":\"ping\"}\nid: 7\n",
         {"{\"type\":\"ping\"}"}},
        {"DONE is passed on and lines after it still come", "data: [DONE]\ndata: {}\n", {"[DONE]", "{}"}},
        {"leading white space and Unicode white space around the line", "  \u3000data:  p \u00a0\n", {"p"}},
        {"empty data line", "data:\n", {""}},
        {"unfinished last line waits for its line feed", "data: a\ndata: b", {"a"}},
        {"not a data line", "dat: a\nDATA: b\n", {}},
    };
    for (const auto& c : cases)
        for (const auto& split : all_splits(c.stream)) EXPECT_EQ(read_all(split), c.payloads) << c.name;
}

TEST(SseReader, CharacterSplitAcrossChunksArrivesWhole) {
    std::string stream = "data: {\"t\":\"你好😊\"}\n";
    for (const auto& split : all_splits(stream)) {
        auto out = read_all(split);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], "{\"t\":\"你好😊\"}");
    }
}

TEST(SseReader, PayloadComesOutAsSoonAsItsLineEnds) {
    std::vector<std::string> out;
    SseReader reader([&](std::string_view payload) { out.emplace_back(payload); });
    reader.feed("data: one");
    EXPECT_TRUE(out.empty());
    reader.feed("\ndata: tw");
    EXPECT_EQ(out, std::vector<std::string>{"one"});
    reader.feed("o\n");
    EXPECT_EQ(out, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(reader.pending(), 0u);
}

TEST(SseReader, KeepsOnlyTheUnfinishedTail) {
    size_t lines = 0;
    SseReader reader([&](std::string_view) { ++lines; });
    std::string line = "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n";
    for (int i = 0; i < 10000; ++i) {
        reader.feed(line.substr(0, 10));
        reader.feed(line.substr(10));
        EXPECT_EQ(reader.pending(), 0u);
    }
    EXPECT_EQ(lines, 10000u);
}

TEST(SseReader, TrimView) {
    EXPECT_EQ(text::trim_view(" \t a b \r"), "a b");
    EXPECT_EQ(text::trim_view("\u2003x\u3000"), "x");
    EXPECT_EQ(text::trim_view("   "), "");
    // Not white space, and broken sequences, stay.
    EXPECT_EQ(text::trim_view("中"), "中");
    EXPECT_EQ(text::trim_view("\xff a"), "\xff a");
}
