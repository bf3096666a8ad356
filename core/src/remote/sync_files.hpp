#pragma once
// The ground of every review and apply: which files of a workspace take part in sync, how their
// contents are hashed, how a file from the remote is written and a local one deleted (never
// outside the workspace), the time stamps of sync records, and the workspace's sync state file
// ".kelvanore-sync.json".

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/folder_lock.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/record.hpp"
#include "base/result.hpp"

namespace kv::remote {

inline constexpr std::string_view sync_state_file_name = ".kelvanore-sync.json";

// One synced file's content: its SHA-256 and size, and who pushed it when (bucket manifests).
struct FileEntry {
    std::string sha256;
    std::uint64_t size = 0;
    std::optional<std::string> updated_by;
    std::optional<std::string> updated_at;
    bool operator==(const FileEntry&) const = default;
};

// Maps of workspace-relative paths, in ascending byte order of the path.
using FileMap = std::map<std::string, FileEntry>;
using PathHashes = std::map<std::string, std::string>;

// The contents of the sync state file.
struct LocalState {
    std::uint16_t version = 0;
    std::optional<std::string> etag;
    std::optional<std::string> synced_at;
    std::optional<std::string> last_check;
    std::uint64_t incoming = 0;
    std::uint64_t conflicts = 0;
    FileMap files;
    bool operator==(const LocalState&) const = default;
};

// The state of a workspace without a state file.
LocalState default_sync_state();

// A relative path ("/" between its parts) names a synced file: two parts or more, ending in
// ".yaml", no empty part, no part beginning with ".", no "\", ":", line feed or carriage return.
bool is_synced_path(std::string_view path);
// "invalid_path" "not a synced file": the error of a path that names no synced file.
base::AppError not_synced();

// Workspace-relative paths of the links that a listing passed over.
using PathSet = std::set<std::string, std::less<>>;

// Entries that sync leaves out, path (as shown_path gives it) to the reason shown, and the
// reasons that both roads give.
using SkippedPaths = std::map<std::string, std::string>;
inline constexpr std::string_view link_skip_reason = "a link; links are not synced";
inline constexpr std::string_view behind_link_skip_reason = "behind a link; nothing is synced through a link";
inline constexpr std::string_view behind_remote_link_skip_reason =
    "behind a link or submodule of the remote; nothing is synced through one";
inline constexpr std::string_view loop_skip_reason = "a folder met twice (a mount inside itself); it is synced once";
inline constexpr std::string_view line_break_skip_reason = "the name holds a line break";
inline constexpr std::string_view backslash_skip_reason = "the name holds a backslash, which a Windows machine cannot hold";
inline constexpr std::string_view colon_skip_reason = "the name holds a colon, which a Windows machine cannot hold";
inline constexpr std::string_view absolute_skip_reason = "an absolute path; no file of the workspace has it";
inline constexpr std::string_view empty_part_skip_reason = "an empty part in the path; no file of the workspace has it";
inline constexpr std::string_view dot_part_skip_reason = "a part \".\" or \"..\" in the path; no file of the workspace has it";
inline constexpr std::string_view fifo_skip_reason = "a FIFO, not a file; the collection would not open with it";
inline constexpr std::string_view socket_skip_reason = "a socket, not a file; the collection would not open with it";
inline constexpr std::string_view device_skip_reason = "a device, not a file; the collection would not open with it";
inline constexpr std::string_view nul_skip_reason = "the name holds a NUL byte";
inline constexpr std::string_view not_utf8_skip_reason = "the name is not valid UTF-8";
inline constexpr std::string_view too_long_skip_reason = "the name is too long for the file system";
inline constexpr std::string_view too_deep_skip_reason =
    "more than 32 folders below its collection folder; the collection would not open with it";
inline constexpr std::string_view too_large_skip_reason = "larger than 64 MiB; the collection would not open with it";
inline constexpr std::string_view git_folder_skip_reason =
    "in a folder that git takes for its .git folder; git refuses the path and the collection does not read it";

// The synced files below the collection folders of the root, ascending by bytes: regular files
// only, at any depth. Links are not synced, wherever they lead (outside the workspace, back into
// their own folder, to a device): a link is never followed, and its path goes into `links` when
// one is given, as do the second place of a folder met twice and every entry under a synced name
// that sync leaves out (a FIFO, socket or device, which is never opened, and a file that the loader
// refuses): nothing at such a path is pulled, pushed or read as a deletion. `skipped`, when given,
// names those entries with their reasons, the folders met twice, and the user's files that would be
// synced but for a name that sync cannot carry (uncarried_name_reason).
base::Result<std::vector<std::string>> list_synced_files(const std::filesystem::path& root, PathSet* links = nullptr,
                                                         SkippedPaths* skipped = nullptr);
// Every synced file with its SHA-256 and size; `links` and `skipped` as for list_synced_files.
base::Result<FileMap> hash_local_files(const std::filesystem::path& root, PathSet* links = nullptr,
                                       SkippedPaths* skipped = nullptr);

// Why a path that would be a synced file is none: a line break in a name (neither git's listings
// nor the user's eye take one), a backslash or a colon (which a Windows machine of the team cannot
// hold), a name that is not UTF-8, or a YAML file in a folder that git takes for its ".git" folder
// (model::has_git_folder_part). Nothing for any other path, synced or not.
std::optional<std::string_view> uncarried_name_reason(std::string_view path);
// Why an entry of the remote's listing under a name ending in ".yaml" can never be a file of the
// workspace: an absolute path, an empty part, or a part "." or "..". Nothing for any other name.
std::optional<std::string_view> unplaceable_path_reason(std::string_view path);
// Names in `skipped` the links of `links` that lie inside collection folders (one at the top of the
// workspace is named only where the other side has files behind it).
void name_links_in_collections(const PathSet& links, SkippedPaths& skipped);
// Why the collection loader would refuse the synced file `path` (a request file more than
// max_request_depth folders below its collection folder fails the whole load; the folder
// "environments" at the top of a collection is not walked for requests, so depth there counts
// for nothing), a file in a folder that git takes for its ".git" folder (the loader does not walk
// it), or, when `size` is given, a file larger than max_model_file_bytes. Such a file is
// left out of sync on both sides: never written by an apply, never pushed, never read as a
// deletion. Nothing when the loader takes it.
std::optional<std::string_view> loader_refusal_reason(std::string_view path, std::optional<std::uint64_t> size = std::nullopt);
// A path as it is shown to the user: bytes that are not UTF-8, and NUL bytes, as U+FFFD.
std::string shown_path(std::string_view path);
// Whether a part of the path is longer than `max` bytes.
bool name_too_long(std::string_view path, std::size_t max);
// Why no file of the root's file system can have `path` (a NUL byte, text that is not UTF-8, a
// part over 255 bytes, a whole path over the system's limit), as a skip reason; nothing when one
// can.
std::optional<std::string_view> unwritable_path_reason(const std::filesystem::path& root, std::string_view path);
// The one of `links` that `path` lies at or below; nothing when there is none.
std::optional<std::string_view> link_of(std::string_view path, const PathSet& links);
// Whether a comparison of the root's files with a remote leaves `path` out: the path lies at or
// below one of the root's `links` (links are not synced, and what lies behind one is no
// deletion), or no file of the root's file system can have it (unwritable_path_reason).
// The path's depth counts as well (loader_refusal_reason without a size).
bool left_out_of_sync(const std::filesystem::path& root, std::string_view path, const PathSet& links);
// The map without the paths that left_out_of_sync names.
template <class V>
std::map<std::string, V> without_left_out(const std::filesystem::path& root, std::map<std::string, V> map,
                                          const PathSet& links) {
    std::erase_if(map, [&](const auto& entry) { return left_out_of_sync(root, entry.first, links); });
    return map;
}
// SHA-256 as 64 lower-case hex digits; "sync_error" naming libcrypto when it gives no digest.
base::Result<std::string> sha256_hex(std::string_view bytes);
// Bytes (a digest) as lower-case hex digits, two for each.
std::string lower_hex(const unsigned char* bytes, std::size_t length);
// The map of path to `sha256`.
PathHashes file_hashes(const FileMap& files);

// Writes a file from the remote (parent folders created, the file replaced atomically). The
// folder it lands in must lie inside the root, links resolved; a link at the file itself is
// replaced, not followed. "invalid_path" "not a synced file" otherwise. Without `flush`, the
// file is whole or untouched whenever the program stops, but not flushed to the disk.
base::Status write_synced_file(const std::filesystem::path& root, std::string_view path, std::string_view content,
                               bool flush = true);
// Deletes a local file (a missing one is no error), then the folders it leaves empty up to the root.
base::Status delete_synced_file(const std::filesystem::path& root, std::string_view path);

// An apply replaces or deletes a local file only while it still holds what the review saw, and
// holds that look and the change together under the lock of the file's folder (base::lock_folder),
// which every program writer of a collection's files holds too (a save from this program or from
// another instance waits for it, and it for them). A file that changed since is left as the user
// left it; the apply leaves its base as it was, so that the next review names it.
//
// The digest that the review took of a local file's bytes (SHA-256 for a bucket, the blob id for
// git), and what the review saw at a path: the digest, or nothing when there was no file. An
// empty digest matches no file.
using ContentDigest = std::function<std::string(std::string_view bytes)>;
using SeenFile = std::optional<std::string>;
// The lock of the folder that holds the synced file `path`, made first when `create` (the
// folders as write_synced_file makes them); without `create` and no folder there, nothing is held
// and the file is not there either.
base::Result<base::FolderLock> lock_synced_folder(const std::filesystem::path& root, std::string_view path, bool create);
// Whether root/path holds what the review saw: a regular file whose digest is `seen`, or no entry
// at all when `seen` is nothing. Anything else there (another file, a folder, a link, a file that
// cannot be read) does not. The caller holds the folder's lock.
bool still_as_seen(const std::filesystem::path& root, std::string_view path, const SeenFile& seen,
                   const ContentDigest& digest);
// write_synced_file under the folder's lock while the file is still as seen: true when written,
// false when the file changed and was left as it is.
base::Result<bool> write_synced_file_if_unchanged(const std::filesystem::path& root, std::string_view path,
                                                  std::string_view content, const SeenFile& seen,
                                                  const ContentDigest& digest, bool flush = true);
// delete_synced_file under the folder's lock while the file is still as seen (or already gone):
// true when it is gone, false when it changed and was left as it is.
base::Result<bool> delete_synced_file_if_unchanged(const std::filesystem::path& root, std::string_view path,
                                                   const SeenFile& seen, const ContentDigest& digest);

// The current UTC time, "2024-05-01T10:00:00.15Z"; the empty text when it cannot be formatted.
std::string now_rfc3339();

// The state file of the root: the default state when it does not exist; "sync_error"
// "invalid {path}" when it does not read as a LocalState.
base::Result<LocalState> read_sync_state(const std::filesystem::path& root);
// Writes the state file atomically, two-space indented, after checking that it reads back.
base::Status write_sync_state(const std::filesystem::path& root, const LocalState& state);

// The entries of synced files in collection folders: a folder counts when the same map holds
// its "collection.yaml".
template <class V>
std::map<std::string, V> collect_collection_dirs(std::map<std::string, V> map) {
    static constexpr std::string_view marker = "/collection.yaml";
    std::set<std::string, std::less<>> folders;
    for (const auto& entry : map) {
        const std::string& key = entry.first;
        if (key.size() <= marker.size() || !key.ends_with(marker)) continue;
        std::string_view folder(key.data(), key.size() - marker.size());
        if (folder.find('/') == std::string_view::npos) folders.emplace(folder);
    }
    std::map<std::string, V> out;
    for (auto& [key, value] : map) {
        if (!is_synced_path(key)) continue;
        std::string_view first(key.data(), key.find('/'));
        if (folders.contains(first)) out.emplace_hint(out.end(), key, std::move(value));
    }
    return out;
}

KV_DECLARE_JSON_FORMS(FileEntry);
KV_DECLARE_JSON_FORMS(LocalState);

}  // namespace kv::remote

template <>
struct kv::base::Record<kv::remote::FileEntry> {
    using R = kv::remote::FileEntry;
    static constexpr std::string_view name = "FileEntry";
    static constexpr auto fields = std::make_tuple(
        required_field("sha256", &R::sha256),
        required_field("size", &R::size),
        // Defaulted, so that the array form may end after `size`.
        defaulted_field("updatedBy", &R::updated_by).omit_when_empty(),
        defaulted_field("updatedAt", &R::updated_at).omit_when_empty());
};

template <>
struct kv::base::Record<kv::remote::LocalState> {
    using R = kv::remote::LocalState;
    static constexpr std::string_view name = "LocalState";
    static constexpr auto fields = std::make_tuple(
        defaulted_field("version", &R::version),
        optional_field("etag", &R::etag).omit_when_empty(),
        optional_field("syncedAt", &R::synced_at).omit_when_empty(),
        optional_field("lastCheck", &R::last_check).omit_when_empty(),
        defaulted_field("incoming", &R::incoming),
        defaulted_field("conflicts", &R::conflicts),
        defaulted_field("files", &R::files));
};
