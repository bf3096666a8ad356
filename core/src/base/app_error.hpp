#pragma once
// The constructors and display texts of AppError (result.hpp), and the path texts and checks
// that build errors.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"

namespace kv::base {

AppError app_error_new(std::string_view code, std::string_view message);
AppError app_error_from_string(std::string_view code, std::string message);
AppError app_error_with_detail(std::string_view code, std::string_view message, std::string detail);
AppError app_error_from_parts(std::string_view code, std::string message, std::string detail);

// "io_error" "cannot access {}" with the operating system's text as detail.
AppError io_error_for_path(const std::filesystem::path& path, std::error_code error);
// "yaml_invalid" "invalid YAML in {}" with the YAML layer's message as detail.
AppError yaml_error_for_path(const std::filesystem::path& path, std::string yaml_message);

// "{code}: {message}": what start-up failures print.
std::string app_error_display(const AppError& e);
// The user text: the message alone, or "{message}: {detail}".
std::string app_error_text(const AppError& e);
// Diagnostic form naming the record and all three fields (never shown to users).
std::string app_error_debug(const AppError& e);

// A path as text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_display(const std::filesystem::path& p);
// The path's text with every backslash replaced by "/".
std::string to_forward_slashes(const std::filesystem::path& p);

// Checks of absolute path arguments; both return the canonical path.
Result<std::filesystem::path> require_existing_dir(std::string_view argument);
Result<std::filesystem::path> require_existing_file(std::string_view argument);

}  // namespace kv::base
