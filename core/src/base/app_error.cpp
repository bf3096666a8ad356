#include "base/app_error.hpp"

#include <fmt/format.h>

#include "base/paths.hpp"
#include "base/text.hpp"

namespace kv::base {

namespace fs = std::filesystem;

AppError app_error_new(std::string_view code, std::string_view message) {
    return AppError{std::string(code), std::string(message), std::nullopt};
}

AppError app_error_from_string(std::string_view code, std::string message) {
    return AppError{std::string(code), std::move(message), std::nullopt};
}

AppError app_error_with_detail(std::string_view code, std::string_view message, std::string detail) {
    return AppError{std::string(code), std::string(message), std::move(detail)};
}

AppError app_error_from_parts(std::string_view code, std::string message, std::string detail) {
    return AppError{std::string(code), std::move(message), std::move(detail)};
}

namespace {
// The operating system's text for an error, with the error number as the system shows it.
std::string os_error_text(std::error_code error) {
    if (error.category() == std::system_category() || error.category() == std::generic_category()) {
        return fmt::format("{} (os error {})", error.message(), error.value());
    }
    return error.message();
}
}  // namespace

AppError io_error_for_path(const fs::path& path, std::error_code error) {
    return app_error_from_parts("io_error", fmt::format("cannot access {}", path_display(path)), os_error_text(error));
}

AppError yaml_error_for_path(const fs::path& path, std::string yaml_message) {
    return app_error_from_parts("yaml_invalid", fmt::format("invalid YAML in {}", path_display(path)),
                                std::move(yaml_message));
}

std::string app_error_display(const AppError& e) { return fmt::format("{}: {}", e.code, e.message); }

std::string app_error_text(const AppError& e) {
    if (!e.detail) return e.message;
    return fmt::format("{}: {}", e.message, *e.detail);
}

std::string app_error_debug(const AppError& e) {
    return fmt::format("AppError {{ code: \"{}\", message: \"{}\", detail: {} }}", e.code, e.message,
                       e.detail ? fmt::format("Some(\"{}\")", *e.detail) : std::string("None"));
}

std::string path_display(const fs::path& p) { return lossy_utf8(p.native()); }

std::string to_forward_slashes(const fs::path& p) {
    std::string text = path_display(p);
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    return text;
}

namespace {

Result<fs::path> require_existing(std::string_view argument, bool want_dir) {
    const fs::path path{std::string(argument)};
    if (!path.is_absolute()) return fail(app_error_new("invalid_path", "path must be absolute"));
    // The system calls stop at a NUL byte, so such a path would name a different file: refuse it.
    if (has_nul(argument)) {
        return fail(io_error_for_path(path, std::make_error_code(std::errc::invalid_argument)));
    }
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return fail(io_error_for_path(path, ec));
    const fs::file_status st = fs::status(canonical, ec);
    if (want_dir && !fs::is_directory(st)) {
        return fail(app_error_from_string("invalid_path", fmt::format("{} is not a directory", path_display(canonical))));
    }
    if (!want_dir && !fs::is_regular_file(st)) {
        return fail(app_error_from_string("invalid_path", fmt::format("{} is not a file", path_display(canonical))));
    }
    return canonical;
}

}  // namespace

Result<fs::path> require_existing_dir(std::string_view argument) { return require_existing(argument, true); }
Result<fs::path> require_existing_file(std::string_view argument) { return require_existing(argument, false); }

}  // namespace kv::base
