#pragma once
// The program's own updater: release descriptions fetched over verified HTTPS from the built-in
// endpoints, the newer release downloaded with progress events, verified against the built-in
// minisign key, and installed over the executable without ever leaving a broken program.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "config/generated_context.hpp"

namespace kv::app {

// What the updater works with; registered in the shell's state store at start-up.
struct UpdaterSettings {
    std::vector<std::string> endpoints;  // "{{target}}" is filled with the platform's target
    std::string pubkey;                  // base64 of a minisign public-key file
    std::optional<std::filesystem::path> root_ca;  // test builds: the one trusted root
    config::SemanticVersion current;
    std::string current_text;
    std::filesystem::path data_dir;      // the download goes to its "updates" folder
    std::filesystem::path executable;    // replaced by the install
    // Called after a successful install: restarts the program (or ends it); does not return.
    std::function<void()> restart;
};

inline constexpr std::string_view update_target = "linux-x86_64";

// The updater settings from the context; with test commands on, KELVANORE_TEST_UPDATER names a
// JSON file {"endpoints", "pubkey", "rootCaPath"} that replaces endpoints and key and trusts that
// root. Errors are texts (the detail of "could not check for updates").
std::expected<UpdaterSettings, std::string> updater_settings(const config::GeneratedContext& context,
                                                             bool test_commands);

struct AvailableUpdate {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
    std::optional<std::string> date;  // formatted for the reply
    std::string url;
    std::string signature;            // the text of a minisign signature file
};

// "update_error" "could not check for updates" with `detail`: every failure of a check or an
// install.
base::AppError update_error(std::string detail);

// null when no newer release exists; else the UpdateInfoDto JSON.
std::string update_info_json(const std::optional<AvailableUpdate>& update);

// "2025-03-01T09:05:00Z" -> "2025-03-01 9:05:00.0 +00:00:00"; nothing when not RFC 3339.
std::optional<std::string> format_release_date(std::string_view rfc3339);

// Fetches the descriptions in endpoint order until one gives a usable one. Blocking.
base::Result<std::optional<AvailableUpdate>> check_for_update(const UpdaterSettings& settings);

using ProgressFn = std::function<void(std::uint64_t downloaded, std::optional<std::uint64_t> total)>;

// Downloads, verifies and installs the update. Nothing moves before the whole file verifies; a
// failure leaves the executable and its folder as they were and removes the staged file. Blocking.
base::Status download_and_install(const UpdaterSettings& settings, const AvailableUpdate& update,
                                  const ProgressFn& progress);

// Removes the downloads left in the "updates" folder (`folder`) by an install that was cut short,
// leaving those that a running install still holds. Run at start-up.
void remove_unused_staged_downloads(const std::filesystem::path& folder);

// Removes the copies of the program (".<name>.update-XXXXXX") that an install cut short left
// beside `executable`, leaving one that a running install still holds. Run at start-up, and by
// each install before it makes its own.
void remove_unused_update_copies(const std::filesystem::path& executable);

// A minisign signature check of a whole file's BLAKE2b-512 ("ED" form only) against a public
// key given as the base64 of its key file. The error text says which part failed.
struct MinisignKey {
    std::string key_id;   // 8 bytes
    std::string public_key;  // 32 bytes
};
std::expected<MinisignKey, std::string> read_minisign_key(std::string_view pubkey_base64);
std::expected<void, std::string> verify_minisign(const MinisignKey& key, std::string_view signature_text,
                                                 const unsigned char* blake2b512_of_file);

}  // namespace kv::app
