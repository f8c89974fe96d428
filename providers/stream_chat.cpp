// One streaming chat request: attempts with back-off, the idle limit, the stop
// flag, and the stream read line by line into a reply.
#include <thread>

#include "providers/anthropic_codec.h"
#include "providers/catalogue.h"
#include "providers/chat_codec.h"
#include "providers/http.h"
#include "base/events.h"
#include "providers/http_client.h"
#include "providers/payload.h"
#include "providers/sse_reader.h"
#include "text/utf8.h"

namespace {

using namespace std::chrono;

constexpr int MAX_ATTEMPTS = 3;
// Enough of a failure body for its JSON to parse whole; the user sees only the
// provider's message from it (failure_summary), the trace the body.
constexpr size_t ERROR_BODY_CHARS = 4000;

struct Endpoint {
    std::string url;
    std::vector<std::string> headers;
    bool anthropic = false;
};

Endpoint endpoint_for(const ProviderPreset& preset, const AppConfig& config) {
    std::string base = config.base_url.empty() ? preset_base_url(preset) : config.base_url;
    Endpoint e;
    e.anthropic = preset.anthropic_wire;
    e.url = base + (e.anthropic ? "/messages" : "/chat/completions");
    e.headers = auth_headers(preset, config.api_key);
    e.headers.push_back("Content-Type: application/json");
    return e;
}

// Sleeps for `pause`, waking early when a stop is asked for.
void pause_unless_stopped(milliseconds pause, const std::atomic<bool>& stop) {
    auto until = steady_clock::now() + pause;
    while (!stop.load()) {
        auto now = steady_clock::now();
        if (now >= until) return;
        std::this_thread::sleep_for(std::min(duration_cast<milliseconds>(until - now), milliseconds(20)));
    }
}

Result<StreamReply> read_stream(http::Stream& stream, bool anthropic, milliseconds idle, const std::atomic<bool>& stop,
                                const EventSink* emitter) {
    ReplyState state;
    SseReader reader([&](std::string_view payload) { interpret_payload(payload, anthropic, state, emitter); });
    std::string chunk;
    while (stream.next(chunk, idle, &stop)) reader.feed(chunk);
    switch (stream.end()) {
        case http::Stream::End::Stopped:
            state.finish_reason = "cancelled";
            return finish_reply(std::move(state));
        case http::Stream::End::Idle: return fail("流空闲超时(90s 无数据)");
        case http::Stream::End::Failed: return fail("流中断: " + chunk);
        default: return finish_reply(std::move(state));
    }
}

}  // namespace

Result<StreamReply> HttpModelClient::stream_chat(const AppConfig& config, const std::vector<Msg>& messages,
                                                 const std::vector<ToolDef>& tools,
                                                 const std::vector<ToolDef>& extra_tools, const std::atomic<bool>& stop,
                                                 const EventSink* emitter) {
    const ProviderPreset* preset = find_preset(config.provider_id);
    if (!preset) return fail("未知 provider");
    Endpoint endpoint = endpoint_for(*preset, config);
    json body = endpoint.anthropic ? build_anthropic_body(config, messages, tools, extra_tools)
                                   : build_chat_body(config, messages, tools, extra_tools);
    if (!endpoint.anthropic) ask_for_usage(config, body);
    HttpRequest request{"POST", endpoint.url, endpoint.headers, jsonx::dump(body), timings_.connect,
                        timings_.request};

    std::string last_error;
    for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
        if (attempt > 0) {
            // The window shows which attempt is waiting, so a slow retry does not look like a hang.
            if (emitter) (*emitter)(event::retry(attempt + 1, MAX_ATTEMPTS));
            pause_unless_stopped(timings_.retry_base * (1 << attempt), stop);
        }
        if (stop.load()) return fail("已停止");
        auto opened = open_stream(request, &stop);
        if (!opened) {
            if (stop.load()) return fail("已停止");
            last_error = "连接失败: " + opened.error();
            continue;
        }
        http::Stream& stream = **opened;
        long status = stream.status();
        // Once a stream has started nothing is retried, whatever happens in it.
        if (status >= 200 && status < 300) return read_stream(stream, endpoint.anthropic, timings_.idle, stop, emitter);
        std::string body = stream.read_rest(&stop);
        if (stop.load()) return fail("已停止");
        std::string detail = text::take_chars(without_secret(text::sanitize(body), config.api_key), ERROR_BODY_CHARS);
        last_error = "HTTP " + status_with_reason(status) + ": " + detail;
        if (status != 429 && status < 500) return fail(last_error);
    }
    return fail(last_error);
}

std::shared_ptr<ModelClient> make_http_model_client(StreamTimings timings) {
    return std::make_shared<HttpModelClient>(timings);
}
