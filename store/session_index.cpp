#include "store/session_index.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <set>

#include "store/session_store.h"
#include "text/files.h"
#include "text/utf8.h"

namespace {

constexpr std::string_view INDEX_HEADER = "kelvo-sessions-index 1";

// Rows of the index as this process last read or wrote them, by session id.
std::mutex index_mutex;
std::string index_loaded_from;  // the index file the rows came from; a new home reads its own
std::map<std::string, IndexRow> index_rows;

int64_t mtime_ns_of(const struct stat& st) {
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

bool describes(const IndexRow& row, const struct stat& st) {
    return row.dev == st.st_dev && row.ino == st.st_ino && row.size == st.st_size && row.mtime_ns == mtime_ns_of(st);
}

IndexRow row_of(const Session& s, const struct stat& st) {
    return {s.id, s.title, text::lower(s.title), s.created, s.msgs.size(),
            st.st_dev, st.st_ino, st.st_size, mtime_ns_of(st), false};
}

// Titles and timestamps are free text: tabs, line ends and backslashes are escaped
// so one row stays one line of tab-separated fields.
std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

std::optional<std::string> unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size()) return std::nullopt;
        switch (text[i]) {
            case '\\': out += '\\'; break;
            case 't': out += '\t'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            default: return std::nullopt;
        }
    }
    return out;
}

template <typename T>
bool read_number(std::string_view text, T& out) {
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), out);
    return err == std::errc() && end == text.data() + text.size();
}

// One line: id, count, dev, ino, size, mtime, created, title, lower-cased title.
std::string format_row(const IndexRow& r) {
    return r.id + '\t' + std::to_string(r.count) + '\t' + std::to_string(r.dev) + '\t' + std::to_string(r.ino) + '\t' +
           std::to_string(r.size) + '\t' + std::to_string(r.mtime_ns) + '\t' + escape(r.created) + '\t' +
           escape(r.title) + '\t' + escape(r.title_lower) + '\n';
}

// A line that does not read as a row is left out: its file is then read again.
std::optional<IndexRow> parse_row(std::string_view line) {
    std::string_view fields[9];
    size_t n = 0;
    size_t pos = 0;
    while (n < 9) {
        size_t tab = line.find('\t', pos);
        fields[n++] = line.substr(pos, tab == std::string_view::npos ? std::string_view::npos : tab - pos);
        if (tab == std::string_view::npos) break;
        pos = tab + 1;
    }
    if (n != 9 || line.find('\t', pos) != std::string_view::npos) return std::nullopt;
    IndexRow r;
    r.id = std::string(fields[0]);
    auto created = unescape(fields[6]);
    auto title = unescape(fields[7]);
    auto lowered = unescape(fields[8]);
    if (!is_valid_session_id(r.id) || !created || !title || !lowered || !read_number(fields[1], r.count) ||
        !read_number(fields[2], r.dev) || !read_number(fields[3], r.ino) || !read_number(fields[4], r.size) ||
        !read_number(fields[5], r.mtime_ns))
        return std::nullopt;
    r.created = std::move(*created);
    r.title = std::move(*title);
    r.title_lower = std::move(*lowered);
    return r;
}

// Reads the index once per process; a missing file or one of another format
// gives no rows, so every session file is read and the index written anew.
void ensure_index_loaded() {
    if (index_loaded_from == index_path()) return;
    index_loaded_from = index_path();
    index_rows.clear();
    auto text = files::read_all(index_path());
    if (!text) return;
    std::string_view rest = *text;
    size_t header_end = rest.find('\n');
    if (header_end == std::string_view::npos || rest.substr(0, header_end) != INDEX_HEADER) return;
    rest.remove_prefix(header_end + 1);
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        if (end == std::string_view::npos) break;  // a torn last line
        if (auto row = parse_row(rest.substr(0, end))) index_rows[row->id] = std::move(*row);
        rest.remove_prefix(end + 1);
    }
}

// Whole and atomic, like every file the store writes. A failure costs only speed:
// the next fresh process reads the changed files again.
void write_index() {
    std::string out(INDEX_HEADER);
    out += '\n';
    for (const auto& [id, row] : index_rows)
        if (!row.journaled) out += format_row(row);
    files::write_atomic(index_path(), out, 0600);
}

struct FolderEntry {
    std::string id;
    struct stat st;
    bool journaled;
};

// The session files of the folder with their metadata: one directory read and
// one stat per file.
std::vector<FolderEntry> scan_folder() {
    std::vector<FolderEntry> entries;
    std::string dir = sessions_dir();
    DIR* d = ::opendir(dir.c_str());
    if (!d) return entries;
    std::set<std::string> journals;
    std::vector<std::string> ids;
    while (dirent* entry = ::readdir(d)) {
        std::string_view name = entry->d_name;
        if (name.ends_with(".json")) ids.emplace_back(name.substr(0, name.size() - 5));
        else if (name.ends_with(".journal")) journals.emplace(name.substr(0, name.size() - 8));
    }
    for (auto& id : ids) {
        if (!is_valid_session_id(id)) continue;
        struct stat st;
        if (::fstatat(::dirfd(d), (id + ".json").c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        bool journaled = journals.contains(id);
        entries.push_back({std::move(id), st, journaled});
    }
    ::closedir(d);
    return entries;
}

}  // namespace

std::string index_path() { return sessions_dir() + "/index.tsv"; }

void index_forget_memory() {
    std::lock_guard lock(index_mutex);
    index_loaded_from.clear();
    index_rows.clear();
}

void index_saved(const Session& session, const struct stat& st) {
    std::lock_guard lock(index_mutex);
    ensure_index_loaded();
    index_rows[session.id] = row_of(session, st);
    write_index();
}

void index_removed(const std::string& id) {
    std::lock_guard lock(index_mutex);
    ensure_index_loaded();
    if (index_rows.erase(id)) write_index();
}

std::vector<IndexRow> current_rows() {
    auto entries = scan_folder();
    std::vector<IndexRow> rows;
    std::vector<const FolderEntry*> stale;
    bool changed = false;
    {
        std::lock_guard lock(index_mutex);
        ensure_index_loaded();
        std::set<std::string> present;
        for (const auto& e : entries) {
            present.insert(e.id);
            auto it = index_rows.find(e.id);
            if (!e.journaled && it != index_rows.end() && !it->second.journaled && describes(it->second, e.st))
                rows.push_back(it->second);
            else
                stale.push_back(&e);
        }
        changed = std::erase_if(index_rows, [&](const auto& kv) { return !present.contains(kv.first); }) > 0;
    }
    // Read without the lock: loading may repair a file, and a save updates the index.
    std::vector<IndexRow> fresh;
    for (const FolderEntry* e : stale) {
        auto session = load_session(e->id);
        if (!session) continue;
        // The identity seen before the read: a file replaced while it was read
        // then no longer matches its row, and is read again next time.
        IndexRow row = row_of(*session, e->st);
        row.journaled = e->journaled;
        if (e->journaled) {
            // A turn is writing it: it sorts by its latest step.
            struct stat js;
            if (::stat((sessions_dir() + "/" + e->id + ".journal").c_str(), &js) == 0)
                row.mtime_ns = std::max(row.mtime_ns, mtime_ns_of(js));
        }
        fresh.push_back(std::move(row));
    }
    {
        std::lock_guard lock(index_mutex);
        for (const auto& row : fresh) {
            auto it = index_rows.find(row.id);
            if (it == index_rows.end() || it->second.journaled != row.journaled || !row.journaled) {
                index_rows[row.id] = row;
                changed = true;
            }
        }
        if (changed) write_index();
    }
    rows.insert(rows.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
    std::stable_sort(rows.begin(), rows.end(), [](const IndexRow& a, const IndexRow& b) {
        return a.mtime_ns != b.mtime_ns ? a.mtime_ns > b.mtime_ns : a.id > b.id;
    });
    return rows;
}
