// The stdio transport of a tool server: one child process in its own process
// group, its input and output as pipes, the last lines of its standard error
// kept, and a reader thread that turns every JSON line of its output into a
// message. Lines that are not JSON (banners, garbage) are skipped; a line longer
// than MAX_MESSAGE_BYTES ends the connection, so memory stays bounded.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "extensions/transport.h"
#include "text/json.h"
#include "text/result.h"

struct SpawnRequest {
    std::string command;
    std::vector<std::string> args;
    // Added to (and overriding) the few variables a server inherits (home, user,
    // locale, desktop session, proxy and the like).
    std::vector<std::pair<std::string, std::string>> env;
};

// The longest message a server may send over any transport; a longer one is
// refused before it is parsed and ends the connection with this fault text.
inline constexpr size_t MAX_MESSAGE_BYTES = size_t{64} << 20;
inline std::string message_over_limit() {
    std::string text = "a message over ";
    text += std::to_string(MAX_MESSAGE_BYTES >> 20);
    return text + " MiB";
}
inline constexpr size_t STDERR_TAIL_BYTES = 4096;

class ServerProcess : public McpTransport {
public:
    // "spawn failed:{}" when the program cannot be started.
    static Result<std::unique_ptr<ServerProcess>> start(const SpawnRequest& request, MessageFilter filter = {});
    ~ServerProcess() override;

    pid_t pid() const override { return pid_; }
    bool exited() override;
    // Writes the message as one line.
    McpStatus send(const OutgoingMessage& out) override;
    // Writes one line; "write failed:{}" when the server no longer reads, is
    // being ended, or takes in nothing more until `deadline`.
    Status write_line(std::string_view line, std::chrono::steady_clock::time_point deadline);

    // Waits for the next message until `deadline`.
    Wait next_message(json& out, std::chrono::steady_clock::time_point deadline) override;

    // Why the connection ended when Kelvo ended it (a message too long), else empty text.
    McpError fault() override;
    // The last lines the server wrote to its standard error (at most STDERR_TAIL_BYTES).
    std::string stderr_tail() override;

    // Ends the server: closes its input, then TERM, then KILL, each after a grace
    // period. Safe to call more than once and from another thread than a waiting caller.
    void terminate(std::chrono::milliseconds input_grace, std::chrono::milliseconds term_grace) override;

private:
    ServerProcess() = default;
    void read_loop();
    // Reads whatever the server has written, without blocking, into the inbox.
    void pump();
    void push(json message);
    void mark_closed();
    void drain_stderr();
    void notify_waiter();
    bool wait_exit(std::chrono::milliseconds limit);

    pid_t pid_ = -1;
    int in_fd_ = -1;    // the server's standard input (our writing end)
    int out_fd_ = -1;   // the server's standard output (our reading end, non-blocking)
    int err_fd_ = -1;   // the server's standard error (our reading end, non-blocking)
    int wake_[2] = {-1, -1};    // ends the reader thread
    int notify_[2] = {-1, -1};  // tells a waiting caller that the reader filled the inbox
    std::thread reader_;

    std::mutex write_mutex_;  // one writer at a time, so lines never interleave
    std::mutex io_mutex_;     // guards in_fd_, the exit state and termination
    bool reaped_ = false;
    bool terminated_ = false;
    std::atomic<bool> ending_{false};  // set before terminate() waits for io_mutex_

    std::mutex read_mutex_;  // one reader of the output at a time
    std::string partial_;    // an unfinished line
    size_t scanned_ = 0;     // bytes of partial_ known to hold no line feed

    // A caller waiting for a reply reads the pipe itself, so the answer reaches
    // it without a hop through the reader thread; the reader thread serves the
    // rest of the time (notifications, a server that writes on its own).
    std::atomic<int> waiters_{0};
    std::mutex inbox_mutex_;
    std::deque<json> inbox_;
    bool closed_ = false;
    std::string fault_;

    MessageFilter filter_;
    std::mutex stderr_mutex_;
    std::string stderr_tail_;
};
