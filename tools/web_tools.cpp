// web_search and web_fetch: one bounded HTTP GET each, then text for the model.
#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include "base/hosts.h"
#include "text/utf8.h"
#include "tools/catalogue.h"
#include "tools/desktop_tools.h"
#include "tools/web.h"

namespace {

constexpr const char* SEARCH_AGENT = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36";
constexpr const char* FETCH_AGENT = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 Kelvo/0.1";
constexpr size_t MAX_SEARCH_RESULTS = 8;
constexpr size_t FETCH_TEXT_LIMIT = 24000;

struct Response {
    long status = 0;
    std::string content_type;
    std::string body;
};

// Where a request went wrong decides the wording: before an answer arrived it is
// a failed request, while reading the body it is the body that could not be read.
struct HttpError {
    bool answered = false;
    std::string text;
};

struct Request {
    std::string url;
    const char* agent = "";
    std::chrono::milliseconds connect{};
    std::chrono::milliseconds total{};
    size_t max_body = 0;
    bool follow = false;
};

struct Sink {
    std::string* body;
    size_t limit;
    bool full = false;
    // The last response's status line and whether all of its headers arrived.
    long status = 0;
    bool headers_done = false;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        sink->headers_done = false;
        size_t space = line.find(' ');
        sink->status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
    } else if (line == "\r\n" || line == "\n") {
        sink->headers_done = true;
    }
    return size * count;
}

size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t n = size * count;
    size_t room = sink->limit - sink->body->size();
    if (n > room) {
        sink->body->append(data, room);
        sink->full = true;
        return 0;  // stops the transfer; what was kept is the answer
    }
    sink->body->append(data, n);
    return n;
}

std::expected<Response, HttpError> http_get(const Request& request) {
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return std::unexpected(HttpError{false, "curl 初始化失败"});
    Response response;
    Sink sink{&response.body, request.max_body};
    char error[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_USERAGENT, request.agent);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total.count()));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    CURLcode code = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && sink.full)) {
        std::string text = error[0] ? error : curl_easy_strerror(code);
        // A redirect's headers are not the answer: what failed after them was the next request.
        bool answered = sink.headers_done && !(request.follow && sink.status / 100 == 3);
        return std::unexpected(HttpError{answered, text});
    }
    const char* type = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type);
    if (type) response.content_type = type;
    return response;
}

// The text between `open` (searched from `from`) and the next `close`.
std::optional<std::string_view> between(std::string_view s, size_t from, std::string_view open,
                                        std::string_view close) {
    size_t a = s.find(open, from);
    if (a == std::string_view::npos) return std::nullopt;
    a += open.size();
    size_t b = s.find(close, a);
    if (b == std::string_view::npos) return std::nullopt;
    return s.substr(a, b - a);
}

std::string snippet_of(std::string_view part) {
    size_t mark = part.find("result__snippet");
    if (mark == std::string_view::npos) return "";
    size_t gt = part.find('>', mark);
    if (gt == std::string_view::npos) return "";
    size_t end = part.find("</a>", gt + 1);
    if (end == std::string_view::npos) end = part.find("</td>", gt + 1);
    if (end == std::string_view::npos) return "";
    return text::trim(html_to_text(part.substr(gt + 1, end - gt - 1)));
}

std::optional<std::string> result_entry(std::string_view part, size_t number_if_kept) {
    constexpr std::string_view HREF = "href=\"";
    size_t href = part.find(HREF);
    if (href == std::string_view::npos) return std::nullopt;
    size_t start = href + HREF.size();
    size_t quote = part.find('"', start);
    if (quote == std::string_view::npos) return std::nullopt;
    std::string address(part.substr(start, quote - start));
    if (size_t u = address.find("uddg="); u != std::string::npos) {
        std::string_view rest = std::string_view(address).substr(u + 5);
        address = percent_decode(rest.substr(0, rest.find('&')));
    }
    std::string title;
    if (auto inner = between(part, start, ">", "</a>")) title = text::trim(html_to_text(*inner));
    if (title.empty() || address.empty()) return std::nullopt;
    return std::to_string(number_if_kept) + ". " + title + "\n   " + address + "\n   " + snippet_of(part);
}

}  // namespace

Result<std::string> web_search(const json& args, const WebLimits& limits) {
    std::string query = TRY(require_string(args, "query"));
    Request request{hosts::search() + "/html/?q=" + percent_encode(query), SEARCH_AGENT, limits.connect,
                    limits.search_total, limits.max_body, false};
    auto response = http_get(request);
    if (!response) {
        if (response.error().answered) return fail(response.error().text);
        return fail("搜索请求失败: " + response.error().text);
    }
    std::string page = decode_body(response->body, response->content_type);

    constexpr std::string_view CUT = "result__a";
    std::vector<std::string> results;
    size_t at = page.find(CUT);
    while (at != std::string::npos && results.size() < MAX_SEARCH_RESULTS) {
        size_t begin = at + CUT.size();
        size_t next = page.find(CUT, begin);
        std::string_view part = std::string_view(page).substr(begin, next == std::string::npos ? next : next - begin);
        if (auto entry = result_entry(part, results.size() + 1)) results.push_back(std::move(*entry));
        at = next;
    }
    if (results.empty())
        return "「" + query + "」没搜到结果(或搜索服务暂时不可用),可换 web_fetch 直接访问已知网址";
    std::string out = "「" + query + "」搜索结果:";
    for (const auto& r : results) out += "\n" + r;
    return out;
}

Result<std::string> web_fetch(const json& args, const WebLimits& limits) {
    std::string url = TRY(require_string(args, "url"));
    Request request{url, FETCH_AGENT, limits.connect, limits.fetch_total, limits.max_body, true};
    auto response = http_get(request);
    if (!response) {
        if (response.error().answered) return fail(response.error().text);
        return fail("请求失败: " + response.error().text);
    }
    std::string body = decode_body(response->body, response->content_type);
    size_t first = body.find_first_not_of(" \t\r\n\f\v");
    bool json_like = first != std::string::npos && (body[first] == '{' || body[first] == '[');
    std::string content = json_like ? std::move(body) : html_to_text(body);
    return "HTTP " + std::to_string(response->status) + " " + url + "\n" + truncate_middle(content, FETCH_TEXT_LIMIT);
}

Result<std::string> tool_web_search(const json& args) { return web_search(args, WebLimits{}); }
Result<std::string> tool_web_fetch(const json& args) { return web_fetch(args, WebLimits{}); }
