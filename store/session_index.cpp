#include "store/session_index.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <atomic>
#include <optional>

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
        if (!row.step_logged) out += format_row(row);
    files::write_atomic(index_path(), out, 0600);
}

struct FolderEntry {
    std::string id;
    struct stat st;
    bool step_logged;
    int64_t time_ns;  // what the list sorts by: the file's time, or its step log's when newer
};

// The session files of the folder with their metadata, newest first: one
// directory read and one stat per file (and per step log).
std::vector<FolderEntry> scan_folder() {
    std::vector<FolderEntry> entries;
    std::string dir = sessions_dir();
    DIR* d = ::opendir(dir.c_str());
    if (!d) return entries;
    std::set<std::string> step_logs;
    std::vector<std::string> ids;
    while (dirent* entry = ::readdir(d)) {
        std::string_view name = entry->d_name;
        if (name.ends_with(".json")) ids.emplace_back(name.substr(0, name.size() - 5));
        else if (name.ends_with(".journal")) step_logs.emplace(name.substr(0, name.size() - 8));
    }
    entries.reserve(ids.size());
    for (auto& id : ids) {
        if (!is_valid_session_id(id)) continue;
        struct stat st;
        if (::fstatat(::dirfd(d), (id + ".json").c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        bool step_logged = step_logs.contains(id);
        int64_t time_ns = mtime_ns_of(st);
        if (step_logged) {
            // A turn is writing it: it sorts by its latest step.
            struct stat js;
            if (::fstatat(::dirfd(d), (id + ".journal").c_str(), &js, 0) == 0)
                time_ns = std::max(time_ns, mtime_ns_of(js));
        }
        entries.push_back({std::move(id), st, step_logged, time_ns});
    }
    ::closedir(d);
    std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) {
        return a.time_ns != b.time_ns ? a.time_ns > b.time_ns : a.id > b.id;
    });
    return entries;
}

// The index's row for the entry when it still describes the file. Caller holds the lock.
const IndexRow* fresh_row(const FolderEntry& e) {
    auto it = index_rows.find(e.id);
    if (e.step_logged || it == index_rows.end() || it->second.step_logged || !describes(it->second, e.st)) return nullptr;
    return &it->second;
}

// Reads the row from the file itself; nothing for an unreadable file. Called
// without the lock: loading may repair a file, and a save updates the index.
std::optional<IndexRow> read_row(const FolderEntry& e) {
    if (!e.step_logged)
        if (auto summary = summarize_session_file(e.id)) {
            IndexRow row{summary->id, summary->title, text::lower(summary->title), summary->created, summary->count,
                         e.st.st_dev, e.st.st_ino, e.st.st_size, e.time_ns, false};
            return row;
        }
    auto session = load_session(e.id);
    if (!session) return std::nullopt;
    // The identity seen before the read: a file replaced while it was read
    // then no longer matches its row, and is read again next time.
    IndexRow row = row_of(*session, e.st);
    row.step_logged = e.step_logged;
    row.mtime_ns = e.time_ns;
    return row;
}

// Takes rows just read from their files into the index. Caller holds the lock;
// true when the index changed.
bool remember_rows(const std::vector<IndexRow>& fresh) {
    bool changed = false;
    for (const auto& row : fresh) {
        auto it = index_rows.find(row.id);
        if (it == index_rows.end() || it->second.step_logged != row.step_logged || !row.step_logged) {
            index_rows[row.id] = row;
            changed = true;
        }
    }
    return changed;
}

struct Collected {
    std::vector<IndexRow> rows;  // newest first
    size_t visited = 0;          // entries looked at; the rest were not needed
    bool changed = false;        // the index in memory differs from the file
};

// The rows of the newest entries until `want` readable ones are found: from the
// index where it still describes the file, else from the file. Rows of files that
// are gone leave the index. A set `stop` ends the walk early.
Collected collect(const std::vector<FolderEntry>& entries, size_t want, const std::atomic<bool>* stop = nullptr) {
    Collected out;
    {
        std::lock_guard lock(index_mutex);
        ensure_index_loaded();
        std::set<std::string> present;
        for (const auto& e : entries) present.insert(e.id);
        out.changed = std::erase_if(index_rows, [&](const auto& kv) { return !present.contains(kv.first); }) > 0;
    }
    std::vector<IndexRow> fresh;
    for (; out.visited < entries.size() && out.rows.size() < want; ++out.visited) {
        if (stop && stop->load()) break;
        const FolderEntry& e = entries[out.visited];
        std::optional<IndexRow> row;
        {
            std::lock_guard lock(index_mutex);
            if (const IndexRow* known = fresh_row(e)) row = *known;
        }
        if (!row && (row = read_row(e))) fresh.push_back(*row);
        if (row) out.rows.push_back(std::move(*row));
    }
    std::lock_guard lock(index_mutex);
    out.changed = remember_rows(fresh) || out.changed;
    return out;
}

// Reads every file the index does not describe, away from the caller and at the
// lowest priority, and writes the index. One at a time; stopped (and waited for) when the process forgets
// the folder or ends.
class IndexBuilder {
public:
    ~IndexBuilder() { stop(); }
    void start() {
        std::lock_guard lock(mutex_);
        if (thread_.joinable() && !done_) return;  // already at it
        if (thread_.joinable()) thread_.join();
        stop_ = false;
        done_ = false;
        thread_ = std::thread([this] {
            // Nobody waits for it: whatever the process is answering meanwhile goes first.
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
            auto all = collect(scan_folder(), SIZE_MAX, &stop_);
            if (!stop_) {
                std::lock_guard index_lock(index_mutex);
                if (all.changed) write_index();
            }
            done_ = true;
        });
    }
    void stop() {
        std::lock_guard lock(mutex_);
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    void wait() {
        std::lock_guard lock(mutex_);
        if (thread_.joinable()) thread_.join();
    }

private:
    std::mutex mutex_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
};

IndexBuilder& builder() {
    static IndexBuilder b;
    return b;
}

}  // namespace

std::string index_path() { return sessions_dir() + "/index.tsv"; }

void index_forget_memory() {
    builder().stop();
    std::lock_guard lock(index_mutex);
    index_loaded_from.clear();
    index_rows.clear();
}

void index_wait_built() { builder().wait(); }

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
    auto all = collect(scan_folder(), SIZE_MAX);
    if (all.changed) {
        std::lock_guard lock(index_mutex);
        write_index();
    }
    return std::move(all.rows);
}

std::vector<IndexRow> newest_rows(size_t count) {
    auto entries = scan_folder();
    auto newest = collect(entries, count);
    std::optional<size_t> stale;
    {
        std::lock_guard lock(index_mutex);
        for (size_t i = newest.visited; i < entries.size() && !stale; ++i)
            if (!fresh_row(entries[i])) stale = i;
        if (!stale) {
            // Every other row is known: the index is whole again at once.
            if (newest.changed) write_index();
            return std::move(newest.rows);
        }
    }
    // The older files are read away from the caller. One of them is read here, so
    // whatever the reading sets up for the process is in place before the builder
    // exists, and outlives it at exit.
    if (auto row = read_row(entries[*stale])) {
        std::lock_guard lock(index_mutex);
        remember_rows({*row});
    }
    builder().start();
    return std::move(newest.rows);
}
