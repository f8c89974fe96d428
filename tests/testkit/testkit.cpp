/*
 * Implements the helpers declared in testkit.h: scoped environment changes and a throwaway
 * KELVO_HOME, small file readers, /proc-based checks that a process has ended, and two ways to
 * drive a child program over pipes. start_piped is the shared core. run_program writes all input
 * at once, closes stdin and collects output until EOF or a deadline. LiveProgram keeps the pipes
 * open so send and wait_for can alternate. Both parse output as one JSON value per non-empty line
 * without throwing, and both end by reaping the child with waitpid.
 */
#include "tests/testkit/testkit.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace testkit {

std::string make_temp_dir(const std::string& prefix) {
    // mkdtemp replaces the trailing XXXXXX in place, so the string's own buffer (writable through
    // data() since C++17) becomes the created folder's path.
    std::string pattern = std::filesystem::temp_directory_path().string() + "/" + prefix + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

void remove_tree(const std::string& path) {
    std::error_code ec;
    // The error_code overload keeps a missing or partly removed tree from throwing, which matters
    // because ~TempHome calls this from a destructor.
    std::filesystem::remove_all(path, ec);
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into old_ at once, because a later setenv of the same name may
    // invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

// path_ is declared before kelvo_home_, so the folder exists before KELVO_HOME points at it. On
// destruction the body of ~TempHome removes the tree first, and only then does kelvo_home_ restore
// the variable.
TempHome::TempHome() : path_(make_temp_dir("kelvo-home")), kelvo_home_("KELVO_HOME", path_) {}

TempHome::~TempHome() { remove_tree(path_); }

void write_text(const std::string& path, const std::string& text) {
    // Truncates any existing file; binary mode writes the bytes unchanged.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string read_text(const std::string& path) {
    // A file that cannot be opened yields an empty string rather than an error, which
    // process_alive relies on to treat a vanished /proc entry as ended.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

unsigned file_mode(const std::string& path) {
    struct stat st;
    // A path that cannot be stat'ed reports 0. The mask 07777 keeps the permission bits plus
    // setuid, setgid and sticky, so a regular file with st_mode 0100600 gives 0600.
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> lines;
    std::string text = read_text(path);
    size_t start = 0;
    // Only text up to each newline is taken: "a\nb\nc" gives {"a", "b"}, dropping the unfinished
    // "c".
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;
}

bool process_alive(pid_t pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    // The command name in parentheses may itself contain ')' or spaces, so the last ')' is
    // searched for; the state letter sits two characters after it, as in "1234 (node) S ...".
    auto close = stat.rfind(')');
    if (close == std::string::npos || stat.size() <= close + 2) return false;
    char state = stat[close + 2];
    // X marks a dead task, and any state other than Z (zombie) counts as alive.
    if (state == 'X') return false;
    if (state != 'Z') return true;
    // The first thread of a process turns zombie as soon as it exits, while the
    // others (a Node server's helper threads) may still be running down; until
    // they are gone its parent cannot see the exit, so the process still counts.
    std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
    auto threads = status.find("\nThreads:");
    // 9 is the length of "\nThreads:", so atoi reads the count that follows it; a missing field
    // counts as gone.
    return threads != std::string::npos && std::atoi(status.c_str() + threads + 9) > 1;
}

bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Polls every 20 ms; a process that is already gone returns true at once without looking at
    // the clock.
    while (process_alive(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Everything the child needs is built before fork: the tests that call this run
// threads, and a child of a threaded process may only make async-signal-safe calls.
Piped start_piped(const std::string& binary, const std::vector<std::string>& args,
                  const std::vector<std::string>& env) {
    // As putenv takes them: "NAME=value" sets NAME, a bare "NAME" removes it.
    auto name_of = [](std::string_view kv) { return kv.substr(0, kv.find('=')); };
    // Copies the parent's environment minus every name that any env entry mentions, then appends
    // only the entries that carry '=': with env {"HOME=/x", "LANG"} the child gets HOME=/x and no
    // LANG.
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        bool overridden = false;
        for (const auto& kv : env) overridden = overridden || name_of(kv) == name_of(entry);
        if (!overridden) environment.emplace_back(entry);
    }
    for (const auto& kv : env)
        if (kv.find('=') != std::string::npos) environment.push_back(kv);
    // envp and argv point into environment, binary and args, all of which outlive the execve in
    // the child.
    std::vector<char*> envp;
    for (auto& kv : environment) envp.push_back(kv.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int in_pipe[2], out_pipe[2];
    // O_CLOEXEC keeps these ends out of any program exec'd later, so a pipe reaches EOF only when
    // its real holders close it; dup2 clears the flag on descriptors 0 and 1, so the child keeps
    // those.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    // In the child only dup2, execve and _exit run; 127 is the exit status when execve fails.
    if (pid == 0) {
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::execve(binary.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    // The parent keeps only the write end of stdin and the read end of stdout; with the child's
    // ends closed, reads on out reach EOF once the child exits.
    return {pid, in_pipe[1], out_pipe[0]};
}

std::vector<json> run_program(const std::string& binary, const std::vector<std::string>& args,
                              const std::vector<std::string>& input_lines, const std::vector<std::string>& env,
                              int timeout_secs) {
    auto [pid, in, out] = start_piped(binary, args, env);
    std::string input;
    // All input is joined with newline endings and written in one call, after SIGPIPE is ignored
    // so that a child exiting early makes write fail instead of killing the test; stdin is then
    // closed so the child sees EOF.
    for (const auto& line : input_lines) input += line + "\n";
    ::signal(SIGPIPE, SIG_IGN);
    (void)::write(in, input.data(), input.size());
    ::close(in);

    std::string output;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_secs);
    char buf[65536];
    while (true) {
        // The poll timeout is the time left. After a timeout or interruption the loop rechecks the
        // deadline, and once it has passed the child is killed and the output read so far is kept.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd p{out, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t n = ::read(out, buf, sizeof buf);
        // 0 means the child closed its stdout, normally by exiting.
        if (n <= 0) break;
        output.append(buf, static_cast<size_t>(n));
    }
    ::close(out);
    // waitpid reaps the child in every case, including after SIGKILL.
    int status = 0;
    ::waitpid(pid, &status, 0);

    std::vector<json> lines;
    std::istringstream stream(output);
    std::string line;
    while (std::getline(stream, line))
        if (!line.empty()) lines.push_back(json::parse(line, nullptr, false));
    return lines;
}

// SIGPIPE is ignored so that a send to a program that has already exited fails quietly.
LiveProgram::LiveProgram(const std::string& binary, const std::vector<std::string>& args,
                         const std::vector<std::string>& env) {
    ::signal(SIGPIPE, SIG_IGN);
    auto started = start_piped(binary, args, env);
    pid_ = started.pid;
    in_ = started.in;
    out_ = started.out;
}

// Closing stdin first lets the program end on EOF. Reading stops at EOF or after 30 s, and the 100
// ms poll keeps the clock checked.
LiveProgram::~LiveProgram() {
    if (in_ >= 0) ::close(in_);
    // Drains the output so the program never blocks on a full pipe while ending.
    char buf[65536];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        if (::read(out_, buf, sizeof buf) <= 0) break;
    }
    // Only a program still alive after the draining is killed; waitpid then reaps it either way.
    if (process_alive(pid_)) ::kill(pid_, SIGKILL);
    ::close(out_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

void LiveProgram::send(const std::string& line) {
    std::string text = line + "\n";
    (void)::write(in_, text.data(), text.size());
}

// Lines already read but not yet offered to a matcher are tried first, so a line that arrived in
// the same read as an earlier match is not lost. Each line is offered to at most one call, and
// lines that fail a match are skipped by later calls too.
json LiveProgram::wait_for(const std::function<bool(const json&)>& match, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    for (;;) {
        while (matched_upto_ < lines_.size())
            if (match(lines_[matched_upto_++])) return lines_[matched_upto_ - 1];
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A timeout and an EOF both give a discarded value.
        if (left.count() <= 0) return json(json::value_t::discarded);
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) return json(json::value_t::discarded);
        // pending_ keeps a partial line across reads; each complete line is parsed and erased, and
        // empty lines are dropped.
        pending_.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = pending_.find('\n')) != std::string::npos; pending_.erase(0, nl + 1))
            if (nl > 0) lines_.push_back(json::parse(pending_.substr(0, nl), nullptr, false));
    }
}

}  // namespace testkit
