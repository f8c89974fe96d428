// `kelvo bridge` from process start to its answer to the first get_state, against a
// native program that only starts libcurl and answers one line. The two take
// turns, so a change of load falls on both; medians of the rounds
// (`bridge_start_bench [rounds]`, 30 by default).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <filesystem>
#include <string>

namespace {

// Starts `argv`, writes one request line, waits for the first output line and the
// end of the process; the milliseconds until the answer.
double first_answer(const char* const* argv) {
    auto start = std::chrono::steady_clock::now();
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[1]);
        ::close(out[0]);
        ::execv(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    const char request[] = "{\"id\":1,\"cmd\":\"get_state\"}\n";
    (void)::write(in[1], request, sizeof request - 1);
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') {
    }
    double answered = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ::close(in[1]);
    ::close(out[0]);
    int status;
    ::waitpid(pid, &status, 0);
    return answered;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    std::string home = std::filesystem::temp_directory_path().string() + "/kelvo-bench-bridge";
    ::setenv("KELVO_HOME", home.c_str(), 1);
    const char* floor_argv[] = {CURL_FLOOR, nullptr};
    const char* bridge_argv[] = {KELVO_BINARY, "bridge", nullptr};
    first_answer(bridge_argv);  // the home is made once, as on a user's machine
    std::vector<double> floor, bridge;
    for (int i = 0; i < rounds; ++i) {
        floor.push_back(first_answer(floor_argv));
        bridge.push_back(first_answer(bridge_argv));
    }
    std::filesystem::remove_all(home);
    double f = median(floor), b = median(bridge);
    std::printf("median of %d rounds: bridge first get_state %.1f ms, libcurl floor %.1f ms, ratio %.2f\n", rounds, b, f,
                b / f);
    std::printf("ROW\tbridge first get_state / libcurl start\t%.2f\t-\t-\n", b / f);
    return 0;
}
