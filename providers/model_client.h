// The one road to a language model. The turn loop, compaction and titles take a
// ModelClient, so tests can script replies without HTTP; the real client streams
// from the configured provider (both wire protocols).
#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/records.h"
#include "base/config.h"
#include "base/events.h"
#include "text/json.h"
#include "text/result.h"
#include "base/tool_types.h"

struct StreamReply {
    std::string text;
    std::vector<ToolCallOut> tool_calls;
    std::string finish_reason;
    // The reasoning a thinking model streamed before its answer or calls.
    std::string reasoning;
    // Absent when the provider reported no usage, which is not the same as zero.
    std::optional<TokenUsage> usage;
};

class ModelClient {
public:
    virtual ~ModelClient() = default;

    // Sends one streaming chat request. Answer and reasoning fragments go to
    // `emitter` ("delta" / "think") as they arrive when it is given. A stop seen
    // while streaming returns what arrived, as a success.
    virtual Result<StreamReply> stream_chat(const AppConfig& config, const std::vector<Msg>& messages,
                                            const std::vector<ToolDef>& tools, const std::vector<ToolDef>& extra_tools,
                                            const std::atomic<bool>& stop, const EventSink* emitter) = 0;
};
