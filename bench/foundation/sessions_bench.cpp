// Thousands of conversations and long ones, each call made by a fresh process
// (as Kelvo starts) and timed whole, from its start to its end, against the
// floors of the system tools timed the same way, the two sides taking turns:
// the first sessions_list with and without the index against `ls -l` of the
// folder, the first search for a rare and for a common word against `grep -rl`,
// session_load of a 2,000-message conversation against parsing its file once,
// the newest window of an 8,000-message conversation against that of a
// 200-message one, and a get_state sent to `kelvo bridge` right behind a
// sessions_list against the same in an empty home. Medians of five rounds (fifteen
// for the rows of a few tens of milliseconds); each
// line prints its ratio and the goal, and a ROW line for scripts/bench.sh.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "store/session_store.h"
#include "text/files.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

constexpr int SESSIONS = 10000;
constexpr int MESSAGES = 50;
constexpr const char* LONG_ID = "s1";
constexpr const char* LONGEST_ID = "s2";  // 8,000 messages
constexpr const char* SHORT_ID = "s3";    // 200 messages

// 10,000 conversations of 50 messages (about 9 KB each), one of them with a rare
// word, and conversations of 2,000 (about 5 MB), 8,000 and 200 messages with tool calls.
void build_corpus(const std::string& home) {
    std::filesystem::remove_all(home);
    ::setenv("KELVO_HOME", home.c_str(), 1);
    std::string dir = sessions_dir();
    for (int i = 0; i < SESSIONS; ++i) {
        Session s{"s" + std::to_string(1700000000000LL + i), "会话 " + std::to_string(i), "2026-01-01 10:00", {}, {}};
        for (int m = 0; m < MESSAGES; ++m)
            s.msgs.push_back(Msg::make(m % 2 ? "assistant" : "user", "第" + std::to_string(m) +
                                                                         "条消息 some text about files and folders " +
                                                                         std::string(120, 'x')));
        if (i == SESSIONS / 2) s.msgs[10].content += " needle";
        files::write_atomic(dir + "/" + s.id + ".json", jsonx::dump(to_json(s)));
    }
    std::string body = "路径 /home/a/report.md ";
    while (body.size() < 2400) body += "一段比较长的中文内容 with some English words. ";
    for (auto [id, count] : {std::pair{LONG_ID, 2000}, {LONGEST_ID, 8000}, {SHORT_ID, 200}}) {
        Session long_one{id, "长对话", "2026-01-01 10:00", {}, {}};
        for (int i = 0; long_one.msgs.size() < static_cast<size_t>(count); ++i) {
            long_one.msgs.push_back(Msg::make("user", body));
            Msg call = Msg::make("assistant", body);
            call.tool_calls = {{"c" + std::to_string(i), "read_file", R"({"path":"~/report.md"})"}};
            long_one.msgs.push_back(call);
            long_one.msgs.push_back(Msg::tool("c" + std::to_string(i), body));
            long_one.msgs.push_back(Msg::make("assistant", body));
        }
        // Saved as Kelvo saves a conversation, so a long one has its offsets table beside it.
        if (!save_session(long_one)) std::abort();
    }
}

// Runs a program to its end with its output discarded; the wall time.
double run_ms(const std::vector<std::string>& args) {
    std::fflush(stdout);  // a child must not write our buffered lines again
    auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        std::FILE* null = std::freopen("/dev/null", "w", stdout);
        (void)null;
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status;
    ::waitpid(pid, &status, 0);
    return ms_since(start);
}

// Spawns `kelvo bridge`, sends sessions_list and get_state at once, and returns the
// time until get_state is answered.
double get_state_behind_list_ms() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    std::fflush(stdout);
    auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[1]);
        ::close(out[0]);
        ::execl(KELVO_BINARY, KELVO_BINARY, "bridge", nullptr);
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    const char requests[] = "{\"id\":1,\"cmd\":\"sessions_list\"}\n{\"id\":2,\"cmd\":\"get_state\"}\n";
    (void)::write(in[1], requests, sizeof requests - 1);
    std::string seen;
    char buf[4096];
    double answered = -1;
    ssize_t n;
    while (answered < 0 && (n = ::read(out[0], buf, sizeof buf)) > 0) {
        seen.append(buf, static_cast<size_t>(n));
        for (size_t at = 0, end; (end = seen.find('\n', at)) != std::string::npos; at = end + 1)
            if (seen.compare(at, 7, "{\"id\":2") == 0 || seen.substr(at, end - at).find("\"id\":2,") != std::string::npos)
                answered = ms_since(start);
    }
    ::close(in[1]);
    while (::read(out[0], buf, sizeof buf) > 0) {
    }
    ::close(out[0]);
    int status;
    ::waitpid(pid, &status, 0);
    return answered;
}

void report(const char* what, double ours, const char* floor_name, double floor, double goal) {
    double ratio = ours / floor;
    std::printf("%-44s %9.1f ms   %-26s %8.1f ms   ratio %5.2f  (goal <= %.1f) %s\n", what, ours, floor_name, floor,
                ratio, goal, ratio <= goal ? "ok" : "OVER");
    std::printf("ROW\t%s / %s\t%.2f\t%.1f\t%s\n", what, floor_name, ratio, goal, ratio <= goal ? "yes" : "no");
}

// Both sides in turns, each before its round's run of `prepare`; the medians.
void compare(int rounds, const char* what, const std::function<double()>& ours, const char* floor_name,
             const std::function<double()>& floor, double goal, const std::function<void()>& prepare = [] {}) {
    std::vector<double> a, b;
    for (int i = 0; i < rounds; ++i) {
        prepare();
        a.push_back(ours());
        prepare();
        b.push_back(floor());
    }
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    report(what, a[a.size() / 2], floor_name, b[b.size() / 2], goal);
}

// The child: one first call in this fresh process, its time on stdout.
int first_call(const std::string& what) {
    auto start = Clock::now();
    if (what == "list") {
        if (list_sessions().empty()) return 1;
    } else if (what == "index") {
        if (list_sessions().empty()) return 1;
        wait_session_index();
    } else if (what == "search") {
        if (search_sessions("needle").rows.size() != 1) return 1;
    } else if (what == "search-common") {
        if (search_sessions("folders").rows.size() != SEARCH_LIMIT) return 1;
    } else if (what == "load") {
        if (session_load_reply(LONG_ID)["msgs"].empty()) return 1;
    } else if (what == "load-longest") {
        if (session_load_reply(LONGEST_ID)["msgs"].empty()) return 1;
    } else if (what == "load-short") {
        if (session_load_reply(SHORT_ID)["msgs"].empty()) return 1;
    } else if (what == "parse") {
        auto text = files::read_all(sessions_dir() + "/" + LONG_ID + ".json");
        if (!text || json::parse(*text).empty()) return 1;
    }
    std::printf("%f\n", ms_since(start));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string home = std::filesystem::temp_directory_path().string() + "/kelvo-bench-sessions";
    if (argc == 3 && std::string(argv[1]) == "--first") {
        ::setenv("KELVO_HOME", home.c_str(), 1);
        return first_call(argv[2]);
    }
    // A bridge that ends early must not end the benchmark with it.
    ::signal(SIGPIPE, SIG_IGN);
    std::string self = std::filesystem::canonical("/proc/self/exe");
    std::printf("building %d conversations of %d messages and three of 2,000, 8,000 and 200 ...\n", SESSIONS, MESSAGES);
    build_corpus(home);
    std::string dir = home + "/sessions";
    const int rounds = 5;
    // The rows of a few tens of milliseconds take more rounds: on a loaded machine
    // one busy moment is then one sample of many.
    const int short_rounds = 15;

    auto whole = [&](const char* what) { return [&self, what] { return run_ms({self, "--first", what}); }; };
    auto ls = [&] { return run_ms({"ls", "-l", dir}); };
    auto no_index = [&] { std::filesystem::remove(dir + "/index.tsv"); };

    compare(rounds, "first sessions_list, no index", whole("list"), "ls -l", ls, 3.0, no_index);
    // Kelvo lists the folder once and builds its index; every later start finds it unchanged.
    run_ms({self, "--first", "index"});
    compare(rounds, "first sessions_list, with index", whole("list"), "ls -l", ls, 1.5);
    compare(rounds, "first search, a rare word", whole("search"), "grep -rl",
            [&] { return run_ms({"grep", "-rl", "needle", dir}); }, 2.0);
    compare(rounds, "first search, a common word", whole("search-common"), "grep -rl",
            [&] { return run_ms({"grep", "-rl", "folders", dir}); }, 2.0);
    compare(short_rounds, "session_load of 2,000 messages", whole("load"), "parse its file once", whole("parse"), 2.0);
    compare(short_rounds, "newest window of 8,000 messages", whole("load-longest"), "that of 200 messages",
            whole("load-short"), 1.5);

    // A get_state behind the list, with the index gone so the list is built from the
    // files, against the same in an empty home, the two sides taking turns.
    std::string empty_home = home + "-empty";
    std::filesystem::remove_all(empty_home);
    compare(short_rounds, "get_state behind a cold sessions_list",
            [&] {
                ::setenv("KELVO_HOME", home.c_str(), 1);
                std::filesystem::remove(dir + "/index.tsv");
                return get_state_behind_list_ms();
            },
            "the same, empty home",
            [&] {
                ::setenv("KELVO_HOME", empty_home.c_str(), 1);
                return get_state_behind_list_ms();
            },
            1.2);
    ::setenv("KELVO_HOME", home.c_str(), 1);

    std::filesystem::remove_all(home);
    std::filesystem::remove_all(empty_home);
    return 0;
}
