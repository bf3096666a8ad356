#pragma once
// The S3 road of sync: the review against the bucket's manifest, the apply of a review, the
// connection test and the bucket's copy of one file. Each builds its own client and blocks while
// its requests run, one after the other: run them as process work of the runtime.

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "remote/s3_client.hpp"
#include "remote/sync_review.hpp"
#include "settings/sync_config.hpp"
#include "vars/secret_store.hpp"

namespace kv::remote {

// Compares the local files with the manifest, taking the state file's files as the base, and
// renews the state file's last check and counts.
base::Result<Preview> s3_review(const std::filesystem::path& root, const settings::RemoteConfig& config,
                                const vars::SecretStore& secrets, S3Options options = {});

// Carries out a review with the user's choices. Objects are replaced or deleted only while they
// still hold what the manifest of the review lists, and new keys are written only where nothing
// is; a failed apply puts back the objects it changed before it answers. A path that is a file on
// one side and a folder on the other is refused before anything moves.
base::Result<SyncResultDto> s3_apply(const std::filesystem::path& root, const settings::RemoteConfig& config,
                                     const vars::SecretStore& secrets, const Preview& preview,
                                     const ApplyRequest& request, S3Options options = {});

// Reads the manifest once: the endpoint answers and accepts the keys.
base::Status s3_test_remote(const settings::RemoteConfig& config, const vars::SecretStore& secrets, S3Options options = {});

// The bucket's copy of a synced file as text (invalid UTF-8 replaced); nothing when there is none.
base::Result<std::optional<std::string>> s3_remote_copy(const settings::RemoteConfig& config, const vars::SecretStore& secrets,
                                                        const std::string& path, S3Options options = {});

}  // namespace kv::remote
