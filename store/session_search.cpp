// Listing and search over the index. Search reads the session files themselves:
// a byte scan of each file finds the few that may match, and only those are
// parsed, as events without building a document, to confirm the match in the
// text of a user or assistant message and to cut its snippet.
#include <algorithm>

#include "store/session_index.h"
#include "store/session_store.h"
#include "text/files.h"
#include "text/utf8.h"

namespace {

constexpr size_t LIST_ROWS = 50;

SessionSummary summary_of(const IndexRow& row) { return {row.id, row.title, row.created, row.count, std::nullopt}; }

// Up to 80 characters of the stored content, from 20 characters before the match.
std::string snippet_of(const std::string& content, const std::string& lowered, size_t at) {
    size_t match_chars = text::char_count(std::string_view(lowered).substr(0, at));
    size_t from = match_chars > 20 ? match_chars - 20 : 0;
    return text::substr_chars(content, from, 80);
}

// ASCII capitals to small letters; written so the compiler does it 16 bytes at a time.
void fold_in_place(std::string& s) {
    for (char& c : s) c = static_cast<char>(c + ((static_cast<unsigned char>(c - 'A') < 26u) ? 32 : 0));
}

bool has_ascii_letter(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return (c | 32) >= 'a' && (c | 32) <= 'z'; });
}

// Whether every character of the lower-cased query can only be matched by itself
// or by an ASCII capital, so a byte search with ASCII case folding finds every
// file that may match. Characters of other scripts with cases (and the few whose
// lower case is ASCII, such as the Kelvin sign) make the scan read every file.
bool byte_scan_is_enough(std::string_view q) {
    for (size_t i = 0; i < q.size();) {
        unsigned char c = static_cast<unsigned char>(q[i]);
        if (c < 0x80) {
            if (c == 'i' || c == 'k') return false;  // İ and the Kelvin sign lower to these
            ++i;
            continue;
        }
        char32_t cp = 0;
        size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        if (i + len > q.size()) return false;
        cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
        for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(q[i + k]) & 0x3F);
        bool caseless = (cp >= 0x3000 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7AF) ||
                        (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFF00 && cp <= 0xFF20) || cp >= 0x20000;
        if (!caseless) return false;
        i += len;
    }
    return true;
}

// The query as it appears inside a JSON string of the file, folded.
std::string as_stored(const std::string& q) {
    std::string quoted = jsonx::dump(json(q));
    std::string inner = quoted.substr(1, quoted.size() - 2);
    fold_in_place(inner);
    return inner;
}

struct Query {
    std::string lowered;
    std::string folded_stored;  // empty when every file must be parsed
};

// Walks a session file's messages without building the document and stops at the
// first user or assistant message whose text contains the query.
class MessageScan : public nlohmann::json_sax<json> {
public:
    explicit MessageScan(const Query& q) : q_(q) {}
    std::optional<std::string> snippet;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        ++depth_;
        if (depth_ == 3 && in_msgs_) {
            role_.clear();
            content_.clear();
        }
        return true;
    }
    bool end_object() override {
        bool go_on = true;
        if (depth_ == 3 && in_msgs_ && role_ != "tool") go_on = !check();
        --depth_;
        return go_on;
    }
    bool start_array(std::size_t) override {
        ++depth_;
        if (depth_ == 2 && key_ == "msgs") in_msgs_ = true;
        return true;
    }
    bool end_array() override {
        if (depth_ == 2) in_msgs_ = false;
        --depth_;
        return true;
    }
    bool key(string_t& k) override {
        if (depth_ == 1 || depth_ == 3) key_ = std::move(k);
        return true;
    }
    bool string(string_t& value) override {
        if (depth_ == 3 && in_msgs_) {
            if (key_ == "role") role_ = std::move(value);
            else if (key_ == "content") content_ = std::move(value);
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool check() {
        if (!q_.folded_stored.empty()) {
            // Most messages of a candidate file do not match: a folded byte search first.
            std::string folded = content_;
            fold_in_place(folded);
            std::string plain = q_.lowered;
            fold_in_place(plain);
            if (folded.find(plain) == std::string::npos) return false;
        }
        std::string lowered = text::lower(content_);
        size_t at = lowered.find(q_.lowered);
        if (at == std::string::npos) return false;
        snippet = snippet_of(content_, lowered, at);
        return true;
    }

    const Query& q_;
    int depth_ = 0;
    bool in_msgs_ = false;
    std::string key_;
    std::string role_;
    std::string content_;
};

// The snippet of the first user or assistant message that contains the query, or
// nothing when none does.
std::optional<std::string> body_match(const IndexRow& row, const Query& q, const std::string& dir) {
    if (row.step_logged) {
        // A turn is appending to it: the step log holds its newest messages.
        auto session = load_session(row.id);
        if (!session) return std::nullopt;
        for (const auto& m : session->msgs) {
            if (m.role == "tool") continue;
            std::string lowered = text::lower(m.content);
            if (size_t at = lowered.find(q.lowered); at != std::string::npos) return snippet_of(m.content, lowered, at);
        }
        return std::nullopt;
    }
    std::string path = dir + "/" + row.id + ".json";
    auto text = files::read_all(path);
    if (!text) return std::nullopt;
    if (!q.folded_stored.empty()) {
        // Most files do not match: a folded copy is searched (in a buffer kept
        // from file to file), and only the few that may match are parsed.
        thread_local std::string folded;
        const std::string* haystack = &*text;
        if (has_ascii_letter(q.folded_stored)) {
            folded.assign(*text);
            fold_in_place(folded);
            haystack = &folded;
        }
        if (haystack->find(q.folded_stored) == std::string::npos) return std::nullopt;
    }
    MessageScan scan(q);
    json::sax_parse(*text, &scan, nlohmann::detail::input_format_t::json, false);
    return scan.snippet;
}

}  // namespace

std::vector<SessionSummary> list_sessions(size_t offset, std::optional<size_t> limit, size_t* total) {
    size_t want = limit.value_or(LIST_ROWS);
    // Without a total, the newest rows come from one scan of the folder; a total
    // needs every row, which the index usually holds.
    auto rows = total ? current_rows() : newest_rows(offset + want);
    if (total) *total = rows.size();
    std::vector<SessionSummary> out;
    size_t from = std::min(offset, rows.size());
    size_t end = from + std::min(want, rows.size() - from);
    for (size_t i = from; i < end; ++i) out.push_back(summary_of(rows[i]));
    return out;
}

SearchPage search_sessions(const std::string& query, size_t limit, size_t offset) {
    Query q{text::lower(text::trim(query)), ""};
    if (q.lowered.empty()) return {list_sessions(), 0};
    if (byte_scan_is_enough(q.lowered)) q.folded_stored = as_stored(q.lowered);

    auto rows = current_rows();
    std::string dir = sessions_dir();
    // Title matches come first; the body is read only for the rows on this page
    // (for their snippets) and for the others (to know whether they match at all).
    std::vector<std::pair<const IndexRow*, std::optional<std::string>>> matches;
    std::vector<const IndexRow*> others;
    for (const auto& row : rows) {
        if (row.title_lower.find(q.lowered) != std::string::npos) matches.emplace_back(&row, std::nullopt);
        else others.push_back(&row);
    }
    size_t titled = matches.size();
    for (const IndexRow* row : others)
        if (auto snippet = body_match(*row, q, dir)) matches.emplace_back(row, std::move(snippet));

    SearchPage page;
    size_t from = std::min(offset, matches.size());
    size_t to = from + std::min(limit, matches.size() - from);
    for (size_t i = from; i < to; ++i) {
        auto& [row, snippet] = matches[i];
        page.rows.push_back(summary_of(*row));
        // A title match shows its first matching message too, or nothing.
        page.rows.back().snippet = i < titled ? body_match(*row, q, dir).value_or("") : snippet.value_or("");
    }
    page.more = matches.size() - to;
    return page;
}
