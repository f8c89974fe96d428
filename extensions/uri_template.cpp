/*
 * Cuts a resource template into literal text and {name} or {+name} expressions, refusing anything
 * else, then lists its variables or fills them in. Both public functions go through pieces_of, so
 * they refuse exactly the same templates. Filling percent-encodes each value byte by byte, with
 * {+name} also keeping reserved characters and existing %XX triplets.
 */
#include "extensions/uri_template.h"

#include <algorithm>
#include <cctype>

namespace {

// One parsed expression: the variable name, and whether a leading '+' asked for reserved
// expansion.
struct Expression {
    std::string name;
    bool reserved = false;  // {+name}
};

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// The expression between braces, when it is {name} or {+name}.
std::optional<Expression> read_expression(const std::string& body) {
    Expression expression;
    std::string_view name = body;
    if (name.starts_with('+')) {
        expression.reserved = true;
        name.remove_prefix(1);
    }
    // A name that is empty, starts with '.', or holds any character outside letters, digits, '_'
    // and '.' refuses the template; so {+}, {a-b} and operators such as {?x} or {/x} all fail.
    if (name.empty() || name.front() == '.' || !std::ranges::all_of(name, is_name_char)) return std::nullopt;
    expression.name = name;
    return expression;
}

// The template cut into literal text and expressions; nothing when it is not of the simple kind.
struct Piece {
    std::string literal;
    std::optional<Expression> expression;
};
std::optional<std::vector<Piece>> pieces_of(const std::string& uri_template) {
    std::vector<Piece> pieces;
    size_t at = 0;
    while (at < uri_template.size()) {
        size_t open = uri_template.find_first_of("{}", at);
        if (open == std::string::npos) {
            pieces.push_back({uri_template.substr(at), std::nullopt});
            break;
        }
        // A '}' met before any '{' is a stray closing brace and refuses the whole template.
        if (uri_template[open] == '}') return std::nullopt;
        if (open > at) pieces.push_back({uri_template.substr(at, open - at), std::nullopt});
        // The body runs to the first '}', so a nested '{' lands inside the name and fails there:
        // "{a{b}" gives the body "a{b".
        size_t close = uri_template.find('}', open);
        if (close == std::string::npos) return std::nullopt;
        auto expression = read_expression(uri_template.substr(open + 1, close - open - 1));
        if (!expression) return std::nullopt;
        pieces.push_back({"", std::move(expression)});
        at = close + 1;
    }
    return pieces;
}

bool is_unreserved(unsigned char c) {
    return (c < 0x80 && std::isalnum(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool is_reserved(unsigned char c) { return c != 0 && std::string_view(":/?#[]@!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos; }

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::string encode(const std::string& value, bool reserved) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        auto c = static_cast<unsigned char>(value[i]);
        // A '%' followed by two hex digits counts as an already encoded triplet; for the value
        // "%2F", at i=0 the test 0+2 < 3 holds.
        bool triplet = c == '%' && i + 2 < value.size() && is_hex(value[i + 1]) && is_hex(value[i + 2]);
        // Any other byte becomes %XX from its high and low nibbles: a space (0x20) becomes %20,
        // and a UTF-8 byte 0xE4 becomes %E4.
        if (is_unreserved(c) || (reserved && (is_reserved(c) || triplet))) out.push_back(static_cast<char>(c));
        else out += std::string{'%', hex[c >> 4], hex[c & 15]};
    }
    return out;
}

}  // namespace

std::optional<std::vector<std::string>> template_variables(const std::string& uri_template) {
    auto pieces = pieces_of(uri_template);
    if (!pieces) return std::nullopt;
    std::vector<std::string> names;
    // A variable used twice, as in {a}/{a}, is listed once, at its first place.
    for (const auto& piece : *pieces)
        if (piece.expression && std::ranges::find(names, piece.expression->name) == names.end())
            names.push_back(piece.expression->name);
    return names;
}

Result<std::string> expand_uri_template(const std::string& uri_template, const json& values) {
    auto pieces = pieces_of(uri_template);
    if (!pieces) return fail("模板「" + uri_template + "」的写法 Kelvo 不会填,请直接填写完整地址");
    std::string uri;
    for (const auto& piece : *pieces) {
        if (!piece.expression) {
            uri += piece.literal;
            continue;
        }
        const std::string& name = piece.expression->name;
        auto value = values.is_object() ? values.find(name) : values.end();
        // A missing, non-string or empty value fails with the variable's name, so an address is
        // never built with a hole in it.
        if (!values.is_object() || value == values.end() || !value->is_string() || value->get<std::string>().empty())
            return fail("请填写「" + name + "」");
        uri += encode(value->get<std::string>(), piece.expression->reserved);
    }
    return uri;
}
