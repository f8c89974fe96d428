/*
 * Builds, saves and uses a table of where each message of a session file's "msgs" list starts.
 * scan_layout walks the compact text once and records the list's brackets, each message's opening
 * brace and a role letter. write_offsets stores these beneath the file's identity line.
 * read_offsets accepts the table only while that identity still matches and the offsets rise
 * inside the list. read_window then reads only the head, the tail and one slice of messages, and
 * checks each message against the table before it parses them.
 */
#include "store/session_offsets.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include "store/session_store.h"
#include "text/files.h"
#include "text/json.h"

namespace {

// First line of every table; a table that starts with anything else is refused by read_offsets.
constexpr std::string_view OFFSETS_HEADER = "kelvo-offsets 1";

// Whole nanoseconds, so that two writes within one second still differ: 2 s and 5 ns give
// 2000000005.
int64_t mtime_ns_of(const struct stat& st) {
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// The identity line: device, inode, size and modification time of the file.
std::string identity_of(const struct stat& st) {
    return std::to_string(st.st_dev) + ' ' + std::to_string(st.st_ino) + ' ' + std::to_string(st.st_size) + ' ' +
           std::to_string(mtime_ns_of(st));
}

// The closing quote of the string whose opening quote is at `at`, or npos.
size_t string_end(std::string_view text, size_t at) {
    // The search starts after the opening quote, so that quote is never taken as the closing one.
    size_t i = at + 1;
    while (true) {
        const void* hit = std::memchr(text.data() + i, '"', text.size() - i);
        if (!hit) return std::string_view::npos;
        size_t quote = static_cast<const char*>(hit) - text.data();
        size_t slashes = 0;
        while (quote - slashes > at + 1 && text[quote - slashes - 1] == '\\') ++slashes;
        if (slashes % 2 == 0) return quote;
        i = quote + 1;
    }
}

template <typename T>
bool read_number(std::string_view text, T& out) {
    // The whole text must be the number: "12x" and "" both fail.
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), out);
    return err == std::errc() && end == text.data() + text.size();
}

// Resizes `out` to `count`, so a count of 0 succeeds with an empty string. A zero-byte read means
// the file ended early and fails.
bool pread_all(int fd, std::string& out, size_t from, size_t count) {
    out.resize(count);
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::pread(fd, out.data() + done, count - done, static_cast<off_t>(from + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// Any other role becomes '?', which still compares equal to itself in the table's roles string.
char role_letter(std::string_view role) {
    if (role == "user") return 'u';
    if (role == "assistant") return 'a';
    if (role == "tool") return 't';
    if (role == "system") return 's';
    return '?';
}

std::optional<MessageLayout> scan_layout(std::string_view text) {
    // One frame per open container; `want_key` marks an object whose next string is a key.
    struct Frame {
        bool object;
        bool want_key;
    };
    std::vector<Frame> stack;
    MessageLayout layout;
    bool in_msgs = false, found = false;
    std::string_view top_key, msg_key;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        switch (c) {
            case '"': {
                size_t end = string_end(text, i);
                if (end == std::string_view::npos) return std::nullopt;
                std::string_view raw = text.substr(i + 1, end - i - 1);
                // A key at stack depth 1 is a top-level field. At depth 3 inside the list it is a
                // field of the current message.
                if (!stack.empty() && stack.back().object && stack.back().want_key) {
                    stack.back().want_key = false;
                    if (stack.size() == 1) top_key = raw;
                    else if (in_msgs && stack.size() == 3) msg_key = raw;
                } else if (in_msgs && stack.size() == 3 && msg_key == "role") {
                    layout.roles.back() = role_letter(raw);
                }
                // Jumps past the string, so braces, brackets and commas inside text are never
                // counted.
                i = end;
                break;
            }
            case '{':
                if (in_msgs && stack.size() == 2) {
                    // Compact text only: a reader checks the byte before each start.
                    if (text[i - 1] != ',' && text[i - 1] != '[') return std::nullopt;
                    layout.starts.push_back(i);
                    layout.roles.push_back('?');
                    msg_key = {};
                }
                stack.push_back({true, true});
                break;
            case '[':
                // Only the first top-level "msgs" array is taken; `found` ignores any later one.
                if (stack.size() == 1 && top_key == "msgs" && !found) {
                    layout.open = i;
                    in_msgs = found = true;
                }
                stack.push_back({false, false});
                break;
            case '}':
            case ']':
                if (stack.empty()) return std::nullopt;
                stack.pop_back();
                // After the pop, a depth of 1 means the message list itself has just closed.
                if (c == ']' && in_msgs && stack.size() == 1) {
                    layout.close = i;
                    in_msgs = false;
                }
                break;
            case ',':
                // Colons are not tracked: a comma in an object is what makes the next string a key
                // again.
                if (!stack.empty() && stack.back().object) stack.back().want_key = true;
                break;
            default:
                break;
        }
    }
    // Refused when there is no list, the list never closed, or the nesting is unbalanced.
    if (!found || in_msgs || !stack.empty()) return std::nullopt;
    return layout;
}

std::string offsets_path(const std::string& id) { return sessions_dir() + "/" + id + ".offsets"; }

// Layout of the table: header, identity, "open close count", the role letters, then one start
// offset per line. Example: "30 900 2", "ua", "31", "400".
void write_offsets(const std::string& id, const MessageLayout& layout, const struct stat& st) {
    std::string out(OFFSETS_HEADER);
    out += '\n' + identity_of(st) + '\n';
    out += std::to_string(layout.open) + ' ' + std::to_string(layout.close) + ' ' +
           std::to_string(layout.starts.size()) + '\n';
    out += layout.roles + '\n';
    out.reserve(out.size() + layout.starts.size() * 9);
    for (size_t start : layout.starts) out += std::to_string(start) + '\n';
    files::write_atomic(offsets_path(id), out, 0600);
}

// The `line` lambda returns only lines that end in '\n'. A final line without one stays in `rest`,
// and the check after the loop then refuses the table.
std::optional<MessageLayout> read_offsets(const std::string& id, const struct stat& st) {
    auto text = files::read_all(offsets_path(id));
    if (!text) return std::nullopt;
    std::string_view rest = *text;
    auto line = [&rest]() -> std::optional<std::string_view> {
        size_t end = rest.find('\n');
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view l = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        return l;
    };
    auto header = line(), identity = line(), bounds = line(), roles = line();
    if (!header || *header != OFFSETS_HEADER || !identity || *identity != identity_of(st) || !bounds || !roles)
        return std::nullopt;
    MessageLayout layout;
    size_t count = 0;
    // Exactly two spaces are expected: with a third, the middle part holds a space and read_number
    // fails.
    size_t sp1 = bounds->find(' '), sp2 = bounds->rfind(' ');
    if (sp1 == std::string_view::npos || sp1 == sp2 || !read_number(bounds->substr(0, sp1), layout.open) ||
        !read_number(bounds->substr(sp1 + 1, sp2 - sp1 - 1), layout.close) ||
        !read_number(bounds->substr(sp2 + 1), count) || roles->size() != count)
        return std::nullopt;
    layout.roles = std::string(*roles);
    layout.starts.reserve(count);
    // Seeded with `open`, so the first start must lie after the '['.
    size_t previous = layout.open;
    while (auto l = line()) {
        size_t start = 0;
        // Offsets rise strictly and stay inside the list.
        if (!read_number(*l, start) || start <= previous || start >= layout.close) return std::nullopt;
        layout.starts.push_back(previous = start);
    }
    // The ']' must lie inside the file, because read_window reads its tail from that byte.
    if (!rest.empty() || layout.starts.size() != count || layout.close <= layout.open ||
        static_cast<int64_t>(layout.close) >= st.st_size)
        return std::nullopt;
    return layout;
}

// The result is ignored: a missing table already sends readers to the whole file.
void remove_offsets(const std::string& id) { ::unlink(offsets_path(id).c_str()); }

Result<WindowRead> read_window(const std::string& path, const MessageLayout& layout, const struct stat& st,
                               size_t from, size_t to) {
    size_t total = layout.starts.size();
    // `from == to` is allowed and yields only the outline, with an empty message list.
    if (from > to || to > total) return fail("窗口越界");
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(std::strerror(errno));
    struct stat now {};
    // Identity is checked on the open descriptor, so every later pread reads the file that `st`
    // described.
    bool same = ::fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
                now.st_size == st.st_size && mtime_ns_of(now) == mtime_ns_of(st);
    size_t size = static_cast<size_t>(st.st_size);
    // A bound equal to the message count maps to the list's closing ']'.
    size_t begin = from < total ? layout.starts[from] : layout.close;
    size_t end = to < total ? layout.starts[to] : layout.close;
    // The window is read with the byte before its first message, which must be
    // the list's '[' or the ',' after the message before.
    std::string head, tail, slice;
    // Example: messages 0 to 2 of 3 read from starts[0]-1 up to starts[2]-1, which gives "[",
    // message 0, ",", message 1, ",".
    bool read = same && pread_all(fd, head, 0, layout.open + 1) && pread_all(fd, tail, layout.close, size - layout.close) &&
                (from == to || pread_all(fd, slice, begin - 1, end - begin + 1));
    ::close(fd);
    if (!read) return fail("会话文件已变");
    if (head.back() != '[' || tail.front() != ']') return fail("偏移表与文件不符");
    WindowRead out;
    out.outline = head + tail;  // "…\"msgs\":[]…"
    if (from == to) return out;
    for (size_t i = from; i < to; ++i) {
        // Index within the slice; slice[0] is the byte before the first message.
        size_t at = layout.starts[i] - begin + 1;
        if (slice[at] != '{' || slice[at - 1] != (i == 0 ? '[' : ',')) return fail("偏移表与文件不符");
    }
    // The window as a list of its own: the separator after its last message goes.
    if (to < total) {
        if (slice.back() != ',') return fail("偏移表与文件不符");
        slice.pop_back();
    }
    // The leading '[' or ',' becomes '[': ",{…}" turns into "[{…}]".
    slice[0] = '[';
    slice.push_back(']');
    auto parsed = jsonx::parse_strict(slice);
    if (!parsed) return fail(parsed.error());
    auto msgs = msgs_from_json(*parsed);
    if (!msgs) return fail(msgs.error());
    // The count and role checks catch a table whose offsets landed on braces that do not start
    // messages.
    if (msgs->size() != to - from) return fail("偏移表与文件不符");
    for (size_t i = from; i < to; ++i)
        if (role_letter((*msgs)[i - from].role) != layout.roles[i]) return fail("偏移表与文件不符");
    out.msgs = std::move(*msgs);
    return out;
}
