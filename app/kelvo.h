// The one shared application state. Command handlers and the running turn hold
// references to it; everything starts empty or false.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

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

    // Open confirmation cards: tool-call id -> the answer channel. The mutex is
    // held only for one insert or removal.
    std::mutex pending_mutex;
    std::map<std::string, std::shared_ptr<std::promise<bool>>> pending;

    // Sends one event to the face; set by the face, thread-safe.
    std::function<void(const json&)> emit;
    WindowOps window;
    TaskGroup tasks;

    // The model client turns use; the real HTTP client unless a test scripts one.
    std::shared_ptr<ModelClient> model_client;
    // How long a confirmation card waits before it counts as refused.
    std::chrono::milliseconds confirm_wait{300000};

    EventSink make_sink() {
        return EventSink([this](const json& event) {
            if (emit) emit(event);
        });
    }
};
