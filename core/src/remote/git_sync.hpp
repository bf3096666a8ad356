#pragma once
// The git road of sync: connecting a folder to a remote, cloning one, the review, the apply, the
// status and the remote copy of one file. Every function blocks while its git children run, one
// after the other: run them as process work on the runtime.

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "remote/sync_review.hpp"

namespace kv::remote {

// Connects the workspace folder to the remote URL (already trimmed): a repository of its own
// (never an enclosing one), "origin" set to the URL, fetched, and the remote branch checked out
// when the folder has neither commits nor synced files.
base::Status git_connect_remote(const std::filesystem::path& root, const std::string& url);
// Clones the URL into the existing empty folder `dest` and prepares it for sync.
base::Status clone_repository(const std::string& url, const std::filesystem::path& dest);
// "ls-remote" against the folder's "origin", or against a URL from a fresh empty folder.
base::Status test_git_folder(const std::filesystem::path& root);
base::Status test_git_url(const std::string& url);

// The review: what to pull, push and decide; renews the state file's last check and counts.
base::Result<Preview> git_review(const std::filesystem::path& root);
// Carries out a review with the user's choices.
base::Result<SyncResultDto> git_apply(const std::filesystem::path& root, const Preview& preview,
                                      const ApplyRequest& request);
// Local changes not yet pushed, with what the last review found.
base::Result<SyncStatusDto> git_sync_status(const std::filesystem::path& root);
// The upstream's copy of a synced file as the last fetch left it; nothing when there is none.
base::Result<std::optional<std::string>> git_remote_copy(const std::filesystem::path& root, const std::string& path);

// The message of a commit that git cannot make without a user name and e-mail address.
std::string git_identity_message();

}  // namespace kv::remote
