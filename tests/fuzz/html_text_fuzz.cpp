// Pages fetched from the web: the body decoded by its declared charset (the
// first line of the input stands for the Content-Type header), then the
// markup dropped.
#include "tests/fuzz/fuzz_home.h"
#include "text/utf8.h"
#include "tools/web.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = fuzz::as_text(data, size);
    size_t nl = input.find('\n');
    std::string_view content_type = nl == std::string_view::npos ? std::string_view() : input.substr(0, nl);
    std::string_view body = nl == std::string_view::npos ? input : input.substr(nl + 1);
    std::string decoded = decode_body(body, content_type);
    if (!text::is_valid(decoded)) __builtin_trap();
    std::string plain = html_to_text(decoded);
    if (!text::is_valid(plain)) __builtin_trap();
    (void)html_to_text(body);
    return 0;
}
