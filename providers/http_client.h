// The real model client: one streaming chat request to the configured provider
// over HTTP, in either wire protocol, with retries for overload and a limit on
// silence. The turn loop uses it whenever no scripted client has been set.
#pragma once
#include <chrono>
#include <memory>

#include "providers/model_client.h"

// Every wait of a model call. Production uses the defaults; tests shrink them so
// retries and the idle limit take milliseconds.
struct StreamTimings {
    // Pause before attempt n+1 is retry_base * 2^n (1 s, then 2 s).
    std::chrono::milliseconds retry_base{500};
    // No data for this long ends the stream.
    std::chrono::milliseconds idle{90'000};
    std::chrono::milliseconds connect{8'000};
    // Bounds one whole request, streamed body included.
    std::chrono::milliseconds request{600'000};
};

class HttpModelClient : public ModelClient {
public:
    explicit HttpModelClient(StreamTimings timings = {}) : timings_(timings) {}

    Result<StreamReply> stream_chat(const AppConfig& config, const std::vector<Msg>& messages,
                                    const std::vector<ToolDef>& tools, const std::vector<ToolDef>& extra_tools,
                                    const std::atomic<bool>& stop, const EventSink* emitter) override;

private:
    StreamTimings timings_;
};

std::shared_ptr<ModelClient> make_http_model_client(StreamTimings timings = {});
