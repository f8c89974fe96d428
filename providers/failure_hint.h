// What the user can do about a failed model call. The model client reports a
// failure as text ("HTTP 401 Unauthorized: …", "连接失败: …"); this reads the
// cause from it and says, in plain Chinese, what to do next.
#pragma once
#include <string>
#include <string_view>

#include "base/config.h"

// The advice for a failure text of the model client; "" when the cause is not
// one the user can act on in a known way.
std::string failure_hint(std::string_view error, const AppConfig& config);
// The host a configuration's model requests go to ("api.deepseek.com"), or "".
std::string provider_host(const AppConfig& config);
// "host[:port]" of an address ("http://127.0.0.1:11434/v1" gives "127.0.0.1:11434").
std::string host_of(std::string_view url);
// Whether "host[:port]" names this machine (localhost, 127.x.x.x, ::1): a failed
// connection there means no program listens, never the network or a proxy.
bool is_loopback_host(std::string_view host);

// Why a connection could not be made, read from the transport's failure text.
enum class ConnectFault { Refused, TimedOut, Unresolved, Other };
ConnectFault connect_fault(std::string_view error);
// What to do when `host` could not be reached for `fault`, in plain Chinese.
std::string unreachable_hint(ConnectFault fault, const std::string& host);

// The provider's own message in a failure body, as a user can read it: the
// "message" of a JSON error (or its "error"/"detail" text), the <title> of an
// HTML page, or a short plain text; white space collapsed, cut at a word end
// to about `max_chars` characters. "" when the body holds no readable message.
std::string provider_message(std::string_view body, size_t max_chars);
// A failure text of the model client as the user sees it: "HTTP 502 Bad
// Gateway: <the provider's message>" instead of the raw body that follows the
// status; texts of other failures pass unchanged.
std::string failure_summary(std::string_view error);
