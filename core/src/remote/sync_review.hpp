#pragma once
// The records of a sync review and apply, as the page receives and returns them, and the two pure
// operations that every review stands on: the three-way classification of a workspace's files
// and the fingerprint of a file map.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/record.hpp"
#include "remote/sync_files.hpp"

namespace kv::remote {

enum class ChangeKind { added, modified, deleted };
enum class ConflictKind { both_changed, local_changed_remote_deleted, local_deleted_remote_changed };
enum class Resolution { keep_mine, keep_theirs };

struct Change {
    std::string path;
    ChangeKind kind = ChangeKind::added;
    std::optional<std::string> by;
    std::optional<std::string> at;
    bool committed = false;
    bool operator==(const Change&) const = default;
};

struct Conflict {
    std::string path;
    ConflictKind kind = ConflictKind::both_changed;
    std::optional<std::string> by;
    std::optional<std::string> at;
    bool operator==(const Conflict&) const = default;
};

// An entry of either side that sync cannot take (a name git or the file system refuses, a link)
// and that the review therefore leaves out, with the reason shown to the user.
struct SkippedPath {
    std::string path;
    std::string reason;
    bool operator==(const SkippedPath&) const = default;
};

struct Preview {
    std::vector<Change> incoming;
    std::vector<Change> outgoing;
    std::vector<Conflict> conflicts;
    std::string remote_rev;
    std::string local_rev;
    // Ascending by path; written only when there is one.
    std::vector<SkippedPath> skipped;
    bool operator==(const Preview&) const = default;
};

struct Decision {
    std::string path;
    Resolution resolution = Resolution::keep_mine;
};

struct ApplyRequest {
    bool push = false;
    std::vector<std::string> exclude;
    std::vector<Decision> decisions;
};

struct SyncStatusDto {
    std::uint64_t pending_local = 0;
    std::uint64_t incoming = 0;
    std::uint64_t conflicts = 0;
    std::optional<std::string> last_check;
    std::optional<std::string> last_sync;
    std::optional<std::string> error;
};

struct SyncResultDto {
    std::vector<std::string> pulled;
    std::vector<std::string> pushed;
    std::vector<std::string> deleted_local;
    std::vector<std::string> deleted_remote;
};

// Sorts every path on which base, local and remote disagree into incoming, outgoing or
// conflicts (each list in ascending path order), and names the paths of `skipped` under skipped
// with their reasons; both revision marks are left empty. This is the one place that decides a
// path's class, for every road and for the review and the apply alike: each path is in exactly one
// of the four lists, and a path of `skipped` is in none of the other three, whatever the maps hold
// for it, so that it is neither pulled, pushed nor deleted.
Preview classify_sync_changes(const PathHashes& base, const PathHashes& local, const FileMap& remote,
                              const SkippedPaths& skipped = {});
// SHA-256 of the "path:hash" lines in path order, joined by line feeds; sha256_hex's error when
// no digest can be made.
base::Result<std::string> fingerprint_file_map(const PathHashes& map);
// Whether two reviews hold the same paths with the same kinds in their three lists.
bool same_changes(const Preview& a, const Preview& b);

// The errors of an apply that no longer matches its review.
// "sync_stale" "the remote changed since the review; review again".
base::AppError stale_remote();
// "sync_stale" "your local files changed since the review; review again".
base::AppError local_changed_since_review();
// "sync_error" "no decision for conflict {path}".
base::AppError no_decision_for_conflict(std::string_view path);

KV_DECLARE_JSON_FORMS(Change);
KV_DECLARE_JSON_FORMS(Conflict);
KV_DECLARE_JSON_FORMS(SkippedPath);
KV_DECLARE_JSON_FORMS(Preview);
KV_DECLARE_JSON_FORMS(Decision);
KV_DECLARE_JSON_FORMS(ApplyRequest);
KV_DECLARE_JSON_FORMS(SyncStatusDto);
KV_DECLARE_JSON_FORMS(SyncResultDto);

}  // namespace kv::remote

template <>
struct kv::base::Enum<kv::remote::ChangeKind> {
    static constexpr std::string_view name = "ChangeKind";
    static constexpr std::array<std::pair<std::string_view, kv::remote::ChangeKind>, 3> variants{{
        {"added", kv::remote::ChangeKind::added},
        {"modified", kv::remote::ChangeKind::modified},
        {"deleted", kv::remote::ChangeKind::deleted},
    }};
};
template <>
struct kv::base::Enum<kv::remote::ConflictKind> {
    static constexpr std::string_view name = "ConflictKind";
    static constexpr std::array<std::pair<std::string_view, kv::remote::ConflictKind>, 3> variants{{
        {"bothChanged", kv::remote::ConflictKind::both_changed},
        {"localChangedRemoteDeleted", kv::remote::ConflictKind::local_changed_remote_deleted},
        {"localDeletedRemoteChanged", kv::remote::ConflictKind::local_deleted_remote_changed},
    }};
};
template <>
struct kv::base::Enum<kv::remote::Resolution> {
    static constexpr std::string_view name = "Resolution";
    static constexpr std::array<std::pair<std::string_view, kv::remote::Resolution>, 2> variants{{
        {"keepMine", kv::remote::Resolution::keep_mine},
        {"keepTheirs", kv::remote::Resolution::keep_theirs},
    }};
};

template <>
struct kv::base::Record<kv::remote::Change> {
    using R = kv::remote::Change;
    static constexpr std::string_view name = "Change";
    static constexpr auto fields = std::make_tuple(
        required_field("path", &R::path),
        required_field("kind", &R::kind),
        optional_field("by", &R::by).omit_when_empty(),
        optional_field("at", &R::at).omit_when_empty(),
        defaulted_field("committed", &R::committed));
};
template <>
struct kv::base::Record<kv::remote::Conflict> {
    using R = kv::remote::Conflict;
    static constexpr std::string_view name = "Conflict";
    static constexpr auto fields = std::make_tuple(
        required_field("path", &R::path),
        required_field("kind", &R::kind),
        optional_field("by", &R::by).omit_when_empty(),
        optional_field("at", &R::at).omit_when_empty());
};
template <>
struct kv::base::Record<kv::remote::SkippedPath> {
    using R = kv::remote::SkippedPath;
    static constexpr std::string_view name = "SkippedPath";
    static constexpr auto fields = std::make_tuple(
        required_field("path", &R::path),
        required_field("reason", &R::reason));
};
template <>
struct kv::base::Record<kv::remote::Preview> {
    using R = kv::remote::Preview;
    static constexpr std::string_view name = "Preview";
    static constexpr auto fields = std::make_tuple(
        required_field("incoming", &R::incoming),
        required_field("outgoing", &R::outgoing),
        required_field("conflicts", &R::conflicts),
        defaulted_field("remoteRev", &R::remote_rev),
        defaulted_field("localRev", &R::local_rev),
        defaulted_field("skipped", &R::skipped).omit_when_empty());
};
template <>
struct kv::base::Record<kv::remote::Decision> {
    using R = kv::remote::Decision;
    static constexpr std::string_view name = "Decision";
    static constexpr auto fields = std::make_tuple(
        required_field("path", &R::path),
        required_field("resolution", &R::resolution));
};
template <>
struct kv::base::Record<kv::remote::ApplyRequest> {
    using R = kv::remote::ApplyRequest;
    static constexpr std::string_view name = "ApplyRequest";
    static constexpr auto fields = std::make_tuple(
        required_field("push", &R::push),
        defaulted_field("exclude", &R::exclude),
        defaulted_field("decisions", &R::decisions));
};
template <>
struct kv::base::Record<kv::remote::SyncStatusDto> {
    using R = kv::remote::SyncStatusDto;
    static constexpr std::string_view name = "SyncStatusDto";
    static constexpr auto fields = std::make_tuple(
        required_field("pendingLocal", &R::pending_local),
        required_field("incoming", &R::incoming),
        required_field("conflicts", &R::conflicts),
        optional_field("lastCheck", &R::last_check).omit_when_empty(),
        optional_field("lastSync", &R::last_sync).omit_when_empty(),
        optional_field("error", &R::error).omit_when_empty());
};
template <>
struct kv::base::Record<kv::remote::SyncResultDto> {
    using R = kv::remote::SyncResultDto;
    static constexpr std::string_view name = "SyncResultDto";
    static constexpr auto fields = std::make_tuple(
        required_field("pulled", &R::pulled),
        required_field("pushed", &R::pushed),
        required_field("deletedLocal", &R::deleted_local),
        required_field("deletedRemote", &R::deleted_remote));
};
