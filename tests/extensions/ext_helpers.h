// Helpers of the extension tests: servers in mcp.json, the fake tool server, and
// looking at processes.
#pragma once
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "extensions/mcp_client.h"
#include "tests/testkit/testkit.h"
#include "text/json.h"

namespace ext_test {

inline std::string fake_server_script() {
    return std::string(KELVO_SOURCE_DIR) + "/tests/fakes/fake_mcp_server/fake_mcp_server.js";
}

// An mcp.json entry that runs the fake server with `switches`.
inline json fake_entry(const std::string& name, std::vector<std::string> switches = {},
                       const std::string& trust = "ask") {
    std::vector<std::string> args{fake_server_script()};
    args.insert(args.end(), switches.begin(), switches.end());
    return {{"name", name}, {"command", "node"}, {"args", args}, {"trust", trust}};
}

inline void write_servers(const testkit::TempHome& home, const std::vector<json>& entries) {
    testkit::write_text(home.file("mcp.json"), json{{"servers", entries}}.dump(2));
}

// Whether `pid` names a live process (a zombie counts as ended).
inline bool process_alive(int pid) {
    std::string stat = testkit::read_text("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

inline bool wait_until_gone(int pid, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (process_alive(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

inline std::vector<int> recorded_pids(const testkit::TempHome& home) {
    std::vector<int> pids;
    std::string text = testkit::read_text(home.file("mcp.pids"));
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        pids.push_back(std::stoi(text.substr(start, nl - start)));
    return pids;
}

inline std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> lines;
    std::string text = testkit::read_text(path);
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;
}

inline size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// Short waits so failure paths take well under a second or two.
inline McpTimings fast_timings(std::chrono::milliseconds message_wait = std::chrono::milliseconds(5000)) {
    return McpTimings{message_wait, std::chrono::milliseconds(300), std::chrono::milliseconds(300)};
}

}  // namespace ext_test
