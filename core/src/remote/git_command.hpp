#pragma once
// The git program as sync runs it: the one form of every git child (program, leading options,
// environment), how a finished child's outcome is read, what a child that cannot start reports,
// the check of remote addresses typed by the user, the ignore line for the sync state file, and
// the "user@host" identity of this machine.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.hpp"

namespace kv::remote {

// Shown in the "git_missing" message.
inline constexpr std::string_view git_download_page = "https://git-scm.com/downloads";

// A prepared, not yet started git child.
struct GitCommand {
    // "git", "-C", root, "-c", "core.quotePath=false", "-c", "core.autocrlf=false", the settings
    // that keep every child out of submodules, then the arguments.
    std::vector<std::string> argv;
    // Set on top of the inherited environment, in this order.
    std::vector<std::pair<std::string, std::string>> environment;
};

GitCommand git_command(const std::filesystem::path& root, const std::vector<std::string>& args);

// A finished child as the runner collected it.
struct GitOutcome {
    bool success = false;  // exited with status 0
    std::string out;
    std::string err;
};

// The standard output (lossy UTF-8, not trimmed) on success; otherwise the AppError whose code
// comes from git's error text, message "git {first argument} failed", detail the masked error text.
base::Result<std::string> classify_git_error(const GitOutcome& outcome, const std::vector<std::string>& args);
// "git_missing" when the program was not found, else "sync_error" "cannot run git".
base::AppError git_spawn_error(std::error_code error);
// "sync_error" "cannot run git" with `detail`: git could not be started or run to its end.
base::AppError cannot_run_git(std::string detail);
// Every address's user information replaced by "***".
std::string mask_url_credentials(std::string_view text);
// A remote address beginning with "-" or "ext::" is refused: "invalid_workspace" "unsupported git URL".
base::Status check_git_url(std::string_view url);
// Makes sure the root's ".gitignore" has a line for the sync state file.
base::Status ensure_sync_state_ignored(const std::filesystem::path& root);
// "{user}@{host}".
std::string sync_identity();

// Git's lines: split at line feeds, a carriage return before one dropped, no empty last line.
std::vector<std::string> git_lines(std::string_view text);
// A path as git prints it, its C quoting undone when git quoted it.
std::string unquote_git_path(std::string_view text);

}  // namespace kv::remote
