// The system prompt's sections, the history budget of a request, and routing.
#include <gtest/gtest.h>

#include <map>

#include "agent/prompt.h"
#include "base/home.h"
#include "providers/anthropic_codec.h"
#include "providers/chat_codec.h"
#include "text/files.h"
#include "tests/testkit/testkit.h"
#include "tools/platform.h"

namespace {

// The config every test here uses. Its provider, key and model strings reappear in the expected
// model sentence and in the lister's recorded "provider key" pair.
AppConfig deepseek() { return AppConfig{"deepseek", "sk-x", "deepseek-chat", "", "DeepSeek"}; }

// A home whose skills are all switched off, so the prompt ends at its fixed part.
void no_skills(const testkit::TempHome& home) {
    files::ensure_dir(home.file("skills"));
    // Both files are written so that no skill is enabled and the skills section is absent;
    // SkillsComeBeforeMemory relies on a home without them having the built-in skills enabled.
    testkit::write_text(home.file("skills/.builtins_v1"), "1");
    testkit::write_text(home.file("skills/enabled.json"), "{}");
}

// Session s1, titled t, holding just these messages and no plan.
Session with_messages(std::vector<Msg> msgs) { return Session{"s1", "t", "", std::move(msgs), {}}; }

// Skips element 0, the system message, so tests compare only the history that was kept.
std::vector<std::string> contents(const std::vector<Msg>& msgs) {
    std::vector<std::string> out;
    for (size_t i = 1; i < msgs.size(); ++i) out.push_back(msgs[i].content);
    return out;
}

TEST(SystemPrompt, EnvironmentModelAndMode) {
    testkit::TempHome home;
    no_skills(home);
    // AcceptEdits is chosen so that the mode sentence checked below is the accept-edits one.
    std::string prompt = build_system_prompt(deepseek(), AccessMode::AcceptEdits);
    // The persona names the machine the way its user does.
    EXPECT_TRUE(prompt.starts_with(platform::is_macos() ? "你是Kelvo(Kelvo),一个运行在用户 Mac 上的全能 AI 助手。"
                                                        : "你是Kelvo(Kelvo),一个运行在用户电脑(Linux)上的全能 AI 助手。"));
    // The system the model's commands run on, by its own name.
    EXPECT_NE(prompt.find(std::string("- ") + (platform::is_macos() ? "macOS" : "Linux") + ",用户主目录 " + user_home() +
                          ",当前时间 "),
              std::string::npos);
    // The model sentence and the mode sentence sit on adjacent lines, in this order.
    EXPECT_NE(prompt.find("\n- 你由 DeepSeek 的 deepseek-chat 模型驱动\n- 当前权限=接受编辑:"), std::string::npos);
    // With skills off and no memory.md, the fixed text is the whole prompt, so its last sentence
    // ends the prompt.
    EXPECT_TRUE(prompt.ends_with("优先在用户可见位置(桌面/文稿)产出文件。\n")) << "no sections without skills or memory";
}

TEST(SystemPrompt, MemorySectionOnlyWithText) {
    testkit::TempHome home;
    no_skills(home);
    const std::string tail = "优先在用户可见位置(桌面/文稿)产出文件。\n";
    // An empty file and a whitespace-only file both count as no memory: no section is appended.
    for (const char* blank : {"", "  \n\t\n"}) {
        testkit::write_text(home.file("memory.md"), blank);
        EXPECT_TRUE(build_system_prompt(deepseek(), AccessMode::Ask).ends_with(tail));
    }
    testkit::write_text(home.file("memory.md"), "- 喜欢简洁\n");
    // Memory text adds a blank line, a heading, the file as written, and one more newline after
    // the fixed part.
    EXPECT_TRUE(build_system_prompt(deepseek(), AccessMode::Ask).ends_with(tail + "\n# 关于用户的长期记忆\n- 喜欢简洁\n\n"));
}

TEST(SystemPrompt, SkillsComeBeforeMemory) {
    testkit::TempHome home;
    // There is no no_skills call here: in a fresh home the skills section directly follows the
    // fixed text, and the memory section comes after it.
    testkit::write_text(home.file("memory.md"), "记忆");
    std::string prompt = build_system_prompt(deepseek(), AccessMode::Ask);
    size_t skills = prompt.find("产出文件。\n\n# 可用技能(相关时调用 use_skill(name) 取完整指令再据此发挥)\n- ");
    size_t memory = prompt.find("\n\n# 关于用户的长期记忆\n记忆\n");
    ASSERT_NE(skills, std::string::npos) << "the built-in skills are enabled in a new home";
    ASSERT_NE(memory, std::string::npos);
    EXPECT_LT(skills, memory);
}

TEST(SystemPrompt, EveryModeHasItsSentence) {
    testkit::TempHome home;
    // Each access mode has its own sentence; plan mode's sentence has a different prefix from the
    // other four.
    for (auto [mode, start] : {std::pair{AccessMode::Ask, "- 当前权限=询问:"}, {AccessMode::AcceptEdits, "- 当前权限=接受编辑:"},
                               {AccessMode::Plan, "- 当前=计划模式:"}, {AccessMode::Auto, "- 当前权限=自动:"},
                               {AccessMode::Bypass, "- 当前权限=绕过:"}})
        EXPECT_NE(build_system_prompt(deepseek(), mode).find(start), std::string::npos) << start;
}

TEST(RequestMessages, NewestFirstWithinBudgetAndLimit) {
    testkit::TempHome home;
    std::vector<Msg> many;
    // 300 alternating user and assistant messages whose contents are their own indices, so the cut
    // point can be read straight off the content.
    for (int i = 0; i < 300; ++i) many.push_back(Msg::make(i % 2 ? "assistant" : "user", std::to_string(i)));
    auto request = build_request_messages(deepseek(), with_messages(many), AccessMode::Ask);
    // One system message plus the newest 160 (indices 140 to 299). These tiny messages are far
    // below the byte budget, so the message limit is what cuts here.
    ASSERT_EQ(request.size(), 161u);
    EXPECT_EQ(request[0].role, "system");
    EXPECT_EQ(request[1].content, "140");
    EXPECT_EQ(request.back().content, "299");

    // 1000-byte messages cost 1200: 200 of them fit in 240,000 but the limit is 160;
    // 2000-byte ones cost 2200: 109 fit.
    std::vector<Msg> big(150, Msg::make("user", std::string(2000, 'x')));
    // The 110 includes the system message: 109 times 2200 is 239,800, under 240,000, while a 110th
    // message would make 242,000.
    EXPECT_EQ(build_request_messages(deepseek(), with_messages(big), AccessMode::Ask).size(), 110u);
}

// Recomputes the history cost the way the budget check below needs it. Each message after the
// system one costs its content bytes plus HISTORY_MSG_OVERHEAD, plus the raw bytes of every tool
// call's arguments.
size_t request_bytes(const std::vector<Msg>& request) {
    size_t total = 0;
    for (size_t i = 1; i < request.size(); ++i) {
        total += request[i].content.size() + HISTORY_MSG_OVERHEAD;
        for (const auto& call : request[i].tool_calls) total += call.args_json.size();
    }
    return total;
}

// An assistant message with no text and one read_file call, so a later Msg::tool with the same id
// is that call's answer.
Msg calling(const std::string& id) {
    Msg call = Msg::make("assistant", "");
    call.tool_calls = {ToolCallOut{id, "read_file", "{}"}};
    return call;
}

TEST(RequestMessages, TheQuestionAndTheNewestResultsAlwaysGoShortenedWhenTooLarge) {
    testkit::TempHome home;
    const std::string marker = "…[输出过长,中间已截断]…";
    struct Case {
        const char* what;
        std::vector<Msg> msgs;
        std::vector<std::string> roles;  // of the request after the system message
    };
    // huge is 1,000,000 bytes. wide is 100,000 characters of three UTF-8 bytes each, so it is
    // 300,000 bytes.
    std::string huge(1000000, 'h');
    std::string wide;
    for (int i = 0; i < 100000; ++i) wide += "字";
    // In every case the oversized message is the newest one, and the expected roles show it is
    // kept rather than dropped. The two-results case also loses its older user/assistant exchange,
    // which no longer fits beside the results.
    std::vector<Case> cases = {
        {"a 1 MB result", {Msg::make("user", "读一下"), calling("c1"), Msg::tool("c1", huge)}, {"user", "assistant", "tool"}},
        {"a huge answer", {Msg::make("user", "a"), Msg::make("assistant", huge)}, {"user", "assistant"}},
        {"two large results of one step",
         {Msg::make("user", "old"), Msg::make("assistant", "ok"), Msg::make("user", "两个"), calling("c1"),
          Msg::tool("c1", wide), Msg::tool("c2", huge)},
         {"user", "assistant", "tool", "tool"}},
        {"a huge question", {Msg::make("user", huge)}, {"user"}},
    };
    for (const auto& c : cases) {
        auto request = build_request_messages(deepseek(), with_messages(c.msgs), AccessMode::Ask);
        std::vector<std::string> roles;
        for (size_t i = 1; i < request.size(); ++i) roles.push_back(request[i].role);
        EXPECT_EQ(roles, c.roles) << c.what;
        EXPECT_LE(request_bytes(request), HISTORY_BUDGET) << c.what;
        // The newest message is cut in the middle and marked, and it still holds more than a
        // quarter of the budget.
        EXPECT_NE(request.back().content.find(marker), std::string::npos) << c.what;
        EXPECT_GT(request.back().content.size(), HISTORY_BUDGET / 4) << c.what << ": shortened, not emptied";
    }
    // The question itself stays whole when only the result is large.
    auto request = build_request_messages(deepseek(), with_messages(cases[0].msgs), AccessMode::Ask);
    // When only the tool result is large, that result alone is cut: the question at index 1 is
    // intact, and the result at index 3 still begins with the original text.
    EXPECT_EQ(request[1].content, "读一下");
    EXPECT_EQ(request[3].content.substr(0, 100), huge.substr(0, 100)) << "the head is kept";
}

// Like calling, but a write_file call whose argument text may be any string, valid JSON or not.
Msg writing(const std::string& id, const std::string& args_json) {
    Msg call = Msg::make("assistant", "");
    call.tool_calls = {ToolCallOut{id, "write_file", args_json}};
    return call;
}

// A file written in one call puts its whole text in the call's arguments; the
// request must count them and shorten them as a call the model can still read.
TEST(RequestMessages, LargeCallArgumentsCountAndGoShortenedAsJson) {
    testkit::TempHome home;
    const std::string marker = "…[输出过长,中间已截断]…";
    std::string huge(3000000, 'w');
    // 3,000,000 bytes of content inside valid JSON arguments. The path field is small and must
    // come through the shortening unchanged.
    std::string call_args = jsonx::dump(ojson{{"path", "a.txt"}, {"content", huge}});

    // The newest step: the call stays, shortened, with its path whole.
    auto request = build_request_messages(
        deepseek(), with_messages({Msg::make("user", "写"), writing("c1", call_args), Msg::tool("c1", "已写入")}),
        AccessMode::Ask);
    ASSERT_EQ(request.size(), 4u);
    EXPECT_LE(request_bytes(request), HISTORY_BUDGET);
    // Parsed with exceptions off (third argument false), so a broken result shows up as a failed
    // is_object check instead of a throw.
    auto args = ojson::parse(request[2].tool_calls[0].args_json, nullptr, false);
    ASSERT_TRUE(args.is_object()) << "still a JSON object";
    EXPECT_EQ(args["path"], "a.txt");
    std::string content = args["content"].get<std::string>();
    EXPECT_NE(content.find(marker), std::string::npos);
    // Only the content string is cut, and it keeps more than a quarter of the budget.
    EXPECT_GT(content.size(), HISTORY_BUDGET / 4) << "shortened, not emptied";
    EXPECT_EQ(request[3].content, "已写入");

    // An earlier step whose call does not fit is left out whole.
    auto later = build_request_messages(deepseek(),
                                        with_messages({Msg::make("user", "写"), writing("c1", call_args),
                                                       Msg::tool("c1", "已写入"), Msg::make("assistant", "好了"),
                                                       Msg::make("user", "再看看")}),
                                        AccessMode::Ask);
    EXPECT_EQ(contents(later), (std::vector<std::string>{"好了", "再看看"}));

    // Arguments that are not JSON are shortened as text.
    auto broken = build_request_messages(
        deepseek(), with_messages({Msg::make("user", "写"), writing("c1", "{\"content\": \"" + huge), Msg::tool("c1", "x")}),
        AccessMode::Ask);
    EXPECT_LE(request_bytes(broken), HISTORY_BUDGET);
    EXPECT_NE(broken[2].tool_calls[0].args_json.find(marker), std::string::npos);
}

TEST(RequestMessages, OlderHistoryGoesFirstAndNeverStartsWithAnOrphanResult) {
    testkit::TempHome home;
    // The window would begin with two tool results whose call was cut off.
    std::vector<Msg> msgs{Msg::make("assistant", std::string(239500, 'u')), Msg::tool("c1", "r1"), Msg::tool("c2", "r2"),
                          Msg::make("assistant", "done")};
    EXPECT_EQ(contents(build_request_messages(deepseek(), with_messages(msgs), AccessMode::Ask)),
              (std::vector<std::string>{"done"}));

    // An earlier step that does not fit is left out whole; the current one stays.
    std::vector<Msg> steps{Msg::make("user", "q"), calling("c1"), Msg::tool("c1", std::string(150000, 'a')),
                           calling("c2"), Msg::tool("c2", std::string(150000, 'b'))};
    auto request = build_request_messages(deepseek(), with_messages(steps), AccessMode::Ask);
    ASSERT_EQ(request.size(), 4u);
    EXPECT_EQ(request[1].content, "q");
    EXPECT_EQ(request[2].tool_calls[0].id, "c2");
    // The current step's result fits on its own, so it is kept without shortening.
    EXPECT_EQ(request[3].content, std::string(150000, 'b'));
}

TEST(RequestMessages, PicturesOnlyForModelsThatReadThem) {
    testkit::TempHome home;
    Msg picture = Msg::make("user", "看图");
    picture.images = {"data:image/png;base64,AAAA"};
    Session s = with_messages({picture, Msg::make("assistant", "猫"), Msg::make("user", "再看")});
    // deepseek-chat gets the picture stripped and claude-sonnet-4 keeps it; the session's own
    // message is not modified either way.
    EXPECT_TRUE(build_request_messages(deepseek(), s, AccessMode::Ask)[1].images.empty());
    AppConfig claude{"anthropic", "k", "claude-sonnet-4", "", "Claude"};
    EXPECT_EQ(build_request_messages(claude, s, AccessMode::Ask)[1].images.size(), 1u);
    EXPECT_EQ(s.msgs[0].images.size(), 1u) << "the session is not changed";
}

// The whole road of a tool result's pictures into a request: kept or dropped by
// the model's sight, then placed where each wire protocol takes them.
TEST(RequestMessages, ToolResultPicturesByModelAndProtocol) {
    testkit::TempHome home;
    const std::string png = "data:image/png;base64,iVBORw0KGgo=";
    const std::string jpeg = "data:image/jpeg;base64,/9j/4AAQ";
    Msg calls = Msg::make("assistant", "");
    calls.tool_calls = {{"c1", "mcp__art__draw", "{}"}, {"c2", "mcp__art__name", "{}"}};
    Msg drawn = Msg::tool("c1", "MCP 结果:\n[图片 image/png,约 1 KB]\n[图片 image/jpeg,约 1 KB]");
    drawn.images = {png, jpeg};
    Msg later_calls = Msg::make("assistant", "");
    later_calls.tool_calls = {{"c3", "mcp__art__draw", "{}"}};
    Msg drawn_again = Msg::tool("c3", "MCP 结果:\n[图片 image/png,约 1 KB]");
    drawn_again.images = {png};
    // An earlier step's pictures and the newest one's, with a plain result between.
    Session s = with_messages({Msg::make("user", "画两张"), calls, drawn, Msg::tool("c2", "猫"), later_calls,
                               drawn_again});

    // On the chat wire, a tool result's pictures follow in an extra user message. That message
    // names the call id and the picture count, then lists each image_url.
    json chat_pictures_c1 = json::array(
        {{{"type", "text"}, {"text", "工具调用 c1 的结果里的图片(2 张):"}},
         {{"type", "image_url"}, {"image_url", {{"url", png}}}},
         {{"type", "image_url"}, {"image_url", {{"url", jpeg}}}}});
    json chat_pictures_c3 = json::array({{{"type", "text"}, {"text", "工具调用 c3 的结果里的图片(1 张):"}},
                                         {{"type", "image_url"}, {"image_url", {{"url", png}}}}});
    // The image block expected in the other body format: the base64 payload without its data-URL
    // prefix, with the media type given separately.
    auto anthropic_image = [](const char* type, const char* data) {
        return json{{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", type}, {"data", data}}}};
    };
    struct Case {
        AppConfig config;
        bool anthropic;
        bool sees;
        // The roles of the wire messages after the system prompt, and the
        // content of those that carry pictures (by their index).
        std::vector<std::string> roles;
        std::map<size_t, json> contents;
    };
    // In the chat cases, a seeing model gains one user message after each step's tool results, not
    // right after the result that carried the pictures. A blind model's list is just the stored
    // messages. The last case folds both results of a step into one user message of tool_result
    // blocks, with pictures after the text.
    std::vector<Case> cases = {
        {AppConfig{"openai", "k", "gpt-4o", "", "OpenAI"}, false, true,
         {"user", "assistant", "tool", "tool", "user", "assistant", "tool", "user"},
         {{2, drawn.content}, {4, chat_pictures_c1}, {6, drawn_again.content}, {7, chat_pictures_c3}}},
        {AppConfig{"custom", "k", "llava:13b", "http://127.0.0.1:1/v1", "本地"}, false, true,
         {"user", "assistant", "tool", "tool", "user", "assistant", "tool", "user"},
         {{4, chat_pictures_c1}, {7, chat_pictures_c3}}},
        // A model without sight reads the one-line mentions only.
        {deepseek(), false, false, {"user", "assistant", "tool", "tool", "assistant", "tool"},
         {{2, drawn.content}, {5, drawn_again.content}}},
        {AppConfig{"openai", "k", "gpt-3.5-turbo", "", "OpenAI"}, false, false,
         {"user", "assistant", "tool", "tool", "assistant", "tool"}, {}},
        // Claude takes them inside the tool result, after its text.
        {AppConfig{"anthropic", "k", "claude-sonnet-4", "", "Claude"}, true, true, {"user", "assistant", "user", "assistant", "user"},
         {{2, json::array({{{"type", "tool_result"}, {"tool_use_id", "c1"},
                            {"content", json::array({{{"type", "text"}, {"text", drawn.content}},
                                                     anthropic_image("image/png", "iVBORw0KGgo="),
                                                     anthropic_image("image/jpeg", "/9j/4AAQ")})}},
                           {{"type", "tool_result"}, {"tool_use_id", "c2"}, {"content", "猫"}}})},
          {4, json::array({{{"type", "tool_result"}, {"tool_use_id", "c3"},
                            {"content", json::array({{{"type", "text"}, {"text", drawn_again.content}},
                                                     anthropic_image("image/png", "iVBORw0KGgo=")})}}})}}},
    };
    for (const auto& c : cases) {
        auto request = build_request_messages(c.config, s, AccessMode::Ask);
        // Both bodies are built with empty tool lists; only the messages matter here.
        json body = c.anthropic ? build_anthropic_body(c.config, request, {}, {}) : build_chat_body(c.config, request, {}, {});
        json wire = body["messages"];
        // Only the chat body starts with the system prompt as a message, as the expected roles
        // show, so only it has that message removed before indices are compared.
        if (!c.anthropic) wire.erase(wire.begin());  // the system prompt
        std::vector<std::string> roles;
        for (const auto& m : wire) roles.push_back(m["role"]);
        EXPECT_EQ(roles, c.roles) << c.config.model;
        for (const auto& [index, content] : c.contents)
            EXPECT_EQ(wire.at(index)["content"], content) << c.config.model << " message " << index;
        // The PNG's base64 text appears anywhere in the body exactly when the model sees pictures.
        EXPECT_EQ(body.dump().find("iVBORw0KGgo") != std::string::npos, c.sees) << c.config.model << ": no base64 for the blind";
    }
    EXPECT_EQ(s.msgs[2].images.size(), 2u) << "the session keeps its pictures whatever the model";
}

TEST(Routing, ClassifyTask) {
    struct Case {
        std::string text;
        bool images;
        bool strong;
    };
    // The result is strong for some wordings (upper-case English included), for any images, or for
    // more than 120 characters. The last case is 119 characters but 121 bytes and stays weak, so
    // length is counted in characters.
    std::vector<Case> cases = {
        {"帮我写代码", false, true},   {"你好", false, false},        {"你好", true, true},
        {"做个PPT", false, true},     {"Please REFACTOR this", false, true},
        {std::string(120, 'a'), false, false}, {std::string(121, 'a'), false, true},
        {"一" + std::string(118, 'b'), false, false},  // 119 characters, 121 bytes
    };
    for (const auto& c : cases) EXPECT_EQ(classify_task(c.text, c.images), c.strong) << c.text;
}

TEST(Routing, PicksTheTierModelOrKeepsAuto) {
    testkit::TempHome home;
    std::vector<json> events;
    EventSink sink([&](const json& e) { events.push_back(e); });
    AppConfig config = deepseek();
    config.model = "auto";
    std::vector<std::string> asked;
    // Records each provider and key it is asked about and offers the same three models every time.
    auto lister = [&](const std::string& provider, const std::string& key) {
        asked.push_back(provider + " " + key);
        return std::vector<std::string>{"deepseek-chat", "deepseek-reasoner", "deepseek-v4-flash"};
    };
    // A plain greeting picks the fast tier, and the model chosen is the flash one from the list,
    // not either of the other two.
    route_model(config, "你好", false, lister, sink);
    EXPECT_EQ(config.model, "deepseek-v4-flash");
    EXPECT_EQ(asked, (std::vector<std::string>{"deepseek sk-x"}));
    EXPECT_EQ(events.back(), (json{{"type", "model"}, {"auto", true}, {"model", "deepseek-v4-flash"}, {"tier", "快"}}));

    // An unknown provider has no tier model to pick, so the model stays auto. The model event
    // still names the strong tier for an analysis request, and an auto_route entry reaches
    // trace.jsonl.
    AppConfig unknown{"nobody", "k", "auto", "", ""};
    route_model(unknown, "分析一下", false, lister, sink);
    EXPECT_EQ(unknown.model, "auto") << "nothing to pick: the request goes out as auto";
    EXPECT_EQ(events.back()["tier"], "强");
    EXPECT_NE(testkit::read_text(home.file("trace.jsonl")).find("\"auto_route\""), std::string::npos);
}

}  // namespace
