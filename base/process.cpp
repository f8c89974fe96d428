/*
 * Runs child programs with posix_spawn and collects their output within limits. spawn_child sets
 * the standard streams, working folder, signal state and a new process group or session.
 * run_process wires pipes to stdout and stderr and a socket to stdin, then loops on waitpid and
 * poll until the child ends or the deadline kills its group. While it runs, output drains into a
 * BoundedCapture per stream, input is fed without blocking, and the newest output line goes to
 * on_line. Pipes still open after the grace period go to a detached thread that reads them to
 * their end.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "text/utf8.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the first `head_cap` bytes and a rolling window of the last `tail_cap`
// bytes; what falls between them is only counted.
class BoundedCapture {
public:
    BoundedCapture(size_t head_cap, size_t tail_cap) : head_cap_(head_cap), tail_cap_(tail_cap) {}

    // recent_ always holds at least the last 1024 bytes for last_line. It is cut back only past
    // 2048, so the erase runs rarely. The head fills first: with head_cap 4 and head "ab", adding
    // "cdefg" makes the head "abcd" and sends "efg" to the tail. The tail is likewise trimmed only
    // past twice its cap.
    void add(const char* data, size_t n) {
        recent_.append(data, n);
        if (recent_.size() > 2 * RECENT_BYTES) recent_.erase(0, recent_.size() - RECENT_BYTES);
        size_t to_head = std::min(n, head_cap_ - head_.size());
        head_.append(data, to_head);
        data += to_head;
        n -= to_head;
        if (n == 0) return;
        tail_.append(data, n);
        if (tail_.size() > 2 * tail_cap_ + 1) trim_tail();
    }

    // Trims first, so the count includes bytes still waiting in an oversized tail.
    uint64_t dropped() {
        trim_tail();
        return dropped_;
    }

    std::string text() {
        trim_tail();
        // Head and tail are decoded apart when bytes were dropped between them,
        // so a character cut at either edge never fuses into a wrong one.
        if (dropped_ == 0) return text::sanitize(head_ + tail_);
        return text::sanitize(head_) + text::sanitize(tail_);
    }

    // Raw bytes, not sanitized; last_line sanitizes what it takes.
    const std::string& recent() const { return recent_; }

private:
    static constexpr size_t RECENT_BYTES = 1024;

    // With tail_cap 3 and tail "abcdefg", it cuts 4 bytes, adds 4 to dropped_ and leaves "efg".
    void trim_tail() {
        if (tail_.size() <= tail_cap_) return;
        size_t cut = tail_.size() - tail_cap_;
        dropped_ += cut;
        tail_.erase(0, cut);
    }

    size_t head_cap_, tail_cap_;
    std::string head_, tail_, recent_;
    uint64_t dropped_ = 0;
};

// Closes its descriptor when destroyed. release() gives up ownership without closing, which is how
// pipes reach the background reader.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int release() { return std::exchange(fd, -1); }
};

void set_nonblocking(int fd, bool on) {
    // Reads the current flags so that only O_NONBLOCK changes.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

// Reads what is available now; false once the pipe is at its end.
bool drain(int fd, BoundedCapture& capture) {
    // Reads until EAGAIN, which returns true because the pipe is open with nothing more for now.
    // End of file (0) or any other error returns false, and the caller then closes the descriptor.
    std::array<char, 65536> buf;
    while (true) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n > 0) {
            capture.add(buf.data(), static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
}

// A background job the child left running still holds the pipes; reading them to
// their end elsewhere lets it go on writing instead of dying of a broken pipe.
void discard_in_background(std::vector<int> fds) {
    // The thread owns the descriptors and closes each one. Switching them back to blocking lets it
    // sleep in poll with no timeout (-1) instead of spinning.
    std::thread([fds = std::move(fds)] {
        std::array<char, 65536> buf;
        for (int fd : fds) set_nonblocking(fd, false);
        std::vector<pollfd> polls;
        for (int fd : fds) polls.push_back({fd, POLLIN, 0});
        size_t open = polls.size();
        while (open > 0) {
            if (::poll(polls.data(), polls.size(), -1) < 0 && errno != EINTR) break;
            for (auto& p : polls) {
                if (p.fd < 0 || !p.revents) continue;
                ssize_t n = ::read(p.fd, buf.data(), buf.size());
                // End of file or a hard error closes only that descriptor; the loop goes on while
                // any stays open.
                if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                    ::close(p.fd);
                    p.fd = -1;
                    --open;
                }
            }
        }
        // Closes whatever is left when poll failed and the loop broke early.
        for (auto& p : polls)
            if (p.fd >= 0) ::close(p.fd);
    }).detach();
}

// Destroys the file actions and attributes on every return from spawn_child.
class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attr);
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

std::string os_error(int err) { return std::strerror(err); }

void standard_stream(posix_spawn_file_actions_t& actions, int fd, int target) {
    // A negative descriptor gives the child /dev/null on that slot: read-only for stdin,
    // write-only for stdout and stderr.
    if (fd >= 0)
        ::posix_spawn_file_actions_adddup2(&actions, fd, target);
    else
        ::posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
}

}  // namespace

Result<pid_t> spawn_child(const ChildSpec& spec) {
    SpawnSetup setup;
    standard_stream(setup.actions, spec.in, 0);
    standard_stream(setup.actions, spec.out, 1);
    standard_stream(setup.actions, spec.err, 2);
    if (!spec.cwd.empty()) ::posix_spawn_file_actions_addchdir_np(&setup.actions, spec.cwd.c_str());

    // The child starts with no blocked signals, and each listed signal at its default action. A
    // signal this process ignores, such as SIGPIPE, is therefore not ignored in the child.
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2, SIGTSTP, SIGTTIN,
                    SIGTTOU})
        sigaddset(&defaults, sig);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // Own sets the process group ID to the child's PID (setpgroup 0). Otherwise a new session
    // makes the child a session and group leader. Either way, kill(-pid) reaches everything it
    // starts in that group.
    if (spec.group == ChildSpec::Group::Own) {
        flags |= POSIX_SPAWN_SETPGROUP;
        ::posix_spawnattr_setpgroup(&setup.attr, 0);
    } else {
        flags |= POSIX_SPAWN_SETSID;
    }
    ::posix_spawnattr_setflags(&setup.attr, flags);
    ::posix_spawnattr_setsigmask(&setup.attr, &empty);
    ::posix_spawnattr_setsigdefault(&setup.attr, &defaults);

    // posix_spawnp takes non-const char pointers, so the arguments are copied into strings that
    // this function owns.
    std::vector<std::string> argv_text = spec.argv;
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Searches PATH for the program name. The error comes back as the return value, not in errno.
    int err = ::posix_spawnp(&pid, spec.program.c_str(), &setup.actions, &setup.attr, argv.data(),
                             spec.envp ? spec.envp : environ);
    if (err != 0) return fail(os_error(err));
    return pid;
}

// Skips trailing whitespace and takes what follows the last CR or LF. "ok\nbuild 3/10\r\n" gives
// "build 3/10", and a progress bar "10%\r20%" gives "20%". Whitespace alone gives "", and the
// result is cut to 200 characters.
std::string last_line(std::string_view recent) {
    size_t end = recent.find_last_not_of(" \t\r\n");
    if (end == std::string_view::npos) return "";
    size_t start = recent.find_last_of("\r\n", end);
    start = start == std::string_view::npos ? 0 : start + 1;
    return text::take_chars(text::sanitize(std::string(recent.substr(start, end + 1 - start))), 200);
}

Result<ProcessOutput> run_process(const ProcessCommand& command, const RunLimits& limits) {
    int out_pipe[2], err_pipe[2], in_pair[2] = {-1, -1};
    // O_CLOEXEC keeps this process's ends out of any other program it starts; the child gets its
    // copies through dup2, which does not carry the flag over.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(os_error(errno));
    // Wrapped at once, so every early return closes them.
    Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(os_error(errno));
    Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
    // Standard input is a socket when there is input to give: writing to it with
    // MSG_NOSIGNAL cannot raise SIGPIPE in this process when the child stops reading.
    Fd in_write, in_read;
    // An input that is present but empty still creates the socket; its write end is closed before
    // the loop, so the child reads end of file at once.
    if (command.input) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) return fail(os_error(errno));
        in_read.fd = in_pair[0];
        in_write.fd = in_pair[1];
    }

    // Its own process group, so a time-out can end everything it started.
    ChildSpec child{command.program, {command.program}, in_read.fd, out_write.fd, err_write.fd, command.cwd};
    child.argv.insert(child.argv.end(), command.args.begin(), command.args.end());
    std::vector<char*> envp;
    std::vector<std::string> extra_env = command.env;
    // The parent's whole environment comes first, then the extra entries. The pointers refer to
    // environ and to extra_env's copies, both alive until the spawn.
    if (!extra_env.empty()) {
        for (char** e = environ; *e; ++e) envp.push_back(*e);
        for (auto& e : extra_env) envp.push_back(e.data());
        envp.push_back(nullptr);
        child.envp = envp.data();
    }

    auto spawned = spawn_child(child);
    // The parent's copies of the child's ends close right after spawning. End of file on stdout
    // and stderr then comes only when the child, and anything it left holding them, closes them.
    out_write.reset();
    err_write.reset();
    in_read.reset();
    if (!spawned) return fail(spawned.error());
    pid_t pid = *spawned;

    // Non-blocking, so drain stops at EAGAIN and send never stalls the loop.
    set_nonblocking(out_read.fd, true);
    set_nonblocking(err_read.fd, true);
    if (in_write.fd >= 0) set_nonblocking(in_write.fd, true);

    BoundedCapture out(limits.keep_head, limits.keep_tail), err(limits.keep_head, limits.keep_tail);
    std::string_view input = command.input ? std::string_view(*command.input) : std::string_view{};
    size_t input_done = 0;
    if (in_write.fd >= 0 && input.empty()) in_write.reset();

    ProcessOutput result;
    int status = 0;
    bool exited = false;
    auto deadline = Clock::now() + limits.limit;
    Clock::time_point grace_end{};
    Clock::time_point next_line{};
    // Points at the capture read last, whose recent bytes feed on_line.
    BoundedCapture* latest = nullptr;
    std::string line_sent;
    while (true) {
        auto now = Clock::now();
        if (!exited) {
            pid_t reaped = ::waitpid(pid, &status, WNOHANG);
            // ECHILD: someone else reaped it (a process that ignores SIGCHLD);
            // it has ended all the same, with a status nobody can know.
            if (reaped == pid || (reaped < 0 && errno == ECHILD)) {
                if (reaped < 0) status = -1;
                exited = true;
                // After the exit, readers get reader_grace for output still in the pipes.
                grace_end = now + limits.reader_grace;
            }
        }
        // SIGKILL goes to the whole group and to the child itself. The blocking waitpid then reaps
        // it, retrying when a signal interrupts.
        if (!exited && now >= deadline) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            exited = true;
            result.timed_out = true;
            grace_end = Clock::now() + limits.reader_grace;
        }
        bool readers_open = out_read.fd >= 0 || err_read.fd >= 0;
        // The loop ends once the child has ended and both pipes reached end of file, or the grace
        // period is over.
        if (exited && (!readers_open || Clock::now() >= grace_end)) break;

        std::vector<pollfd> polls;
        if (out_read.fd >= 0) polls.push_back({out_read.fd, POLLIN, 0});
        if (err_read.fd >= 0) polls.push_back({err_read.fd, POLLIN, 0});
        if (in_write.fd >= 0) polls.push_back({in_write.fd, POLLOUT, 0});
        // While running, a wait stops at the deadline when that is nearer than 50 ms (20 ms left
        // waits 20). After the exit it aims at the grace end, and the clamp still caps every wait
        // at 50 ms.
        auto until = exited ? grace_end : std::min(deadline, Clock::now() + std::chrono::milliseconds(50));
        long long left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        int wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 50));
        // With nothing to poll, sleeping keeps the waitpid and deadline checks going.
        if (polls.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
            continue;
        }
        // A timeout or a failed poll goes straight back to the waitpid and deadline checks.
        if (::poll(polls.data(), polls.size(), wait_ms) <= 0) continue;
        for (const auto& p : polls) {
            if (!p.revents) continue;
            if (p.fd == out_read.fd) {
                latest = &out;
                if (!drain(out_read.fd, out)) out_read.reset();
            }
            if (p.fd == err_read.fd) {
                latest = &err;
                if (!drain(err_read.fd, err)) err_read.reset();
            }
            if (p.fd == in_write.fd) {
                // Partial sends advance input_done. A hard error such as EPIPE, or sending the
                // last byte, closes the write end so the child sees end of file.
                ssize_t n = ::send(in_write.fd, input.data() + input_done, input.size() - input_done, MSG_NOSIGNAL);
                if (n > 0) input_done += static_cast<size_t>(n);
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || input_done == input.size()) in_write.reset();
            }
        }
        // Only while the child runs, no more often than line_every, and only when the line differs
        // from the last one sent. An unchanged line does not move next_line forward.
        if (limits.on_line && latest && !exited && Clock::now() >= next_line) {
            std::string line = last_line(latest->recent());
            if (!line.empty() && line != line_sent) {
                limits.on_line(line);
                line_sent = std::move(line);
                next_line = Clock::now() + limits.line_every;
            }
        }
    }

    std::vector<int> leftover;
    if (out_read.fd >= 0) {
        // One last read of what is already buffered. Pipes still open here, held by something the
        // child left running, go to the background reader.
        drain(out_read.fd, out);
        leftover.push_back(out_read.release());
    }
    if (err_read.fd >= 0) {
        drain(err_read.fd, err);
        leftover.push_back(err_read.release());
    }
    if (!leftover.empty()) discard_in_background(std::move(leftover));

    result.stdout_dropped = out.dropped();
    result.stderr_dropped = err.dropped();
    result.stdout_text = out.text();
    result.stderr_text = err.text();
    // Set only for a normal exit that neither timed out nor had an unknown status. A child killed
    // by a signal leaves exit_code at ProcessOutput's default.
    if (status != -1 && WIFEXITED(status) && !result.timed_out) result.exit_code = WEXITSTATUS(status);
    return result;
}

Result<ProcessOutput> run_with_timeout(const ProcessCommand& command, int timeout_secs) {
    RunLimits limits;
    // A negative timeout becomes zero seconds.
    limits.limit = std::chrono::seconds(std::max(timeout_secs, 0));
    return run_process(command, limits);
}
