#include "store/session_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "base/home.h"
#include "store/change_journal.h"
#include "text/clock.h"
#include "text/files.h"
#include "text/utf8.h"

namespace {

std::string session_path(const std::string& id) { return sessions_dir() + "/" + id + ".json"; }

// What listing and search need of one file, kept while the file is unchanged.
struct CachedFile {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    SessionSummary summary;
    std::string title_lower;
    // Content of every non-tool message as stored and lower-cased, in order.
    std::vector<std::pair<std::string, std::string>> searchable;
};

std::mutex cache_mutex;
std::map<std::string, std::shared_ptr<const CachedFile>> cache;  // by file path

int64_t mtime_ns_of(const struct stat& st) {
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

bool same_file(const CachedFile& c, const struct stat& st) {
    return c.dev == st.st_dev && c.ino == st.st_ino && c.size == st.st_size && c.mtime_ns == mtime_ns_of(st);
}

CachedFile describe(const Session& s, const struct stat& st) {
    CachedFile c;
    c.dev = st.st_dev;
    c.ino = st.st_ino;
    c.size = st.st_size;
    c.mtime_ns = mtime_ns_of(st);
    c.summary = {s.id, s.title, s.created, s.msgs.size(), std::nullopt};
    c.title_lower = text::lower(s.title);
    for (const auto& m : s.msgs)
        if (m.role != "tool") c.searchable.emplace_back(m.content, text::lower(m.content));
    return c;
}

struct Row {
    std::shared_ptr<const CachedFile> file;
    int64_t mtime_ms;
};

// Loads every session file of the folder (through the cache), in folder order.
std::vector<Row> scan_sessions() {
    std::vector<Row> rows;
    std::string dir = sessions_dir();
    DIR* d = ::opendir(dir.c_str());
    if (!d) return rows;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(d)) {
        std::string name = text::sanitize(entry->d_name);
        if (name.size() > 5 && name.ends_with(".json")) names.push_back(name);
    }

    for (const auto& name : names) {
        std::string id = name.substr(0, name.size() - 5);
        std::string path = dir + "/" + name;
        struct stat st;
        bool have_stat = ::fstatat(::dirfd(d), name.c_str(), &st, 0) == 0;
        if (have_stat) {
            std::lock_guard lock(cache_mutex);
            auto it = cache.find(path);
            if (it != cache.end() && same_file(*it->second, st)) {
                rows.push_back({it->second, mtime_ns_of(st) / 1000000});
                continue;
            }
        }
        auto session = load_session(id);  // may repair and rewrite the file
        if (!session) continue;
        if (::stat(path.c_str(), &st) != 0) {
            rows.push_back({std::make_shared<const CachedFile>(describe(*session, {})), 0});
            continue;
        }
        auto file = std::make_shared<const CachedFile>(describe(*session, st));
        {
            std::lock_guard lock(cache_mutex);
            cache[path] = file;
        }
        rows.push_back({std::move(file), mtime_ns_of(st) / 1000000});
    }
    ::closedir(d);

    // Forget files that are gone, so the cache never outgrows the folder.
    std::lock_guard lock(cache_mutex);
    if (cache.size() > names.size()) {
        std::set<std::string> present;
        for (const auto& name : names) present.insert(dir + "/" + name);
        std::erase_if(cache, [&](const auto& kv) { return !present.contains(kv.first); });
    }
    return rows;
}

void sort_newest_first(std::vector<Row>& rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.mtime_ms > b.mtime_ms; });
}

// Up to 80 characters of the stored content, from 20 characters before the match.
std::optional<std::string> snippet_of(const CachedFile& file, const std::string& query) {
    for (const auto& [content, lowered] : file.searchable) {
        size_t at = lowered.find(query);
        if (at == std::string::npos) continue;
        size_t match_chars = text::char_count(std::string_view(lowered).substr(0, at));
        size_t from = match_chars > 20 ? match_chars - 20 : 0;
        return text::substr_chars(content, from, 80);
    }
    return std::nullopt;
}

// Conversations whose last save failed, by file path: the newest copy lives
// here until a save succeeds, so the next turn of the session starts from it
// and its save writes the unsaved messages too.
std::mutex unsaved_mutex;
std::map<std::string, Session>& unsaved_sessions() {
    static std::map<std::string, Session> sessions;
    return sessions;
}

std::optional<Session> unsaved_copy(const std::string& path) {
    std::lock_guard lock(unsaved_mutex);
    auto found = unsaved_sessions().find(path);
    if (found == unsaved_sessions().end()) return std::nullopt;
    return found->second;
}

}  // namespace

std::string sessions_dir() {
    std::string dir = app_home() + "/sessions";
    files::ensure_dir(dir, 0700);
    return dir;
}

bool is_valid_session_id(std::string_view id) {
    if (id.empty() || id[0] != 's') return false;
    return std::all_of(id.begin() + 1, id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string new_session_id() { return "s" + std::to_string(clock_util::now_ms()); }

ojson to_json(const Session& s) {
    ojson o;
    o["id"] = s.id;
    o["title"] = s.title;
    o["created"] = s.created;
    o["msgs"] = to_json(s.msgs);
    o["plan"] = to_json(s.plan);
    if (s.usage) o["usage"] = to_json(*s.usage);
    return o;
}

Result<Session> parse_session(std::string_view text) {
    ojson o = TRY(jsonx::parse_strict(text));
    if (!o.is_object()) return fail("invalid type: expected an object");
    Session s;
    s.id = TRY(jsonx::required_string(o, "id"));
    s.title = TRY(jsonx::required_string(o, "title"));
    s.created = TRY(jsonx::required_string(o, "created"));
    if (auto it = o.find("msgs"); it != o.end()) s.msgs = TRY(msgs_from_json(*it));
    if (auto it = o.find("plan"); it != o.end()) s.plan = TRY(plan_from_json(*it));
    if (auto it = o.find("usage"); it != o.end() && it->is_object()) s.usage = token_usage_from_json(*it);
    return s;
}

std::optional<Session> load_session(const std::string& id) {
    if (!is_valid_session_id(id)) return std::nullopt;
    std::optional<Session> parsed = unsaved_copy(session_path(id));
    if (!parsed) {
        auto text = files::read_all(session_path(id));
        if (!text) return std::nullopt;
        auto read = parse_session(*text);
        if (!read) return std::nullopt;
        parsed = std::move(*read);
    }
    Session session = std::move(*parsed);

    std::set<std::string> answered;
    for (const auto& m : session.msgs)
        if (m.role == "tool") answered.insert(m.tool_call_id);
    std::vector<Msg> repaired;
    repaired.reserve(session.msgs.size());
    bool changed = false;
    for (auto& m : session.msgs) {
        bool assistant = m.role == "assistant";
        std::vector<std::string> missing;
        if (assistant)
            for (const auto& call : m.tool_calls)
                if (answered.insert(call.id).second) missing.push_back(call.id);
        repaired.push_back(std::move(m));
        for (auto& call_id : missing) {
            repaired.push_back(Msg::tool(std::move(call_id), INTERRUPTED_RESULT));
            changed = true;
        }
    }
    session.msgs = std::move(repaired);
    if (changed) save_session(session);
    return session;
}

Status save_session(const Session& session) {
    if (!is_valid_session_id(session.id)) return {};
    std::string path = session_path(session.id);
    auto written = files::write_atomic(path, jsonx::dump(to_json(session)), 0600);
    {
        std::lock_guard lock(unsaved_mutex);
        if (written) unsaved_sessions().erase(path);
        else unsaved_sessions().insert_or_assign(path, session);
    }
    if (written) return {};
    // The cause in words the user can act on; the system's text stays beside it.
    const std::string& err = written.error();
    std::string cause = err;
    if (err == std::strerror(ENOSPC) || err == std::strerror(EDQUOT)) cause = "磁盘已满";
    else if (err == std::strerror(EROFS)) cause = "磁盘是只读的";
    else if (err == std::strerror(EACCES) || err == std::strerror(EPERM)) cause = "没有写入权限";
    return fail(cause == err ? cause : cause + "(" + err + ")");
}

std::vector<SessionSummary> list_sessions() {
    auto rows = scan_sessions();
    sort_newest_first(rows);
    std::vector<SessionSummary> out;
    for (size_t i = 0; i < rows.size() && i < 50; ++i) out.push_back(rows[i].file->summary);
    return out;
}

std::vector<SessionSummary> search_sessions(const std::string& query) {
    std::string q = text::lower(text::trim(query));
    if (q.empty()) return list_sessions();
    auto rows = scan_sessions();
    sort_newest_first(rows);
    std::vector<SessionSummary> out;
    for (const auto& row : rows) {
        bool title_match = row.file->title_lower.find(q) != std::string::npos;
        auto snippet = snippet_of(*row.file, q);
        if (!title_match && !snippet) continue;
        out.push_back(row.file->summary);
        out.back().snippet = snippet.value_or("");
    }
    return out;
}

namespace {

// Deleted sessions wait here, so a deletion can be taken back; the folder's name has no
// ".json" ending, so listing and search never see it.
std::string held_dir() { return sessions_dir() + "/deleted"; }

constexpr int64_t HELD_SECONDS = 7 * 24 * 3600;

// Removes held sessions deleted more than a week ago. A rename sets the file's change
// time, so that time is the moment of deletion.
void forget_old_held_sessions(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    int64_t now = ::time(nullptr);
    while (dirent* entry = ::readdir(d)) {
        std::string name = entry->d_name;
        struct stat st;
        if (!name.ends_with(".json") || ::fstatat(::dirfd(d), name.c_str(), &st, 0) != 0) continue;
        if (now - st.st_ctim.tv_sec > HELD_SECONDS) ::unlinkat(::dirfd(d), name.c_str(), 0);
    }
    ::closedir(d);
}

}  // namespace

void delete_session(const std::string& id) {
    if (!is_valid_session_id(id)) return;
    {
        std::lock_guard lock(unsaved_mutex);
        unsaved_sessions().erase(session_path(id));
    }
    // Its undo history goes at once and frees its room; a conversation taken
    // back from the holding place comes back without it.
    journal::forget_session(id);
    if (!files::exists(session_path(id))) return;
    std::string dir = held_dir();
    files::ensure_dir(dir, 0700);
    forget_old_held_sessions(dir);
    ::rename(session_path(id).c_str(), (dir + "/" + id + ".json").c_str());
}

bool restore_session(const std::string& id) {
    if (!is_valid_session_id(id)) return false;
    std::string held = held_dir() + "/" + id + ".json";
    // A session saved again under the same id since the deletion is newer and stays.
    if (!files::exists(held) || files::exists(session_path(id))) return false;
    return ::rename(held.c_str(), session_path(id).c_str()) == 0;
}

void set_aside_broken_session(const std::string& id) {
    if (!is_valid_session_id(id)) return;
    std::string path = session_path(id);
    if (!files::exists(path) || load_session(id)) return;
    // An earlier damaged copy is never replaced: the next free of .bad, .bad.2, …
    for (int n = 1; n < 10000; ++n) {
        std::string aside = path + ".bad" + (n == 1 ? "" : "." + std::to_string(n));
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0 || errno != EEXIST)
            return;
    }
}

json to_json(const SessionSummary& s) {
    json o{{"id", s.id}, {"title", s.title}, {"created", s.created}, {"count", s.count}};
    if (s.snippet) o["snippet"] = *s.snippet;
    return o;
}

json to_json(const std::vector<SessionSummary>& rows) {
    json a = json::array();
    for (const auto& r : rows) a.push_back(to_json(r));
    return a;
}

json session_load_reply(const std::string& id) {
    auto session = load_session(id);
    if (!session) return json{{"id", id}, {"msgs", json::array()}};
    return json(to_json(*session));
}
