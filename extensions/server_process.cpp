#include "extensions/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "base/process.h"
#include "base/sandbox.h"
#include "extensions/server_questions.h"

extern char** environ;

namespace {

std::string os_error(int code) { return std::strerror(code); }

// The program the server's PATH finds for `command` (a name without "/").
std::string find_program(const std::string& command, const std::string& path) {
    if (command.find('/') != std::string::npos) return command;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        if (!dir.empty()) {
            std::string candidate = dir + "/" + command;
            struct stat st;
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return "";
}

// What a server inherits from Kelvo: who and where the user is, the locale, the
// desktop session and the proxy. Everything else (API keys among it) stays with
// Kelvo; a server that needs more gets it from its own "env" in mcp.json.
bool inherited_by_servers(const std::string& name) {
    static const std::set<std::string> names = {
        "HOME",        "USER",       "LOGNAME",     "PATH",        "SHELL",    "TERM",
        "LANG",        "DISPLAY",    "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
        "http_proxy",  "https_proxy", "no_proxy",   "all_proxy",   "ftp_proxy",
        "HTTP_PROXY",  "HTTPS_PROXY", "NO_PROXY",   "ALL_PROXY",   "FTP_PROXY"};
    return names.contains(name) || name.starts_with("LC_") || name.starts_with("XDG_");
}

std::vector<std::string> server_environment(const SpawnRequest& request, std::string& path_out) {
    std::map<std::string, std::string> vars;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string item = *entry;
        auto eq = item.find('=');
        if (eq != std::string::npos && inherited_by_servers(item.substr(0, eq)))
            vars[item.substr(0, eq)] = item.substr(eq + 1);
    }
    std::string inherited_path = vars.contains("PATH") ? vars["PATH"] : "";
    for (const auto& [name, value] : request.env) vars[name] = value;
    // GUI launches get a bare PATH; the usual install places of node, uv and
    // friends come first so "npx …" and "uvx …" resolve as they do in a terminal.
    const char* home_env = std::getenv("HOME");
    std::string home = home_env ? home_env : "/tmp";
    std::string path = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/opt/homebrew/sbin:" + home +
                       "/.local/bin:" + home + "/.cargo/bin:" + home + "/.bun/bin:" + home + "/.volta/bin:" + home +
                       "/.npm-global/bin";
    if (!inherited_path.empty()) path += ":" + inherited_path;
    vars["PATH"] = path;
    path_out = path;
    std::vector<std::string> out;
    for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

std::vector<char*> pointers(std::vector<std::string>& items) {
    std::vector<char*> out;
    for (auto& item : items) out.push_back(item.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

Result<std::unique_ptr<ServerProcess>> ServerProcess::start(const SpawnRequest& request, MessageFilter filter) {
    std::string path;
    std::vector<std::string> env = server_environment(request, path);
    std::string program = find_program(request.command, path);
    if (program.empty()) return fail("spawn failed:" + os_error(ENOENT));

    auto env_ptrs = pointers(env);

    // Checked here because under bubblewrap a missing program would only show as
    // a server that hangs up before its handshake.
    if (::access(program.c_str(), X_OK) != 0) return fail("spawn failed:" + os_error(errno));

    int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    for (auto& pipe : pipes) {
        if (::pipe2(pipe, O_CLOEXEC) == 0) continue;
        int code = errno;
        for (auto& opened : pipes)
            for (int fd : opened)
                if (fd >= 0) ::close(fd);
        return fail("spawn failed:" + os_error(code));
    }
    auto& in_pipe = pipes[0];
    auto& out_pipe = pipes[1];
    auto& err_pipe = pipes[2];

    // Its own process group, so ending the server also ends the helpers it starts
    // (npx runs the real server as its child). The program is a resolved path.
    ChildSpec child{program, {request.command}, in_pipe[0], out_pipe[1], err_pipe[1]};
    child.argv.insert(child.argv.end(), request.args.begin(), request.args.end());
    sandbox::own_process_namespace(child.program, child.argv);
    child.envp = env_ptrs.data();
    auto spawned = spawn_child(child);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (!spawned) {
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return fail("spawn failed:" + spawned.error());
    }
    pid_t pid = *spawned;

    std::unique_ptr<ServerProcess> process(new ServerProcess());
    process->pid_ = pid;
    process->in_fd_ = in_pipe[1];
    process->out_fd_ = out_pipe[0];
    process->err_fd_ = err_pipe[0];
    process->filter_ = std::move(filter);
    // Writes never block: a server that stops reading must not hold the lock
    // that ending it needs.
    ::fcntl(process->in_fd_, F_SETFL, ::fcntl(process->in_fd_, F_GETFL) | O_NONBLOCK);
    ::fcntl(process->out_fd_, F_SETFL, ::fcntl(process->out_fd_, F_GETFL) | O_NONBLOCK);
    ::fcntl(process->err_fd_, F_SETFL, ::fcntl(process->err_fd_, F_GETFL) | O_NONBLOCK);
    if (::pipe2(process->wake_, O_CLOEXEC) != 0 || ::pipe2(process->notify_, O_CLOEXEC | O_NONBLOCK) != 0) {
        process->closed_ = true;  // the caller sees a disconnected server and ends it
        return process;
    }
    try {
        process->reader_ = std::thread([p = process.get()] { p->read_loop(); });
    } catch (const std::exception&) {
        process->closed_ = true;
    }
    return process;
}

ServerProcess::~ServerProcess() {
    terminate(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
    if (wake_[1] >= 0) {
        char byte = 1;
        [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);
    }
    if (reader_.joinable()) reader_.join();
    for (int fd : {out_fd_, err_fd_, wake_[0], wake_[1], notify_[0], notify_[1]})
        if (fd >= 0) ::close(fd);
}

void ServerProcess::notify_waiter() {
    if (waiters_.load() == 0 || notify_[1] < 0) return;
    char byte = 1;
    [[maybe_unused]] auto n = ::write(notify_[1], &byte, 1);  // a full pipe already says it
}

void ServerProcess::push(json message) {
    if (filter_ && filter_(*this, message)) return;
    {
        std::lock_guard lock(inbox_mutex_);
        inbox_.push_back(std::move(message));
    }
    notify_waiter();
}

void ServerProcess::mark_closed() {
    {
        std::lock_guard lock(inbox_mutex_);
        closed_ = true;
    }
    notify_waiter();
}

void ServerProcess::pump() {
    std::lock_guard lock(read_mutex_);
    {
        // After a message over the limit nothing more is read: the connection is over.
        std::lock_guard fault_lock(inbox_mutex_);
        if (!fault_.empty()) return;
    }
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(out_fd_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (got <= 0) {
            mark_closed();
            return;
        }
        partial_.append(buffer, static_cast<size_t>(got));
        // A long message arrives in many reads: search only the new bytes.
        size_t start = 0;
        bool over = false;
        for (size_t nl; (nl = partial_.find('\n', std::max(start, scanned_))) != std::string::npos; start = nl + 1) {
            std::string_view line(partial_.data() + start, nl - start);
            // Refused before it is parsed, however it arrived.
            if (line.size() > MAX_MESSAGE_BYTES) {
                over = true;
                break;
            }
            if (!jsonx::check_depth(line)) continue;  // too deep to parse without exhausting the stack
            json message = parse_server_message(line);
            if (!message.is_discarded()) push(std::move(message));
        }
        if (over || partial_.size() - start > MAX_MESSAGE_BYTES) {
            partial_.clear();
            partial_.shrink_to_fit();
            {
                std::lock_guard fault_lock(inbox_mutex_);
                fault_ = message_over_limit();
            }
            mark_closed();
            return;
        }
        partial_.erase(0, start);
        scanned_ = partial_.size();
        // The room a long message took is given back once it is read.
        if (partial_.capacity() > (size_t{1} << 20) && partial_.size() < partial_.capacity() / 4) partial_.shrink_to_fit();
    }
}

void ServerProcess::drain_stderr() {
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(err_fd_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        std::lock_guard lock(stderr_mutex_);
        stderr_tail_.append(buffer, static_cast<size_t>(got));
        if (stderr_tail_.size() > STDERR_TAIL_BYTES) {
            // Whole lines only: the cut starts after a line feed when there is one.
            size_t cut = stderr_tail_.size() - STDERR_TAIL_BYTES;
            size_t nl = stderr_tail_.find('\n', cut);
            stderr_tail_.erase(0, nl != std::string::npos && nl + 1 < stderr_tail_.size() ? nl + 1 : cut);
        }
    }
}

std::string ServerProcess::stderr_tail() {
    drain_stderr();
    std::lock_guard lock(stderr_mutex_);
    return stderr_tail_;
}

McpError ServerProcess::fault() {
    std::lock_guard lock(inbox_mutex_);
    return {McpError::Kind::Transport, 0, nullptr, fault_};
}

McpStatus ServerProcess::send(const OutgoingMessage& out) {
    auto written = write_line(jsonx::dump(out.message), out.deadline);
    if (!written) return mcp_fail(McpError::Kind::Transport, written.error());
    return {};
}

void ServerProcess::read_loop() {
    bool stderr_open = true;
    for (;;) {
        pollfd fds[3] = {{out_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}, {stderr_open ? err_fd_ : -1, POLLIN, 0}};
        int n = ::poll(fds, 3, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || fds[1].revents) break;
        if (fds[2].revents) {
            drain_stderr();
            // A closed stream with nothing left to read would wake poll for ever.
            if ((fds[2].revents & (POLLHUP | POLLERR)) && !(fds[2].revents & POLLIN)) stderr_open = false;
        }
        if (!fds[0].revents) continue;
        pump();
        std::lock_guard lock(inbox_mutex_);
        if (closed_) return;
    }
    mark_closed();
}

bool ServerProcess::exited() {
    std::lock_guard lock(io_mutex_);
    if (reaped_) return true;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return false;
    reaped_ = true;  // exited, or its state cannot be read
    return true;
}

Status ServerProcess::write_line(std::string_view line, std::chrono::steady_clock::time_point deadline) {
    std::string record(line);
    record.push_back('\n');
    std::lock_guard writer(write_mutex_);
    // A server that stopped reading must give EPIPE here, not end Kelvo with SIGPIPE.
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    std::string error;
    size_t done = 0;
    while (done < record.size()) {
        // The exit lock is held for one write or one short wait at a time, and
        // let go at once when the server is being ended.
        if (ending_.load()) {
            error = os_error(EPIPE);
            break;
        }
        std::lock_guard lock(io_mutex_);
        if (in_fd_ < 0) {
            error = os_error(EPIPE);
            break;
        }
        ssize_t n = ::write(in_fd_, record.data() + done, record.size() - done);
        if (n >= 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            error = os_error(errno);
            break;
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            error = "the server takes in nothing more";
            break;
        }
        pollfd ready{in_fd_, POLLOUT, 0};
        ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
    }
    if (!error.empty()) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    if (!error.empty()) return fail("write failed:" + error);
    return {};
}

ServerProcess::Wait ServerProcess::next_message(json& out, std::chrono::steady_clock::time_point deadline) {
    struct Waiting {
        std::atomic<int>& count;
        explicit Waiting(std::atomic<int>& c) : count(c) { ++count; }
        ~Waiting() { --count; }
    } waiting(waiters_);
    for (;;) {
        {
            std::lock_guard lock(inbox_mutex_);
            if (!inbox_.empty()) {
                out = std::move(inbox_.front());
                inbox_.pop_front();
                return Wait::Message;
            }
            if (closed_) return Wait::Closed;
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Wait::TimedOut;
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {notify_[0], POLLIN, 0}};
        int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 60000)));
        if (n < 0 && errno != EINTR) return Wait::Closed;
        if (n <= 0) continue;
        if (fds[1].revents) {
            char drain[64];
            while (::read(notify_[0], drain, sizeof drain) > 0) {
            }
        }
        if (fds[0].revents) pump();
    }
}

bool ServerProcess::wait_exit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r != 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ServerProcess::terminate(std::chrono::milliseconds input_grace, std::chrono::milliseconds term_grace) {
    ending_.store(true);
    std::lock_guard lock(io_mutex_);
    if (terminated_) return;
    terminated_ = true;
    if (in_fd_ >= 0) {
        ::close(in_fd_);
        in_fd_ = -1;
    }
    if (pid_ <= 0 || reaped_) return;
    if (!wait_exit(input_grace)) {
        ::kill(-pid_, SIGTERM);
        if (!wait_exit(term_grace)) {
            ::kill(-pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    reaped_ = true;
    // Helpers the server started may outlive it and keep the pipe open; they are
    // in its group, whose id cannot have been reused yet: it was reaped just now.
    ::kill(-pid_, SIGKILL);
}
