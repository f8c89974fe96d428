// web_search and web_fetch: one bounded HTTP GET each, then text for the model.
#include "base/hosts.h"
#include "base/http.h"
#include "text/utf8.h"
#include "tools/catalogue.h"
#include "tools/desktop_tools.h"
#include "tools/web.h"

namespace {

constexpr const char* SEARCH_AGENT = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36";
constexpr const char* FETCH_AGENT = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 Kelvo/0.1";
// Search stops after this many kept entries; parts that give no entry do not count toward it.
constexpr size_t MAX_SEARCH_RESULTS = 8;
constexpr size_t FETCH_TEXT_LIMIT = 24000;

// Filled by http_get; status is copied from the outcome even on failure, while content_type is set
// only on the success path.
struct Response {
    long status = 0;
    std::string content_type;
    std::string body;
};

// Where a request went wrong decides the wording: before an answer arrived it is
// a failed request, while reading the body it is the body that could not be read.
struct HttpError {
    // Set from the outcome; when true the callers return the error text unprefixed, otherwise they
    // put their own "request failed" wording in front.
    bool answered = false;
    std::string text;
};

struct Request {
    std::string url;
    const char* agent = "";
    std::chrono::milliseconds connect{};
    std::chrono::milliseconds total{};
    size_t max_body = 0;
    // Chooses between following and refusing redirects: web_search refuses them, web_fetch follows
    // them.
    bool follow = false;
};

// Collects the body through the receiver callback, never beyond max_body; a transfer stopped
// because the body filled up counts as success with what was kept.
std::expected<Response, HttpError> http_get(const Request& request) {
    Response response;
    bool full = false;
    http::Receiver receiver;
    receiver.body = [&](std::string_view chunk) {
        // Cannot underflow because the body never grows past max_body. With max_body 4 MiB, 100
        // bytes of room and a 300-byte chunk, 100 bytes are kept, full is set and false is
        // returned.
        size_t room = request.max_body - response.body.size();
        if (chunk.size() > room) {
            response.body.append(chunk.substr(0, room));
            full = true;
            return false;  // stops the transfer; what was kept is the answer
        }
        response.body.append(chunk);
        return true;
    };
    http::Request get{.url = request.url,
                      .connect_timeout = request.connect,
                      .total_timeout = request.total,
                      .redirects = request.follow ? http::Redirects::Follow : http::Redirects::Refuse,
                      .user_agent = request.agent,
                      .compressed = true};
    http::Outcome outcome = http::perform(get, receiver);
    response.status = outcome.status;
    // Where a request went wrong decides the wording: once the answer's headers
    // arrived, what failed was reading its body.
    if (!outcome.ok() && !full) return std::unexpected(HttpError{outcome.answered, outcome.error_text()});
    response.content_type = outcome.content_type;
    return response;
}

// The text between `open` (searched from `from`) and the next `close`.
std::optional<std::string_view> between(std::string_view s, size_t from, std::string_view open,
                                        std::string_view close) {
    // Gives nullopt when either marker is missing, and an empty view when close directly follows
    // open.
    size_t a = s.find(open, from);
    if (a == std::string_view::npos) return std::nullopt;
    a += open.size();
    size_t b = s.find(close, a);
    if (b == std::string_view::npos) return std::nullopt;
    return s.substr(a, b - a);
}

// Takes the text after the first '>' past the snippet class, up to "</a>" or else "</td>"; any
// missing piece gives an empty snippet, which still leaves the entry kept.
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

// Uses the first href in the part; when that address holds "uddg=", the value up to the next '&'
// is percent-decoded and replaces the whole address. The title is the text between the next '>'
// and "</a>".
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
    // An entry needs both a title and an address; otherwise the part is skipped.
    if (title.empty() || address.empty()) return std::nullopt;
    // Yields, for example, "3. Title", then the address and the snippet on lines indented by three
    // blanks.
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
    // Each part runs from just past one "result__a" to the next one, and the last part runs to the
    // end of the page.
    while (at != std::string::npos && results.size() < MAX_SEARCH_RESULTS) {
        size_t begin = at + CUT.size();
        size_t next = page.find(CUT, begin);
        std::string_view part = std::string_view(page).substr(begin, next == std::string::npos ? next : next - begin);
        // The number is results.size() + 1, so entries are numbered 1, 2, 3… over kept ones only.
        if (auto entry = result_entry(part, results.size() + 1)) results.push_back(std::move(*entry));
        at = next;
    }
    // No results is still a success, with a hint to use web_fetch instead.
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
    // A body whose first non-blank byte is '{' or '[' is returned as it is, so its '<' and '&' are
    // not treated as markup or entities.
    bool json_like = first != std::string::npos && (body[first] == '{' || body[first] == '[');
    std::string content = json_like ? std::move(body) : html_to_text(body);
    // The header line shows the status and the address as requested, not any address a redirect
    // led to.
    return "HTTP " + std::to_string(response->status) + " " + url + "\n" + truncate_middle(content, FETCH_TEXT_LIMIT);
}

// Tool entry points run with the default WebLimits.
Result<std::string> tool_web_search(const json& args) { return web_search(args, WebLimits{}); }
Result<std::string> tool_web_fetch(const json& args) { return web_fetch(args, WebLimits{}); }
