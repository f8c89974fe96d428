#include "tools/ocr_program.h"

#include <sys/stat.h>

#include "base/home.h"
#include "text/files.h"
#include "text/utf8.h"
#include "base/process.h"

// Made at build time from the built helper (tools/ocr).
extern const unsigned char kelvo_ocr_image[];
extern const size_t kelvo_ocr_image_size;

std::string_view ocr_program_bytes() {
    return {reinterpret_cast<const char*>(kelvo_ocr_image), kelvo_ocr_image_size};
}

std::string ensure_ocr_program() {
    std::string path = home_path("ocr");
    struct stat st {};
    bool current = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                   static_cast<size_t>(st.st_size) == kelvo_ocr_image_size;
    // Written whole under a temporary name and renamed, so a helper that is
    // running meanwhile, or a crash halfway, never meets a half-written program.
    if (!current) (void)files::write_atomic(path, ocr_program_bytes(), 0700);
    return path;
}

std::string recognize_text(const std::string& image_path, std::chrono::milliseconds limit) {
    RunLimits limits;
    limits.limit = limit;
    auto out = run_process(ProcessCommand{ensure_ocr_program(), {image_path}}, limits);
    if (!out || out->exit_code != 0) return "";
    return text::trim(out->stdout_text);
}
