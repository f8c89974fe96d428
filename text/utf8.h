// Text helpers. Text is UTF-8; a "character" is one Unicode scalar value.
// Counting and cutting go through these helpers only, so a cut never splits a character.
#pragma once
#include <string>
#include <string_view>

namespace text {

// Replaces every invalid byte sequence by U+FFFD.
std::string sanitize(std::string_view bytes);
bool is_valid(std::string_view bytes);

size_t char_count(std::string_view s);
// Byte length of the character at byte `at`: 1 for an invalid byte, which counts as one character.
size_t char_length(std::string_view s, size_t at);
// Byte offset of character number `n` (or s.size() when there are fewer).
size_t byte_offset(std::string_view s, size_t n);
// The first `n` characters.
std::string take_chars(std::string_view s, size_t n);
// Everything after the first `n` characters.
std::string drop_chars(std::string_view s, size_t n);
// The last `n` characters.
std::string last_chars(std::string_view s, size_t n);
// The first `n` characters, with "…" after them when the text was longer.
std::string shorten(std::string_view s, size_t n);
// Characters [from, from+count).
std::string substr_chars(std::string_view s, size_t from, size_t count);

// Unicode lower case (ICU).
std::string lower(std::string_view s);
// Trims Unicode white space at both ends.
std::string trim(std::string_view s);
std::string_view trim_view(std::string_view s);
// Byte length of the Unicode white-space character at byte `at`; 0 when there is none.
size_t space_length(std::string_view s, size_t at);

}  // namespace text
