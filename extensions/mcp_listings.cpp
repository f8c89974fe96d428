/*
 * Keeps each server's last good tool listing in the home's mcp_tools.json, keyed by server key and
 * tagged with a fingerprint of its connection signature. store_listing rewrites the whole file,
 * while kept_listing serves listings from a per-home in-memory copy that is reread only when the
 * file's stamp changes. One mutex guards both the file access and that copy.
 */
#include "extensions/mcp_listings.h"

#include <sys/stat.h>
#include <time.h>

#include <map>
#include <mutex>
#include <optional>

#include "base/home.h"
#include "extensions/server_names.h"
#include "text/files.h"

namespace {

std::mutex listings_mutex;

std::string listings_path() { return home_path("mcp_tools.json"); }

// Sixteen hex digits of the signature's 64-bit hash, so a changed configuration no longer matches
// its stored listing.
std::string fingerprint_of(const McpServer& server) { return hex_of(fnv1a(signature_of(server)), 16); }

// The caller must hold listings_mutex; a missing file or any parse result that is not an object
// yields an empty object.
json read_listings_unlocked() {
    auto text = files::read_all(listings_path());
    if (!text) return json::object();
    json parsed = jsonx::parse_or_null(*text);
    return parsed.is_object() ? parsed : json::object();
}

// What identifies one version of the file: a save replaces it (a new inode).
struct FileStamp {
    dev_t dev;
    ino_t ino;
    off_t size;
    long long mtime_ns, ctime_ns;
    bool operator==(const FileStamp&) const = default;
};

long long ns_of(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

std::optional<FileStamp> stamp_of(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{st.st_dev, st.st_ino, st.st_size, ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

// The stored listings as last read, per home, with the lists handed out from
// them. File times are coarse, so a file changed within the last second is
// read again every time: an edit in the same tick would look unchanged.
struct KeptListings {
    std::optional<FileStamp> stamp;
    json stored;
    std::map<std::string, std::shared_ptr<const std::vector<json>>> lists;  // by key and fingerprint
};
constexpr size_t MAX_KEPT_HOMES = 8;
std::map<std::string, KeptListings> kept;

}  // namespace

std::string signature_of(const McpServer& server) { return connection_signature(server); }

uint64_t fnv1a(std::string_view data) {
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : data) hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

std::string hex_of(uint64_t value, int digits) {
    static const char* hex = "0123456789abcdef";
    std::string out(static_cast<size_t>(digits), '0');
    // Fills the digits from the right, one nibble each, dropping higher bits: 0x1234 with 2 digits
    // gives "34".
    for (int i = digits - 1; i >= 0; --i, value >>= 4) out[static_cast<size_t>(i)] = hex[value & 15];
    return out;
}

json read_listings() {
    std::lock_guard lock(listings_mutex);
    return read_listings_unlocked();
}

std::optional<std::vector<json>> stored_listing(const json& stored, const McpServer& server) {
    auto entry = stored.find(server.key);
    // An entry without a fingerprint compares "" against sixteen digits and never matches.
    if (entry == stored.end() || !entry->is_object() || entry->value("fingerprint", "") != fingerprint_of(server))
        return std::nullopt;
    auto tools = entry->find("tools");
    if (tools == entry->end() || !tools->is_array()) return std::nullopt;
    return std::vector<json>(tools->begin(), tools->end());
}

std::shared_ptr<const std::vector<json>> kept_listing(const McpServer& server) {
    std::string path = listings_path();
    auto stamp = stamp_of(path);
    // With no file, nothing is locked or cached.
    if (!stamp) return nullptr;
    std::lock_guard lock(listings_mutex);
    // Past eight homes the whole cache is dropped rather than one entry.
    if (kept.size() >= MAX_KEPT_HOMES && !kept.contains(path)) kept.clear();
    KeptListings& home = kept[path];
    if (!home.stamp || !(*home.stamp == *stamp)) {
        home.stored = read_listings_unlocked();
        // Lists already handed out stay valid for their holders but are not returned again.
        home.lists.clear();
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        // Both times must be over a second old; otherwise the stamp stays empty so the next call
        // rereads.
        bool settled = ns_of(now) - stamp->mtime_ns > 1000000000LL && ns_of(now) - stamp->ctime_ns > 1000000000LL;
        home.stamp = settled ? stamp : std::nullopt;
    }
    std::string id = server.key + '\n' + fingerprint_of(server);
    if (auto found = home.lists.find(id); found != home.lists.end()) return found->second;
    auto tools = stored_listing(home.stored, server);
    auto list = tools ? std::make_shared<const std::vector<json>>(std::move(*tools)) : nullptr;
    // A missing listing is cached as null too, so it is not searched again until the file changes.
    home.lists[id] = list;
    return list;
}

void store_listing(const McpServer& server, const std::vector<json>& tools) {
    std::lock_guard lock(listings_mutex);
    json stored = read_listings_unlocked();
    // The write's result is ignored; the next kept_listing sees the new file through its new
    // stamp.
    stored[server.key] = {{"fingerprint", fingerprint_of(server)}, {"tools", tools}};
    (void)files::write_atomic(listings_path(), jsonx::dump(stored));
}
