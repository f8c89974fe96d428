// The second wall around secrets: whatever a tool brings back passes through here
// before it enters the conversation, the trace or a request. The configured API
// key and the tokens given to tool servers are replaced by "***" wherever they
// occur, and so is anything shaped like a provider key ("sk-…", "sk-ant-…") that
// stands in an assignment, such as `API_KEY=sk-…` or `"api_key": "sk-…"`.
#pragma once
#include <string>
#include <vector>

// `secrets`: the exact texts to hide (the key, tokens); shorter ones than 8
// characters are left alone, since they would hide ordinary words.
std::string redact_secrets(std::string text, const std::vector<std::string>& secrets);

// The configured key and the tool servers' environment values, as stored now.
std::vector<std::string> stored_secrets();

// redact_secrets with stored_secrets().
std::string redact_tool_text(std::string text);
