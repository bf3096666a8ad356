#pragma once
// The S3 connection of one workspace for one command, and the object requests made through it.
// Every request is a presigned URL (valid 300 seconds, made right before it is sent) on the
// client's own libcurl handle: no other command shares it, and it blocks while a request runs,
// so the callers run it as process work of the runtime. Outcomes become the errors of sync:
// "sync_offline", "sync_auth", "sync_stale", "sync_not_configured", "sync_error".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "remote/s3_manifest.hpp"
#include "settings/sync_config.hpp"
#include "remote/sync_review.hpp"
#include "vars/secret_store.hpp"

namespace kv::remote {

inline constexpr std::uint32_t presign_lifetime_seconds = 300;
inline constexpr std::chrono::milliseconds s3_request_limit{60'000};
// Bodies are read whole into memory; a response body beyond this is refused.
inline constexpr std::size_t s3_max_body_bytes = 64 * 1024 * 1024;
inline constexpr int s3_max_redirects = 10;

struct S3Options {
    // The whole exchange of one request, response body included.
    std::chrono::milliseconds request_limit = s3_request_limit;
};

class S3Http;

struct S3Client {
    // The bucket's base address: scheme, the Host header's text (":port" only when not the
    // scheme's default) and the path under which keys follow, already in S3's encoding, ending
    // in "/".
    std::string scheme;
    std::string host;
    std::string base_path;
    std::string bucket;
    std::string region;
    std::string access_key_id;
    std::string secret;
    std::string prefix;
    std::unique_ptr<S3Http> http;

    S3Client();
    S3Client(S3Client&&) noexcept;
    S3Client& operator=(S3Client&&) noexcept;
    ~S3Client();
};

// Builds the client: the secret from the store under `secretRef` (before the endpoint is looked
// at), the endpoint as an absolute http(s) URL, the bucket's address (path or virtual-host
// style) and a libcurl handle of its own.
base::Result<S3Client> s3_client_for_workspace(const settings::RemoteConfig& config, const vars::SecretStore& secrets,
                                               S3Options options = {});

// The object key of a name: the name itself, or "{prefix}/{name}".
std::string s3_object_key(const S3Client& client, std::string_view name);

// The first "etag" header value (any case of the name), quotes kept, when every byte is a tab or
// 0x20..0x7E; else nothing.
std::optional<std::string> response_etag(const std::vector<std::pair<std::string, std::string>>& headers);

// The condition of a write ("if-match" with an ETag, "if-none-match: *", or none), signed and sent.
struct PutCondition {
    enum class Kind : std::uint8_t { always, if_match, if_none_match };
    Kind kind = Kind::always;
    std::string etag;

    static PutCondition always() { return {}; }
    static PutCondition if_match(std::string etag) { return {Kind::if_match, std::move(etag)}; }
    static PutCondition if_none_match() { return {Kind::if_none_match, {}}; }
};

struct S3Object {
    std::string bytes;
    std::optional<std::string> etag;
};

// GET: nothing when the object does not exist.
base::Result<std::optional<S3Object>> s3_get_object(S3Client& client, std::string_view name);
// HEAD: whether the object exists.
base::Result<bool> s3_object_exists(S3Client& client, std::string_view name);
// PUT: the ETag of the stored object, when the answer has one.
base::Result<std::optional<std::string>> s3_put_object(S3Client& client, std::string_view name, std::string_view bytes,
                                                       const PutCondition& condition);
// DELETE, under the same kind of condition as a write.
base::Status s3_delete_object(S3Client& client, std::string_view name, const PutCondition& condition = {});

struct ManifestRead {
    Manifest manifest;
    std::optional<std::string> etag;
    // The paths of entries dropped as read_manifest_text drops them, shown as it shows them.
    std::vector<std::string> dropped_paths;
};

// The manifest and its ETag; a bucket without one reads as version 1 with no files.
base::Result<ManifestRead> s3_read_manifest(S3Client& client);
// Writes the manifest (version 1) only over the version read (`read_etag`), or only where none
// exists when none was read; the new ETag.
base::Result<std::optional<std::string>> s3_write_manifest(S3Client& client, Manifest manifest,
                                                           const std::optional<std::string>& read_etag);

// Local changes since the last apply, with what the last review found; never contacts the bucket.
base::Result<SyncStatusDto> s3_sync_status(const std::filesystem::path& root);

}  // namespace kv::remote
