/*
 * Turns the path arguments of tools into absolute paths and two normal forms of them. resolve_path
 * anchors "~" and relative paths at the user's home; canonical_path then walks the components,
 * following each symbolic link that exists; lexical_path only folds "." and ".." by text. Both
 * normal forms split with split_components and rebuild with join_components, so every result
 * starts with "/".
 */
#include "tools/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/home.h"
#include "text/split.h"
#include "text/utf8.h"

namespace {

std::vector<std::string> split_components(std::string_view path) {
    auto parts = text::split(path, '/', text::EmptyParts::Skip);
    return {parts.begin(), parts.end()};
}

std::string join_components(const std::vector<std::string>& parts) {
    if (parts.empty()) return "/";
    std::string out;
    for (const auto& p : parts) out += "/" + p;
    return out;
}

std::optional<std::string> read_link(const std::string& path) {
    std::vector<char> buf(4096);
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    // A target that fills the whole buffer may be cut off, so it counts as unreadable, and
    // canonical_path keeps that link as written.
    if (n < 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
    return std::string(buf.data(), static_cast<size_t>(n));
}

}  // namespace

std::string resolve_path(std::string_view given) {
    std::string p = text::trim(given);
    std::string home = user_home();
    if (p.empty() || p == "~") return home;
    if (p.starts_with("~/") || p.starts_with("~\\")) return home + "/" + p.substr(2);
    // An absolute path is returned as given, without normalising.
    if (p.starts_with("/")) return p;
    return home + "/" + p;
}

std::string canonical_path(const std::string& path) {
    // Walk the components the way the kernel would, following each link that
    // exists, so neither "a/../b" nor a link can make a path look like another.
    std::vector<std::string> pending = split_components(path);
    std::reverse(pending.begin(), pending.end());
    std::vector<std::string> done;
    bool exists = true;
    int hops = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.back());
        pending.pop_back();
        if (part == ".") continue;
        if (part == "..") {
            // A missing folder followed by ".." is the parent once a tool creates
            // the folder, so the parts after it are checked again.
            if (!done.empty()) done.pop_back();
            exists = true;
            continue;
        }
        done.push_back(part);
        // Once a component is missing, later ones are not looked up until a ".." makes the path
        // exist again.
        if (!exists) continue;
        std::string current = join_components(done);
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) {
            exists = false;
            continue;
        }
        // After 40 links, any further ones are kept unresolved, so a cycle of links cannot loop
        // forever.
        if (!S_ISLNK(st.st_mode) || ++hops > 40) continue;
        auto target = read_link(current);
        if (!target) continue;
        // The link is replaced by its target's components, and a relative target is read from the
        // link's parent. For "/a/l" with l pointing to "../b", the ".." removes "a" and the result
        // is "/b".
        done.pop_back();
        if (target->starts_with("/")) done.clear();
        auto more = split_components(*target);
        for (auto it = more.rbegin(); it != more.rend(); ++it) pending.push_back(*it);
    }
    return join_components(done);
}

std::string lexical_path(std::string_view path) {
    std::vector<std::string> parts;
    for (auto& part : split_components(path)) {
        if (part == "..") {
            // A ".." at the root stays at the root: "/../x" becomes "/x".
            if (!parts.empty()) parts.pop_back();
        } else if (part != ".") {
            parts.push_back(std::move(part));
        }
    }
    return join_components(parts);
}
