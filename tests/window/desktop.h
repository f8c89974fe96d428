// What the window tests and benchmarks need around the real program: a private
// X display, a child process with its own environment and process group, its
// standard output read line by line with a deadline, X tools run against the
// display, a screenshot as RGB pixels, and the page probe script.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "text/json.h"

namespace desk {

using std::chrono::milliseconds;

// An Xvfb server on a display number it picks itself (-displayfd), with one
// screen of `width` x `height` pixels.
class Display {
public:
    explicit Display(int width = 1280, int height = 800);
    ~Display();
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;
    bool ok() const { return !name_.empty(); }
    const std::string& name() const { return name_; }  // ":N"

private:
    pid_t pid_ = -1;
    std::string name_;
};

// A child in its own process group; the environment is the caller's with
// `unset` removed and `set` ("KEY=VALUE") applied.
class Program {
public:
    Program(const std::vector<std::string>& argv, const std::vector<std::string>& set,
            const std::vector<std::string>& unset = {});
    ~Program();  // ends the whole group if still running
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }
    // The next line of standard output that is a JSON value; nullopt at the deadline or the end.
    std::optional<json> next_json(milliseconds timeout);
    // The exit status (or 128 + signal) once the process ended within `timeout`.
    std::optional<int> wait_exit(milliseconds timeout);
    // Everything left on standard output until it closes or the deadline passes.
    std::string read_all(milliseconds timeout);
    // Standard error so far (read after exit for the whole text).
    std::string error_text();

private:
    bool read_more(int fd, std::string& into, milliseconds timeout);

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::string out_buf_, err_buf_;
    std::optional<int> status_;
};

// Runs a tool against `display` and gives its standard output (empty on failure).
std::string run_tool(const std::vector<std::string>& argv, const std::string& display);

struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    const uint8_t* at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
};

// The whole screen of `display` (ImageMagick import); also saved as PNG at `png_copy` when given.
std::optional<Image> screenshot(const std::string& display, const std::string& png_copy = "");

// Processes whose environment holds exactly `entry` ("KEY=VALUE").
std::vector<pid_t> processes_with_env(const std::string& entry);

// Resident memory in KiB of `root` and all its descendants.
long tree_rss_kib(pid_t root);

// tests/window/probe.js with its __EVENTS__ placeholders set to `events`.
std::string probe_script(long events);

}  // namespace desk
