/*
 * Runs the backend for the terminal's main thread. Backend events are queued under a mutex and
 * announced by a byte on a non-blocking pipe, and the SIGINT/SIGTERM handler writes to the same
 * pipe, so wait() needs only one poll() over the pipe and standard input. call() blocks on a
 * promise until a command answers, while post() drops the answer. The constructor opens the pipe,
 * sets the event sink, makes the Backend and runs setup_app, in that order. finish() runs at most
 * once, also from the destructor, and waits for running tasks before shutdown_app. The free
 * functions turn card, tool and error events into terminal text.
 */
#include "app/terminal/face.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cerrno>
#include <cctype>
#include <future>
#include <stdexcept>
#include <utility>

#include "app/startup.h"
#include "text/utf8.h"

namespace {

// The signal handler may only touch these.
volatile std::sig_atomic_t g_wake_fd = -1;
volatile std::sig_atomic_t g_exit_status = 0;
std::atomic<int> g_signals{0};

// Only async-signal-safe calls are made here: the atomic count, write and _exit. errno is restored
// so the interrupted code does not see a changed value.
void on_signal(int) {
    int saved = errno;
    // A second signal before the first was seen to: the face is stuck waiting
    // (a request, a tool); leave at once.
    if (g_signals.fetch_add(1) > 0) ::_exit(g_exit_status);
    if (g_wake_fd >= 0) {
        char byte = 's';
        [[maybe_unused]] auto n = ::write(g_wake_fd, &byte, 1);
    }
    errno = saved;
}

// Width limit passed to text::shorten for tool lines.
constexpr size_t LINE_CHARS = 100;

// The first line of `text`, cut to a terminal line.
std::string one_line(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    return text::shorten(line, LINE_CHARS);
}

}  // namespace

TerminalFace::TerminalFace() {
    // Non-blocking, so a write from the signal handler never blocks on a full pipe and the drain
    // loop in wait() stops when the pipe is empty.
    if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2");
    g_wake_fd = wake_pipe_[1];
    // Runs on whatever thread emits. It queues first and then writes the pipe, so a woken wait()
    // always finds the event.
    kelvo_.emit = [this](const json& event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
        }
        wake();
    };
    // The sink is set before the Backend is made, so events from its construction or from
    // setup_app are not lost.
    backend_ = std::make_unique<Backend>(kelvo_);
    setup_app(kelvo_);
}

TerminalFace::~TerminalFace() {
    finish();
    // Cleared before the pipe closes so a late signal cannot write to a closed or reused
    // descriptor.
    g_wake_fd = -1;
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
}

void TerminalFace::finish() {
    if (finished_) return;
    finished_ = true;
    // The wait comes before shutdown_app, so tasks such as a title request finish while the tool
    // servers still run.
    kelvo_.tasks.wait_idle();
    shutdown_app(kelvo_);
}

void TerminalFace::wake() {
    char byte = 'e';
    [[maybe_unused]] auto n = ::write(wake_pipe_[1], &byte, 1);
}

Result<json> TerminalFace::call(const std::string& name, const json& args) {
    // The promise is held by shared_ptr inside the callback, so it lives as long as the backend
    // keeps the callback. get() blocks this thread until the reply.
    auto promise = std::make_shared<std::promise<Result<json>>>();
    auto reply = promise->get_future();
    backend_->invoke(name, args, [promise](Result<json> result) { promise->set_value(std::move(result)); });
    return reply.get();
}

void TerminalFace::post(const std::string& name, const json& args) {
    backend_->invoke(name, args, [](Result<json>) {});
}

void TerminalFace::catch_signals(int exit_status) {
    g_exit_status = exit_status;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

TerminalFace::Woke TerminalFace::wait(bool watch_input) {
    // Signals and events are checked before each poll, so nothing already pending waits on a poll
    // with no timeout. An event queued after the check still leaves a byte in the pipe that ends
    // the poll.
    while (true) {
        if (g_signals.load() > 0) return Woke::signal;
        {
            std::lock_guard lock(mutex_);
            if (!events_.empty()) return Woke::events;
        }
        pollfd fds[2] = {{wake_pipe_[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        int n = ::poll(fds, watch_input ? 2 : 1, -1);
        // poll failed (EINTR after a signal, for instance); the loop retries, and the counter
        // check above reports any signal.
        if (n < 0) continue;  // a signal: looked at above
        if (fds[0].revents & POLLIN) {
            char drain[256];
            // The pipe is emptied fully, since one wake-up covers any number of queued events.
            while (::read(wake_pipe_[0], drain, sizeof drain) > 0) {
            }
        }
        // Hang-up and error count as input, so end of input reaches readline or read() and is
        // handled there as Ctrl+D.
        if (watch_input && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) return Woke::input;
    }
}

std::deque<json> TerminalFace::take_events() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
}

int TerminalFace::take_signals() { return g_signals.exchange(0); }

std::string card_text(const json& confirm) {
    std::string text = "\n⚠ 需要确认: " + confirm.value("title", "") + "\n";
    std::string detail = confirm.value("detail", "");
    if (!detail.empty()) text += "  " + detail + "\n";
    if (auto segments = confirm.find("segments"); segments != confirm.end() && segments->is_array()) {
        for (const auto& segment : *segments) {
            if (!segment.is_object()) continue;
            text += "  · " + segment.value("text", "") + "  [" + segment.value("verdict", "") + "]";
            std::string why = segment.value("why", "");
            if (!why.empty()) text += " " + why;
            text += "\n";
        }
    }
    if (auto grant = confirm.find("grant"); grant != confirm.end() && grant->is_object()) {
        std::string pattern = grant->value("pattern", "");
        if (!pattern.empty()) text += "  (输入 a 允许并在本对话里记住: " + pattern + ")\n";
    }
    return text;
}

std::string tool_start_line(const json& event) {
    std::string summary = event.value("summary", "");
    if (summary.empty()) summary = event.value("name", "");
    return "▸ " + one_line(summary) + "\n";
}

std::string tool_end_line(const json& event) {
    // A successful tool returns "", which print and note skip. A failed one shows the first line
    // of its preview.
    if (event.value("ok", false)) return "";
    std::string why = one_line(event.value("preview", ""));
    return std::string(event.value("denied", false) ? "  ✗ 未执行: " : "  ✗ 失败: ") + why + "\n";
}

bool is_yes(const std::string& answer) {
    std::string word = text::trim(answer);
    // Only single bytes are lowercased, so "Y" and "YES" match. The Chinese words are compared as
    // they are.
    for (auto& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return word == "y" || word == "yes" || word == "是" || word == "好" || word == "允许";
}

std::string send_failure_text(const std::string& error) {
    std::string text = "错误: " + error + "\n";
    // The key is pasted once, in the window or through the bridge's activate.
    if (error.starts_with("还没激活"))
        text += "提示: 先运行 kelvo 打开窗口粘贴 API Key;没有图形桌面时可用 kelvo bridge 的 activate 命令"
                "({\"cmd\":\"activate\",\"args\":{\"providerId\":…,\"key\":…,\"model\":…}})。\n";
    return text;
}

std::string error_text(const json& event) {
    std::string text = "错误: " + event.value("text", "");
    std::string hint = event.value("hint", "");
    if (!hint.empty()) text += "\n提示: " + hint;
    return text + "\n";
}
