/*
 * Starts the program as a child with its standard input fed from a pipe and its output and errors
 * sent to files in a fresh temporary folder. It then polls for the child's exit, killing it past
 * the limit, and reads both files back before removing the folder. wait_for is the shared polling
 * loop; the optional `during` callback runs after the input is written and before the wait begins.
 */
#include "tests/terminal/run_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/testkit/testkit.h"

bool wait_for(const std::function<bool()>& condition, int limit_secs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_secs);
    while (!condition()) {
        // The deadline is checked only after a failed check, so a condition that becomes true at
        // the last moment still counts.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

ChildRun run_child(const std::vector<std::string>& args, const std::string& input,
                   const std::function<void(pid_t)>& during, int limit_secs) {
    std::string dir = testkit::make_temp_dir("kelvo-run-child");
    std::string out_path = dir + "/out", err_path = dir + "/err";
    int in[2];
    if (::pipe(in) != 0) return {};
    ::signal(SIGPIPE, SIG_IGN);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::close(in[0]);
        ::close(in[1]);
        // Files rather than pipes, so the child never blocks on a full output pipe while the
        // parent is busy in `during` or the wait.
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(err, 2);
        std::vector<char*> argv{const_cast<char*>(KELVO_BINARY)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(KELVO_BINARY, argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    (void)::write(in[1], input.data(), input.size());
    ::close(in[1]);
    if (during) during(pid);
    int status = 0;
    // WNOHANG keeps waitpid from blocking, so the loop can give up at the deadline.
    bool ended = wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit_secs);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ChildRun run;
    // A child that was killed or ended by a signal reports -1.
    run.status = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = testkit::read_text(out_path);
    run.err = testkit::read_text(err_path);
    testkit::remove_tree(dir);
    return run;
}
