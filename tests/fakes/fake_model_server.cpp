#include "tests/fakes/fake_model_server.h"

#include <httplib.h>

#include <cctype>
#include <stdexcept>

#include "tests/testkit/serve.h"

namespace {

// Lowercases bytes through unsigned char, so tolower never receives a negative value. Header names
// are stored in this form.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Both the chat-completions and messages endpoints count as chat, whatever prefix the base URL
// adds.
bool is_chat_path(const std::string& path) {
    return path.ends_with("/chat/completions") || path.ends_with("/messages");
}

std::vector<std::string> pieces(const std::string& text) {
    // A few deltas of up to three characters each, cut on character boundaries.
    std::vector<std::string> out;
    std::string current;
    int chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // A byte is a lead byte unless its top two bits are 10 (a UTF-8 continuation byte), so
        // chars counts code points. A new piece begins at the fourth lead byte: "abcdefg" gives
        // "abc", "def" and "g", and a two-character Chinese text stays one piece.
        bool lead = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        if (lead && chars == 3) {
            out.push_back(current);
            current.clear();
            chars = 0;
        }
        if (lead) ++chars;
        current += text[i];
    }
    // The last partial piece is kept. Empty text gives no pieces, so callers emit only their
    // opening and closing chunks.
    if (!current.empty()) out.push_back(current);
    return out;
}

// finish is null for mid-stream chunks. A finish string such as "stop" or "tool_calls" ends the
// choice.
json chat_chunk(const json& delta, const json& finish) {
    return {{"id", "chatcmpl-fake"},
            {"object", "chat.completion.chunk"},
            {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
}

// Usage travels in its own chunk with an empty choices array, sent after the finishing chunk.
json usage_chunk(const json& usage) {
    return {{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"choices", json::array()}, {"usage", usage}};
}

std::vector<json> reasoning_chunks(const std::string& reasoning) {
    // Opens with an assistant role chunk carrying null content and empty reasoning, followed by
    // one reasoning delta per piece.
    std::vector<json> out{chat_chunk({{"role", "assistant"}, {"content", nullptr}, {"reasoning_content", ""}}, nullptr)};
    for (const auto& piece : pieces(reasoning))
        out.push_back(chat_chunk({{"content", nullptr}, {"reasoning_content", piece}}, nullptr));
    return out;
}

// The first tool-calling assistant message of a request that lacks its
// reasoning, as DeepSeek checks it; null when every one carries it.
const json* missing_reasoning(const json& body) {
    // Only requests that declare tools are checked. Any assistant message with tool_calls whose
    // reasoning_content is absent, not a string, or empty is returned.
    if (!body.is_object() || !body.contains("tools") || !body["messages"].is_array()) return nullptr;
    for (const auto& m : body["messages"]) {
        if (m.value("role", "") != "assistant" || !m.contains("tool_calls")) continue;
        auto r = m.find("reasoning_content");
        if (r == m.end() || !r->is_string() || r->get<std::string>().empty()) return &m;
    }
    return nullptr;
}

}  // namespace

FakeReply FakeReply::chat_thinking_tool_call(const std::string& reasoning, const std::string& id,
                                             const std::string& name, const std::string& args_json,
                                             const json& usage) {
    // Stream order is reasoning deltas, then the whole tool call in one chunk, then finish
    // "tool_calls", then usage. events() then appends [DONE].
    std::vector<json> payloads = reasoning_chunks(reasoning);
    json call = {{"index", 0}, {"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args_json}}}};
    payloads.push_back(chat_chunk({{"content", nullptr}, {"tool_calls", json::array({call})}}, nullptr));
    payloads.push_back(chat_chunk(json::object(), "tool_calls"));
    payloads.push_back(usage_chunk(usage));
    return events(payloads);
}

FakeReply FakeReply::chat_thinking_text(const std::string& reasoning, const std::string& text, const json& usage) {
    std::vector<json> payloads = reasoning_chunks(reasoning);
    for (const auto& piece : pieces(text)) payloads.push_back(chat_chunk({{"content", piece}}, nullptr));
    payloads.push_back(chat_chunk(json::object(), "stop"));
    payloads.push_back(usage_chunk(usage));
    return events(payloads);
}

// The first chunk is sent at once, and each later chunk waits pause first, so n chunks take about
// (n - 1) × pause. No chunk is held and the reply is not cut.
FakeReply FakeReply::sse(const std::vector<std::string>& chunks, std::chrono::milliseconds pause) {
    FakeReply reply;
    for (size_t i = 0; i < chunks.size(); ++i)
        reply.chunks.push_back({chunks[i], i == 0 ? std::chrono::milliseconds(0) : pause, false});
    return reply;
}

FakeReply FakeReply::events(const std::vector<json>& payloads, bool done) {
    FakeReply reply;
    // Each payload becomes one SSE data frame. done appends the [DONE] sentinel, which the
    // messages-style builders leave out by passing false.
    for (const auto& payload : payloads) reply.chunks.push_back({"data: " + jsonx::dump(payload) + "\n\n"});
    if (done) reply.chunks.push_back({"data: [DONE]\n\n"});
    return reply;
}

FakeReply FakeReply::chat_text(const std::string& text) {
    std::vector<json> payloads{chat_chunk({{"role", "assistant"}, {"content", ""}}, nullptr)};
    for (const auto& piece : pieces(text)) payloads.push_back(chat_chunk({{"content", piece}}, nullptr));
    payloads.push_back(chat_chunk(json::object(), "stop"));
    return events(payloads);
}

FakeReply FakeReply::chat_tool_call(const std::string& id, const std::string& name, const std::string& args_json) {
    // The arguments arrive split. The first chunk carries id, name and empty arguments, and the
    // second carries only the argument text at the same index, so the client must join the pieces
    // by index.
    json first = {{"index", 0}, {"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", ""}}}};
    json rest = {{"index", 0}, {"function", {{"arguments", args_json}}}};
    return events({chat_chunk({{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array({first})}}, nullptr),
                   chat_chunk({{"tool_calls", json::array({rest})}}, nullptr),
                   chat_chunk(json::object(), "tool_calls")});
}

FakeReply FakeReply::anthropic_text(const std::string& text) {
    std::vector<json> payloads{
        {{"type", "message_start"}, {"message", {{"id", "msg_fake"}, {"role", "assistant"}, {"content", json::array()}}}},
        {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}};
    for (const auto& piece : pieces(text))
        payloads.push_back(
            {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", piece}}}});
    payloads.push_back({{"type", "content_block_stop"}, {"index", 0}});
    payloads.push_back({{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}});
    payloads.push_back({{"type", "message_stop"}});
    // This sequence ends with message_stop and has no [DONE] sentinel.
    return events(payloads, false);
}

FakeReply FakeReply::anthropic_tool_call(const std::string& id, const std::string& name,
                                         const std::string& args_json) {
    return events(
        {{{"type", "message_start"}, {"message", {{"id", "msg_fake"}, {"role", "assistant"}}}},
         {{"type", "content_block_start"},
          {"index", 0},
          {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", json::object()}}}},
         {{"type", "content_block_delta"},
          {"index", 0},
          {"delta", {{"type", "input_json_delta"}, {"partial_json", args_json}}}},
         {{"type", "content_block_stop"}, {"index", 0}},
         {{"type", "message_delta"}, {"delta", {{"stop_reason", "tool_use"}}}},
         {{"type", "message_stop"}}},
        false);
}

FakeReply FakeReply::json_body(int status, const json& body) {
    FakeReply reply;
    reply.status = status;
    reply.content_type = "application/json";
    // The whole body goes out as a single unpaused chunk.
    reply.chunks.push_back({jsonx::dump(body)});
    return reply;
}

FakeReply FakeReply::plain(int status, const std::string& body) {
    FakeReply reply;
    reply.status = status;
    reply.content_type = "text/plain";
    // An empty body adds no chunk, so the provider calls done() on its first call and the response
    // has no body.
    if (!body.empty()) reply.chunks.push_back({body});
    return reply;
}

std::string ReceivedRequest::header(const std::string& lower_name) const {
    // pick stores keys lowercased, so callers must pass a lowercase name. An absent header gives
    // "".
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
}

// Parsing with exceptions off turns a malformed body into a discarded value instead of an
// exception.
json ReceivedRequest::body_json() const { return json::parse(body, nullptr, false); }

// mutex guards the script, the routes, the recorded requests, both counters and both flags.
// changed wakes chunk waiters on release() or on stop.
struct FakeModelServer::Impl {
    httplib::Server server;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<FakeReply> script;
    std::map<std::string, FakeReply> routes;
    std::vector<ReceivedRequest> requests;
    size_t chunks_sent = 0;
    // Pending releases: each one lets exactly one held chunk through, and a release given before
    // its chunk arrives is banked.
    size_t releases = 0;
    bool stopping = false;
    bool reasoning_rule = false;
    std::unique_ptr<testkit::Serving> serving;

    FakeReply pick(const httplib::Request& req) {
        // The request is recorded before a reply is chosen, so requests() also lists requests that
        // were answered with an error.
        ReceivedRequest record{req.method, req.path, {}, req.body};
        for (const auto& [name, value] : req.headers) record.headers[lower(name)] = value;
        std::lock_guard lock(mutex);
        requests.push_back(std::move(record));
        // A route is returned by copy, so it answers every request for that path with any method.
        // Scripted replies, by contrast, are consumed.
        if (auto route = routes.find(req.path); route != routes.end()) return route->second;
        if (reasoning_rule && req.method == "POST" && is_chat_path(req.path) &&
            missing_reasoning(json::parse(req.body, nullptr, false)))
            return FakeReply::json_body(
                400, {{"error",
                       {{"message", "The `reasoning_content` in the thinking mode must be passed back to the API."},
                        {"type", "invalid_request_error"},
                        {"param", nullptr},
                        {"code", "invalid_request_error"}}}});
        if (req.method == "POST" && is_chat_path(req.path)) {
            // An unscripted chat call gets a 418 naming the path, which makes an unexpected extra
            // model request visible instead of hanging.
            if (script.empty()) return FakeReply::plain(418, "fake model server: nothing scripted for " + req.path);
            FakeReply reply = std::move(script.front());
            script.pop_front();
            return reply;
        }
        return FakeReply::json_body(404, {{"error", {{"message", "fake model server: no route " + req.path}}}});
    }

    // Waits out a chunk's pause and hold; false when the server is going away.
    bool wait_turn(const FakeChunk& chunk) {
        std::unique_lock lock(mutex);
        // A pause ends early when the server is stopping. A hold consumes one release, or waits
        // for one or for stop.
        if (chunk.pause.count() > 0) changed.wait_for(lock, chunk.pause, [&] { return stopping; });
        if (chunk.hold) {
            changed.wait(lock, [&] { return stopping || releases > 0; });
            if (releases > 0) --releases;
        }
        // Returning false aborts the stream, so held or pausing chunks let the destructor finish.
        return !stopping;
    }

    void answer(const httplib::Request& req, httplib::Response& res) {
        // The reply and the chunk index sit in shared_ptrs because the provider is called
        // repeatedly after answer() returns.
        auto reply = std::make_shared<FakeReply>(pick(req));
        res.status = reply->status;
        auto next = std::make_shared<size_t>(0);
        res.set_chunked_content_provider(reply->content_type, [this, reply, next](size_t, httplib::DataSink& sink) {
            if (*next == reply->chunks.size()) {
                // After the last chunk, cut returns false to break the connection without
                // terminating the chunked body. Otherwise done() ends the body normally.
                if (reply->cut) return false;
                sink.done();
                return true;
            }
            const FakeChunk& chunk = reply->chunks[(*next)++];
            if (!wait_turn(chunk)) return false;
            {
                // Counted before the write, so a client that has seen the chunk
                // never finds it uncounted.
                std::lock_guard lock(mutex);
                ++chunks_sent;
            }
            // The write result is passed on, so a client that disconnects stops the provider.
            return sink.write(chunk.data.data(), chunk.data.size());
        });
    }
};

FakeModelServer::FakeModelServer() : impl_(std::make_unique<Impl>()) {
    // Every GET and POST path reaches one handler, and all routing happens in pick().
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->answer(req, res); };
    impl_->server.Get(".*", handler);
    impl_->server.Post(".*", handler);
    impl_->server.set_tcp_nodelay(true);
    // One request per connection, so stopping never waits on an idle keep-alive.
    impl_->server.set_keep_alive_max_count(1);
    // bind_to_any_port returns a free port chosen at bind time. A value of zero or below is turned
    // into a throw.
    port_ = impl_->server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake model server: cannot bind 127.0.0.1");
    // The Serving object is made only after a successful bind, so base_url() is valid before any
    // request.
    impl_->serving = std::make_unique<testkit::Serving>(impl_->server);
}

FakeModelServer::~FakeModelServer() {
    {
        std::lock_guard lock(impl_->mutex);
        // The stop flag is set and waiters are woken before serving is reset, so blocked chunks
        // return false instead of holding up shutdown.
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
    impl_->serving.reset();
}

std::string FakeModelServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeModelServer::script(std::vector<FakeReply> replies) {
    std::lock_guard lock(impl_->mutex);
    // Appends, so replies from several script() calls queue up in call order.
    for (auto& reply : replies) impl_->script.push_back(std::move(reply));
}

void FakeModelServer::route(const std::string& path, FakeReply reply) {
    std::lock_guard lock(impl_->mutex);
    // Replaces any earlier route for the same path.
    impl_->routes[path] = std::move(reply);
}

void FakeModelServer::release() {
    {
        std::lock_guard lock(impl_->mutex);
        ++impl_->releases;
    }
    impl_->changed.notify_all();
}

// Once enabled, a failing chat POST gets the 400 ahead of the script, and its scripted reply is
// not consumed. Routes still take precedence over this check.
void FakeModelServer::enforce_reasoning_rule() {
    std::lock_guard lock(impl_->mutex);
    impl_->reasoning_rule = true;
}

std::vector<ReceivedRequest> FakeModelServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    // Returns a copy taken under the lock, so the caller can iterate over it while the server
    // keeps recording.
    return impl_->requests;
}

size_t FakeModelServer::chunks_sent() const {
    std::lock_guard lock(impl_->mutex);
    // Counts chunks whose write has started, including a chunk that is in flight.
    return impl_->chunks_sent;
}
