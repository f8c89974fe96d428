/*
 * Checks a release manifest for a newer version and downloads the installer image it names. check
 * fetches the manifest through get, reads its version with parse_version and compares it to
 * APP_VERSION using Version's defaulted ordering of major, then minor, then patch. download
 * accepts only a web address whose last path component ends in .dmg, fetches it through the same
 * get, writes it atomically into the downloads folder and hands it to an opener.
 */
#include "app/update.h"

#include <algorithm>
#include <charconv>

#include "base/home.h"
#include "base/http.h"
#include "text/files.h"
#include "tools/platform.h"

namespace update {

namespace {

// Takes an optional leading '+' and then only digits filling the whole piece: "+7" gives 7, while
// "", "12a" and a value too large for 64 bits all give 0.
uint64_t number_or_zero(std::string_view piece) {
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return 0;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc() || end != piece.data() + piece.size()) return 0;
    return value;
}

// One GET; a transport failure is the error, any HTTP status is a response.
Result<http::Response> get(const std::string& url, long timeout_ms, bool https_only) {
    // A download that starts on HTTPS must not be redirected onto plain HTTP.
    return http::fetch({.url = url,
                        .connect_timeout = std::chrono::milliseconds(30'000),
                        .total_timeout = std::chrono::milliseconds(std::max(0L, timeout_ms)),
                        .redirects = http::Redirects::Follow,
                        .schemes = https_only ? http::Schemes::HttpsOnly : http::Schemes::Web,
                        .user_agent = std::string("Kelvo/") + APP_VERSION});
}

}  // namespace

Version parse_version(std::string_view text) {
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    text = text.substr(0, text.find('-'));
    uint64_t parts[3] = {0, 0, 0};
    // Text left empty after a trailing dot, as in "1.", ends the loop with the remaining parts
    // still 0.
    for (int i = 0; i < 3 && !text.empty(); ++i) {
        size_t dot = text.find('.');
        parts[i] = number_or_zero(text.substr(0, dot));
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return Version{parts[0], parts[1], parts[2]};
}

json check(const std::string& manifest_url, long timeout_ms) {
    const json nothing = json{{"update", false}};
    auto response = get(manifest_url, timeout_ms, false);
    // A transport failure and a non-2xx status both give the bare answer without "current".
    if (!response || response->status < 200 || response->status > 299) return nothing;
    json manifest = jsonx::parse_or_null(response->body);
    if (!manifest.is_object()) return nothing;
    std::string version = jsonx::str_or(manifest, "version"), url = jsonx::str_or(manifest, "url");
    // Only a strictly newer version counts: "1.2.3-beta" parses equal to 1.2.3, so it is not
    // offered over it.
    if (version.empty() || url.empty() || parse_version(version) <= parse_version(APP_VERSION))
        return json{{"update", false}, {"current", APP_VERSION}};
    return json{{"update", true},
                {"current", APP_VERSION},
                {"version", version},
                {"url", url},
                {"notes", jsonx::str_or(manifest, "notes")}};
}

Result<std::string> download(const std::string& url, const DownloadOptions& options) {
    // An https address is always accepted; plain http only when https_only is off.
    bool web = url.starts_with("https://") || (!options.https_only && url.starts_with("http://"));
    if (!web) return fail("更新地址不合法");
    std::string name = url.substr(url.rfind('/') + 1);
    if (!name.ends_with(".dmg")) return fail("更新地址不是 dmg");
    std::string dir = options.downloads_dir.empty() ? user_home() + "/Downloads" : options.downloads_dir;
    std::string target = dir + "/" + name;

    auto response = get(url, 0, options.https_only);
    if (!response) return fail("下载失败: " + response.error());
    // An error page saved under the installer's name would be reported as a
    // finished download; refuse it instead.
    if (response->status < 200 || response->status > 299)
        return fail("下载失败: HTTP " + std::to_string(response->status));

    // A folder that could not be made surfaces as the write failure just below.
    files::ensure_dir(dir, 0755);
    if (auto written = files::write_atomic(target, response->body, 0644); !written)
        return fail("写入失败: " + written.error());
    // An injected opener replaces the desktop one; the desktop opener's result is discarded, so a
    // failure to open still reports success.
    if (options.open_file)
        options.open_file(target);
    else
        (void)platform::open_target(target);
    return "新版已下载到 下载文件夹 并打开:" + name + "。把Kelvo拖进「应用程序」覆盖即可更新。";
}

}  // namespace update
