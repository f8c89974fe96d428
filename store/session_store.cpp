#include "store/session_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "base/home.h"
#include "store/change_journal.h"
#include "store/session_index.h"
#include "store/session_offsets.h"
#include "text/clock.h"
#include "text/files.h"
#include "text/utf8.h"

namespace {

std::string session_path(const std::string& id) { return sessions_dir() + "/" + id + ".json"; }
std::string step_log_path(const std::string& id) { return sessions_dir() + "/" + id + ".journal"; }

int64_t mtime_ns_of(const struct stat& st) {
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

bool same_identity(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && mtime_ns_of(a) == mtime_ns_of(b);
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

void forget_unsaved(const std::string& path) {
    std::lock_guard lock(unsaved_mutex);
    unsaved_sessions().erase(path);
}

// Saves, deletions and the loads that record a step log's base are one at a time,
// so the file and its step log always describe one conversation. Recursive: a
// deletion folds the step log in with a whole save.
std::recursive_mutex save_mutex;

// What this process knows was last written for a session: a step save appends to
// the step log only when the conversation still starts with these messages and the
// files are as this process left them.
// What a step save compares of each saved message (see starts_with_base).
struct MsgShape {
    std::string role;
    size_t content_size = 0;
    std::string tool_call_id;
    size_t calls = 0, reasoning_size = 0, images = 0;

    explicit MsgShape(const Msg& m)
        : role(m.role), content_size(m.content.size()), tool_call_id(m.tool_call_id), calls(m.tool_calls.size()),
          reasoning_size(m.reasoning.size()), images(m.images.size()) {}
    bool fits(const Msg& m) const {
        return role == m.role && content_size == m.content.size() && tool_call_id == m.tool_call_id &&
               calls == m.tool_calls.size() && reasoning_size == m.reasoning.size() && images == m.images.size();
    }
};

// A saved message's fingerprint: its shape and a hash of all its text. A step
// save compares the first and last saved messages by it, so the base holds no
// copy of a message, which may be as large as a file a tool wrote.
struct MsgPrint {
    std::optional<MsgShape> shape;
    size_t hash = 0;

    MsgPrint() = default;
    explicit MsgPrint(const Msg& m) : shape(m), hash(hash_of(m)) {}
    bool fits(const Msg& m) const { return shape && shape->fits(m) && hash == hash_of(m); }

private:
    static size_t hash_of(const Msg& m) {
        size_t h = 0;
        auto mix = [&h](std::string_view text) {
            h ^= std::hash<std::string_view>{}(text) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        };
        for (std::string_view text : {std::string_view(m.role), std::string_view(m.content),
                                      std::string_view(m.tool_call_id), std::string_view(m.reasoning)})
            mix(text);
        for (const auto& call : m.tool_calls)
            for (std::string_view text : {std::string_view(call.id), std::string_view(call.name),
                                          std::string_view(call.args_json)})
                mix(text);
        for (const auto& image : m.images) mix(image);
        return h;
    }
};

struct StepLogBase {
    std::string gen;  // the generation written into the file, repeated atop its step log
    std::string created;
    std::vector<MsgShape> shapes;
    MsgPrint first, last;  // of the first and last saved messages
    std::vector<Note> notes;
    struct stat file {};
    bool step_log_exists = false;
    off_t step_log_size = 0;
};

// A handful is enough: only a running turn appends, and a copy of a long
// conversation is not small.
constexpr size_t KEPT_BASES = 8;
std::vector<std::pair<std::string, StepLogBase>> bases;  // by the file's path, newest last

StepLogBase* base_of(const std::string& id) {
    for (auto& [key, base] : bases)
        if (key == session_path(id)) return &base;
    return nullptr;
}

void drop_base(const std::string& id) {
    std::erase_if(bases, [path = session_path(id)](const auto& kv) { return kv.first == path; });
}

void set_base(const std::string& id, StepLogBase base) {
    drop_base(id);
    if (bases.size() >= KEPT_BASES) bases.erase(bases.begin());
    bases.emplace_back(session_path(id), std::move(base));
}

// A fresh mark for each whole write; a step log whose header names another mark
// belongs to an older file and is ignored.
std::string new_gen() {
    static std::atomic<unsigned> counter{0};
    return std::to_string(clock_util::now_ms()) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

ojson note_to_json(const Note& note) {
    ojson o{{"at", note.at}, {"kind", note.kind}, {"text", note.text}};
    if (!note.hint.empty()) o["hint"] = note.hint;
    return o;
}

ojson notes_to_json(const std::vector<Note>& notes, size_t from = 0) {
    ojson a = ojson::array();
    for (size_t i = from; i < notes.size(); ++i) a.push_back(note_to_json(notes[i]));
    return a;
}

// Lenient: a note is decoration, and a damaged one must not cost the conversation.
std::vector<Note> notes_from_json(const ojson& value) {
    std::vector<Note> notes;
    if (!value.is_array()) return notes;
    for (const auto& item : value) {
        if (!item.is_object() || !item.contains("at") || !item["at"].is_number_unsigned()) continue;
        Note note;
        note.at = item["at"].get<size_t>();
        note.kind = item.value("kind", "");
        note.text = item.value("text", "");
        note.hint = item.value("hint", "");
        if (!note.kind.empty()) notes.push_back(std::move(note));
    }
    return notes;
}

// Without `msgs`, the messages are left out as an empty array (see with_msgs).
ojson file_json(const Session& s, const std::string* gen, bool msgs = true) {
    ojson o;
    o["id"] = s.id;
    o["title"] = s.title;
    o["created"] = s.created;
    o["msgs"] = msgs ? to_json(s.msgs) : ojson::array();
    if (!s.notes.empty()) o["notes"] = notes_to_json(s.notes);
    if (gen) o["gen"] = *gen;
    o["plan"] = to_json(s.plan);
    if (s.usage) o["usage"] = to_json(*s.usage);
    return o;
}

Result<Session> parse_file(std::string_view text, std::string* gen) {
    ojson o = TRY(jsonx::parse_strict(text));
    if (!o.is_object()) return fail("invalid type: expected an object");
    Session s;
    s.id = TRY(jsonx::required_string(o, "id"));
    s.title = TRY(jsonx::required_string(o, "title"));
    s.created = TRY(jsonx::required_string(o, "created"));
    if (auto it = o.find("msgs"); it != o.end()) s.msgs = TRY(msgs_from_json(*it));
    if (auto it = o.find("plan"); it != o.end()) s.plan = TRY(plan_from_json(*it));
    if (auto it = o.find("usage"); it != o.end() && it->is_object()) s.usage = token_usage_from_json(*it);
    if (auto it = o.find("notes"); it != o.end()) s.notes = notes_from_json(*it);
    if (gen) *gen = o.value("gen", "");
    return s;
}

// Strings longer than this are written into a save a slice at a time rather
// than copied whole into a value to dump: a tool call's arguments may be as
// large as the file it wrote.
constexpr size_t LONG_STRING = size_t{1} << 20;

// Appends `text` as jsonx::dump writes a JSON string.
void append_string(std::string& out, const std::string& text) {
    if (text.size() <= LONG_STRING || !text::is_valid(text)) {
        out += jsonx::dump(ojson(text));
        return;
    }
    out += '"';
    for (size_t at = 0; at < text.size();) {
        size_t end = std::min(text.size(), at + LONG_STRING);
        // Cut before a character, never inside one.
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        std::string piece = jsonx::dump(ojson(std::string_view(text).substr(at, end - at)));
        out.append(piece, 1, piece.size() - 2);
        at = end;
    }
    out += '"';
}

bool has_long_string(const Msg& m) {
    auto is_long = [](const std::string& text) { return text.size() > LONG_STRING; };
    return is_long(m.content) || is_long(m.reasoning) || std::any_of(m.images.begin(), m.images.end(), is_long) ||
           std::any_of(m.tool_calls.begin(), m.tool_calls.end(),
                       [&](const ToolCallOut& call) { return is_long(call.args_json); });
}

// Appends the message as jsonx::dump(to_json(m)) writes it.
void append_msg(std::string& out, const Msg& m) {
    if (!has_long_string(m)) {
        out += jsonx::dump(to_json(m));
        return;
    }
    out += "{\"role\":";
    append_string(out, m.role);
    out += ",\"content\":";
    append_string(out, m.content);
    out += ",\"tool_calls\":[";
    for (size_t i = 0; i < m.tool_calls.size(); ++i) {
        out += i ? ",{\"id\":" : "{\"id\":";
        append_string(out, m.tool_calls[i].id);
        out += ",\"name\":";
        append_string(out, m.tool_calls[i].name);
        out += ",\"args_json\":";
        append_string(out, m.tool_calls[i].args_json);
        out += '}';
    }
    out += "],\"tool_call_id\":";
    append_string(out, m.tool_call_id);
    out += ",\"images\":[";
    for (size_t i = 0; i < m.images.size(); ++i) {
        if (i) out += ',';
        append_string(out, m.images[i]);
    }
    out += ']';
    if (!m.reasoning.empty()) {
        out += ",\"reasoning\":";
        append_string(out, m.reasoning);
    }
    out += '}';
}

// `prefix`, then `record` dumped with the messages from `from` on written into
// its empty "msgs" array one by one: the text jsonx::dump gives with them in
// the record, without a second copy of them held meanwhile.
std::string with_msgs(std::string prefix, const ojson& record, const std::vector<Msg>& msgs, size_t from) {
    std::string rest = jsonx::dump(record);
    constexpr std::string_view key = "\"msgs\":[";
    // The first match is the key: a quote inside a dumped string is escaped.
    size_t at = rest.find("\"msgs\":[]") + key.size();
    size_t estimate = prefix.size() + rest.size();
    for (size_t i = from; i < msgs.size(); ++i) {
        estimate += 128 + msgs[i].content.size() + msgs[i].reasoning.size();
        for (const auto& call : msgs[i].tool_calls) estimate += 64 + call.args_json.size();
        for (const auto& image : msgs[i].images) estimate += 4 + image.size();
    }
    // Room for some escapes; pages reserved and never written cost no memory.
    std::string out = std::move(prefix);
    out.reserve(estimate + estimate / 8);
    out.append(rest, 0, at);
    for (size_t i = from; i < msgs.size(); ++i) {
        if (i > from) out += ',';
        append_msg(out, msgs[i]);
    }
    out.append(rest, at);
    return out;
}

// One step log record after `prefix`: the messages and notes after the first
// `at` and `notes_at`, and the small fields whole.
std::string step_log_record(std::string prefix, const Session& s, size_t at, size_t notes_at) {
    ojson r;
    r["at"] = at;
    r["msgs"] = ojson::array();
    r["notes_at"] = notes_at;
    r["notes"] = notes_to_json(s.notes, notes_at);
    r["title"] = s.title;
    r["plan"] = to_json(s.plan);
    if (s.usage) r["usage"] = to_json(*s.usage);
    std::string text = with_msgs(std::move(prefix), r, s.msgs, at);
    text += '\n';
    return text;
}

std::string step_log_header(const std::string& gen) { return jsonx::dump(ojson{{"journal", 1}, {"gen", gen}}) + "\n"; }

// Applies the step log's records in order. False when any of it could not be
// applied (another file's step log, a torn last record, a gap): the session then
// holds what the file and the good records gave, and the next save is whole.
bool replay_step_log(Session& s, std::string_view text, const std::string& gen) {
    size_t line_end = text.find('\n');
    if (line_end == std::string_view::npos) return false;
    json header = jsonx::parse_or_null(text.substr(0, line_end));
    if (gen.empty() || !header.is_object() || header.value("gen", "") != gen) return false;
    size_t pos = line_end + 1;
    while (pos < text.size()) {
        line_end = text.find('\n', pos);
        if (line_end == std::string_view::npos) return false;
        ojson record = ojson::parse(text.substr(pos, line_end - pos), nullptr, false);
        pos = line_end + 1;
        if (!record.is_object() || !record["at"].is_number_unsigned() || !record["notes_at"].is_number_unsigned())
            return false;
        size_t at = record["at"].get<size_t>();
        size_t notes_at = record["notes_at"].get<size_t>();
        auto msgs = msgs_from_json(record["msgs"]);
        if (!msgs || at > s.msgs.size() || notes_at > s.notes.size()) return false;
        s.msgs.resize(at);
        std::move(msgs->begin(), msgs->end(), std::back_inserter(s.msgs));
        s.notes.resize(notes_at);
        for (auto& note : notes_from_json(record["notes"])) s.notes.push_back(std::move(note));
        if (record["title"].is_string()) s.title = record["title"].get<std::string>();
        if (auto plan = plan_from_json(record["plan"])) s.plan = std::move(*plan);
        if (record["usage"].is_object()) s.usage = token_usage_from_json(record["usage"]);
    }
    return true;
}

struct ReadResult {
    Session session;
    StepLogBase base;
    bool appendable = false;  // the base may be extended by step saves
};

// Reads the file and replays its step log. The file is stat'ed before and after the
// read, so a base is only recorded for a file that did not change meanwhile.
std::optional<ReadResult> read_from_disk(const std::string& id) {
    std::string path = session_path(id);
    struct stat before {};
    bool stat_before = ::stat(path.c_str(), &before) == 0;
    auto text = files::read_all(path);
    if (!text) return std::nullopt;
    ReadResult out;
    auto parsed = parse_file(*text, &out.base.gen);
    if (!parsed) return std::nullopt;
    out.session = std::move(*parsed);
    struct stat after {};
    out.appendable = stat_before && ::stat(path.c_str(), &after) == 0 && same_identity(before, after) && !out.base.gen.empty();
    out.base.file = after;

    struct stat step_log_st {};
    if (::stat(step_log_path(id).c_str(), &step_log_st) == 0) {
        auto step_log = files::read_all(step_log_path(id));
        bool clean = step_log && replay_step_log(out.session, *step_log, out.base.gen);
        out.base.step_log_exists = true;
        out.base.step_log_size = step_log ? static_cast<off_t>(step_log->size()) : 0;
        out.appendable = out.appendable && clean;
    }
    return out;
}

// Appends the step to the step log and makes it durable. A failed write is cut off
// again, so a later record never follows a torn one.
Status append_to_step_log(const std::string& id, const std::string& bytes, StepLogBase& base) {
    std::string path = step_log_path(id);
    int fd = TRY(files::open_regular(path, O_WRONLY | O_APPEND | O_CREAT, 0600));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size != base.step_log_size) {
        ::close(fd);
        return fail("journal changed");
    }
    Status written = files::write_all(fd, bytes);
    if (written && ::fsync(fd) != 0) written = fail(std::strerror(errno));
    if (!written && ::ftruncate(fd, base.step_log_size) != 0) {
        // Not even cut back: the step log is useless now, and the next save is whole.
        ::unlink(path.c_str());
    }
    ::close(fd);
    if (written && !base.step_log_exists) {
        // The new name must survive a crash as well as its content.
        int dir = ::open(sessions_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
    }
    return written;
}

void remember_messages(StepLogBase& base, const std::vector<Msg>& msgs, size_t from) {
    base.shapes.reserve(msgs.size());
    for (size_t i = from; i < msgs.size(); ++i) base.shapes.emplace_back(msgs[i]);
    if (msgs.empty()) return;
    if (from == 0) base.first = MsgPrint(msgs.front());
    base.last = MsgPrint(msgs.back());
}

// Whether the session only added messages and notes to what was saved. Saved
// messages change only through a whole save (compaction and the repair on load
// save whole at once), so a step compares each saved message's shape and the
// fingerprints of the first and last ones: this catches a history folded, repaired or cut
// without costing a comparison of every byte of a long conversation per step.
bool starts_with_base(const Session& s, const StepLogBase& base) {
    size_t saved = base.shapes.size();
    if (s.created != base.created || s.msgs.size() < saved || s.notes.size() < base.notes.size()) return false;
    if (!std::equal(base.notes.begin(), base.notes.end(), s.notes.begin())) return false;
    if (saved == 0) return true;
    if (!base.first.fits(s.msgs.front()) || !base.last.fits(s.msgs[saved - 1])) return false;
    return std::equal(base.shapes.begin(), base.shapes.end(), s.msgs.begin(),
                      [](const MsgShape& shape, const Msg& m) { return shape.fits(m); });
}

// A step save: true when the step log took it.
bool save_step(const Session& session) {
    StepLogBase* base = base_of(session.id);
    if (!base || !starts_with_base(session, *base)) return false;
    struct stat file {};
    if (::stat(session_path(session.id).c_str(), &file) != 0 || !same_identity(file, base->file)) return false;
    std::string bytes = step_log_record(base->step_log_exists ? "" : step_log_header(base->gen), session,
                                        base->shapes.size(), base->notes.size());
    if (!append_to_step_log(session.id, bytes, *base)) {
        drop_base(session.id);
        return false;
    }
    base->step_log_exists = true;
    base->step_log_size += static_cast<off_t>(bytes.size());
    remember_messages(*base, session.msgs, base->shapes.size());
    base->notes = session.notes;
    return true;
}

// Whether a load gives the messages as they are: every tool call has its answer.
bool every_call_answered(const std::vector<Msg>& msgs) {
    std::set<std::string> answered;
    for (const auto& m : msgs)
        if (m.role == "tool") answered.insert(m.tool_call_id);
    for (const auto& m : msgs)
        for (const auto& call : m.tool_calls)
            if (!answered.contains(call.id)) return false;
    return true;
}

// Writes the offsets table of a long conversation whose file, as `st` finds it,
// holds `text` and gives `msgs` on a load.
void keep_offsets(const std::string& id, const std::vector<Msg>& msgs, std::string_view text,
                  const struct stat& st) {
    if (msgs.size() < OFFSETS_FROM_MESSAGES || !every_call_answered(msgs)) return;
    auto layout = scan_layout(text);
    if (!layout || layout->starts.size() != msgs.size()) return;
    for (size_t i = 0; i < msgs.size(); ++i)
        if (layout->roles[i] != role_letter(msgs[i].role)) return;
    write_offsets(id, *layout, st);
}

Status save_whole(const Session& session) {
    std::string path = session_path(session.id);
    std::string gen = new_gen();
    // Synced only when a step log is about to go: then the file is the one copy.
    bool has_step_log = files::exists(step_log_path(session.id));
    std::string text = with_msgs("", file_json(session, &gen, false), session.msgs, 0);
    TRY(has_step_log ? files::write_atomic_synced(path, text, 0600) : files::write_atomic(path, text, 0600));
    // The file now holds everything the step log held.
    if (has_step_log) ::unlink(step_log_path(session.id).c_str());
    StepLogBase base;
    base.gen = gen;
    base.created = session.created;
    if (::stat(path.c_str(), &base.file) != 0) {
        drop_base(session.id);
        return {};
    }
    index_saved(session, base.file);
    keep_offsets(session.id, session.msgs, text, base.file);
    remember_messages(base, session.msgs, 0);
    base.notes = session.notes;
    set_base(session.id, std::move(base));
    return {};
}

// The cause in words the user can act on; the system's text stays beside it.
std::string save_failure(const std::string& err) {
    std::string cause = err;
    if (err == std::strerror(ENOSPC) || err == std::strerror(EDQUOT)) cause = "磁盘已满";
    else if (err == std::strerror(EROFS)) cause = "磁盘是只读的";
    else if (err == std::strerror(EACCES) || err == std::strerror(EPERM)) cause = "没有写入权限";
    return cause == err ? cause : cause + "(" + err + ")";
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

std::string cap_note_text(const std::string& text) {
    size_t chars = text::char_count(text);
    if (chars <= NOTE_TEXT_CHARS) return text;
    size_t half = NOTE_TEXT_CHARS / 2;
    return text::take_chars(text, half) + "\n…\n" + text::substr_chars(text, chars - half, half);
}

ojson to_json(const Session& s) { return file_json(s, nullptr); }

Result<Session> parse_session(std::string_view text) { return parse_file(text, nullptr); }

namespace {

// Reads what the list shows of a session file without building it: its id, title,
// creation time and the number of messages a load would give (the stored ones plus
// the answers a load adds to calls left without one). Any part whose shape it does
// not know for certain stops it, and the caller loads the session whole instead.
class SummaryScan : public nlohmann::json_sax<ojson> {
public:
    std::string id, title, created;
    bool has_id = false, has_title = false, has_created = false;
    size_t msgs = 0;
    std::vector<std::string> call_ids;  // of assistant messages, in order
    std::set<std::string> answered;

    bool null() override { return other(); }
    bool boolean(bool) override { return other(); }
    bool number_integer(number_integer_t) override { return other(); }
    bool number_unsigned(number_unsigned_t) override { return other(); }
    bool number_float(number_float_t, const string_t&) override { return other(); }
    bool binary(binary_t&) override { return false; }
    // `at` is the depth of the container a value appears in: 1 the file's object,
    // 2 the messages (or plan), 3 a message, 4 its calls, 5 a call.
    bool start_object(std::size_t) override {
        int at = depth_++;
        open_keys_.emplace_back();
        if (at == 0) return true;
        if (at == 1) return !known_top();  // usage, notes: read leniently, never needed here
        if (at == 2 && in_msgs_) {
            role_.reset();
            content_ = false;
            tool_call_id_.reset();
            calls_.clear();
            return true;
        }
        if (at == 2 && in_plan_) return (plan_fields_ = 0, true);
        if (at == 4 && in_calls_) return (call_fields_ = 0, true);
        return !strict_at(at);
    }
    bool end_object() override {
        int at = --depth_;
        open_keys_.pop_back();
        if (at == 2 && in_msgs_) return end_message();
        if (at == 2 && in_plan_) return plan_fields_ == 3;
        if (at == 4 && in_calls_) return call_fields_ == 7;
        if (at == 0) return has_id && has_title && has_created;
        return true;
    }
    bool start_array(std::size_t) override {
        int at = depth_++;
        if (at == 1 && key_ == "msgs") return (in_msgs_ = true);
        if (at == 1 && key_ == "plan") return (in_plan_ = true);
        if (at == 1) return !known_top();
        if (at == 3 && in_msgs_ && mkey_ == "tool_calls") return (in_calls_ = true);
        if (at == 3 && in_msgs_ && mkey_ == "images") return (in_images_ = true);
        return !strict_at(at);
    }
    bool end_array() override {
        int at = --depth_;
        if (at == 1) in_msgs_ = in_plan_ = false;
        if (at == 3) in_calls_ = in_images_ = false;
        return true;
    }
    bool key(string_t& k) override {
        // A field twice in one object makes the file unreadable, as a whole load finds.
        auto& keys = open_keys_.back();
        if (std::find(keys.begin(), keys.end(), k) != keys.end()) return false;
        keys.push_back(k);
        if (depth_ == 1) key_ = std::move(k);
        else if (depth_ == 3) mkey_ = std::move(k);
        else if (depth_ == 5) ckey_ = std::move(k);
        return true;
    }
    bool string(string_t& value) override {
        if (depth_ == 1) {
            if (key_ == "id") id = std::move(value), has_id = true;
            else if (key_ == "title") title = std::move(value), has_title = true;
            else if (key_ == "created") created = std::move(value), has_created = true;
            else if (key_ == "msgs" || key_ == "plan") return false;
            return true;
        }
        if (depth_ == 3 && in_msgs_) {
            if (mkey_ == "role") role_ = std::move(value);
            else if (mkey_ == "content") content_ = true;
            else if (mkey_ == "tool_call_id") tool_call_id_ = std::move(value);
            else if (mkey_ == "tool_calls" || mkey_ == "images") return false;
            return true;
        }
        if (depth_ == 3 && in_plan_) {
            if (mkey_ == "text") plan_fields_ |= 1;
            else if (mkey_ == "status") plan_fields_ |= 2;
            return true;
        }
        if (depth_ == 5 && in_calls_) {
            if (ckey_ == "id") calls_.push_back(std::move(value)), call_fields_ |= 1;
            else if (ckey_ == "name") call_fields_ |= 2;
            else if (ckey_ == "args_json") call_fields_ |= 4;
            return true;
        }
        if (depth_ == 4 && in_images_) return true;
        return !strict_at(depth_);
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    // The count a load gives: every call of an assistant message without an answer
    // anywhere in the conversation gets one.
    size_t count() const {
        std::set<std::string> seen = answered;
        size_t added = 0;
        for (const auto& call : call_ids)
            if (seen.insert(call).second) ++added;
        return msgs + added;
    }

private:
    // A number, boolean or null: fine where nothing is read, wrong where a string must be.
    bool other() { return depth_ == 1 ? !known_top() : !strict_at(depth_); }
    // Whether a value inside the container at depth `at` has one allowed shape
    // (handled where it is read): the messages and plan hold objects, a message,
    // plan step and call hold strings under their known names, the images strings.
    bool strict_at(int at) const {
        if (at == 2) return in_msgs_ || in_plan_;
        if (at == 3 && in_msgs_)
            return mkey_ == "role" || mkey_ == "content" || mkey_ == "tool_call_id" || mkey_ == "reasoning" ||
                   mkey_ == "tool_calls" || mkey_ == "images";
        if (at == 3 && in_plan_) return mkey_ == "text" || mkey_ == "status";
        if (at == 4) return in_calls_ || in_images_;
        if (at == 5 && in_calls_) return ckey_ == "id" || ckey_ == "name" || ckey_ == "args_json";
        return false;
    }
    bool known_top() const { return key_ == "id" || key_ == "title" || key_ == "created" || key_ == "msgs" || key_ == "plan"; }
    bool end_message() {
        if (!role_ || !content_) return false;
        ++msgs;
        if (*role_ == "tool") answered.insert(tool_call_id_.value_or(""));
        if (*role_ == "assistant")
            for (auto& call : calls_) call_ids.push_back(std::move(call));
        return true;
    }

    int depth_ = 0;
    std::vector<std::vector<std::string>> open_keys_;
    bool in_msgs_ = false, in_plan_ = false, in_calls_ = false, in_images_ = false;
    std::string key_, mkey_, ckey_;
    std::optional<std::string> role_, tool_call_id_;
    bool content_ = false;
    std::vector<std::string> calls_;
    int plan_fields_ = 0, call_fields_ = 0;
};

}  // namespace

std::optional<SessionSummary> summarize_session_file(const std::string& id) {
    if (!is_valid_session_id(id) || unsaved_copy(session_path(id))) return std::nullopt;
    std::string path = session_path(id);
    struct stat before {};
    bool stat_before = ::stat(path.c_str(), &before) == 0;
    // A long conversation with its offsets table: the fields around the messages
    // are read, and the table counts them.
    if (stat_before)
        if (auto layout = read_offsets(id, before)) {
            size_t total = layout->starts.size();
            if (auto read = read_window(path, *layout, before, total, total))
                if (auto outline = parse_file(read->outline, nullptr))
                    return SessionSummary{std::move(outline->id), std::move(outline->title),
                                          std::move(outline->created), total, std::nullopt};
        }
    auto text = files::read_all(path);
    if (!text) return std::nullopt;
    if (!jsonx::check_depth(*text)) return std::nullopt;
    SummaryScan scan;
    if (!ojson::sax_parse(*text, &scan, nlohmann::detail::input_format_t::json, true)) return std::nullopt;
    size_t count = scan.count();
    // A long file read whole once gets its table, so the next reader need not.
    struct stat after {};
    if (count == scan.msgs && count >= OFFSETS_FROM_MESSAGES && stat_before && ::stat(path.c_str(), &after) == 0 &&
        same_identity(before, after))
        if (auto layout = scan_layout(*text); layout && layout->starts.size() == count)
            write_offsets(id, *layout, after);
    return SessionSummary{std::move(scan.id), std::move(scan.title), std::move(scan.created), count, std::nullopt};
}

std::optional<Session> load_session(const std::string& id) {
    if (!is_valid_session_id(id)) return std::nullopt;
    std::optional<Session> unsaved = unsaved_copy(session_path(id));
    std::optional<ReadResult> read;
    if (!unsaved) {
        read = read_from_disk(id);
        if (!read) return std::nullopt;
    }
    Session session = unsaved ? std::move(*unsaved) : std::move(read->session);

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
    if (changed) {
        save_session(session);
    } else if (read && read->appendable) {
        // The next step save of this conversation can then append to the step log.
        std::lock_guard lock(save_mutex);
        read->base.created = session.created;
        remember_messages(read->base, session.msgs, 0);
        read->base.notes = session.notes;
        set_base(id, std::move(read->base));
    }
    return session;
}

Status save_session(const Session& session, SaveKind kind) {
    if (!is_valid_session_id(session.id)) return {};
    std::string path = session_path(session.id);
    Status written;
    {
        std::lock_guard lock(save_mutex);
        if (kind != SaveKind::Step || !save_step(session)) written = save_whole(session);
    }
    {
        std::lock_guard lock(unsaved_mutex);
        if (written) unsaved_sessions().erase(path);
        else unsaved_sessions().insert_or_assign(path, session);
    }
    if (written) return {};
    return fail(save_failure(written.error()));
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
    forget_unsaved(session_path(id));
    // Its undo history goes at once and frees its room; a conversation taken
    // back from the holding place comes back without it.
    journal::forget_session(id);
    std::lock_guard lock(save_mutex);
    // The held file must be the whole conversation: a step log is folded in first.
    if (files::exists(step_log_path(id)))
        if (auto session = load_session(id)) save_whole(*session);
    ::unlink(step_log_path(id).c_str());
    remove_offsets(id);
    drop_base(id);
    index_removed(id);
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
    remove_offsets(id);
    // An earlier damaged copy is never replaced: the next free of .bad, .bad.2, …
    for (int n = 1; n < 10000; ++n) {
        std::string aside = path + ".bad" + (n == 1 ? "" : "." + std::to_string(n));
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0 || errno != EEXIST)
            return;
    }
}

void forget_session_memory() {
    {
        std::lock_guard lock(save_mutex);
        bases.clear();
    }
    index_forget_memory();
}

void wait_session_index() { index_wait_built(); }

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

namespace {

json load_reply(const Session& s, const Msg* window, size_t first, size_t end, size_t total) {
    json msgs = json::array();
    for (size_t i = first; i < end; ++i) msgs.push_back(json(to_json(window[i - first])));
    json notes = json::array();
    for (const auto& note : s.notes)
        if (note.at >= first && note.at <= end) notes.push_back(json(note_to_json(note)));
    json reply{{"id", s.id},     {"title", s.title}, {"created", s.created},
               {"msgs", std::move(msgs)}, {"first", first},      {"total", total},
               {"plan", json(to_json(s.plan))}, {"notes", std::move(notes)}};
    if (s.usage) reply["usage"] = json(to_json(*s.usage));
    return reply;
}

struct Window {
    size_t first, end;
};

// The newest `limit` messages, or those just before `before`, widened back so
// the window never starts with a tool result: those are shown under the call
// they answer.
template <typename IsTool>
Window window_of(size_t total, std::optional<size_t> before, size_t limit, IsTool is_tool) {
    size_t end = std::min(before.value_or(total), total);
    size_t first = end - std::min(std::max<size_t>(limit, 1), end);
    while (first > 0 && is_tool(first)) --first;
    return {first, end};
}

// The reply read through the offsets table: only the window's messages and the
// fields around the list. Nothing when the table is missing, stale or doubtful.
std::optional<json> load_reply_by_offsets(const std::string& id, std::optional<size_t> before, size_t limit) {
    std::string path = session_path(id);
    struct stat st {};
    if (unsaved_copy(path) || ::stat(path.c_str(), &st) != 0 || files::exists(step_log_path(id))) return std::nullopt;
    auto layout = read_offsets(id, st);
    if (!layout) return std::nullopt;
    size_t total = layout->starts.size();
    auto [first, end] = window_of(total, before, limit, [&](size_t i) { return layout->roles[i] == 't'; });
    auto read = read_window(path, *layout, st, first, end);
    if (!read) return std::nullopt;
    auto outline = parse_file(read->outline, nullptr);
    if (!outline) return std::nullopt;
    return load_reply(*outline, read->msgs.data(), first, end, total);
}

// After a whole read of a long conversation whose file gave `msgs` unchanged,
// the table for the next one.
void rebuild_offsets(const std::string& id, const std::vector<Msg>& msgs) {
    std::string path = session_path(id);
    struct stat before {}, after {};
    if (msgs.size() < OFFSETS_FROM_MESSAGES || unsaved_copy(path) || files::exists(step_log_path(id)) ||
        ::stat(path.c_str(), &before) != 0 || read_offsets(id, before))
        return;
    auto text = files::read_all(path);
    if (!text || ::stat(path.c_str(), &after) != 0 || !same_identity(before, after)) return;
    keep_offsets(id, msgs, *text, after);
}

}  // namespace

json session_load_reply(const std::string& id, std::optional<size_t> before, size_t limit) {
    if (!is_valid_session_id(id))
        return json{{"id", id}, {"msgs", json::array()}, {"first", 0}, {"total", 0}, {"notes", json::array()}};
    if (auto reply = load_reply_by_offsets(id, before, limit)) return std::move(*reply);
    auto session = load_session(id);
    if (!session)
        return json{{"id", id}, {"msgs", json::array()}, {"first", 0}, {"total", 0}, {"notes", json::array()}};
    const auto& msgs = session->msgs;
    size_t total = msgs.size();
    auto [first, end] = window_of(total, before, limit, [&](size_t i) { return msgs[i].role == "tool"; });
    json reply = load_reply(*session, msgs.data() + first, first, end, total);
    rebuild_offsets(id, msgs);
    return reply;
}

json search_reply(const SearchPage& page) { return json{{"rows", to_json(page.rows)}, {"more", page.more}}; }
