#pragma once
// The error record of every command and core operation, and the result types built on it. Headers
// that only name these types include this one; app_error.hpp has the constructors and texts.

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace kv::base {

struct AppError {
    std::string code;
    std::string message;
    std::optional<std::string> detail;

    bool operator==(const AppError&) const = default;
};

// Every fallible operation returns its value or one AppError.
template <class T>
using Result = std::expected<T, AppError>;
using Status = std::expected<void, AppError>;

inline std::unexpected<AppError> fail(AppError e) { return std::unexpected<AppError>(std::move(e)); }

}  // namespace kv::base
