// The boundary shell commands run behind. On Linux a command runs under
// bubblewrap with the whole file system as it is, except the application home,
// which it sees as an empty folder of its own: neither the key nor the home can
// be read or changed by any spelling of a command. Where bubblewrap cannot run
// (missing, or user namespaces switched off) commands run as before and the
// access layer's text guard is all that stands between them and the home.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace boundary {

// Whether commands are contained: bubblewrap is present and was seen to work.
// The check runs once per program and is remembered.
bool available();

// `argv` as it must be started: under bubblewrap with the application home
// covered when the boundary is available, else unchanged. The first time a
// command has to run without the boundary, a trace record is written and a
// notice for the page is kept for `take_notice`.
std::vector<std::string> contain(const std::vector<std::string>& argv);

// The notice for the user that commands run without the boundary; given once per
// process, then nullopt.
std::optional<std::string> take_notice();

// The bubblewrap program to use ("bwrap" on PATH unless set). Tests point it at a
// missing program to exercise the fallback; the check is made again afterwards.
void set_program(const std::string& program);

extern const char* const FALLBACK_NOTICE;

}  // namespace boundary
