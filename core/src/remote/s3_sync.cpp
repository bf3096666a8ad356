#include "remote/s3_sync.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "base/app_error.hpp"
#include "base/text_file.hpp"
#include "base/utf8.hpp"
#include "remote/git_command.hpp"
#include "remote/sync_clash.hpp"

namespace kv::remote {

namespace fs = std::filesystem;
using base::fail;
using base::Result;
using base::Status;

namespace {

// One object that the push changed, and how to put it back.
struct Undo {
    std::string name;
    std::optional<std::string> before;  // the bytes it held; nothing: the key was new
    bool deleted = false;               // the push deleted it
    std::optional<std::string> etag;    // the ETag of our own write
};

// Puts back what the push changed, newest first, each only while it still holds our write. A
// failure here is passed over: the apply already fails with the error that stopped it.
void undo_push(S3Client& client, const std::vector<Undo>& undo) {
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
        if (it->deleted) {
            if (it->before) static_cast<void>(s3_put_object(client, it->name, *it->before, PutCondition::if_none_match()));
        } else if (it->etag) {
            if (it->before) {
                static_cast<void>(s3_put_object(client, it->name, *it->before, PutCondition::if_match(*it->etag)));
            } else {
                static_cast<void>(s3_delete_object(client, it->name, PutCondition::if_match(*it->etag)));
            }
        }
    }
}

// Uploads `bytes` under `path` only over what the review's manifest listed for it (`listed`),
// or where nothing is when it listed nothing. A new key is written at once under
// "if-none-match: *", one request; the object is read only when the bucket refuses that because
// something is there, and one that already holds exactly these bytes (left by an apply that lost
// its connection) is taken as it is, another writer's work never.
Status upload_checked(S3Client& client, const std::string& path, const std::string& bytes, const std::string& sha,
                      const FileEntry* listed, std::vector<Undo>& undo) {
    if (listed == nullptr) {
        auto etag = s3_put_object(client, path, bytes, PutCondition::if_none_match());
        if (etag) {
            undo.push_back(Undo{path, std::nullopt, false, std::move(*etag)});
            return {};
        }
        // A refused condition is the only "sync_stale" of a write.
        if (etag.error().code != "sync_stale") return fail(std::move(etag.error()));
        auto current = s3_get_object(client, path);
        if (!current) return fail(std::move(current.error()));
        if (!*current) return fail(stale_remote());
        auto held = sha256_hex((*current)->bytes);
        if (!held) return fail(std::move(held.error()));
        if (*held != sha) return fail(stale_remote());
        return {};
    }
    // A listed key: its object is read for the ETag to write under, and to see that it still
    // holds what the manifest lists.
    auto current = s3_get_object(client, path);
    if (!current) return fail(std::move(current.error()));
    if (!*current) return fail(stale_remote());
    S3Object& object = **current;
    auto held = sha256_hex(object.bytes);
    if (!held) return fail(std::move(held.error()));
    if (*held == sha) return {};
    if (*held != listed->sha256) return fail(stale_remote());
    // Without an ETag the server offers no condition to write under.
    const PutCondition condition = object.etag ? PutCondition::if_match(*object.etag) : PutCondition::always();
    auto etag = s3_put_object(client, path, bytes, condition);
    if (!etag) return fail(std::move(etag.error()));
    undo.push_back(Undo{path, std::move(object.bytes), false, std::move(*etag)});
    return {};
}

// Deletes the object of `path` only while it holds what the review's manifest listed for it; an
// object already gone is what the push wants.
Status delete_checked(S3Client& client, const std::string& path, const FileEntry* listed, std::vector<Undo>& undo) {
    auto current = s3_get_object(client, path);
    if (!current) return fail(std::move(current.error()));
    if (!*current) return {};
    S3Object& object = **current;
    if (listed != nullptr) {
        auto held = sha256_hex(object.bytes);
        if (!held) return fail(std::move(held.error()));
        if (*held != listed->sha256) return fail(stale_remote());
    }
    const PutCondition condition = object.etag ? PutCondition::if_match(*object.etag) : PutCondition::always();
    if (auto deleted = s3_delete_object(client, path, condition); !deleted) return deleted;
    undo.push_back(Undo{path, std::move(object.bytes), true, std::nullopt});
    return {};
}

// What the review names as left out, by path: what the walk of the local files named (`skipped`),
// every link inside a collection folder, a link at the top once a manifest entry lies behind it,
// each manifest entry behind a link, each other manifest entry that no local file can have or whose
// name sync cannot carry, with its reason, and each manifest entry under a name that can never be a
// file of the workspace (an absolute path, a "." or ".." part, an empty part), wherever it lies;
// `dropped` are the shown paths of the entries that the manifest's reading dropped for bytes that
// are not UTF-8, named when they lie in a collection folder. `remote_files` are the manifest's
// entries in collection folders.
SkippedPaths skipped_paths(const fs::path& root, const PathSet& links, SkippedPaths skipped, const ManifestRead& read,
                           const FileMap& remote_files) {
    name_links_in_collections(links, skipped);
    for (const auto& [path, entry] : remote_files) {
        if (auto link = link_of(path, links)) {
            skipped.emplace(std::string(*link), link_skip_reason);
            if (*link != path) skipped.emplace(path, behind_link_skip_reason);
        } else if (auto reason = unwritable_path_reason(root, path)) {
            skipped.emplace(shown_path(path), *reason);
        } else if (auto refused = loader_refusal_reason(path, entry.size)) {
            skipped.emplace(path, *refused);
        }
    }
    for (const auto& [path, entry] : read.manifest.files) {
        if (auto unplaceable = unplaceable_path_reason(path)) {
            skipped.emplace(shown_path(path), *unplaceable);
            continue;
        }
        // Entries in collection folders under names that sync cannot carry, which the narrowing to
        // synced paths dropped.
        auto reason = uncarried_name_reason(path);
        if (!reason) continue;
        const std::string_view first(path.data(), std::min(path.find('/'), path.size()));
        if (!remote_files.contains(std::string(first) + "/collection.yaml")) continue;
        if (auto link = link_of(path, links)) {
            skipped.emplace(std::string(*link), link_skip_reason);
        } else {
            skipped.emplace(shown_path(path), *reason);
        }
    }
    for (const std::string& path : read.dropped_paths) {
        const std::string_view first(path.data(), std::min(path.find('/'), path.size()));
        if (!is_synced_path(path) || !remote_files.contains(std::string(first) + "/collection.yaml")) continue;
        if (auto link = link_of(path, links)) {
            skipped.emplace(std::string(*link), link_skip_reason);
        } else {
            skipped.emplace(shown_path(path), not_utf8_skip_reason);
        }
    }
    return skipped;
}

// The three-way comparison of a review: the state file's files as the base, the local files and
// the manifest's entries in collection folders, each without the paths that sync leaves out (those
// at or below a link of the workspace or another entry that the walk left out, those no local file
// can have, and the manifest's entries that the loader refuses), so that they are neither pulled
// nor read as deletions, and every such path named under skipped (skipped_paths) and in no other
// list. `local_skipped` is what the walk of the local files named. The apply runs it again to check
// the review's lists.
Preview compare_sides(const fs::path& root, const LocalState& state, const FileMap& local, const PathSet& links,
                      SkippedPaths local_skipped, const ManifestRead& read) {
    FileMap remote_files = collect_collection_dirs(read.manifest.files);
    const SkippedPaths skipped = skipped_paths(root, links, std::move(local_skipped), read, remote_files);
    FileMap remote = without_left_out(root, std::move(remote_files), links);
    // A manifest entry larger than the loader reads is left out on every side, like a link: it
    // is not pulled, the local file there is neither pushed over it nor deleted, and the base's
    // entry is no deletion.
    PathSet left_out = links;
    for (const auto& [path, entry] : remote) {
        if (loader_refusal_reason(path, entry.size)) left_out.insert(path);
    }
    return classify_sync_changes(file_hashes(without_left_out(root, state.files, left_out)),
                                 file_hashes(without_left_out(root, local, left_out)),
                                 without_left_out(root, std::move(remote), left_out), skipped);
}

// The bucket and the workspace as the apply finds them.
struct Sides {
    S3Client client;
    ManifestRead remote;  // the manifest, changed in memory as files move, and the ETag it was read with
    FileMap local;        // the synced files, hashed once
    LocalState state;     // the base of the next review, changed in memory as files move
};

// Reads both sides and makes sure that neither moved since the review, and that the review's lists
// are those that both sides give now: a review edited on its way back (an incoming deletion of a
// file that only exists here, an outgoing deletion of a file that only the bucket has) would
// otherwise destroy work on either side. Nothing has moved.
Result<Sides> checked_sides(const fs::path& root, const settings::RemoteConfig& config,
                            const vars::SecretStore& secrets, const Preview& preview, S3Options options) {
    auto client = s3_client_for_workspace(config, secrets, options);
    if (!client) return fail(std::move(client.error()));
    auto remote = s3_read_manifest(*client);
    if (!remote) return fail(std::move(remote.error()));
    if (remote->etag.value_or("") != preview.remote_rev) return fail(stale_remote());
    PathSet links;
    SkippedPaths local_skipped;
    auto local = hash_local_files(root, &links, &local_skipped);
    if (!local) return fail(std::move(local.error()));
    auto local_rev = fingerprint_file_map(file_hashes(*local));
    if (!local_rev) return fail(std::move(local_rev.error()));
    if (*local_rev != preview.local_rev) {
        return fail(local_changed_since_review());
    }
    auto state = read_sync_state(root);
    if (!state) return fail(std::move(state.error()));
    // The plan is made from the review's lists, each path in its one class: nothing the review left
    // out is pulled, pushed or deleted.
    if (!same_changes(compare_sides(root, *state, *local, links, std::move(local_skipped), *remote), preview)) {
        return fail(stale_remote());
    }
    return Sides{std::move(*client), std::move(*remote), std::move(*local), std::move(*state)};
}

using Decisions = std::map<std::string, Resolution>;

// The user's decisions, a later one for a path replacing an earlier one; every conflict of the
// review has one. Nothing has moved.
Result<Decisions> decided(const Preview& preview, const ApplyRequest& request) {
    Decisions decisions;
    for (const Decision& d : request.decisions) decisions.insert_or_assign(d.path, d.resolution);
    for (const Conflict& c : preview.conflicts) {
        if (!decisions.contains(c.path)) {
            return fail(no_decision_for_conflict(c.path));
        }
    }
    return decisions;
}

bool wants(const Decisions& decisions, const std::string& path, Resolution r) {
    auto it = decisions.find(path);
    return it != decisions.end() && it->second == r;
}

// What the remote changed: the incoming changes, then the conflicts taken from the remote.
std::vector<std::string> pull_list_of(const Preview& preview, const Decisions& decisions) {
    std::vector<std::string> pull_list;
    for (const Change& c : preview.incoming) pull_list.push_back(c.path);
    for (const Conflict& c : preview.conflicts) {
        if (wants(decisions, c.path, Resolution::keep_theirs)) pull_list.push_back(c.path);
    }
    return pull_list;
}

// What the user changed and does not leave out: the outgoing changes, then the conflicts kept as
// mine.
std::vector<std::string> push_list_of(const Preview& preview, const Decisions& decisions, const ApplyRequest& request) {
    const std::set<std::string> excluded(request.exclude.begin(), request.exclude.end());
    std::vector<std::string> push_list;
    for (const Change& c : preview.outgoing) {
        if (!excluded.contains(c.path)) push_list.push_back(c.path);
    }
    for (const Conflict& c : preview.conflicts) {
        if (wants(decisions, c.path, Resolution::keep_mine) && !excluded.contains(c.path)) push_list.push_back(c.path);
    }
    return push_list;
}

// What the pull does to the workspace, each list in the order of the pull list.
struct Pull {
    std::vector<std::string> deletions;  // local files the remote deleted
    std::vector<std::string> writes;     // files written from their objects
};

// Sorts the pull list into deletions and writes. A path the manifest does not list was deleted
// remotely, unless its object is still there (one that an apply which lost its connection left):
// the bucket is asked, and such a file is written. Nothing has moved.
Result<Pull> plan_pull(S3Client& client, const FileMap& listed, const std::vector<std::string>& pull_list) {
    Pull pull;
    for (const std::string& path : pull_list) {
        if (listed.contains(path)) {
            pull.writes.push_back(path);
            continue;
        }
        auto exists = s3_object_exists(client, path);
        if (!exists) return fail(std::move(exists.error()));
        (*exists ? pull.writes : pull.deletions).push_back(path);
    }
    return pull;
}

// A file or folder of the workspace gives way to a file of the pull only when the pull deletes
// it: a file that it deletes, or a folder whose every file it deletes, so that the folder goes
// with the last of them.
class DeletedGiveWay final : public GiveWay {
public:
    DeletedGiveWay(const fs::path& root, const PathSet& deleted) : root_(root), deleted_(deleted) {}

    Result<bool> file(const std::string& path) const override { return deleted_.contains(path); }
    Result<bool> folder(const std::string& path) const override {
        return holds_deleted(path) &&
               entries_below_give_way(root_, path, [&](const std::string& below, bool is_folder) {
                   return is_folder ? holds_deleted(below) : deleted_.contains(below);
               });
    }

private:
    bool holds_deleted(const std::string& folder) const {
        const std::string inside = folder + "/";
        auto below = deleted_.lower_bound(inside);
        return below != deleted_.end() && below->starts_with(inside);
    }

    const fs::path& root_;
    const PathSet& deleted_;
};

// Every path that the pull writes is known and checked: none is a file on one side and a folder on
// the other, between what stays local and what comes in, nor between what comes in and what the
// workspace folder holds. Nothing has moved.
Status check_bucket_writes(const fs::path& root, const FileMap& local, const std::vector<std::string>& pull_list,
                    const Pull& pull) {
    const PathSet pulled(pull_list.begin(), pull_list.end());
    PathSet files(pull.writes.begin(), pull.writes.end());
    for (const auto& entry : local) {
        if (!pulled.contains(entry.first)) files.insert(entry.first);
    }
    if (auto clash = file_over_folder(files)) return fail(file_and_folder(*clash));
    const PathSet deleted(pull.deletions.begin(), pull.deletions.end());
    auto clash = working_folder_clash(root, DeletedGiveWay(root, deleted), pull.writes);
    if (!clash) return fail(std::move(clash.error()));
    if (*clash) return fail(file_and_folder(**clash));
    return {};
}

// What the review saw at a local path: the SHA-256 that the local files were hashed with.
SeenFile seen_locally(const Sides& sides, const std::string& path) {
    auto it = sides.local.find(path);
    return it == sides.local.end() ? SeenFile() : SeenFile(it->second.sha256);
}

std::string sha256_or_nothing(std::string_view bytes) { return sha256_hex(bytes).value_or(std::string()); }

// The remote's changes in the workspace, at the checked paths only, the state following in
// memory. Deletions go first, so that a file the remote turned into a folder (or a folder it
// turned into a file) is out of the way before the new content lands. A local file is replaced or
// deleted only while it still holds what the review saw, under its folder's lock; one that the
// user changed meanwhile stays as the user left it, and its base stays as it was, so that the next
// review names it (a conflict, or an outgoing change).
Status run_pull(const fs::path& root, Sides& sides, const FileMap& listed, const Pull& pull, SyncResultDto& result) {
    for (const std::string& path : pull.deletions) {
        auto deleted = delete_synced_file_if_unchanged(root, path, seen_locally(sides, path), sha256_or_nothing);
        if (!deleted) return fail(std::move(deleted.error()));
        if (!*deleted) continue;
        sides.state.files.erase(path);
        result.deleted_local.push_back(path);
    }
    for (const std::string& path : pull.writes) {
        const auto entry = listed.find(path);
        auto object = s3_get_object(sides.client, path);
        if (!object) return fail(std::move(object.error()));
        if (!*object) {
            if (entry == listed.end()) continue;  // the unlisted object went away since it was asked for
            return fail(base::app_error_new("sync_stale",
                                            "the remote changed since the review (object missing); review again"));
        }
        const std::string& bytes = (*object)->bytes;
        auto sha = sha256_hex(bytes);
        if (!sha) return fail(std::move(sha.error()));
        auto written = write_synced_file_if_unchanged(root, path, bytes, seen_locally(sides, path), sha256_or_nothing);
        if (!written) return fail(std::move(written.error()));
        if (entry != listed.end()) {
            if (!*written) continue;
            sides.state.files.insert_or_assign(
                path, FileEntry{std::move(*sha), bytes.size(), entry->second.updated_by, entry->second.updated_at});
        } else {
            // The object is the bucket's whatever the workspace holds: the manifest lists it.
            const FileEntry found{std::move(*sha), bytes.size(), std::nullopt, std::nullopt};
            sides.remote.manifest.files.insert_or_assign(path, found);
            if (!*written) continue;
            sides.state.files.insert_or_assign(path, found);
        }
        result.pulled.push_back(path);
    }
    return {};
}

// The conflicts kept local take the remote side as their base, so that the local file is an
// outgoing change from now on: pushed below unless left out, else listed by the next review.
// Neither side moves.
void rebase_kept_conflicts(const Preview& preview, const Decisions& decisions, const Manifest& manifest,
                           LocalState& state) {
    for (const Conflict& c : preview.conflicts) {
        if (!wants(decisions, c.path, Resolution::keep_mine)) continue;
        auto entry = manifest.files.find(c.path);
        if (entry != manifest.files.end()) {
            state.files.insert_or_assign(c.path, entry->second);
        } else {
            state.files.erase(c.path);
        }
    }
}

// Uploads and deletes the objects of the push list, each only over what the review's manifest
// listed for it, then writes the manifest under the ETag it was read with; gives the new ETag.
// Every file pushed carries the same uploader and time. A failure puts back the objects this push
// changed before it is reported.
Result<std::optional<std::string>> push_changes(const fs::path& root, Sides& sides, const FileMap& listed,
                                                const std::vector<std::string>& push_list, SyncResultDto& result) {
    const std::string uploader = sync_identity();
    const std::string uploaded_at = now_rfc3339();
    std::vector<Undo> undo;
    auto push = [&]() -> Result<std::optional<std::string>> {
        for (const std::string& path : push_list) {
            auto found = listed.find(path);
            const FileEntry* before = found == listed.end() ? nullptr : &found->second;
            if (sides.local.contains(path)) {
                const fs::path file = root / path;
                auto bytes = base::read_file_bytes(file);
                if (!bytes) return fail(base::io_error_for_path(file, bytes.error()));
                // The entries describe the bytes that went up, even when the file changed
                // since the local files were hashed.
                auto sha = sha256_hex(*bytes);
                if (!sha) return fail(std::move(sha.error()));
                if (auto up = upload_checked(sides.client, path, *bytes, *sha, before, undo); !up) {
                    return fail(std::move(up.error()));
                }
                const FileEntry entry{std::move(*sha), bytes->size(), uploader, uploaded_at};
                sides.remote.manifest.files.insert_or_assign(path, entry);
                sides.state.files.insert_or_assign(path, entry);
                result.pushed.push_back(path);
            } else {
                if (auto gone = delete_checked(sides.client, path, before, undo); !gone) {
                    return fail(std::move(gone.error()));
                }
                sides.remote.manifest.files.erase(path);
                sides.state.files.erase(path);
                result.deleted_remote.push_back(path);
            }
        }
        return s3_write_manifest(sides.client, sides.remote.manifest, sides.remote.etag);
    };
    auto etag = push();
    if (!etag) undo_push(sides.client, undo);
    return etag;
}

// The new common state, written last, once every transfer before it succeeded: a file equal on
// both sides (also one just pushed, or changed the same way on both) takes the remote entry with
// its uploader and time, and a file on neither side goes.
Status record_common_state(const fs::path& root, Sides& sides) {
    const FileMap& manifest_files = sides.remote.manifest.files;
    LocalState& state = sides.state;
    for (const auto& [path, entry] : manifest_files) {
        auto mine = sides.local.find(path);
        if (mine != sides.local.end() && mine->second.sha256 == entry.sha256) state.files.insert_or_assign(path, entry);
    }
    std::erase_if(state.files, [&](const auto& item) {
        return !sides.local.contains(item.first) && !manifest_files.contains(item.first);
    });
    state.synced_at = now_rfc3339();
    state.incoming = 0;
    state.conflicts = 0;
    return write_sync_state(root, state);
}

// After an apply that failed half way: the pulls and local deletions done before the failure go
// into the state file as they were done, so that the review, the status and the next apply agree
// on what is left (a file that came in is no change on either side, one the remote deleted and
// that went here is no deletion). Everything else stays as the last review left it: the counts,
// the ETag (the manifest was not written), and the entries of the files that were pushed, whose
// objects the push put back. A file pulled from an object that the manifest does not list keeps
// its entry too, as the manifest still lacks it. Best effort: the apply fails with the error that
// stopped it, whatever happens here.
void record_pulls_so_far(const fs::path& root, const FileMap& listed, const LocalState& now, const SyncResultDto& result) {
    if (result.pulled.empty() && result.deleted_local.empty()) return;
    auto state = read_sync_state(root);
    if (!state) return;
    for (const std::string& path : result.deleted_local) state->files.erase(path);
    for (const std::string& path : result.pulled) {
        auto entry = now.files.find(path);
        if (listed.contains(path) && entry != now.files.end()) state->files.insert_or_assign(path, entry->second);
    }
    static_cast<void>(write_sync_state(root, *state));
}

}  // namespace

Result<Preview> s3_review(const fs::path& root, const settings::RemoteConfig& config, const vars::SecretStore& secrets,
                          S3Options options) {
    auto client = s3_client_for_workspace(config, secrets, options);
    if (!client) return fail(std::move(client.error()));
    auto remote = s3_read_manifest(*client);
    if (!remote) return fail(std::move(remote.error()));
    auto state = read_sync_state(root);
    if (!state) return fail(std::move(state.error()));
    PathSet links;
    SkippedPaths local_skipped;
    auto local = hash_local_files(root, &links, &local_skipped);
    if (!local) return fail(std::move(local.error()));
    auto local_rev = fingerprint_file_map(file_hashes(*local));
    if (!local_rev) return fail(std::move(local_rev.error()));
    Preview preview = compare_sides(root, *state, *local, links, std::move(local_skipped), *remote);
    preview.remote_rev = remote->etag.value_or("");
    preview.local_rev = std::move(*local_rev);
    state->last_check = now_rfc3339();
    state->incoming = preview.incoming.size();
    state->conflicts = preview.conflicts.size();
    if (auto written = write_sync_state(root, *state); !written) return fail(std::move(written.error()));
    return preview;
}

Result<SyncResultDto> s3_apply(const fs::path& root, const settings::RemoteConfig& config, const vars::SecretStore& secrets,
                               const Preview& preview, const ApplyRequest& request, S3Options options) {
    auto sides = checked_sides(root, config, secrets, preview, options);
    if (!sides) return fail(std::move(sides.error()));
    auto decisions = decided(preview, request);
    if (!decisions) return fail(std::move(decisions.error()));
    // The entries as the review saw them: every object write below is conditioned on them.
    const FileMap listed = sides->remote.manifest.files;
    const std::vector<std::string> pull_list = pull_list_of(preview, *decisions);
    auto pull = plan_pull(sides->client, listed, pull_list);
    if (!pull) return fail(std::move(pull.error()));
    if (auto s = check_bucket_writes(root, sides->local, pull_list, *pull); !s) return fail(std::move(s.error()));

    SyncResultDto result;
    if (auto s = run_pull(root, *sides, listed, *pull, result); !s) {
        record_pulls_so_far(root, listed, sides->state, result);
        return fail(std::move(s.error()));
    }
    rebase_kept_conflicts(preview, *decisions, sides->remote.manifest, sides->state);
    if (request.push) {
        auto etag = push_changes(root, *sides, listed, push_list_of(preview, *decisions, request), result);
        if (!etag) {
            record_pulls_so_far(root, listed, sides->state, result);
            return fail(std::move(etag.error()));
        }
        sides->state.etag = std::move(*etag);
    } else {
        sides->state.etag = sides->remote.etag;
    }
    if (auto s = record_common_state(root, *sides); !s) return fail(std::move(s.error()));
    return result;
}

Status s3_test_remote(const settings::RemoteConfig& config, const vars::SecretStore& secrets, S3Options options) {
    auto client = s3_client_for_workspace(config, secrets, options);
    if (!client) return fail(std::move(client.error()));
    auto manifest = s3_read_manifest(*client);
    if (!manifest) return fail(std::move(manifest.error()));
    return {};
}

Result<std::optional<std::string>> s3_remote_copy(const settings::RemoteConfig& config, const vars::SecretStore& secrets,
                                                  const std::string& path, S3Options options) {
    if (!is_synced_path(path)) return fail(not_synced());
    auto client = s3_client_for_workspace(config, secrets, options);
    if (!client) return fail(std::move(client.error()));
    auto object = s3_get_object(*client, path);
    if (!object) return fail(std::move(object.error()));
    if (!*object) return std::optional<std::string>();
    return std::optional<std::string>(base::lossy_utf8((*object)->bytes));
}

}  // namespace kv::remote
