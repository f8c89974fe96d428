// One task of one step (an answer, then the new conversation's title) against
// the fake provider, whole process against whole process, interleaved:
//   kelvo run --json "task"                       until it exits
//   kelvo bridge, one send_message, end of input  until it exits
// Prints the median of each and their ratio. Usage: terminal_run_bench [rounds]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/config.h"
#include "tests/fakes/fake_model_server.h"
#include "tests/testkit/testkit.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs the program with `input` on standard input and its output thrown away;
// the wall time from fork to exit, in milliseconds.
double timed_run(const std::vector<std::string>& args, const std::string& input) {
    int in[2];
    if (::pipe(in) != 0) std::abort();
    auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::close(in[0]);
        ::close(in[1]);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<char*> argv{const_cast<char*>(KELVO_BINARY)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(KELVO_BINARY, argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    (void)::write(in[1], input.data(), input.size());
    ::close(in[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the run failed (status %d)\n", status);
        std::exit(1);
    }
    return ms;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    testkit::TempHome home;
    FakeModelServer srv;
    testkit::write_text(home.file("hosts.json"), json{{"providers", {{"openai", srv.base_url()}}}}.dump());
    if (!save_config(AppConfig{"openai", "sk-x", "gpt-4o", "", "OpenAI"})) return 1;

    std::vector<double> run_ms, bridge_ms;
    for (int round = 0; round < rounds; ++round) {
        srv.script({FakeReply::chat_text("这是回答。"), FakeReply::chat_text("标题")});
        run_ms.push_back(timed_run({"run", "--json", "回答一句话"}, ""));

        srv.script({FakeReply::chat_text("这是回答。"), FakeReply::chat_text("标题")});
        std::string line = json{{"id", 1},
                                {"cmd", "send_message"},
                                {"args", {{"sessionId", "s9" + std::to_string(1000 + round)}, {"text", "回答一句话"}, {"mode", "ask"}}}}
                               .dump() + "\n";
        bridge_ms.push_back(timed_run({"bridge"}, line));
    }
    double run = median(run_ms), bridge = median(bridge_ms);
    std::printf("rounds %d, interleaved, medians of whole processes\n", rounds);
    std::printf("kelvo run --json    %8.1f ms\n", run);
    std::printf("kelvo bridge        %8.1f ms\n", bridge);
    std::printf("ratio run / bridge  %8.2f\n", run / bridge);
    return 0;
}
