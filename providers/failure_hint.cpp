#include "providers/failure_hint.h"

#include <charconv>

#include "providers/catalogue.h"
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

}  // namespace

std::string provider_host(const AppConfig& config) {
    std::string base = config.base_url;
    if (base.empty())
        if (const ProviderPreset* preset = find_preset(config.provider_id)) base = preset_base_url(*preset);
    std::string_view rest = base;
    if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) rest = rest.substr(scheme + 3);
    return std::string(rest.substr(0, rest.find('/')));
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
    if (error.starts_with("连接失败")) {
        std::string host = provider_host(config);
        return "连不上 " + (host.empty() ? std::string("服务商") : host) +
               "。请检查网络、代理或 VPN 设置,确认能打开这个地址后点「重试」。";
    }
    if (error.starts_with("流中断") || error.starts_with("流空闲超时"))
        return "回答到一半连接断了。请检查网络后点「重试」。";
    return "";
}
