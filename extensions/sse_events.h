// Reads the server-sent event streams of Streamable HTTP whole event by whole
// event: the data lines joined, the event's id and the server's retry advice
// kept, so a broken stream can be resumed where it stopped. Only the
// unfinished tail of the stream is held, and a line or an event longer than
// the limit stops the reader rather than growing without end.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct SseEvent {
    std::string id;    // the id the event carried, empty when none
    std::string data;  // its data lines joined by line feeds
    std::string event;  // the type it named, empty when none (a plain message)
};

class SseEvents {
public:
    using OnEvent = std::function<void(const SseEvent&)>;
    SseEvents(OnEvent on_event, size_t max_line) : on_event_(std::move(on_event)), max_line_(max_line) {}

    // Consumes every complete line; false once a line or an event went past the limit.
    bool feed(std::string_view chunk);
    // The id of the last event that carried one, to resume after it.
    const std::string& last_id() const { return last_id_; }
    // The wait the server asked for before reconnecting, in milliseconds.
    std::optional<long> retry_ms() const { return retry_ms_; }

private:
    void line(std::string_view raw);

    OnEvent on_event_;
    size_t max_line_;
    std::string buffer_;
    size_t scanned_ = 0;  // the bytes of buffer_ known to hold no line end
    bool ended_ = false;
    SseEvent pending_;
    bool has_data_ = false;
    std::string last_id_;
    std::optional<long> retry_ms_;
};
