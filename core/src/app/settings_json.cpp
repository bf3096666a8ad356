#include "app/settings_json.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kv::app {

std::expected<AppSettings, std::string> app_settings_from_value(const nlohmann::json& value) {
    return base::read_json<AppSettings>(value);
}

std::expected<WorkspaceConfig, std::string> workspace_config_from_value(const nlohmann::json& value) {
    return base::read_json<WorkspaceConfig>(value);
}

std::expected<TlsProfile, std::string> tls_profile_from_value(const nlohmann::json& value) {
    return base::read_json<TlsProfile>(value);
}

void write_json(base::JsonWriter& w, const TlsProfile& profile) {
    w.begin_object();
    w.member("domain", profile.domain);
    w.member("certificatePath", profile.certificate_path);
    w.member("privateKeyPath", profile.private_key_path);
    if (profile.root_ca_path) w.member("rootCaPath", *profile.root_ca_path);
    w.end_object();
}

void write_json(base::JsonWriter& w, const WorkspaceConfig& workspace) {
    w.begin_object();
    w.member("name", workspace.name);
    w.member("root", workspace.root);
    if (workspace.sync) w.member("sync", *workspace.sync);
    w.end_object();
}

void write_json(base::JsonWriter& w, const AppSettings& settings) {
    w.begin_object();
    w.member("collectionsRoot", settings.collections_root);
    w.member("activeWorkspaceRoot", settings.active_workspace_root);
    w.member("workspaces", settings.workspaces);
    w.member("tlsProfiles", settings.tls_profiles);
    w.member("onboardingComplete", settings.onboarding_complete);
    w.end_object();
}

namespace {

std::expected<std::string, std::string> settings_text(const AppSettings& settings, base::JsonStyle style) {
    return base::to_json_text(settings, style);
}

// Writes all of `text` to `fd`, then flushes it to the disk.
std::error_code write_and_sync(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return {errno, std::generic_category()};
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0) return {errno, std::generic_category()};
    return {};
}

// Creates a new file beside `target` with a name no other file has; returns its descriptor.
int create_temporary(const std::filesystem::path& target, std::filesystem::path& temp, std::error_code& ec) {
    std::random_device rd;
    for (int attempt = 0; attempt < 16; ++attempt) {
        temp = target;
        temp += fmt::format(".{:08x}.tmp", rd());
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno != EEXIST) {
            ec = {errno, std::generic_category()};
            return -1;
        }
    }
    ec = std::make_error_code(std::errc::file_exists);
    return -1;
}

void sync_folder(const std::filesystem::path& folder) {
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);  // best effort: the rename has happened already
    ::close(fd);
}

}  // namespace

std::string settings_file_json(const AppSettings& settings) {
    return settings_text(settings, base::JsonStyle::pretty).value_or(std::string());
}

std::string app_settings_to_json(const AppSettings& settings) {
    return settings_text(settings, base::JsonStyle::compact).value_or(std::string());
}

base::Status save_settings(const std::filesystem::path& settings_path, const AppSettings& settings) {
    auto text = settings_text(settings, base::JsonStyle::pretty);
    if (!text) {
        return base::fail(base::app_error_with_detail("settings_error", "cannot serialize app settings",
                                                      std::move(text.error())));
    }
    std::error_code ec;
    std::filesystem::path temp;
    int fd = create_temporary(settings_path, temp, ec);
    if (fd < 0) return base::fail(base::io_error_for_path(settings_path, ec));
    ec = write_and_sync(fd, *text);
    if (::close(fd) != 0 && !ec) ec = {errno, std::generic_category()};
    if (!ec) std::filesystem::rename(temp, settings_path, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        return base::fail(base::io_error_for_path(settings_path, ec));
    }
    sync_folder(settings_path.parent_path());
    return {};
}

}  // namespace kv::app
