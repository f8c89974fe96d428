/*
 * Keeps the state that every layer of the tool-server client shares and decides on. Each thread
 * holds its own installed hooks, swapped in and restored by ExternalCallScope. A process-wide
 * timings value sits behind a mutex. Small predicates read McpError's kind, code and data to
 * classify failures. The log appends one JSON line per event and rotates under its own lock.
 */
#include "extensions/mcp_types.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>

#include "base/home.h"
#include "text/clock.h"
#include "text/files.h"

namespace {

std::mutex timings_mutex;
McpTimings timings_value;

// Per thread, so concurrent turns never see each other's hooks; a thread with no scope reads
// default-constructed, empty hooks.
thread_local ExternalCallHooks installed_hooks;

}  // namespace

// The swap keeps whatever was installed before, so nested scopes restore the outer hooks as each
// one ends; scopes must end in reverse order of creation.
ExternalCallScope::ExternalCallScope(ExternalCallHooks hooks) : previous_(std::exchange(installed_hooks, std::move(hooks))) {}

ExternalCallScope::~ExternalCallScope() { installed_hooks = std::move(previous_); }

const ExternalCallHooks& call_hooks() { return installed_hooks; }

McpError McpError::rpc(const json& error) {
    int code = 0;
    if (error.is_object())
        if (auto found = error.find("code"); found != error.end() && found->is_number_integer()) code = found->get<int>();
    // The code stays 0 when the error object has no integer "code", yet the whole object is still
    // kept as data.
    return {Kind::Rpc, code, error, "jsonrpc error:" + jsonx::dump(error)};
}

McpError McpError::stopped() { return {Kind::Stopped, 0, nullptr, MCP_STOPPED}; }

bool is_transient(const McpError& error) {
    return error.kind == McpError::Kind::Transport || error.kind == McpError::Kind::SessionExpired || is_refusal(error);
}

bool is_timeout(const McpError& error) {
    return error.kind == McpError::Kind::Transport && error.data.is_object() && error.data.value("timed_out", false);
}

// A nonzero code is the HTTP status of a server's refusal; 0 marks a sign-in that failed on its
// own, which is not retried as transient.
bool is_refusal(const McpError& error) { return error.kind == McpError::Kind::Unauthorized && error.code != 0; }

bool awaits_user(const McpError& error) {
    return error.kind == McpError::Kind::Unauthorized && error.data.is_object() && error.data.value("awaits_user", false);
}

bool is_missing_feature(const McpError& error) {
    return error.kind == McpError::Kind::Unsupported && error.data.is_object() && error.data.contains("feature");
}

json server_error_of(const McpError& error) { return error.kind == McpError::Kind::Rpc ? error.data : json(); }

bool is_supported_protocol_version(const std::string& version) {
    return std::ranges::any_of(MCP_PROTOCOL_VERSIONS, [&](const char* known) { return version == known; });
}

McpTimings mcp_timings() {
    // Readers get a whole copy under the lock, never a value half written by set_mcp_timings.
    std::lock_guard lock(timings_mutex);
    return timings_value;
}

void set_mcp_timings(const McpTimings& timings) {
    std::lock_guard lock(timings_mutex);
    timings_value = timings;
}

void mcp_log(const json& event) {
    std::string path = home_path("mcp.log.jsonl");
    json record = {{"entry", event}, {"ts", local_timestamp()}};
    // Calls log from several threads: one rotation at a time, or a second
    // rename would put a nearly empty file over the kept one.
    static std::mutex log_mutex;
    std::lock_guard lock(log_mutex);
    struct stat st;
    // When stat fails, as when no log exists yet, there is no rotation and the append creates the
    // file.
    if (::stat(path.c_str(), &st) == 0 && st.st_size > MCP_LOG_ROTATE_BYTES)
        std::rename(path.c_str(), (path + ".1").c_str());
    (void)files::append_line(path, jsonx::dump_capped(record));
}
