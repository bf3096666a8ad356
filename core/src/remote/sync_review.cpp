/*
 * Compares three path-to-hash views of a workspace (the last synced base, the local files and the
 * remote) and turns the differences into the lists of a review. A side counts as changed when its
 * hash, or its absence, differs from the base; which sides changed picks the list. A fingerprint
 * condenses one map into a single digest, and two reviews can be compared by path and kind.
 * Nothing here touches files or keeps state between calls.
 */
#include "remote/sync_review.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "base/app_error.hpp"

namespace kv::remote {

KV_DEFINE_JSON_FORMS(Change)
KV_DEFINE_JSON_FORMS(Conflict)
KV_DEFINE_JSON_FORMS(SkippedPath)
KV_DEFINE_JSON_FORMS(Preview)
KV_DEFINE_JSON_FORMS(Decision)
KV_DEFINE_JSON_FORMS(ApplyRequest)
KV_DEFINE_JSON_FORMS(SyncStatusDto)
KV_DEFINE_JSON_FORMS(SyncResultDto)

namespace {

// Null means the key is absent, which keeps a missing file apart from an empty hash. The pointer
// leads into the map, so the map must outlive it.
template <class M>
const typename M::mapped_type* find(const M& map, const std::string& key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

}  // namespace

Preview classify_sync_changes(const PathHashes& base, const PathHashes& local, const FileMap& remote,
                              const SkippedPaths& skipped) {
    std::set<std::string> paths;
    for (const auto& entry : base) paths.insert(entry.first);
    for (const auto& entry : local) paths.insert(entry.first);
    for (const auto& entry : remote) paths.insert(entry.first);

    Preview out;
    for (const auto& [path, reason] : skipped) out.skipped.push_back(SkippedPath{path, reason});
    for (const std::string& path : paths) {
        if (skipped.contains(path)) continue;
        const std::string* b = find(base, path);
        const std::string* l = find(local, path);
        const FileEntry* r = find(remote, path);
        const std::string* rh = r != nullptr ? &r->sha256 : nullptr;
        // Two absent files count as equal, an absent and a present one do not.
        const auto same = [](const std::string* x, const std::string* y) {
            return x == nullptr ? y == nullptr : y != nullptr && *x == *y;
        };
        const bool local_same = same(l, b);
        const bool remote_same = same(rh, b);
        const auto by = [r] { return r != nullptr ? r->updated_by : std::nullopt; };
        const auto at = [r] { return r != nullptr ? r->updated_at : std::nullopt; };
        if (local_same && remote_same) continue;
        if (local_same) {
            // Local equals base here, so a null base means that only the remote has the file. With
            // base and local "a1" and remote "b2", the path is an incoming modification.
            const ChangeKind kind = b == nullptr ? ChangeKind::added : r == nullptr ? ChangeKind::deleted : ChangeKind::modified;
            out.incoming.push_back(Change{path, kind, by(), at(), false});
        } else if (remote_same) {
            const ChangeKind kind = b == nullptr ? ChangeKind::added : l == nullptr ? ChangeKind::deleted : ChangeKind::modified;
            out.outgoing.push_back(Change{path, kind, std::nullopt, std::nullopt, false});
        } else if (!same(l, rh)) {
            // Both sides left the base. When they agree, as with base "a1" and "b2" on both, or
            // both deleted, the path is listed nowhere. Two different additions without a base
            // count as both_changed.
            const ConflictKind kind = l == nullptr   ? ConflictKind::local_deleted_remote_changed
                                      : r == nullptr ? ConflictKind::local_changed_remote_deleted
                                                     : ConflictKind::both_changed;
            out.conflicts.push_back(Conflict{path, kind, by(), at()});
        }
    }
    return out;
}

// An empty map gives the digest of the empty text.
base::Result<std::string> fingerprint_file_map(const PathHashes& map) {
    std::string text;
    bool first = true;
    for (const auto& [path, hash] : map) {
        if (!first) text.push_back('\n');
        first = false;
        text += path;
        text.push_back(':');
        text += hash;
    }
    return sha256_hex(text);
}

bool same_changes(const Preview& a, const Preview& b) {
    // Compares by position, so both lists need the same order. Hashes take no part: a file
    // modified again to other content still compares equal.
    const auto same_list = [](const auto& x, const auto& y) {
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (x[i].path != y[i].path || x[i].kind != y[i].kind) return false;
        }
        return true;
    };
    return same_list(a.incoming, b.incoming) && same_list(a.outgoing, b.outgoing) &&
           same_list(a.conflicts, b.conflicts);
}

base::AppError stale_remote() {
    return base::app_error_new("sync_stale", "the remote changed since the review; review again");
}

base::AppError local_changed_since_review() {
    return base::app_error_new("sync_stale", "your local files changed since the review; review again");
}

base::AppError no_decision_for_conflict(std::string_view path) {
    return base::app_error_from_string("sync_error", "no decision for conflict " + std::string(path));
}

}  // namespace kv::remote
