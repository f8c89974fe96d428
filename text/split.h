// The one way to cut a text into parts. The parts are views into the text, so
// the text must outlive them.
#pragma once
#include <string_view>
#include <vector>

namespace text {

enum class EmptyParts { Keep, Skip };

// The parts between the separators. A separator at the very end does not add an
// empty last part, and an empty text has no parts; with EmptyParts::Skip no part
// is empty at all ("/a//b/" by '/' gives "a", "b").
std::vector<std::string_view> split(std::string_view s, char separator, EmptyParts empty = EmptyParts::Keep);

// The words between runs of Unicode white space (ideographic space included).
std::vector<std::string_view> split_words(std::string_view s);

}  // namespace text
