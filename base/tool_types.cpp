/*
 * Shortens long tool text around a marker, counting characters rather than bytes. For example,
 * limit 9 keeps the first 6 and the last 3.
 */
#include "base/tool_types.h"

#include "text/utf8.h"

std::string truncate_middle(std::string_view text, size_t limit) {
    size_t count = text::char_count(text);
    if (count <= limit) return std::string(text);
    return text::take_chars(text, limit * 2 / 3) + "\n…[输出过长,中间已截断]…\n" +
           text::drop_chars(text, count - limit / 3);
}
