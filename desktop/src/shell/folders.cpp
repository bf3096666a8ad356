/*
 * Works out the folders from the environment anew on each call, creating nothing on disk: a usable
 * XDG variable wins, otherwise the path is built under HOME, whose error text is passed on
 * unchanged.
 */
#include "shell/folders.hpp"

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

namespace kv::shell {

namespace fs = std::filesystem;

namespace {

// An absolute folder from an XDG variable; unset, empty or relative values do not count.
std::optional<fs::path> xdg_folder(const char* variable) {
    const char* value = std::getenv(variable);
    // The null test comes first, since an unset variable gives no string to look into.
    if (value == nullptr || *value == '\0') return std::nullopt;
    fs::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

}  // namespace

FolderResult xdg_home_dir() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return std::unexpected(std::string("HOME is not set"));
    if (*home == '\0') return std::unexpected(std::string("HOME is empty"));
    fs::path path(home);
    if (!path.is_absolute()) return std::unexpected(fmt::format("HOME is not an absolute path: {}", home));
    return path;
}

FolderResult xdg_config_dir(const std::string& identifier) {
    // HOME is not read here, so it may be unset; `identifier` must be relative, as an absolute
    // right side of `/` replaces the base.
    if (auto base = xdg_folder("XDG_CONFIG_HOME")) return *base / identifier;
    auto home = xdg_home_dir();
    if (!home) return std::unexpected(home.error());
    return *home / ".config" / identifier;
}

FolderResult xdg_data_dir(const std::string& identifier) {
    if (auto base = xdg_folder("XDG_DATA_HOME")) return *base / identifier;
    auto home = xdg_home_dir();
    if (!home) return std::unexpected(home.error());
    // HOME=/home/u with identifier "app" gives /home/u/.local/share/app.
    return *home / ".local" / "share" / identifier;
}

}  // namespace kv::shell
