/*
 * Runs helper processes for window tests and watches them. Xvfb and child programs are started
 * with fork and exec, each in its own process group. Their output is read through pipes with poll
 * and a deadline, screenshots go through ImageMagick, and other processes are inspected through
 * /proc. A Program's out_buf_ is shared by next_json and read_all, so lines buffered by one are
 * seen by the other. status_ is cached by wait_exit and tells the destructor whether the group
 * still needs killing.
 */
#include "tests/window/desktop.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <utility>

#include "text/files.h"

extern char** environ;

namespace desk {

namespace {

using clock = std::chrono::steady_clock;

// The parent's environment is copied into a map, `unset` keys are removed, then `set` is applied.
// A key in both lists therefore ends up set, and "KEY" without '=' gets an empty value. The map
// sorts the result, and a later duplicate wins.
std::vector<std::string> make_env(const std::vector<std::string>& set, const std::vector<std::string>& unset) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& key : unset) vars.erase(key);
    for (const auto& kv : set) {
        auto eq = kv.find('=');
        vars[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
    return out;
}

// The pointers point into `items`, which must outlive them unchanged. The trailing nullptr is the
// terminator that exec expects.
std::vector<char*> c_strings(std::vector<std::string>& items) {
    std::vector<char*> out;
    for (auto& s : items) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Polls waitpid without blocking every 20 ms. A signal death maps to 128 + signal, so SIGKILL (9)
// gives 137. A timeout or a waitpid error (such as a pid already reaped) gives nullopt.
std::optional<int> reap(pid_t pid, milliseconds timeout) {
    auto deadline = clock::now() + timeout;
    while (true) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0 || clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(milliseconds(20));
    }
}

}  // namespace

// Xvfb writes its display number and a newline to the pipe end given by -displayfd. If pipe()
// fails, pid_ stays -1 and name_ stays empty.
Display::Display(int width, int height) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(fds[0]);
        ::setpgid(0, 0);
        // Xvfb's output is discarded. The write end fds[1] stays open across exec because plain
        // pipe() does not set close-on-exec.
        int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        std::string fd = std::to_string(fds[1]);
        std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
                 "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    auto deadline = clock::now() + std::chrono::seconds(20);
    while (clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        // The short 200 ms poll lets the 20-second deadline be checked again.
        if (::poll(&p, 1, 200) <= 0) continue;
        char c;
        // Reading stops at the newline, end of file or an error. If no digit arrived, name_ stays
        // empty and ok() is false.
        if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
        number.push_back(c);
    }
    ::close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
}

// Xvfb gets SIGTERM and up to 3 s, then SIGKILL and another 3 s.
Display::~Display() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!reap(pid_, milliseconds(3000))) {
        ::kill(pid_, SIGKILL);
        reap(pid_, milliseconds(3000));
    }
}

Program::Program(const std::vector<std::string>& argv, const std::vector<std::string>& set,
                 const std::vector<std::string>& unset) {
    int out[2], err[2];
    // The pipes are close-on-exec, but dup2 gives descriptors 1 and 2 without the flag, so only
    // those survive exec.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    // The environment and the argument copy are built before fork, so the child only turns them
    // into pointers.
    auto env = make_env(set, unset);
    auto args = argv;
    pid_ = ::fork();
    // setpgid runs in both child and parent, so the group exists whichever runs first. The
    // destructor relies on that group to kill every descendant.
    if (pid_ == 0) {
        ::setpgid(0, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        auto c_args = c_strings(args);
        auto c_env = c_strings(env);
        ::execvpe(c_args[0], c_args.data(), c_env.data());
        ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
}

// The group is killed only when no exit status was seen, including after a wait_exit that timed
// out.
Program::~Program() {
    if (pid_ > 0 && !status_) {
        ::kill(-pid_, SIGKILL);
        reap(pid_, milliseconds(5000));
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
}

// Does one poll and one read. It returns false on timeout, end of file, error, or a closed
// descriptor.
bool Program::read_more(int fd, std::string& into, milliseconds timeout) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
}

std::optional<json> Program::next_json(milliseconds timeout) {
    auto deadline = clock::now() + timeout;
    while (true) {
        // Complete lines already buffered are returned before any waiting, so a zero timeout still
        // yields them. Lines that are not JSON are dropped, and a partial last line stays
        // buffered.
        for (auto nl = out_buf_.find('\n'); nl != std::string::npos; nl = out_buf_.find('\n')) {
            std::string line = out_buf_.substr(0, nl);
            out_buf_.erase(0, nl + 1);
            json value = json::parse(line, nullptr, false);
            if (!value.is_discarded()) return value;
        }
        auto left = std::chrono::duration_cast<milliseconds>(deadline - clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        // A poll that times out or is interrupted loops back so the time left is recomputed.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[65536];
        ssize_t n = ::read(out_, buf, sizeof buf);
        // At end of file a trailing partial line is left unreturned.
        if (n <= 0) return std::nullopt;
        out_buf_.append(buf, static_cast<size_t>(n));
    }
}

std::optional<int> Program::wait_exit(milliseconds timeout) {
    // Once known, the status is kept and later calls return it without waiting.
    if (!status_) status_ = reap(pid_, timeout);
    return status_;
}

std::string Program::error_text() {
    // After exit, each read waits up to 100 ms so the tail of standard error arrives. Before exit,
    // only what is already there is read.
    while (read_more(err_, err_buf_, milliseconds(status_ ? 100 : 0))) {
    }
    return err_buf_;
}

std::string Program::read_all(milliseconds timeout) {
    auto deadline = clock::now() + timeout;
    while (clock::now() < deadline) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - clock::now());
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[65536];
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) break;
        out_buf_.append(buf, static_cast<size_t>(n));
    }
    // Lines already buffered by next_json are included, and the buffer is emptied.
    return std::exchange(out_buf_, std::string());
}

std::string run_tool(const std::vector<std::string>& argv, const std::string& display) {
    Program tool(argv, {"DISPLAY=" + display});
    std::string out = tool.read_all(std::chrono::seconds(20));
    auto status = tool.wait_exit(std::chrono::seconds(5));
    // A tool that has not exited within 5 s gives nullopt, which is not 0, so the result is empty.
    return status == 0 ? out : std::string();
}

std::optional<Image> screenshot(const std::string& display, const std::string& png_copy) {
    std::string ppm = run_tool({"import", "-silent", "-window", "root", "-depth", "8", "ppm:-"}, display);
    std::istringstream in(ppm);
    std::string magic;
    int max = 0;
    Image image;
    in >> magic >> image.width >> image.height >> max;
    // The header is "P6 width height maxval", and only 8-bit samples are accepted.
    if (magic != "P6" || max != 255 || image.width <= 0 || image.height <= 0) return std::nullopt;
    // This skips the single whitespace byte between the header and the pixels.
    in.get();
    image.rgb.resize(static_cast<size_t>(image.width) * image.height * 3);
    if (!in.read(reinterpret_cast<char*>(image.rgb.data()), static_cast<std::streamsize>(image.rgb.size())))
        return std::nullopt;
    if (!png_copy.empty()) {
        // The PPM is written beside the target so convert can turn it into PNG. It is then
        // removed.
        std::ofstream raw(png_copy + ".ppm", std::ios::binary);
        raw << ppm;
        raw.close();
        Program convert({"convert", png_copy + ".ppm", png_copy}, {});
        convert.wait_exit(std::chrono::seconds(20));
        ::unlink((png_copy + ".ppm").c_str());
    }
    return image;
}

namespace {

std::vector<pid_t> all_pids() {
    std::vector<pid_t> pids;
    DIR* proc = ::opendir("/proc");
    if (!proc) return pids;
    // Only entries whose whole name is a positive number are process ids.
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (pid > 0 && *end == '\0') pids.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return pids;
}

// Zombies keep their /proc entry but no memory or environment; they count as ended.
bool is_zombie(pid_t pid) {
    std::string stat = files::read_all("/proc/" + std::to_string(pid) + "/stat").value_or("");
    // The command name in parentheses may itself contain ')', so the last one is taken. The state
    // letter follows ") ". An unreadable stat gives "" and counts as not a zombie.
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace

std::vector<pid_t> processes_with_env(const std::string& entry) {
    std::vector<pid_t> found;
    for (pid_t pid : all_pids()) {
        if (is_zombie(pid)) continue;
        // The environment is NUL-separated, and each entry must equal `entry` whole. An unreadable
        // file gives "" and no match.
        std::string env = files::read_all("/proc/" + std::to_string(pid) + "/environ").value_or("");
        size_t start = 0;
        while (start < env.size()) {
            size_t end = env.find('\0', start);
            if (end == std::string::npos) end = env.size();
            if (env.compare(start, end - start, entry) == 0) {
                found.push_back(pid);
                break;
            }
            start = end + 1;
        }
    }
    return found;
}

// A parent map is built from each stat's ppid. Then each process's chain of ancestors is walked.
// The walk stops at pid 1 or at an unknown parent (0). If `root` is met along the way, including
// the process itself, its VmRSS kB value is added to the total.
long tree_rss_kib(pid_t root) {
    std::map<pid_t, pid_t> parent;
    for (pid_t pid : all_pids()) {
        std::string stat = files::read_all("/proc/" + std::to_string(pid) + "/stat").value_or("");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        parent[pid] = ppid;
    }
    long total = 0;
    for (const auto& [pid, ppid] : parent) {
        bool inside = false;
        for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0)
            if (p == root) {
                inside = true;
                break;
            }
        if (!inside) continue;
        std::istringstream status(files::read_all("/proc/" + std::to_string(pid) + "/status").value_or(""));
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmRSS:", 0) == 0) total += std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return total;
}

std::string probe_script(long events) {
    std::string js = files::read_all(std::string(KELVO_SOURCE_DIR) + "/tests/window/probe.js").value_or("");
    // Every "__EVENTS__" (10 characters) is replaced. A missing file gives an empty script.
    for (auto at = js.find("__EVENTS__"); at != std::string::npos; at = js.find("__EVENTS__"))
        js.replace(at, 10, std::to_string(events));
    return js;
}

}  // namespace desk
