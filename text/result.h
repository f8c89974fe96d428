// Failures are values: an operation gives its result or one error text.
#pragma once
#include <expected>
#include <string>

template <typename T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Propagates a failure from an expression giving a Result; yields its value otherwise.
#define TRY(expr)                                                      \
    ({                                                                 \
        auto _try_result = (expr);                                     \
        if (!_try_result) return std::unexpected(std::move(_try_result.error())); \
        std::move(_try_result).value();                                \
    })
