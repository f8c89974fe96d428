#include "extensions/leftover_servers.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <sstream>

#include "base/home.h"
#include "text/files.h"
#include "text/split.h"
#include "text/utf8.h"

namespace {

constexpr const char* kMark = "KELVO_MCP_HOME";

std::string base_name(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

long long boot_time() {
    auto stat = files::read_all("/proc/stat");
    if (!stat) return -1;
    std::istringstream lines(*stat);
    std::string line;
    while (std::getline(lines, line))
        if (line.starts_with("btime ")) return std::atoll(line.c_str() + 6);
    return -1;
}

struct ProcStat {
    long long start_ticks = -1;
    int group = -1;
};

ProcStat proc_stat(int pid) {
    ProcStat out;
    auto stat = files::read_all("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return out;
    // The command name in parentheses may hold blanks; fields count from after it.
    auto close = stat->rfind(')');
    if (close == std::string::npos) return out;
    std::istringstream fields(stat->substr(close + 1));
    std::vector<std::string> items;
    for (std::string item; fields >> item;) items.push_back(item);
    // items[0] is field 3 (state): the group is field 5, the start time field 22.
    if (items.size() < 20) return out;
    out.group = std::atoi(items[2].c_str());
    out.start_ticks = std::atoll(items[19].c_str());
    return out;
}

// The command line runs a configured server: it ends with the server's arguments
// and, before them, names its program (an interpreter may stand first, as the
// kernel puts it for a script with "#!").
bool runs_configured_server(const std::vector<std::string>& argv, const std::vector<McpServer>& servers) {
    for (const auto& server : servers) {
        // A remote server runs no program of Kelvo's.
        if (server.command.empty()) continue;
        if (argv.size() < server.args.size() + 1) continue;
        size_t head = argv.size() - server.args.size();
        if (!std::equal(server.args.begin(), server.args.end(), argv.begin() + static_cast<long>(head))) continue;
        for (size_t i = 0; i < head; ++i)
            if (argv[i] == server.command || base_name(argv[i]) == base_name(server.command)) return true;
    }
    return false;
}

bool carries_mark(int pid) {
    auto environ_data = files::read_all("/proc/" + std::to_string(pid) + "/environ");
    if (!environ_data) return false;
    std::string wanted = std::string(kMark) + "=" + app_home();
    for (auto item : text::split(*environ_data, '\0'))
        if (item == wanted) return true;
    return false;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> leftover_marked_env(
    std::vector<std::pair<std::string, std::string>> env) {
    env.emplace_back(kMark, app_home());
    return env;
}

bool is_own_server_process(int pid, long long pid_file_mtime, const std::vector<McpServer>& servers) {
    if (pid <= 0) return false;
    long long booted = boot_time();
    long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    if (booted < 0 || ticks_per_second <= 0 || pid_file_mtime < booted) return false;
    ProcStat stat = proc_stat(pid);
    if (stat.start_ticks < 0) return false;
    long long started = booted + stat.start_ticks / ticks_per_second;
    // The pid line is written after the start; one second of slack for rounding.
    if (started > pid_file_mtime + 1) return false;
    if (carries_mark(pid)) return true;
    auto cmdline = files::read_all("/proc/" + std::to_string(pid) + "/cmdline");
    if (!cmdline) return false;
    auto argv = text::split(*cmdline, '\0');
    return runs_configured_server(std::vector<std::string>(argv.begin(), argv.end()), servers);
}

void end_leftover_servers(const std::string& pid_file, const std::vector<McpServer>& servers) {
    auto data = files::read_all(pid_file);
    if (!data) return;
    struct stat st;
    long long mtime = ::stat(pid_file.c_str(), &st) == 0 ? static_cast<long long>(st.st_mtime) : -1;
    std::istringstream lines(*data);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string number = text::trim(line);
        if (!number.empty() && number[0] == '+') number.erase(0, 1);
        int pid = 0;
        auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), pid);
        // Zero and negative numbers name process groups (-1: every process of the
        // user); only single positive ids are ever ours.
        if (number.empty() || ec != std::errc() || end != number.data() + number.size() || pid <= 0) continue;
        if (!is_own_server_process(pid, mtime, servers)) continue;
        ProcStat stat = proc_stat(pid);
        ::kill(stat.group == pid ? -pid : pid, SIGTERM);
    }
    ::unlink(pid_file.c_str());
}
