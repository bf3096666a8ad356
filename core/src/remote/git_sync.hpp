#pragma once
// The git road of sync: connecting a folder to a remote, cloning one, the review, the apply, the
// status and the remote copy of one file. Every function blocks while its git children run, one
// after the other: run them as process work on the runtime.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "remote/sync_review.hpp"

namespace kv::remote {

// What connecting a folder to a remote changed, for a configuration that fails to put back.
struct GitConnectUndo {
    bool created_repository = false;  // the folder's ".git" was made by the connection
    bool origin_set = false;
    std::optional<std::string> old_origin;  // nothing: there was no "origin"
    bool autocrlf_set = false;
    std::optional<std::string> old_autocrlf;  // nothing: the repository had no setting of its own
    std::optional<std::string> checked_out_branch;  // the branch a checkout of the remote made
    std::vector<std::string> checked_out;           // the files it wrote, from the folder
    bool gitignore_read = false;
    std::optional<std::string> old_gitignore;  // nothing: there was no ".gitignore"
};

// Connects the workspace folder to the remote URL (already trimmed): a repository of its own
// (never an enclosing one), "origin" set to the URL, fetched, and the remote branch checked out
// when the folder has neither commits nor synced files. What it changed goes into `undo`, also
// when it fails.
base::Status git_connect_remote(const std::filesystem::path& root, const std::string& url,
                                GitConnectUndo* undo = nullptr);
// Keeps the folder's ".gitignore" as it is now in `undo`, before it is changed.
void remember_gitignore(const std::filesystem::path& root, GitConnectUndo& undo);
// Puts back what a connection (and the ".gitignore" line after it) changed, so that a refused
// configuration leaves nothing behind: a repository it made goes whole, else the "origin" it set
// (with the refs fetched from it) and the line-ending setting return to what they were, and the
// files and branch of a checkout of the remote go. Best effort: a step that fails is passed over.
void undo_git_connect(const std::filesystem::path& root, const GitConnectUndo& undo);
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
