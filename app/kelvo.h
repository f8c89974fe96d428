// The one shared application state. Command handlers hold references to it; the
// running turn holds only its TurnControls. Everything starts empty or false.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agent/confirmations.h"
#include "agent/turn.h"
#include "base/events.h"
#include "app/tasks.h"
#include "text/json.h"

class ModelClient;

// What a face lets the backend do with its window; unset members do nothing.
struct WindowOps {
    std::function<void()> minimize;
    std::function<void()> close;       // ends the application (exit status 0)
    std::function<void()> start_drag;  // begins moving the window with the pointer
};

struct Kelvo {
    std::atomic<bool> stop{false};
    std::atomic<bool> busy{false};

    // Open confirmation cards of the running turn.
    ConfirmationBoard confirmations;

    // Sends one event to the face; set by the face, thread-safe.
    std::function<void(const json&)> emit;
    WindowOps window;
    TaskGroup tasks;

    // The model client turns use; the real HTTP client unless a test scripts one.
    std::shared_ptr<ModelClient> model_client;

    TurnControls turn_controls() { return {stop, busy, confirmations}; }

    EventSink make_sink() {
        return EventSink([this](const json& event) {
            if (emit) emit(event);
        });
    }
};
