#include "providers/failure_hint.h"

#include <charconv>

#include "providers/catalogue.h"
#include "text/json.h"
#include "text/utf8.h"

namespace {

// The status of a failure text that starts "HTTP <status>", else 0.
long http_status(std::string_view error) {
    constexpr std::string_view prefix = "HTTP ";
    if (!error.starts_with(prefix)) return 0;
    long status = 0;
    auto rest = error.substr(prefix.size());
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), status);
    return ec == std::errc() ? status : 0;
}

bool mentions_any(std::string_view error, std::initializer_list<std::string_view> words) {
    std::string lowered = text::lower(error);
    for (auto word : words)
        if (lowered.find(word) != std::string::npos) return true;
    return false;
}

// A 429 is either "slow down" or "pay up"; only the body tells them apart.
bool is_out_of_credit(long status, std::string_view error) {
    if (status == 402) return true;
    return status == 429 && mentions_any(error, {"quota", "balance", "余额", "insufficient", "欠费", "billing", "credit"});
}

constexpr size_t SUMMARY_MESSAGE_CHARS = 160;

// Runs of white space (line feeds included) become one space.
std::string collapse_space(std::string_view s) {
    std::string out;
    bool gap = false;
    for (size_t at = 0; at < s.size();) {
        if (size_t n = text::space_length(s, at)) {
            gap = !out.empty();
            at += n;
            continue;
        }
        if (gap) out += ' ';
        gap = false;
        out += s[at++];
    }
    return out;
}

// The first `max_chars` characters, cut back to the last space when one lies
// in the kept text's second half, with "…" when anything was cut.
std::string cut_at_word(const std::string& s, size_t max_chars) {
    if (text::char_count(s) <= max_chars) return s;
    std::string kept = text::take_chars(s, max_chars);
    size_t space = kept.rfind(' ');
    if (space != std::string::npos && space > kept.size() / 2) kept.resize(space);
    while (!kept.empty() && (kept.back() == ' ' || kept.back() == ',' || kept.back() == ':')) kept.pop_back();
    return kept + "…";
}

std::string json_message(const json& body) {
    if (!body.is_object()) return "";
    for (const char* key : {"error", "message", "detail", "msg"}) {
        auto it = body.find(key);
        if (it == body.end()) continue;
        if (it->is_string()) return it->get<std::string>();
        if (it->is_object())
            if (std::string inner = json_message(*it); !inner.empty()) return inner;
    }
    return "";
}

std::string decode_entities(std::string s) {
    static const std::pair<std::string_view, std::string_view> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", " "}, {"&amp;", "&"}};
    for (const auto& [from, to] : entities)
        for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
    return s;
}

std::string html_title(std::string_view body) {
    std::string lowered = text::lower(body);
    size_t open = lowered.find("<title");
    if (open == std::string::npos) return "";
    size_t start = lowered.find('>', open);
    if (start == std::string::npos) return "";
    size_t end = lowered.find("</title", start);
    // A page cut before its title ends still names itself by what it has.
    return decode_entities(std::string(body.substr(start + 1, end == std::string::npos ? end : end - start - 1)));
}

bool looks_like_markup(std::string_view body) {
    std::string_view head = text::trim_view(body);
    return head.starts_with('<') || head.starts_with('{') || head.starts_with('[');
}

}  // namespace

std::string provider_message(std::string_view body, size_t max_chars) {
    std::string message;
    if (json parsed = jsonx::parse_or_null(body); parsed.is_object())
        message = json_message(parsed);
    else if (std::string title = html_title(body); !title.empty())
        message = title;
    else if (!looks_like_markup(body))
        message = std::string(body);
    return cut_at_word(collapse_space(text::sanitize(message)), max_chars);
}

std::string failure_summary(std::string_view error) {
    if (http_status(error) == 0) return std::string(error);
    size_t colon = error.find(": ");
    if (colon == std::string_view::npos) return std::string(error);
    std::string head(error.substr(0, colon));
    std::string message = provider_message(error.substr(colon + 2), SUMMARY_MESSAGE_CHARS);
    // A title that only repeats the status ("502 Bad Gateway") says nothing more.
    if (message.empty() || text::lower(head).find(text::lower(message)) != std::string::npos) return head;
    return head + ": " + message;
}

std::string host_of(std::string_view url) {
    if (size_t scheme = url.find("://"); scheme != std::string_view::npos) url = url.substr(scheme + 3);
    url = url.substr(0, url.find_first_of("/?#"));
    if (size_t at = url.rfind('@'); at != std::string_view::npos) url = url.substr(at + 1);
    return std::string(url);
}

std::string provider_host(const AppConfig& config) {
    std::string base = config.base_url;
    if (base.empty())
        if (const ProviderPreset* preset = find_preset(config.provider_id)) base = preset_base_url(*preset);
    return host_of(base);
}

bool is_loopback_host(std::string_view host) {
    std::string name = text::lower(host);
    if (name.starts_with('[')) {
        size_t close = name.find(']');
        name = name.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else if (size_t colon = name.rfind(':'); colon != std::string::npos && name.find(':') == colon) {
        name.resize(colon);
    }
    if (name == "localhost" || name.ends_with(".localhost") || name == "::1") return true;
    // 127.0.0.0/8, written as four numbers.
    if (!name.starts_with("127.")) return false;
    int parts = 1;
    for (char c : name) {
        if (c == '.') ++parts;
        else if (c < '0' || c > '9') return false;
    }
    return parts == 4;
}

ConnectFault connect_fault(std::string_view error) {
    // libcurl's texts: "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect
    // to server" (or "...: Connection refused"), "Connection timed out after 8001
    // milliseconds", "Timeout was reached", "Could not resolve host: x".
    if (mentions_any(error, {"could not resolve", "couldn't resolve"})) return ConnectFault::Unresolved;
    if (mentions_any(error, {"timed out", "timeout"})) return ConnectFault::TimedOut;
    if (mentions_any(error, {"couldn't connect", "connection refused", "failed to connect"})) return ConnectFault::Refused;
    return ConnectFault::Other;
}

std::string unreachable_hint(ConnectFault fault, const std::string& host) {
    std::string where = host.empty() ? std::string("服务商") : host;
    if (is_loopback_host(host)) {
        if (fault == ConnectFault::TimedOut)
            return "本机 " + where + " 上的服务没有应答。请确认这个本地模型服务没有卡住(可以重启它)。";
        return "本机 " + where + " 上没有服务在监听。请先启动本地模型服务,或检查端口是否写对。";
    }
    if (fault == ConnectFault::Unresolved)
        return "连不上 " + where + ":找不到这个主机名。请检查服务地址是否拼写正确,或检查网络、代理或 DNS 设置。";
    if (fault == ConnectFault::Refused)
        return "连不上 " + where + ":对方拒绝了连接。请检查服务地址和端口是否正确、服务是否已启动。";
    return "连不上 " + where + "。请检查网络、代理或 VPN 设置,确认能打开这个地址。";
}

std::string failure_hint(std::string_view error, const AppConfig& config) {
    long status = http_status(error);
    if (status == 401 || status == 403) return "API Key 被拒绝了。请到「设置」里检查 Key 是否填对、是否已过期或被停用。";
    if (is_out_of_credit(status, error)) return "账户余额或额度不足。请到服务商的控制台充值或提高额度,然后点「重试」。";
    if (status == 429) return "请求太频繁,被服务商限流了。请等一两分钟再点「重试」。";
    if (status >= 500) return "服务商那边暂时出了故障。请过几分钟再点「重试」,或到「设置」里换一个服务商。";
    if (status == 404 && mentions_any(error, {"model"}))
        return "服务商找不到模型「" + config.model + "」。请到「设置」里换一个模型。";
    if (status == 404) return "这个地址上没有模型服务。请到「设置」里检查服务地址。";
    if (error.starts_with("连接失败"))
        return unreachable_hint(connect_fault(error), provider_host(config)) + "然后点「重试」。";
    if (error.starts_with("流中断") || error.starts_with("流空闲超时"))
        return "回答到一半连接断了。请检查网络后点「重试」。";
    return "";
}
