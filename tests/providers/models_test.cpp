// Model lists and key probes against one fake server, each provider under its
// own path prefix through hosts.json.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "providers/models.h"
#include "tests/fakes/fake_model_server.h"
#include "tests/testkit/testkit.h"

using namespace std::chrono_literals;

namespace {

const ProbeTimings FAST{.connect = 2000ms, .request = 5000ms};

FakeReply model_list(const std::vector<std::string>& ids) {
    json data = json::array();
    for (const auto& id : ids) data.push_back({{"id", id}, {"object", "model"}});
    return FakeReply::json_body(200, {{"object", "list"}, {"data", data}});
}

class ProviderHosts : public ::testing::Test {
protected:
    void SetUp() override { point_all_at(srv.base_url()); }

    void point_all_at(const std::string& base) {
        json providers;
        for (const auto& row : provider_catalogue()) providers[row.id] = base + "/" + row.id;
        testkit::write_text(home.file("hosts.json"), jsonx::dump(json{{"providers", providers}}));
    }

    std::vector<ReceivedRequest> requests_to(const std::string& prefix) {
        std::vector<ReceivedRequest> out;
        for (auto& r : srv.requests())
            if (r.path.starts_with(prefix)) out.push_back(r);
        return out;
    }

    testkit::TempHome home;
    FakeModelServer srv;
};

}  // namespace

TEST_F(ProviderHosts, FetchModelsFiltersAndRanks) {
    struct Case {
        const char* provider;
        FakeReply reply;
        std::vector<std::string> expected;
    } cases[] = {
        {"deepseek", model_list({"deepseek-v4-flash", "deepseek-chat", "deepseek-v4-pro"}),
         {"deepseek-v4-pro", "deepseek-chat", "deepseek-v4-flash"}},
        {"openai", model_list({"text-embedding-3-large", "tts-1", "gpt-4o-realtime-preview", "gpt-4o"}), {"gpt-4o"}},
        // Unranked ids keep the server's order, after the ranked ones.
        {"openai", model_list({"x-b", "gpt-4o", "x-a", "gpt-5"}), {"gpt-5", "gpt-4o", "x-b", "x-a"}},
        {"qwen", model_list({}), {"qwen-plus"}},
        {"qwen", FakeReply::json_body(500, {{"error", {{"message", "down"}}}}), {"qwen-plus"}},
        {"ark", FakeReply::json_body(200, {{"data", json::array({{{"id", 7}}, "x", {{"id", "doubao-pro-32k"}}})}}),
         {"doubao-pro-32k"}},
        {"anthropic", FakeReply::plain(200, "not json"), {"claude-sonnet-4-6"}},
    };
    for (auto& c : cases) {
        srv.route(std::string("/") + c.provider + "/models", c.reply);
        EXPECT_EQ(fetch_models(c.provider, "sk-k", FAST), c.expected) << c.provider;
    }
    EXPECT_TRUE(fetch_models("nope", "sk-k", FAST).empty());

    auto deepseek = requests_to("/deepseek/models");
    ASSERT_FALSE(deepseek.empty());
    EXPECT_EQ(deepseek[0].method, "GET");
    EXPECT_EQ(deepseek[0].header("authorization"), "Bearer sk-k");
    auto claude = requests_to("/anthropic/models");
    ASSERT_FALSE(claude.empty());
    EXPECT_EQ(claude[0].header("x-api-key"), "sk-k");
    EXPECT_EQ(claude[0].header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(claude[0].header("authorization"), "");
}

TEST_F(ProviderHosts, FetchModelsFallsBackWhenUnreachable) {
    std::string dead;
    {
        FakeModelServer gone;
        dead = gone.base_url();
    }
    point_all_at(dead);
    EXPECT_EQ(fetch_models("deepseek", "sk-k", FAST), (std::vector<std::string>{"deepseek-chat", "deepseek-v4-pro"}));
    DetectedProvider row = probe_key(*find_preset("openai"), "sk-k", FAST);
    EXPECT_FALSE(row.ok);
    EXPECT_TRUE(row.error.starts_with("网络错误: ")) << row.error;
}

TEST_F(ProviderHosts, ProbeKeyOutcomes) {
    struct Case {
        const char* provider;
        FakeReply list;
        std::optional<FakeReply> chat;  // the one-token chat probe's answer
        bool ok;
        std::vector<std::string> models;
        std::string default_model;
        std::string error;
    } cases[] = {
        // Accepted: the ids in the order received, not ranked.
        {"deepseek", model_list({"deepseek-reasoner", "deepseek-chat", "text-embedding"}), std::nullopt, true,
         {"deepseek-reasoner", "deepseek-chat"}, "deepseek-chat", ""},
        {"anthropic", FakeReply::json_body(401, {{"error", {{"type", "authentication_error"}, {"message", "invalid x-api-key"}}}}),
         std::nullopt, false, {}, "", "invalid x-api-key"},
        // Claude is never asked a chat question.
        {"anthropic", FakeReply::plain(404), FakeReply::plain(200), false, {}, "", "HTTP 404"},
        {"openai", FakeReply::json_body(401, {{"message", "nope"}}), FakeReply::plain(200), false, {}, "", "nope"},
        {"openai", FakeReply::plain(403), FakeReply::plain(200), false, {}, "", "HTTP 403"},
        {"qwen", FakeReply::plain(404), FakeReply::json_body(400, {{"error", {{"message", "model not found"}}}}), true,
         {"qwen-plus"}, "qwen-plus", ""},
        {"ark", FakeReply::plain(404), FakeReply::plain(403), false, {}, "", "HTTP 403"},
        {"deepseek", FakeReply::plain(500), FakeReply::plain(401), false, {}, "", "HTTP 401"},
        {"deepseek", FakeReply::plain(500), FakeReply::plain(200), true, {"deepseek-chat", "deepseek-v4-pro"},
         "deepseek-chat", ""},
        // A wrong address: a web server's or a proxy's page is no key acceptance.
        {"openai", FakeReply::plain(404, "<html>Not Found</html>"), FakeReply::plain(404, "<html>Not Found</html>"),
         false, {}, "", "HTTP 404: 这个地址的应答不是模型服务的 API"},
        {"qwen", FakeReply::plain(502, "Bad Gateway"), FakeReply::plain(502, "<h1>Bad Gateway</h1>"), false, {}, "",
         "HTTP 502: 这个地址的应答不是模型服务的 API"},
        {"ark", FakeReply::plain(404), FakeReply::json_body(400, {{"message", "not the error shape"}}), false, {}, "",
         "HTTP 400: 这个地址的应答不是模型服务的 API"},
        // A rate-limited key is still a key the provider knows.
        {"moonshot", FakeReply::plain(404), FakeReply::json_body(429, {{"error", {{"message", "rate limited"}}}}), true,
         {"kimi-k2.5"}, "kimi-k2.5", ""},
        {"zhipu", FakeReply::plain(404), FakeReply::json_body(200, {{"choices", json::array()}}), true, {"glm-4.6"},
         "glm-4.6", ""},
    };
    for (auto& c : cases) {
        FakeModelServer one;
        point_all_at(one.base_url());
        one.route(std::string("/") + c.provider + "/models", c.list);
        if (c.chat) one.route(std::string("/") + c.provider + "/chat/completions", *c.chat);
        DetectedProvider row = probe_key(*find_preset(c.provider), "sk-test", FAST);
        std::string name = std::string(c.provider) + " " + std::to_string(c.list.status);
        EXPECT_EQ(row.provider_id, c.provider);
        EXPECT_EQ(row.label, find_preset(c.provider)->label);
        EXPECT_EQ(row.ok, c.ok) << name;
        EXPECT_EQ(row.models, c.models) << name;
        EXPECT_EQ(row.default_model, c.default_model) << name;
        EXPECT_EQ(row.error, c.error) << name;

        auto requests = one.requests();
        bool chat_probed = requests.size() == 2;
        EXPECT_EQ(chat_probed, c.list.status != 200 && c.list.status != 401 && c.list.status != 403 &&
                                   std::string(c.provider) != "anthropic")
            << name;
        if (chat_probed) {
            EXPECT_EQ(requests[1].method, "POST");
            EXPECT_EQ(requests[1].header("authorization"), "Bearer sk-test");
            json expected = {{"model", find_preset(c.provider)->fallback_models.front()},
                             {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})},
                             {"max_tokens", 1}};
            EXPECT_EQ(requests[1].body_json(), expected) << name;
        }
    }
}

TEST_F(ProviderHosts, APageThatIsNoModelListAcceptsNothing) {
    // A catch-all web server answers 200 with a page for the list, 404 for chat.
    srv.route("/openai/models", FakeReply::plain(200, "<html>welcome</html>"));
    srv.route("/openai/chat/completions", FakeReply::plain(404, "<html>no</html>"));
    srv.route("/anthropic/models", FakeReply::plain(200, "<html>welcome</html>"));
    DetectedProvider openai = probe_key(*find_preset("openai"), "sk-test", FAST);
    EXPECT_FALSE(openai.ok);
    EXPECT_EQ(openai.error, "HTTP 404: 这个地址的应答不是模型服务的 API");
    DetectedProvider claude = probe_key(*find_preset("anthropic"), "sk-ant-test", FAST);
    EXPECT_FALSE(claude.ok);
    EXPECT_EQ(claude.error, "这个地址的应答不是模型服务的 API");
}

TEST_F(ProviderHosts, DetectKeyProbesConcurrentlyAcceptedFirst) {
    // Every model list is held back until all requests have arrived, which
    // only happens when the probes run at the same time.
    for (const auto& row : provider_catalogue()) {
        FakeReply reply = row.id == "qwen" || row.id == "anthropic"
                              ? FakeReply::json_body(401, {{"error", {{"message", row.id + " says no"}}}})
                              : model_list({row.fallback_models.front()});
        reply.chunks.front().hold = true;
        srv.route("/" + row.id + "/models", reply);
    }
    auto detection = std::async(std::launch::async, [] { return detect_key("  sk-abc \n", FAST); });
    const size_t rows_count = provider_catalogue().size();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (srv.requests().size() < rows_count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(srv.requests().size(), rows_count);
    for (size_t i = 0; i < rows_count; ++i) srv.release();
    auto rows = detection.get();

    std::vector<std::pair<std::string, bool>> order;
    for (const auto& row : rows) order.emplace_back(row.provider_id, row.ok);
    EXPECT_EQ(order, (std::vector<std::pair<std::string, bool>>{{"deepseek", true},
                                                                {"ark", true},
                                                                {"openai", true},
                                                                {"moonshot", true},
                                                                {"zhipu", true},
                                                                {"qwen", false},
                                                                {"anthropic", false}}));
    EXPECT_EQ(rows[5].error, "qwen says no");
    EXPECT_EQ(rows[5].default_model, "");
    EXPECT_TRUE(rows[5].models.empty());
    for (const auto& r : srv.requests()) {
        std::string sent = r.header("authorization") + r.header("x-api-key");
        EXPECT_TRUE(sent == "Bearer sk-abc" || sent == "sk-abc") << sent;
    }
}

TEST_F(ProviderHosts, AnthropicKeyIsTriedOnClaudeOnly) {
    srv.route("/anthropic/models", model_list({"claude-haiku-4-5", "claude-opus-4-8"}));
    auto rows = detect_key("sk-ant-api03-xyz", FAST);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].provider_id, "anthropic");
    EXPECT_TRUE(rows[0].ok);
    EXPECT_EQ(rows[0].default_model, "claude-opus-4-8");
    auto requests = srv.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/anthropic/models");
}

TEST(DetectedProviderJson, AllKeys) {
    DetectedProvider row{"qwen", "通义千问", true, {"qwen-plus"}, "qwen-plus", ""};
    EXPECT_EQ(to_json(row), json::parse(R"({"provider_id":"qwen","label":"通义千问","ok":true,"models":["qwen-plus"],
                                            "default_model":"qwen-plus","error":""})"));
}

namespace {

// A socket on 127.0.0.1 that takes connections (the kernel completes them from the
// backlog) and never answers: a local service that hangs.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace

// A custom address asked for its models names the one fault in the way, and
// never blames the network or a proxy for this machine's own ports.
TEST(CheckService, EachFaultNamedAsItIs) {
    testkit::TempHome home;
    std::string dead;
    {
        FakeModelServer gone;
        dead = gone.base_url();
    }
    ServiceCheck nothing = check_service(dead + "/v1", "", FAST);
    EXPECT_EQ(nothing.fault, ServiceFault::Unreachable);
    std::string host = dead.substr(std::string("http://").size());
    EXPECT_EQ(nothing.text.find("本机 " + host + " 上没有服务在监听"), 0u) << nothing.text;
    EXPECT_EQ(nothing.text.find("代理"), std::string::npos) << nothing.text;
    EXPECT_EQ(nothing.text.find("/v1"), std::string::npos) << "the address is not the fault: " << nothing.text;

    SilentListener hung;
    ServiceCheck silent = check_service(hung.base_url() + "/v1", "", {.connect = 2000ms, .request = 600ms});
    EXPECT_EQ(silent.fault, ServiceFault::Unreachable);
    EXPECT_NE(silent.text.find("上的服务没有应答"), std::string::npos) << silent.text;

    struct Case {
        const char* path;  // the address's path on the fake server
        FakeReply reply;
        ServiceFault fault;
        std::vector<std::string> parts;  // each in the text
    } cases[] = {
        {"/v1", model_list({"qwen2.5:7b", "text-embedding-3-small", "llama3"}), ServiceFault::None, {}},
        {"", FakeReply::plain(404, "404 page not found"), ServiceFault::NotAnApi,
         {"不是 OpenAI 兼容的模型 API", "HTTP 404 Not Found: 404 page not found", "以 /v1 结尾"}},
        {"/v1", FakeReply::plain(200, "<html><title>Welcome to nginx!</title></html>"), ServiceFault::NotAnApi,
         {"不是 OpenAI 兼容的模型 API", "Welcome to nginx!", "指向模型服务的 API"}},
        {"/v1", FakeReply::json_body(401, {{"error", {{"message", "Incorrect API key: sk-local"}}}}),
         ServiceFault::KeyRefused, {"服务拒绝了这把 Key", "HTTP 401 Unauthorized: Incorrect API key: ***"}},
        {"/v1", FakeReply::plain(403), ServiceFault::KeyRefused, {"HTTP 403 Forbidden"}},
        {"/v1", FakeReply::json_body(500, {{"error", {{"message", "model runner crashed"}}}}), ServiceFault::Failed,
         {"读取模型列表时出错", "model runner crashed"}},
    };
    for (auto& c : cases) {
        FakeModelServer srv;
        srv.route(std::string(c.path) + "/models", c.reply);
        ServiceCheck check = check_service(srv.base_url() + c.path + "/", "sk-local", FAST);
        std::string name = std::string(c.path) + " " + std::to_string(c.reply.status);
        EXPECT_EQ(check.fault, c.fault) << name << ": " << check.text;
        for (const auto& part : c.parts) EXPECT_NE(check.text.find(part), std::string::npos) << name << ": " << check.text;
        EXPECT_EQ(check.text.find("sk-local"), std::string::npos) << "the key is never shown: " << check.text;
        if (c.fault == ServiceFault::None) {
            EXPECT_EQ(check.models, (std::vector<std::string>{"qwen2.5:7b", "llama3"}));
            EXPECT_EQ(check.text, "");
        }
        ASSERT_EQ(srv.requests().size(), 1u) << name;
        EXPECT_EQ(srv.requests()[0].path, std::string(c.path) + "/models") << name;
        EXPECT_EQ(srv.requests()[0].header("authorization"), "Bearer sk-local") << name;
    }

    // A local server needs no key, and none is sent.
    FakeModelServer open;
    open.route("/v1/models", model_list({"llama3"}));
    json reply = to_json(check_service(open.base_url() + "/v1", "  ", FAST));
    EXPECT_EQ(reply, (json{{"ok", true}, {"fault", ""}, {"models", {"llama3"}}, {"text", ""}}));
    EXPECT_EQ(open.requests().at(0).header("authorization"), "");
}
