// find_files and search_text: depth-limited walks that skip hidden entries and
// the heavy folders of build tools and package managers.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>

#include "base/home.h"
#include "text/utf8.h"
#include "tools/builtin_tools.h"
#include "tools/catalogue.h"
#include "tools/file_io.h"
#include "tools/paths.h"
#include "tools/platform.h"

namespace {

constexpr size_t FIND_MAX = 50;
constexpr size_t SEARCH_MAX_HITS = 80;
constexpr off_t SEARCH_MAX_FILE = 2'000'000;

std::string join_path(const std::string& dir, std::string_view name) {
    return dir.ends_with('/') ? dir + std::string(name) : dir + "/" + std::string(name);
}

bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

void ascii_lower_into(std::string_view s, std::string& out) {
    size_t base = out.size();
    out.resize(base + s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        out[base + i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
}

std::string lower_name(std::string_view name) {
    if (is_ascii(name)) {
        std::string out;
        ascii_lower_into(name, out);
        return out;
    }
    return text::lower(text::sanitize(name));
}

enum class Kind { Directory, Regular, Other, Unknown };

Kind kind_of(int dir_fd, const dirent* entry) {
    switch (entry->d_type) {
    case DT_DIR: return Kind::Directory;
    case DT_REG: return Kind::Regular;
    case DT_UNKNOWN: break;
    default: return Kind::Other;
    }
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::Unknown;
    if (S_ISDIR(st.st_mode)) return Kind::Directory;
    return S_ISREG(st.st_mode) ? Kind::Regular : Kind::Other;
}

// Reads entries in the file system's order, depth first; `visit` returns false to
// stop the whole walk. Links are never followed into.
struct Walk {
    int max_level;
    std::function<bool(std::string_view)> skip;
    std::function<bool(const std::string& path, std::string_view name, Kind kind, int dir_fd)> visit;
    // The application home is never entered, whatever it is named (it holds the key).
    struct stat home = app_home_identity();

    static struct stat app_home_identity() {
        struct stat st {};
        if (::stat(app_home().c_str(), &st) != 0) st.st_ino = 0;
        return st;
    }

    bool is_home(int dir_fd, const char* name) const {
        struct stat st {};
        return home.st_ino != 0 && ::fstatat(dir_fd, name, &st, 0) == 0 && st.st_ino == home.st_ino &&
               st.st_dev == home.st_dev;
    }

    bool run(const std::string& dir, int level) {
        DIR* handle = ::opendir(dir.c_str());
        if (!handle) return true;
        bool go_on = true;
        while (go_on) {
            dirent* entry = ::readdir(handle);
            if (!entry) break;
            std::string_view name = entry->d_name;
            if (name == "." || name == ".." || skip(name)) continue;
            Kind kind = kind_of(::dirfd(handle), entry);
            if (kind == Kind::Directory && is_home(::dirfd(handle), entry->d_name)) continue;
            std::string path = join_path(dir, name);
            go_on = visit(path, name, kind, ::dirfd(handle));
            if (go_on && kind == Kind::Directory && level < max_level) go_on = run(path, level + 1);
        }
        ::closedir(handle);
        return go_on;
    }
};

// For a query of ASCII only: ASCII letters lowered and every other byte kept.
// A match is made of ASCII bytes alone, and the only characters whose Unicode
// lower case holds ASCII letters are U+0130 (to "i" and a combining dot) and the
// Kelvin sign U+212A (to "k"), so those two are lowered too.
std::string lower_for_ascii_query(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    size_t i = 0;
    while (i < raw.size()) {
        size_t next = i;
        while (next < raw.size() && static_cast<unsigned char>(raw[next]) < 0x80) ++next;
        ascii_lower_into(raw.substr(i, next - i), out);
        i = next;
        while (i < raw.size() && static_cast<unsigned char>(raw[i]) >= 0x80) {
            if (raw.substr(i, 2) == "\xC4\xB0") {
                out += "i\xCC\x87";
                i += 2;
            } else if (raw.substr(i, 3) == "\xE2\x84\xAA") {
                out.push_back('k');
                i += 3;
            } else {
                out.push_back(raw[i++]);
            }
        }
    }
    return out;
}

// The content lowered line by line with the same line breaks, so an offset in it
// falls on the same line as in the original.
std::string lower_content(std::string_view raw, bool ascii_query) {
    if (ascii_query) return lower_for_ascii_query(raw);
    std::string out;
    out.reserve(raw.size());
    size_t start = 0;
    while (start <= raw.size()) {
        size_t end = raw.find('\n', start);
        std::string_view line = raw.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (is_ascii(line))
            ascii_lower_into(line, out);
        else
            out += text::lower(text::sanitize(line));
        if (end == std::string_view::npos) break;
        out.push_back('\n');
        start = end + 1;
    }
    return out;
}

// The first position at or after `from` where `hay` holds `query` (ASCII, already
// lowered) with ASCII letters of either case.
size_t find_ignoring_ascii_case(std::string_view hay, std::string_view query, size_t from) {
    if (query.empty()) return from <= hay.size() ? from : std::string_view::npos;
    if (hay.size() < query.size()) return std::string_view::npos;
    size_t last = hay.size() - query.size();
    char first = query[0];
    char first_upper = (first >= 'a' && first <= 'z') ? static_cast<char>(first - 32) : first;
    auto next_of = [&](char c, size_t at) -> size_t {
        if (at > last) return std::string_view::npos;
        const void* p = std::memchr(hay.data() + at, c, last - at + 1);
        return p ? static_cast<size_t>(static_cast<const char*>(p) - hay.data()) : std::string_view::npos;
    };
    size_t lower_at = next_of(first, from);
    size_t upper_at = first_upper == first ? std::string_view::npos : next_of(first_upper, from);
    while (true) {
        size_t at = std::min(lower_at, upper_at);
        if (at == std::string_view::npos) return at;
        size_t k = 1;
        while (k < query.size()) {
            char c = hay[at + k];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            if (c != query[k]) break;
            ++k;
        }
        if (k == query.size()) return at;
        if (lower_at == at) lower_at = next_of(first, at + 1);
        if (upper_at == at) upper_at = next_of(first_upper, at + 1);
    }
}

// Hits of one file: "path:line: text" for each line whose lowered text holds the
// lowered query, until `hits` holds `max` entries.
void search_content(const std::string& path, std::string_view raw, const std::string& query,
                    std::vector<std::string>& hits, size_t max) {
    // An ASCII query is matched in place, without a lowered copy, unless the text
    // holds one of the two characters that lower to ASCII letters.
    bool ascii_query = is_ascii(query);
    bool in_place = ascii_query && raw.find("\xC4\xB0") == std::string_view::npos &&
                    raw.find("\xE2\x84\xAA") == std::string_view::npos;
    std::string lowered = in_place ? std::string() : lower_content(raw, ascii_query);
    std::string_view low = in_place ? raw : std::string_view(lowered);
    size_t line_no = 0;       // lines before the line that starts at `line_start`
    size_t line_start = 0;    // in `low`
    size_t raw_start = 0;     // the same line in `raw`
    size_t pos = 0;
    while (hits.size() < max) {
        size_t hit = in_place ? find_ignoring_ascii_case(raw, query, pos) : low.find(query, pos);
        if (hit == std::string_view::npos) return;
        // Move both cursors to the line holding the hit.
        for (size_t end = low.find('\n', line_start); end != std::string_view::npos && end < hit;
             end = low.find('\n', line_start)) {
            line_start = end + 1;
            raw_start = raw.find('\n', raw_start) + 1;
            ++line_no;
        }
        if (line_start >= low.size()) return;  // after a final line feed there is no line
        size_t end = low.find('\n', line_start);
        size_t line_end = end == std::string_view::npos ? low.size() : end;
        if (line_end > line_start && end != std::string_view::npos && low[line_end - 1] == '\r') --line_end;
        if (hit + query.size() > line_end) {
            pos = hit + 1;  // the match runs over the end of its line
            continue;
        }
        size_t raw_end = raw.find('\n', raw_start);
        std::string_view line = raw.substr(raw_start, raw_end == std::string_view::npos ? std::string_view::npos
                                                                                        : raw_end - raw_start);
        if (raw_end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        std::string shown = text::take_chars(text::trim(text::sanitize(line)), 160);
        hits.push_back(cat(path, ":", line_no + 1, ": ", shown));
        if (end == std::string_view::npos) return;
        pos = end + 1;
    }
}

// The file's bytes when it is a regular file no larger than the limit and text
// (no zero byte among its first 1000 bytes). The bytes live in a buffer of the
// calling thread, valid until its next call.
std::optional<std::string_view> read_text_candidate(int dir_fd, const char* name) {
    thread_local std::unique_ptr<char[]> buffer;
    thread_local size_t capacity = 0;
    int fd = ::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string_view> data;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= SEARCH_MAX_FILE) {
        size_t size = static_cast<size_t>(st.st_size);
        if (size > capacity) {
            buffer = std::make_unique_for_overwrite<char[]>(size);
            capacity = size;
        }
        size_t got = 0;
        while (got < size) {
            ssize_t n = ::read(fd, buffer.get() + got, size - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (std::memchr(buffer.get(), 0, std::min<size_t>(got, 1000)) == nullptr) data = std::string_view(buffer.get(), got);
    }
    ::close(fd);
    return data;
}

}  // namespace

Result<std::string> tool_find_files(const json& args) {
    std::string query = TRY(require_string(args, "query"));
    std::string dir = resolve_path(arg_string(args, "dir").value_or("~"));

    if (auto found = platform::file_search_service(query, dir); found && !found->empty()) {
        size_t n = std::min(found->size(), FIND_MAX);
        std::string body;
        for (size_t i = 0; i < n; ++i) body += (i ? "\n" : "") + (*found)[i];
        return cat("找到 ", n, " 个:\n", body);
    }

    std::string needle = text::lower(query);
    std::vector<std::string> paths;
    Walk walk{6,
              [](std::string_view name) {
                  return name.starts_with('.') || name == "target" || name == "Library" || name == "node_modules";
              },
              [&](const std::string& path, std::string_view name, Kind, int) {
                  if (lower_name(name).find(needle) != std::string::npos) paths.push_back(text::sanitize(path));
                  return paths.size() < FIND_MAX;
              }};
    walk.run(dir, 0);
    if (paths.empty()) return cat("在 ", dir, " 下没找到名字含「", query, "」的文件");
    std::string body;
    for (size_t i = 0; i < paths.size(); ++i) body += (i ? "\n" : "") + paths[i];
    return cat("找到 ", paths.size(), " 个(最多显示 50):\n", body);
}

Result<std::string> tool_search_text(const json& args) {
    std::string query = TRY(require_string(args, "query"));
    std::string dir = resolve_path(arg_string(args, "dir").value_or("~"));
    std::string needle = text::lower(query);

    std::vector<std::string> hits;
    Walk walk{5,
              [](std::string_view name) {
                  return name.starts_with('.') || name == "dist" || name == "target" || name == "Library" ||
                         name == "node_modules";
              },
              [&](const std::string& path, std::string_view name, Kind kind, int dir_fd) {
                  // Only regular files: a FIFO or a device would block the walk or never end.
                  if (kind != Kind::Regular) return true;
                  std::string entry(name);
                  if (auto content = read_text_candidate(dir_fd, entry.c_str()))
                      search_content(text::sanitize(path), *content, needle, hits, SEARCH_MAX_HITS);
                  return hits.size() < SEARCH_MAX_HITS;
              }};
    walk.run(dir, 0);
    if (hits.empty()) return cat("在 ", dir, " 下没搜到「", query, "」");
    std::string body;
    for (size_t i = 0; i < hits.size(); ++i) body += (i ? "\n" : "") + hits[i];
    return cat("命中 ", hits.size(), " 处:\n", truncate_middle(body, 30000));
}
