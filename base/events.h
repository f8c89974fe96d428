// The event channel "kelvo": JSON objects with a "type", sent to whatever face
// is listening (the window's page, the bridge's standard output, a test).
// An EventSink is made per turn and handed to everything that reports progress;
// a failure to deliver is ignored, nothing is queued or resent.
#pragma once
#include <functional>
#include <memory>

#include "text/json.h"

class EventSink {
public:
    using Fn = std::function<void(const json&)>;

    EventSink() = default;
    explicit EventSink(Fn fn) : fn_(std::make_shared<Fn>(std::move(fn))) {}

    void operator()(const json& event) const {
        if (!fn_ || !*fn_) return;
        try {
            (*fn_)(event);
        } catch (...) {
        }
    }
    explicit operator bool() const { return fn_ && *fn_; }

private:
    std::shared_ptr<Fn> fn_;
};
