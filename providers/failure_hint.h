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
