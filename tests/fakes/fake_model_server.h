// A fake model provider on 127.0.0.1 (a free port) for tests. It answers both
// wire protocols: POSTs to a path ending in "/chat/completions" or "/messages"
// take the scripted replies in order, and fixed routes (say "/models") answer
// every time. Each reply is sent chunk by chunk, with a chosen pause before a
// chunk, a chunk held back until the test releases it, or the connection cut
// mid-body. Every request is recorded (method, path, headers, body).
//
//   FakeModelServer srv;
//   srv.script({FakeReply::plain(503, "busy"), FakeReply::chat_text("你好")});
//   srv.route("/models", FakeReply::json_body(200, {{"data", json::array()}}));
//   AppConfig config{"deepseek", "sk-test", "deepseek-chat", srv.base_url(), "DeepSeek"};
//   ... run the client or `kelvo bridge` (hosts.json: {"providers": {"deepseek": srv.base_url()}}) ...
//   EXPECT_EQ(srv.requests()[1].body_json()["model"], "deepseek-chat");
//
// With nothing left in the script a chat request gets 418 and a body saying so,
// which fails at once without retries.
//
// enforce_reasoning_rule() makes it behave as a thinking provider does today: a
// chat request with tools in which an earlier assistant message with tool calls
// lacks its "reasoning_content" is refused with 400, before the script is read.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "text/json.h"

struct FakeChunk {
    std::string data;
    std::chrono::milliseconds pause{0};  // waited before the chunk is sent
    bool hold = false;                   // sent only after FakeModelServer::release()
};

struct FakeReply {
    int status = 200;
    std::string content_type = "text/event-stream";
    std::vector<FakeChunk> chunks;
    bool cut = false;  // after the chunks, close the connection without ending the body

    // Each text a chunk of its own, `pause` before every chunk but the first.
    static FakeReply sse(const std::vector<std::string>& chunks, std::chrono::milliseconds pause = {});
    // One "data: <payload>" event per value, then "data: [DONE]" when `done`.
    static FakeReply events(const std::vector<json>& payloads, bool done = true);
    // A whole chat-completions answer: the text in a few deltas, finish "stop".
    static FakeReply chat_text(const std::string& text);
    // A chat-completions answer asking for one tool call.
    static FakeReply chat_tool_call(const std::string& id, const std::string& name, const std::string& args_json);
    // A thinking model's answer: reasoning deltas, then the tool call or the text,
    // then a usage chunk with empty choices, as with stream_options include_usage.
    static FakeReply chat_thinking_tool_call(const std::string& reasoning, const std::string& id,
                                             const std::string& name, const std::string& args_json,
                                             const json& usage);
    static FakeReply chat_thinking_text(const std::string& reasoning, const std::string& text, const json& usage);
    // The same two answers in the Anthropic messages protocol.
    static FakeReply anthropic_text(const std::string& text);
    static FakeReply anthropic_tool_call(const std::string& id, const std::string& name, const std::string& args_json);
    static FakeReply json_body(int status, const json& body);
    static FakeReply plain(int status, const std::string& body = "");
};

struct ReceivedRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::string header(const std::string& lower_name) const;
    json body_json() const;  // a discarded value when the body is not JSON
};

class FakeModelServer {
public:
    FakeModelServer();
    ~FakeModelServer();
    FakeModelServer(const FakeModelServer&) = delete;
    FakeModelServer& operator=(const FakeModelServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT"; append a path prefix to tell providers apart.
    std::string base_url() const;

    // Appends replies for the chat endpoints, taken in order.
    void script(std::vector<FakeReply> replies);
    // A fixed reply for one exact path, any method; it wins over the script.
    void route(const std::string& path, FakeReply reply);
    // Lets one held chunk go (one call per held chunk).
    void release();
    void enforce_reasoning_rule();

    std::vector<ReceivedRequest> requests() const;
    // Chunks handed to the socket so far, over all replies.
    size_t chunks_sent() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};
