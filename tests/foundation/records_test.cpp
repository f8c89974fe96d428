// The JSON form of the conversation records: every key written, strict reading.
#include <gtest/gtest.h>

#include "base/records.h"

namespace {

// Missing tool_calls, tool_call_id and images read as empty. Writing always emits all five keys in
// this fixed order, in compact form.
TEST(Records, MinimalMessageReadsWithEmptyDefaultsAndWritesAllFiveKeys) {
    auto msg = parse_msg(R"({"role":"user","content":"hi"})");
    ASSERT_TRUE(msg) << msg.error();
    EXPECT_TRUE(msg->tool_calls.empty());
    EXPECT_EQ(msg->tool_call_id, "");
    EXPECT_TRUE(msg->images.empty());
    EXPECT_EQ(jsonx::dump(to_json(*msg)),
              R"({"role":"user","content":"hi","tool_calls":[],"tool_call_id":"","images":[]})");
}

TEST(Records, AssistantWithTwoCallsKeepsOrderAndArgumentsAsText) {
    Msg m = Msg::make("assistant", "");
    // args_json is stored as a string, escaped inside the output, and not as a nested object. The
    // round trip must give an equal Msg.
    m.tool_calls = {{"c1", "read_file", R"({"path":"a"})"}, {"c2", "list_dir", "{}"}};
    std::string text = jsonx::dump(to_json(m));
    EXPECT_EQ(text,
              R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","name":"read_file","args_json":"{\"path\":\"a\"}"},)"
              R"({"id":"c2","name":"list_dir","args_json":"{}"}],"tool_call_id":"","images":[]})");
    auto back = parse_msg(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);
}

// Reasoning is the one optional key: absent when empty, so files and readers
// from before it stay as they were.
TEST(Records, ReasoningIsWrittenOnlyWhenThereIsSome) {
    // Without reasoning the key is absent. With reasoning it comes last, after images, and a
    // non-string value is refused with the field named.
    Msg m = Msg::make("assistant", "");
    m.tool_calls = {{"c1", "list_dir", "{}"}};
    EXPECT_EQ(jsonx::dump(to_json(m)).find("reasoning"), std::string::npos);
    m.reasoning = "先看看目录";
    std::string text = jsonx::dump(to_json(m));
    EXPECT_TRUE(text.ends_with(R"("images":[],"reasoning":"先看看目录"})")) << text;
    auto back = parse_msg(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, m);
    auto wrong = parse_msg(R"({"role":"assistant","content":"","reasoning":7})");
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().find("reasoning"), std::string::npos) << wrong.error();
}

struct BadCase {
    const char* json;
    const char* error;
};

// Test names and failure messages show the record, not the bytes of the struct.
void PrintTo(const BadCase& c, std::ostream* out) { *out << c.json; }

class RecordErrors : public testing::TestWithParam<BadCase> {};

// Errors are exact texts with the field in backticks. Duplicate keys are refused both at the top
// level and inside a tool call.
TEST_P(RecordErrors, FailWithTheFieldNamed) {
    auto msg = parse_msg(GetParam().json);
    ASSERT_FALSE(msg);
    EXPECT_EQ(msg.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordErrors,
    testing::Values(BadCase{R"({"content":"x"})", "missing field `role`"},
                    BadCase{R"({"role":"user"})", "missing field `content`"},
                    BadCase{R"({"role":"user","role":"tool","content":"x"})", "duplicate field `role`"},
                    BadCase{R"({"role":"assistant","content":"","tool_calls":[{"id":"a","name":"n"}]})",
                            "missing field `args_json`"},
                    BadCase{R"({"role":"assistant","content":"","tool_calls":[{"id":"a","id":"b","name":"n","args_json":"{}"}]})",
                            "duplicate field `id`"}));

// args_json is kept as text without being checked as JSON, so malformed arguments still read.
TEST(Records, ArgumentsThatAreNotJsonStillRead) {
    auto msg = parse_msg(R"({"role":"assistant","content":"","tool_calls":[{"id":"a","name":"n","args_json":"{oops"}]})");
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->tool_calls[0].args_json, "{oops");
}

TEST(Records, PlanStepKeepsUnknownStatusAndRequiresBothKeys) {
    // An unknown status is kept verbatim when written back, while a missing status key is an
    // error.
    auto plan = plan_from_json(ojson::parse(R"([{"text":"a","status":"blocked"}])"));
    ASSERT_TRUE(plan);
    EXPECT_EQ(jsonx::dump(to_json(*plan)), R"([{"text":"a","status":"blocked"}])");
    auto bad = plan_from_json(ojson::parse(R"([{"text":"a"}])"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "missing field `status`");
}

TEST(Records, TypedUserMessagesExcludeTheSystemMadeOnes) {
    // An empty user message still counts as typed. The two bracket-marked texts shown do not
    // count, and neither does any assistant message.
    EXPECT_TRUE(is_typed_user_message(Msg::make("user", "写个脚本")));
    EXPECT_TRUE(is_typed_user_message(Msg::make("user", "")));
    EXPECT_FALSE(is_typed_user_message(Msg::make("user", "[系统校验] 请先执行")));
    EXPECT_FALSE(is_typed_user_message(Msg::make("user", "[此前对话摘要] ...")));
    EXPECT_FALSE(is_typed_user_message(Msg::make("assistant", "hi")));
}

}  // namespace
