// The desktop tools: open, screenshot with text recognition, clipboard,
// AppleScript and the memory file. Which program serves each is the platform
// layer's business; here are the arguments, the limits and the texts.
#include "tools/desktop_tools.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/home.h"
#include "text/clock.h"
#include "text/files.h"
#include "text/utf8.h"
#include "tools/catalogue.h"
#include "tools/ocr_program.h"
#include "tools/platform.h"

namespace {

constexpr size_t SCREEN_TEXT_LIMIT = 12000;
constexpr size_t CLIPBOARD_LIMIT = 10000;
constexpr size_t APPLESCRIPT_LIMIT = 8000;
constexpr const char* MEMORY_HEADER = "# Kelvo记忆\n";

// A whole number with an optional sign that fits in 64 bits.
std::optional<long> whole_number(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty() || s[0] == '+' || (s[0] == '-' && s.size() == 1)) return std::nullopt;
    long value = 0;
    auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (err != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// "x,y,w,h" with blanks allowed around each number; anything else means the whole screen.
std::optional<platform::Region> parse_region(const std::string& text) {
    std::vector<long> numbers;
    size_t pos = 0;
    while (true) {
        size_t comma = text.find(',', pos);
        auto piece = text::trim(std::string_view(text).substr(pos, comma == std::string::npos ? comma : comma - pos));
        auto number = whole_number(piece);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    if (numbers.size() != 4) return std::nullopt;
    return platform::Region{numbers[0], numbers[1], numbers[2], numbers[3]};
}

Result<std::string> read_fd(int fd) {
    std::string content;
    char buf[65536];
    off_t at = 0;
    while (true) {
        ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(std::strerror(errno));
        if (n == 0) return content;
        content.append(buf, static_cast<size_t>(n));
        at += n;
    }
}

}  // namespace

Result<std::string> tool_open_target(const json& args) {
    std::string target = TRY(require_string(args, "target"));
    return platform::open_target(text::trim(target));
}

Result<std::string> tool_screenshot(const json& args) {
    std::string image = home_path("shot-" + std::to_string(::getpid()) + ".png");
    // An image left by an earlier capture must not pass for this one.
    ::unlink(image.c_str());
    auto region_arg = arg_string(args, "region");
    std::optional<platform::Region> region;
    if (region_arg) region = parse_region(*region_arg);
    bool interactive = !region_arg && arg_bool(args, "interactive") == true;
    TRY(platform::capture_screen(image, region, interactive));

    std::string found = recognize_text(image);
    if (found.empty()) return "截图已保存: " + image + "\n(未识别到文字,或当前系统不支持 OCR)";
    return "截图已保存: " + image + "\n识别到的屏幕文字:\n" + truncate_middle(found, SCREEN_TEXT_LIMIT);
}

Result<std::string> tool_clipboard(const json& args) {
    if (arg_string(args, "action") == "write") {
        std::string text = TRY(require_string(args, "text"));
        TRY(platform::clipboard_write(text));
        return "已复制 " + std::to_string(text::char_count(text)) + " 字到剪贴板";
    }
    std::string content = TRY(platform::clipboard_read());
    return "剪贴板内容:\n" + truncate_middle(content, CLIPBOARD_LIMIT);
}

Result<std::string> tool_run_applescript(const json& args) {
    std::string script = TRY(require_string(args, "script"));
    std::string output = TRY(platform::run_applescript(script));
    return "AppleScript 执行成功:\n" + truncate_middle(output, APPLESCRIPT_LIMIT);
}

// Appends under an exclusive lock, so two facts saved at nearly the same moment
// both land and the header is written once. A file that is not UTF-8 text is
// left alone: rewriting it would throw away every fact it holds.
Result<std::string> tool_save_memory(const json& args) {
    std::string fact = TRY(require_string(args, "fact"));
    std::string path = home_path("memory.md");
    int fd = TRY(files::open_regular(path, O_RDWR | O_CREAT | O_APPEND, 0600));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    while (::flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) return fail(std::strerror(errno));

    std::string existing = TRY(read_fd(fd));
    if (!text::is_valid(existing)) return fail("memory.md 不是有效的 UTF-8 文本,为免丢失已有记忆,没有改动它");
    std::string record;
    if (existing.empty())
        record = MEMORY_HEADER;
    else if (existing.back() != '\n')
        record = "\n";  // a hand-edited last line without its line feed stays a line of its own
    record += "- [" + local_timestamp() + "] " + fact + "\n";
    TRY(files::write_all(fd, record));
    return "已记住";
}
