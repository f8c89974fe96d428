/*
 * Cuts text into views without copying. split cuts by one separator byte, and split_words cuts by
 * runs of white space as space_length measures them.
 */
#include "text/split.h"

#include "text/utf8.h"

namespace text {

std::vector<std::string_view> split(std::string_view s, char separator, EmptyParts empty) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start < s.size()) {
        size_t end = s.find(separator, start);
        if (end == std::string_view::npos) end = s.size();
        if (end > start || empty == EmptyParts::Keep) parts.push_back(s.substr(start, end - start));
        // Steps past the separator. The loop stops once start reaches the end, so "a," gives only
        // "a", while ",a" gives an empty first part under Keep.
        start = end + 1;
    }
    return parts;
}

std::vector<std::string_view> split_words(std::string_view s) {
    std::vector<std::string_view> words;
    size_t start = 0, at = 0;
    while (at < s.size()) {
        size_t n = space_length(s, at);
        if (n == 0) {
            ++at;
            continue;
        }
        if (at > start) words.push_back(s.substr(start, at - start));
        at += n;
        start = at;
    }
    if (start < s.size()) words.push_back(s.substr(start));
    return words;
}

}  // namespace text
