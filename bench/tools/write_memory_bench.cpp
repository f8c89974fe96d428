// The memory a large write_file costs the program that runs it: `kelvo bridge`
// runs one turn in which the (fake) model writes 100 MB with write_file, and
// the same turn writing 1 KB, interleaved; each process's peak resident size
// comes from the kernel when it exits. The row is the rise of the peak per byte
// written: the content must be held once as it arrives from the provider, so 1
// is the floor, and 2 would mean the program holds it twice.
// Usage: write_memory_bench [rounds] [megabytes]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/config.h"
#include "tests/fakes/fake_model_server.h"
#include "tests/testkit/testkit.h"

namespace {

// A child's peak counts what it held before it ran the bridge, which for a
// child of this benchmark would be the benchmark's own 100 MB. So the bridges
// are started by a helper forked first, while this program holds nothing: it
// reads the path of an input file, runs `kelvo bridge` on it until it exits
// and answers with the bridge's peak resident size in kilobytes.
struct Launcher {
    int requests = -1, answers = -1;

    static Launcher start() {
        int req[2], rep[2];
        if (::pipe(req) != 0 || ::pipe(rep) != 0) std::abort();
        if (::fork() == 0) {
            ::close(req[1]);
            ::close(rep[0]);
            serve(req[0], rep[1]);
        }
        ::close(req[0]);
        ::close(rep[1]);
        return {req[1], rep[0]};
    }

    [[noreturn]] static void serve(int requests, int answers) {
        char path[4096];
        for (;;) {
            ssize_t n = ::read(requests, path, sizeof path - 1);
            if (n <= 0) ::_exit(0);
            path[n] = '\0';
            pid_t pid = ::fork();
            if (pid == 0) {
                int in = ::open(path, O_RDONLY);
                int null = ::open("/dev/null", O_WRONLY);
                ::dup2(in, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
                char* argv[] = {const_cast<char*>(KELVO_BINARY), const_cast<char*>("bridge"), nullptr};
                ::execv(KELVO_BINARY, argv);
                ::_exit(127);
            }
            int status = 0;
            rusage usage{};
            ::wait4(pid, &status, 0, &usage);
            long peak_kb = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? usage.ru_maxrss : -1;
            if (::write(answers, &peak_kb, sizeof peak_kb) != sizeof peak_kb) ::_exit(1);
        }
    }

    // The peak resident size in bytes of a bridge given `input`.
    size_t bridge_peak(const std::string& input_file) const {
        long peak_kb = -1;
        if (::write(requests, input_file.data(), input_file.size()) != static_cast<ssize_t>(input_file.size()) ||
            ::read(answers, &peak_kb, sizeof peak_kb) != sizeof peak_kb || peak_kb < 0) {
            std::fprintf(stderr, "the bridge failed\n");
            std::exit(1);
        }
        return static_cast<size_t>(peak_kb) * 1024;
    }
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    size_t megabytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100;
    testkit::TempHome home;
    std::string work = testkit::make_temp_dir("kelvo-write-bench");
    Launcher launcher = Launcher::start();  // with the home set, before anything large or any thread
    FakeModelServer srv;
    testkit::write_text(home.file("hosts.json"), json{{"providers", {{"openai", srv.base_url()}}}}.dump());
    if (!save_config(AppConfig{"openai", "sk-x", "gpt-4o", "", "OpenAI"})) return 1;

    // One turn: the model writes `bytes`, then answers, then names the conversation.
    auto turn = [&](size_t bytes, int round) {
        std::string target = work + "/out-" + std::to_string(round) + ".txt";
        std::string content(bytes, 'x');
        for (size_t at = 0; at < bytes; at += 80) content[at] = '\n';
        std::string args = json{{"path", target}, {"content", std::move(content)}}.dump();
        srv.script({FakeReply::chat_tool_call("call_1", "write_file", args), FakeReply::chat_text("写好了。"),
                    FakeReply::chat_text("标题")});
        std::string line = json{{"id", 1},
                                {"cmd", "send_message"},
                                {"args", {{"sessionId", "s9" + std::to_string(1000 + round)}, {"text", "写文件"}, {"mode", "auto"}}}}
                               .dump() + "\n";
        std::string input = work + "/input.jsonl";
        testkit::write_text(input, line);
        size_t peak = launcher.bridge_peak(input);
        if (std::filesystem::file_size(target) != bytes) {
            std::fprintf(stderr, "the file was not written whole\n");
            std::exit(1);
        }
        std::filesystem::remove(target);
        // Each turn starts from the same home: a bridge that found the last
        // turn's conversation of 100 MB would read it at start.
        for (const auto& entry : std::filesystem::directory_iterator(home.path()))
            if (entry.path().filename() != "config.json" && entry.path().filename() != "hosts.json")
                std::filesystem::remove_all(entry.path());
        return static_cast<double>(peak);
    };

    const size_t big = megabytes << 20, small = 1024;
    std::vector<double> big_peaks, small_peaks;
    for (int round = 0; round < rounds; ++round) {
        small_peaks.push_back(turn(small, 2 * round));
        big_peaks.push_back(turn(big, 2 * round + 1));
    }
    testkit::remove_tree(work);
    double big_peak = median(big_peaks), small_peak = median(small_peaks);
    double growth = (big_peak - small_peak) / static_cast<double>(big);
    std::printf("rounds %d, interleaved, medians of whole bridge processes\n", rounds);
    std::printf("peak with a 1 KB write      %8.1f MiB\n", small_peak / 1048576);
    std::printf("peak with a %zu MB write   %8.1f MiB\n", megabytes, big_peak / 1048576);
    std::printf("ROW\tpeak memory rise / bytes written (write_file %zu MB)\t%.2f\t2\t%s\n", megabytes, growth,
                growth <= 2.0 ? "yes" : "no");
    return 0;
}
