// Helpers of the extension tests: servers in mcp.json, the fake tool server, and
// the process ids it records.
#pragma once
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "extensions/mcp_client.h"
#include "tests/testkit/testkit.h"
#include "text/json.h"

namespace ext_test {

// Decodes a header value of the form "=?base64?…?=" independently of the code
// under test; a plain value is itself, and what does not decode says so.
inline std::string sentinel_decoded(const std::string& value) {
    if (!value.starts_with("=?base64?") || !value.ends_with("?=") || value.size() < 11) return value;
    std::string inner = value.substr(9, value.size() - 11);
    std::string out(inner.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(inner.data()), static_cast<int>(inner.size()));
    if (n < 0) return "<not base64: " + value + ">";
    size_t padding = inner.ends_with("==") ? 2 : inner.ends_with("=") ? 1 : 0;
    out.resize(static_cast<size_t>(n) - padding);
    return out;
}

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

inline std::vector<int> recorded_pids(const testkit::TempHome& home) {
    std::vector<int> pids;
    std::string text = testkit::read_text(home.file("mcp.pids"));
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        pids.push_back(std::stoi(text.substr(start, nl - start)));
    return pids;
}

// How far this process's resident memory rose above where it stood while `work`
// ran: the kernel's peak mark is reset first, then read back.
template <typename Work>
size_t peak_memory_growth(Work&& work) {
    auto status_kb = [](const char* field) -> size_t {
        for (const auto& line : testkit::lines_of("/proc/self/status"))
            if (line.starts_with(field)) return std::stoul(line.substr(std::string(field).size()));
        return 0;
    };
    testkit::write_text("/proc/self/clear_refs", "5");
    size_t before = status_kb("VmRSS:");
    work();
    size_t peak = status_kb("VmHWM:");
    return peak > before ? (peak - before) * 1024 : 0;
}

inline size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// Servers end quickly; their start and answers get as long as a busy machine
// needs. Tests of time-outs pass a short wait once their server has started.
inline McpTimings fast_timings(std::chrono::milliseconds message_wait = std::chrono::milliseconds(60000)) {
    return McpTimings{message_wait, std::chrono::milliseconds(300), std::chrono::milliseconds(300), message_wait};
}

// A test of the client against the fake server: fast timings, a private home
// that holds the fake's log (server.log) and the client's (mcp.log.jsonl), and
// every server closed when the test ends.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override { set_mcp_timings(fast_timings()); }
    void TearDown() override {
        close_all_servers();
        set_mcp_timings(McpTimings{});
    }
    std::string log_path() const { return home.file("server.log"); }
    std::vector<std::string> server_log() const { return testkit::lines_of(log_path()); }
    // The "entry" of every record of the client's log, oldest first.
    std::vector<json> client_log() const {
        std::vector<json> out;
        for (const auto& line : testkit::lines_of(home.file("mcp.log.jsonl"))) out.push_back(json::parse(line)["entry"]);
        return out;
    }
    testkit::TempHome home;
};

}  // namespace ext_test
