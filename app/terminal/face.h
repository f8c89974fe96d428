// What both terminal faces share: the backend with its events queued for the
// main thread, a wake-up pipe for events and signals so one poll() waits on the
// user, the turn and Ctrl+C at once, and the texts of cards and tool lines.
#pragma once
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/commands.h"

// The one answer a card needs on a terminal.
inline constexpr const char* UNATTENDED_REASON = "无人值守,无法确认";

class TerminalFace {
public:
    TerminalFace();
    ~TerminalFace();
    TerminalFace(const TerminalFace&) = delete;
    TerminalFace& operator=(const TerminalFace&) = delete;

    // Runs a command and waits for its reply.
    Result<json> call(const std::string& name, const json& args);
    // Answers without waiting (resolve_confirm is a task of its own).
    void post(const std::string& name, const json& args);

    // SIGINT and SIGTERM stop being fatal: each one is counted and wakes wait().
    // A second one that arrives before the first was taken ends the process
    // with `exit_status`.
    void catch_signals(int exit_status);

    enum class Woke { events, signal, input };
    // Waits until an event is queued, a signal arrived or (when `watch_input`)
    // standard input can be read.
    Woke wait(bool watch_input);
    std::deque<json> take_events();
    // Signals seen since the last call.
    int take_signals();

    // Waits for the tasks still running (a new conversation's title) and closes
    // the tool servers.
    void finish();

private:
    void wake();

    Kelvo kelvo_;
    std::unique_ptr<Backend> backend_;
    std::mutex mutex_;
    std::deque<json> events_;
    int wake_pipe_[2] = {-1, -1};
    bool finished_ = false;
};

// The question a confirmation card asks on a terminal: its title, its detail and,
// when the event has them, how each part of a command was judged and what a
// "remember" would allow.
std::string card_text(const json& confirm);
// The short line of a tool call as it starts, and the line of one that failed or
// did not run (nothing for one that succeeded).
std::string tool_start_line(const json& event);
std::string tool_end_line(const json& event);
// "y", "yes", "是", "好" … approve; anything else, the empty line included, refuses.
bool is_yes(const std::string& answer);
// Why a message could not be sent, with what to do when the terminal alone cannot help.
std::string send_failure_text(const std::string& error);
// The text of an error event with its hint on the next line.
std::string error_text(const json& event);
