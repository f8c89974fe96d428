#include "extensions/sse_events.h"

#include <algorithm>
#include <cctype>

bool SseEvents::feed(std::string_view chunk) {
    if (ended_) return false;
    buffer_.append(chunk);
    size_t start = 0;
    for (;;) {
        // A long line arrives in many chunks: only the new bytes are searched.
        size_t end = buffer_.find_first_of("\r\n", std::max(start, scanned_));
        if (end == std::string::npos) break;
        // A CR at the very end may be the first half of a CRLF still to come.
        if (buffer_[end] == '\r' && end + 1 == buffer_.size()) break;
        line(std::string_view(buffer_).substr(start, end - start));
        if (ended_) return false;
        start = end + 1;
        if (buffer_[end] == '\r' && buffer_[start] == '\n') ++start;
    }
    buffer_.erase(0, start);
    // What is left holds no line end, unless a CR at its very end starts a CRLF.
    scanned_ = buffer_.size() - (buffer_.ends_with('\r') ? 1 : 0);
    if (buffer_.size() > max_line_) ended_ = true;
    return !ended_;
}

void SseEvents::line(std::string_view raw) {
    if (raw.empty()) {
        // The end of an event: one without data only moves the id (a priming event).
        if (has_data_) on_event_(pending_);
        pending_.data.clear();
        pending_.event.clear();
        has_data_ = false;
        return;
    }
    if (raw.front() == ':') return;
    size_t colon = raw.find(':');
    std::string_view field = raw.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : raw.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "data") {
        // An event of countless short data lines is as long as one long line.
        if (pending_.data.size() + value.size() + 1 > max_line_) {
            ended_ = true;
            return;
        }
        if (has_data_) pending_.data.push_back('\n');
        pending_.data.append(value);
        has_data_ = true;
    } else if (field == "event") {
        pending_.event = std::string(value);
    } else if (field == "id") {
        if (value.find('\0') != std::string_view::npos) return;
        last_id_ = std::string(value);
        pending_.id = last_id_;
    } else if (field == "retry") {
        if (value.empty() || value.size() > 9) return;
        for (char c : value)
            if (!std::isdigit(static_cast<unsigned char>(c))) return;
        retry_ms_ = std::stol(std::string(value));
    }
}
