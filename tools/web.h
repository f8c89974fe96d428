// The web tools: searching through the results page of the search service and
// fetching any address as text. Pages are turned into plain text for the model,
// and every body is read only up to a fixed size, so an endless or huge answer
// costs a bounded amount of memory.
#pragma once
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "text/json.h"
#include "text/result.h"

// Every byte other than ASCII letters, digits and "-._~" becomes "%XX".
std::string percent_encode(std::string_view text);
// "%XX" becomes that byte and "+" a blank; the bytes are then read as UTF-8,
// invalid sequences replaced.
std::string percent_decode(std::string_view text);

// Drops script, style, noscript, svg and head elements and all markup, decodes
// the handful of entities pages use most, trims every line and folds runs of
// blank lines into one. Linear in the size of the page.
std::string html_to_text(std::string_view html);

// Reads a body as UTF-8 text by the charset named in its Content-Type header,
// else in a <meta> near its start (UTF-8 when none or unknown); invalid sequences become U+FFFD.
std::string decode_body(std::string_view body, std::string_view content_type);

struct WebLimits {
    std::chrono::milliseconds connect{10'000};
    std::chrono::milliseconds search_total{20'000};
    std::chrono::milliseconds fetch_total{30'000};
    // Enough page for the 24,000 characters a fetch gives back, even when most
    // of a page is markup; the rest of a longer body is not read.
    size_t max_body = 4 * 1024 * 1024;
};

Result<std::string> web_search(const json& args, const WebLimits& limits);
Result<std::string> web_fetch(const json& args, const WebLimits& limits);
