#include "app/update.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>

#include "base/home.h"
#include "text/files.h"
#include "tools/platform.h"

namespace update {

namespace {

uint64_t number_or_zero(std::string_view piece) {
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return 0;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc() || end != piece.data() + piece.size()) return 0;
    return value;
}

size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

struct Response {
    long status = 0;
    std::string body;
};

// One GET; a transport failure is the error, any HTTP status is a response.
Result<Response> get(const std::string& url, long timeout_ms, bool https_only) {
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return fail("无法创建 HTTP 客户端");
    Response response;
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, (std::string("Kelvo/") + APP_VERSION).c_str());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // A download that starts on HTTPS must not be redirected onto plain HTTP.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https_only ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, https_only ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
    if (timeout_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

}  // namespace

Version parse_version(std::string_view text) {
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    text = text.substr(0, text.find('-'));
    uint64_t parts[3] = {0, 0, 0};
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
    if (!response || response->status < 200 || response->status > 299) return nothing;
    json manifest = jsonx::parse_or_null(response->body);
    if (!manifest.is_object()) return nothing;
    std::string version = jsonx::str_or(manifest, "version"), url = jsonx::str_or(manifest, "url");
    if (version.empty() || url.empty() || parse_version(version) <= parse_version(APP_VERSION))
        return json{{"update", false}, {"current", APP_VERSION}};
    return json{{"update", true},
                {"current", APP_VERSION},
                {"version", version},
                {"url", url},
                {"notes", jsonx::str_or(manifest, "notes")}};
}

Result<std::string> download(const std::string& url, const DownloadOptions& options) {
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

    files::ensure_dir(dir, 0755);
    if (auto written = files::write_atomic(target, response->body, 0644); !written)
        return fail("写入失败: " + written.error());
    if (options.open_file)
        options.open_file(target);
    else
        (void)platform::open_target(target);
    return "新版已下载到 下载文件夹 并打开:" + name + "。把Kelvo拖进「应用程序」覆盖即可更新。";
}

}  // namespace update
