#include "remote/s3_sync.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <set>

#include "base/app_error.hpp"
#include "base/text_file.hpp"
#include "base/utf8.hpp"
#include "remote/git_command.hpp"

namespace kv::remote {

namespace fs = std::filesystem;
using base::fail;
using base::Result;
using base::Status;

namespace {

base::AppError stale_remote() {
    return base::app_error_new("sync_stale", "the remote changed since the review; review again");
}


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

// The three-way comparison of a review: the state file's files as the base, the local files and
// the manifest's entries in collection folders, each without the paths that sync leaves out (those
// at or below a link of the workspace, and those no local file can have), so that they are
// neither pulled nor read as deletions. The apply runs it again to check the review's lists.
Preview compare_sides(const fs::path& root, const LocalState& state, const FileMap& local, const PathSet& links,
                      FileMap remote_files) {
    return classify_sync_changes(file_hashes(without_left_out(root, state.files, links)), file_hashes(local),
                                 without_left_out(root, collect_collection_dirs(std::move(remote_files)), links));
}

// What the review names as left out, ascending by path: every link inside a collection folder,
// a link at the top once a manifest entry lies behind it (one name for everything behind a
// link), and each other manifest entry that no local file can have, with its reason; `dropped`
// are the shown paths of the entries that the manifest's reading dropped for bytes that are not
// UTF-8, named when they lie in a collection folder.
std::vector<SkippedPath> skipped_paths(const fs::path& root, const PathSet& links, const FileMap& remote_files,
                                       const std::vector<std::string>& dropped) {
    SkippedPaths skipped;
    for (const std::string& link : links) {
        if (link.find('/') != std::string::npos) skipped.emplace(link, link_skip_reason);
    }
    for (const auto& [path, entry] : remote_files) {
        if (auto link = link_of(path, links)) {
            skipped.emplace(std::string(*link), link_skip_reason);
        } else if (auto reason = unwritable_path_reason(root, path)) {
            skipped.emplace(shown_path(path), *reason);
        }
    }
    for (const std::string& path : dropped) {
        const std::string_view first(path.data(), std::min(path.find('/'), path.size()));
        if (!is_synced_path(path) || !remote_files.contains(std::string(first) + "/collection.yaml")) continue;
        if (auto link = link_of(path, links)) {
            skipped.emplace(std::string(*link), link_skip_reason);
        } else {
            skipped.emplace(shown_path(path), not_utf8_skip_reason);
        }
    }
    std::vector<SkippedPath> out;
    for (auto& [path, reason] : skipped) out.push_back(SkippedPath{path, std::move(reason)});
    return out;
}

}  // namespace

Result<Preview> s3_review(const fs::path& root, const RemoteConfig& config, const vars::SecretStore& secrets,
                          S3Options options) {
    auto client = s3_client_for_workspace(config, secrets, options);
    if (!client) return fail(std::move(client.error()));
    auto remote = s3_read_manifest(*client);
    if (!remote) return fail(std::move(remote.error()));
    auto state = read_sync_state(root);
    if (!state) return fail(std::move(state.error()));
    PathSet links;
    auto local = hash_local_files(root, &links);
    if (!local) return fail(std::move(local.error()));
    auto local_rev = fingerprint_file_map(file_hashes(*local));
    if (!local_rev) return fail(std::move(local_rev.error()));
    FileMap remote_files = collect_collection_dirs(std::move(remote->manifest.files));
    std::vector<SkippedPath> skipped = skipped_paths(root, links, remote_files, remote->dropped_paths);
    Preview preview = compare_sides(root, *state, *local, links, std::move(remote_files));
    preview.skipped = std::move(skipped);
    preview.remote_rev = remote->etag.value_or("");
    preview.local_rev = std::move(*local_rev);
    state->last_check = now_rfc3339();
    state->incoming = preview.incoming.size();
    state->conflicts = preview.conflicts.size();
    if (auto written = write_sync_state(root, *state); !written) return fail(std::move(written.error()));
    return preview;
}

Result<SyncResultDto> s3_apply(const fs::path& root, const RemoteConfig& config, const vars::SecretStore& secrets,
                               const Preview& preview, const ApplyRequest& request, S3Options options) {
    // Checks, before anything changes.
    auto client_made = s3_client_for_workspace(config, secrets, options);
    if (!client_made) return fail(std::move(client_made.error()));
    S3Client& client = *client_made;
    auto remote = s3_read_manifest(client);
    if (!remote) return fail(std::move(remote.error()));
    if (remote->etag.value_or("") != preview.remote_rev) return fail(stale_remote());
    PathSet links;
    auto local_read = hash_local_files(root, &links);
    if (!local_read) return fail(std::move(local_read.error()));
    const FileMap& local = *local_read;
    auto local_rev = fingerprint_file_map(file_hashes(local));
    if (!local_rev) return fail(std::move(local_rev.error()));
    if (*local_rev != preview.local_rev) {
        return fail(base::app_error_new("sync_stale", "your local files changed since the review; review again"));
    }
    auto state_read = read_sync_state(root);
    if (!state_read) return fail(std::move(state_read.error()));
    LocalState& state = *state_read;
    Manifest& manifest = remote->manifest;
    // The lists must be those that both sides give now: a review edited on its way back (an
    // incoming deletion of a file that only exists here, an outgoing deletion of a file that
    // only the bucket has) would otherwise destroy work on either side.
    if (!same_changes(compare_sides(root, state, local, links, manifest.files), preview)) return fail(stale_remote());
    std::map<std::string, Resolution> decisions;
    for (const Decision& d : request.decisions) decisions.insert_or_assign(d.path, d.resolution);
    for (const Conflict& c : preview.conflicts) {
        if (!decisions.contains(c.path)) {
            return fail(base::app_error_new("sync_error", "no decision for conflict " + c.path));
        }
    }
    // The entries as the review saw them: every object write below is conditioned on them.
    const FileMap listed = manifest.files;
    const std::set<std::string> excluded(request.exclude.begin(), request.exclude.end());
    const auto wants = [&decisions](const std::string& path, Resolution r) {
        auto it = decisions.find(path);
        return it != decisions.end() && it->second == r;
    };
    SyncResultDto result;

    // Pull.
    std::vector<std::string> pull_list;
    for (const Change& c : preview.incoming) pull_list.push_back(c.path);
    for (const Conflict& c : preview.conflicts) {
        if (wants(c.path, Resolution::keep_theirs)) pull_list.push_back(c.path);
    }
    for (const std::string& path : pull_list) {
        auto entry = manifest.files.find(path);
        if (entry != manifest.files.end()) {
            auto object = s3_get_object(client, path);
            if (!object) return fail(std::move(object.error()));
            if (!*object) {
                return fail(base::app_error_new("sync_stale",
                                                "the remote changed since the review (object missing); review again"));
            }
            const std::string& bytes = (*object)->bytes;
            auto sha = sha256_hex(bytes);
            if (!sha) return fail(std::move(sha.error()));
            if (auto written = write_synced_file(root, path, bytes); !written) return fail(std::move(written.error()));
            state.files.insert_or_assign(
                path, FileEntry{std::move(*sha), bytes.size(), entry->second.updated_by, entry->second.updated_at});
            result.pulled.push_back(path);
            continue;
        }
        auto exists = s3_object_exists(client, path);
        if (!exists) return fail(std::move(exists.error()));
        if (!*exists) {
            if (auto deleted = delete_synced_file(root, path); !deleted) return fail(std::move(deleted.error()));
            state.files.erase(path);
            result.deleted_local.push_back(path);
            continue;
        }
        auto object = s3_get_object(client, path);
        if (!object) return fail(std::move(object.error()));
        if (!*object) continue;
        const std::string& bytes = (*object)->bytes;
        auto sha = sha256_hex(bytes);
        if (!sha) return fail(std::move(sha.error()));
        if (auto written = write_synced_file(root, path, bytes); !written) return fail(std::move(written.error()));
        const FileEntry found{std::move(*sha), bytes.size(), std::nullopt, std::nullopt};
        manifest.files.insert_or_assign(path, found);
        state.files.insert_or_assign(path, found);
        result.pulled.push_back(path);
    }

    // Conflicts kept local: the remote side becomes the base, so the local file is outgoing.
    for (const Conflict& c : preview.conflicts) {
        if (!wants(c.path, Resolution::keep_mine)) continue;
        auto entry = manifest.files.find(c.path);
        if (entry != manifest.files.end()) {
            state.files.insert_or_assign(c.path, entry->second);
        } else {
            state.files.erase(c.path);
        }
    }

    if (request.push) {
        std::vector<std::string> push_list;
        for (const Change& c : preview.outgoing) {
            if (!excluded.contains(c.path)) push_list.push_back(c.path);
        }
        for (const Conflict& c : preview.conflicts) {
            if (wants(c.path, Resolution::keep_mine) && !excluded.contains(c.path)) push_list.push_back(c.path);
        }
        const std::string uploader = sync_identity();
        const std::string uploaded_at = now_rfc3339();
        std::vector<Undo> undo;
        auto push = [&]() -> Result<std::optional<std::string>> {
            for (const std::string& path : push_list) {
                auto found = listed.find(path);
                const FileEntry* before = found == listed.end() ? nullptr : &found->second;
                if (local.contains(path)) {
                    const fs::path file = root / path;
                    auto bytes = base::read_file_bytes(file);
                    if (!bytes) return fail(base::io_error_for_path(file, bytes.error()));
                    // The entries describe the bytes that went up, even when the file changed
                    // since the local files were hashed.
                    auto sha = sha256_hex(*bytes);
                    if (!sha) return fail(std::move(sha.error()));
                    if (auto up = upload_checked(client, path, *bytes, *sha, before, undo); !up) {
                        return fail(std::move(up.error()));
                    }
                    const FileEntry entry{std::move(*sha), bytes->size(), uploader, uploaded_at};
                    manifest.files.insert_or_assign(path, entry);
                    state.files.insert_or_assign(path, entry);
                    result.pushed.push_back(path);
                } else {
                    if (auto gone = delete_checked(client, path, before, undo); !gone) return fail(std::move(gone.error()));
                    manifest.files.erase(path);
                    state.files.erase(path);
                    result.deleted_remote.push_back(path);
                }
            }
            return s3_write_manifest(client, manifest, remote->etag);
        };
        auto etag = push();
        if (!etag) {
            undo_push(client, undo);
            return fail(std::move(etag.error()));
        }
        state.etag = std::move(*etag);
    } else {
        state.etag = remote->etag;
    }

    // The new common state.
    for (const auto& [path, entry] : manifest.files) {
        auto mine = local.find(path);
        if (mine != local.end() && mine->second.sha256 == entry.sha256) state.files.insert_or_assign(path, entry);
    }
    std::erase_if(state.files, [&](const auto& item) {
        return !local.contains(item.first) && !manifest.files.contains(item.first);
    });
    state.synced_at = now_rfc3339();
    state.incoming = 0;
    state.conflicts = 0;
    if (auto written = write_sync_state(root, state); !written) return fail(std::move(written.error()));
    return result;
}

Status s3_test_remote(const RemoteConfig& config, const vars::SecretStore& secrets, S3Options options) {
    auto client = s3_client_for_workspace(config, secrets, options);
    if (!client) return fail(std::move(client.error()));
    auto manifest = s3_read_manifest(*client);
    if (!manifest) return fail(std::move(manifest.error()));
    return {};
}

Result<std::optional<std::string>> s3_remote_copy(const RemoteConfig& config, const vars::SecretStore& secrets,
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
