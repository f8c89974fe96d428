#include "store/trace.h"

#include <sys/stat.h>

#include <cstdio>

#include "base/home.h"
#include "text/clock.h"
#include "text/files.h"
#include "text/utf8.h"

void trace(const std::string& kind, json data) {
    std::string path = home_path("trace.jsonl");
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && st.st_size > TRACE_ROTATE_BYTES)
        std::rename(path.c_str(), (path + ".1").c_str());
    json record{{"data", std::move(data)}, {"kind", kind}, {"ts", local_timestamp()}};
    (void)files::append_line(path, jsonx::dump_capped(record), 0600);
}

void trace_exception(const std::string& kind) noexcept {
    std::string error = "unknown";
    try {
        throw;
    } catch (const std::exception& e) {
        error = text::sanitize(e.what());
    } catch (...) {
        // Anything thrown that is not an exception carries no text: "unknown" stands for it.
    }
    try {
        trace(kind, json{{"err", error}});
    } catch (...) {
        // A trace that cannot be written has nowhere else to go; the caller goes on.
    }
}
