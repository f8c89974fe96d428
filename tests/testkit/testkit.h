// Shared test helpers: a private application home per test, and running the
// real `kelvo bridge` as a child.
#pragma once
#include <string>
#include <vector>

#include "text/json.h"

namespace testkit {

// Makes a fresh temporary folder and points KELVO_HOME at it for the scope.
class TempHome {
public:
    TempHome();
    ~TempHome();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
    std::string old_home_;
    bool had_old_ = false;
};

std::string make_temp_dir(const std::string& prefix = "kelvo-test");
void remove_tree(const std::string& path);
void write_text(const std::string& path, const std::string& text);
std::string read_text(const std::string& path);
unsigned file_mode(const std::string& path);

// Runs `kelvo bridge` with the given input lines and environment additions
// (KEY=VALUE); returns every output line parsed.
std::vector<json> run_program(const std::string& binary, const std::vector<std::string>& args,
                              const std::vector<std::string>& input_lines, const std::vector<std::string>& env,
                              int timeout_secs);

#ifdef KELVO_BINARY
inline std::vector<json> run_bridge(const std::vector<std::string>& input_lines,
                                    const std::vector<std::string>& env = {}, int timeout_secs = 60) {
    return run_program(KELVO_BINARY, {"bridge"}, input_lines, env, timeout_secs);
}
#endif

}  // namespace testkit
