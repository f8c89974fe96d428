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

namespace testkit {

std::string make_temp_dir(const std::string& prefix) {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/" + prefix + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

void remove_tree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

TempHome::TempHome() : path_(make_temp_dir("kelvo-home")) {
    if (const char* old = std::getenv("KELVO_HOME")) {
        had_old_ = true;
        old_home_ = old;
    }
    ::setenv("KELVO_HOME", path_.c_str(), 1);
}

TempHome::~TempHome() {
    if (had_old_)
        ::setenv("KELVO_HOME", old_home_.c_str(), 1);
    else
        ::unsetenv("KELVO_HOME");
    remove_tree(path_);
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

unsigned file_mode(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::vector<json> run_program(const std::string& binary, const std::vector<std::string>& args,
                              const std::vector<std::string>& input_lines, const std::vector<std::string>& env,
                              int timeout_secs) {
    int in_pipe[2], out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        for (const auto& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
        std::vector<char*> argv{const_cast<char*>(binary.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(binary.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    std::string input;
    for (const auto& line : input_lines) input += line + "\n";
    ::signal(SIGPIPE, SIG_IGN);
    (void)::write(in_pipe[1], input.data(), input.size());
    ::close(in_pipe[1]);

    std::string output;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_secs);
    char buf[65536];
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd p{out_pipe[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
        if (n <= 0) break;
        output.append(buf, static_cast<size_t>(n));
    }
    ::close(out_pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);

    std::vector<json> lines;
    std::istringstream stream(output);
    std::string line;
    while (std::getline(stream, line))
        if (!line.empty()) lines.push_back(json::parse(line, nullptr, false));
    return lines;
}

}  // namespace testkit
