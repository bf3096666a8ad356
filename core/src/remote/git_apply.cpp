#include "remote/git_sync.hpp"

#include <sys/stat.h>

#include <map>
#include <set>
#include <unordered_map>

#include "base/app_error.hpp"
#include "base/text.hpp"
#include "remote/git_compare.hpp"
#include "remote/git_runner.hpp"

namespace kv::remote {

namespace fs = std::filesystem;
using base::fail;
using base::Result;
using base::Status;
using Args = std::vector<std::string>;

namespace {

base::AppError stale_remote() {
    return base::app_error_new("sync_stale", "the remote changed since the review; review again");
}

// The repository's top folder and the workspace's place in it ("" or "ws/"), for the steps of
// the apply that cover the whole repository.
struct RepoPlace {
    fs::path top;
    std::string prefix;
};
Result<RepoPlace> repo_place(const fs::path& root) {
    auto top = git_local(root, {"rev-parse", "--show-toplevel"});
    if (!top) return fail(std::move(top.error()));
    auto prefix = git_local(root, {"rev-parse", "--show-prefix"});
    if (!prefix) return fail(std::move(prefix.error()));
    std::string p(base::trim_unicode_space(*prefix));
    if (!p.empty() && p.back() != '/') p.push_back('/');
    return RepoPlace{fs::path(std::string(base::trim_unicode_space(*top))), std::move(p)};
}

// Fills the index with every entry of the tree that git can hold, from the top of the repository.
Status read_tree_without_refused(const fs::path& top, const std::string& revision) {
    auto listing = git_local_bytes(top, {"ls-tree", "-r", "-z", "--full-tree", revision});
    if (!listing) return fail(std::move(listing.error()));
    std::string entries;
    bool refused = false;
    std::string_view rest = *listing;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\0'), rest.size());
        const std::string_view entry = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        const std::size_t tab = entry.find('\t');
        if (tab == std::string_view::npos) continue;
        if (git_index_refuses(entry.substr(tab + 1))) {
            refused = true;
            continue;
        }
        entries.append(entry);
        entries.push_back('\0');
    }
    if (!refused) return fail(base::app_error_new("sync_error", "git read-tree failed"));
    if (auto s = git_do(top, {"read-tree", "--empty"}); !s) return s;
    auto filled = git_local_input(top, {"update-index", "-z", "--index-info"}, std::move(entries));
    if (!filled) return fail(std::move(filled.error()));
    return {};
}

}  // namespace

std::string git_identity_message() {
    return std::string("git needs your identity: run `git config --global user.name ") + '"' + "Your Name" + '"' +
           "` and `git config --global user.email you@example.com`";
}

namespace {

using NameSet = std::set<std::string, std::less<>>;

// Paths (from the repository's top) with local work that HEAD lacks: untracked files, and
// tracked ones that differ from HEAD.
Result<NameSet> dirty_paths(const fs::path& top, const GitRepoRevisions& revs) {
    auto others = git_names(top, {"ls-files", "-z", "--others", "--exclude-standard", "--", "."});
    if (!others) return fail(std::move(others.error()));
    NameSet dirty(others->begin(), others->end());
    if (revs.head) {
        auto changed = git_names(top, {"diff", "-z", "--name-only", "--no-renames", *revs.head, "--", "."});
        if (!changed) return fail(std::move(changed.error()));
        dirty.insert(changed->begin(), changed->end());
    }
    return dirty;
}

// The files outside the synced collections (from the repository's top) that the new commit
// changes and that the working folder takes from it: those the remote changed and no local
// commit touched (the new commit has the remote's version of them, `local_commits` keep HEAD's),
// that the remote still holds, that hold no local work and that a checkout can write. Links and
// submodule entries inside the workspace are never written.
Result<std::vector<std::string>> outside_files_to_follow(const fs::path& top, const std::string& prefix,
                                                         const GitRepoRevisions& revs, const NameSet& local_commits,
                                                         const NameSet& dirty, const auto& in_collections) {
    std::vector<std::string> follow;
    if (!revs.upstream) return follow;
    auto listing = git_local_bytes(top, {"ls-tree", "-r", "-z", "--full-tree", *revs.upstream});
    if (!listing) return fail(std::move(listing.error()));
    std::map<std::string, std::string, std::less<>> modes;
    for (auto& [path, mode] : entry_modes(*listing)) modes.insert_or_assign(std::move(path), std::move(mode));
    std::vector<std::string> changed;
    if (revs.head) {
        auto names = git_names(top, {"diff", "-z", "--name-only", "--no-renames", *revs.head, *revs.upstream, "--", "."});
        if (!names) return fail(std::move(names.error()));
        changed = std::move(*names);
    } else {
        for (const auto& entry : modes) changed.push_back(entry.first);
    }
    const std::size_t max_name = max_name_length(top);
    for (std::string& path : changed) {
        if (in_collections(path) || dirty.contains(path) || local_commits.contains(path)) continue;
        auto mode = modes.find(path);
        // A deleted one keeps its working file.
        if (mode == modes.end()) continue;
        if (is_link_mode(mode->second) && path.starts_with(prefix)) continue;
        // A name that git or the file system cannot take stays in the commit only; the review named it.
        if (git_index_refuses(path) || name_too_long(path, max_name)) continue;
        follow.push_back(std::move(path));
    }
    return follow;
}

// Whether the working folder would lose something if a path of the new commit replaced the
// entries at or below `path` (from the repository's top): an entry gives way only when the
// apply deletes it itself, or when it is the unchanged version of HEAD that the remote replaced.
struct GiveWay {
    const fs::path& top;
    const NameSet& deleted;
    const NameSet& dirty;
    const NameSet& local_commits;

    bool entry(const std::string& path, const NameSet& tracked) const {
        if (deleted.contains(path)) return true;
        return tracked.contains(path) && !dirty.contains(path) && !local_commits.contains(path);
    }
    Result<NameSet> tracked_at(const std::string& path) const {
        auto names = git_names(top, {"ls-files", "-z", "--", path});
        if (!names) return fail(std::move(names.error()));
        return NameSet(names->begin(), names->end());
    }
    // A folder where a file is to be written: everything below it must give way.
    Result<bool> folder(const std::string& path) const {
        auto tracked = tracked_at(path);
        if (!tracked) return fail(std::move(tracked.error()));
        std::error_code ec;
        fs::recursive_directory_iterator it(top / path, ec);
        if (ec) return false;
        for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (ec) return false;
            std::error_code kind;
            if (it->is_directory(kind) && !it->is_symlink(kind)) continue;
            const std::string below = path + "/" + it->path().lexically_relative(top / path).generic_string();
            if (!entry(below, *tracked)) return false;
        }
        return !ec;
    }
    // A file (or link, or anything that is no folder) where a folder is needed.
    Result<bool> file(const std::string& path) const {
        auto tracked = tracked_at(path);
        if (!tracked) return fail(std::move(tracked.error()));
        return entry(path, *tracked);
    }
};

// The first path, from the repository's top, that the apply would write as a file where the
// working folder has a folder, or below a file that does not give way (GiveWay); nothing when
// every write finds its place.
Result<std::optional<std::string>> working_folder_clash(const GiveWay& give_way, const std::vector<std::string>& writes) {
    std::map<std::string, bool, std::less<>> folder_ok;  // ancestors already looked at
    for (const std::string& path : writes) {
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            const std::string ancestor = path.substr(0, slash);
            auto known = folder_ok.find(ancestor);
            if (known == folder_ok.end()) {
                struct stat st{};
                bool ok = ::lstat((give_way.top / ancestor).c_str(), &st) != 0 || S_ISDIR(st.st_mode);
                if (!ok) {
                    auto gives = give_way.file(ancestor);
                    if (!gives) return fail(std::move(gives.error()));
                    ok = *gives;
                }
                known = folder_ok.emplace(ancestor, ok).first;
            }
            if (!known->second) return std::optional<std::string>(ancestor);
        }
        struct stat st{};
        if (::lstat((give_way.top / path).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            auto gives = give_way.folder(path);
            if (!gives) return fail(std::move(gives.error()));
            if (!*gives) return std::optional<std::string>(path);
        }
    }
    return std::optional<std::string>();
}

base::AppError file_and_folder(const std::string& path) {
    return base::app_error_from_string(
        "sync_error", path + " is a file on one side and a folder on the other; keep theirs, or move it and review again");
}

// Among workspace-relative paths that are all to be files after the apply, the first one with
// another below it.
std::optional<std::string> file_over_folder(const NameSet& files) {
    for (const std::string& file : files) {
        const std::string folder = file + "/";
        auto below = files.lower_bound(folder);
        if (below != files.end() && below->starts_with(folder)) return file;
    }
    return std::nullopt;
}

}  // namespace

Result<SyncResultDto> git_apply(const fs::path& root, const Preview& preview, const ApplyRequest& request) {
    // Checks: nothing changes in the index, the branch or the working folder before step 12.
    if (auto check = git_repo_status(root); !check) return fail(std::move(check.error()));
    if (auto fetched = git_remote(root, {"fetch", "-q", "origin"}); !fetched) return fail(std::move(fetched.error()));
    auto revs_result = git_repo_status(root);
    if (!revs_result) return fail(std::move(revs_result.error()));
    const GitRepoRevisions revs = std::move(*revs_result);
    if (revs.upstream.value_or("") != preview.remote_rev) return fail(stale_remote());
    PathSet links;
    auto local_read = run_git_with_stdin(root, git_local_limit, nullptr, &links);
    if (!local_read) return fail(std::move(local_read.error()));
    auto local_rev = fingerprint_file_map(*local_read);
    if (!local_rev) return fail(std::move(local_rev.error()));
    if (*local_rev != preview.local_rev) {
        return fail(base::app_error_new("sync_stale", "your local files changed since the review; review again"));
    }
    auto maps_read = compare_maps(root, revs, false, std::move(*local_read), links, nullptr);
    if (!maps_read) return fail(std::move(maps_read.error()));
    const Maps& maps = *maps_read;
    const PathHashes& local = maps.local;
    // The lists must be those that both sides give now: a review edited on its way back (an
    // incoming deletion of a file that only exists here, say) would otherwise destroy local work.
    if (!same_changes(classify_sync_changes(maps.base, local, maps.remote), preview)) return fail(stale_remote());

    std::set<std::string, std::less<>> folders;
    const auto add_folders = [&folders](const auto& map) {
        for (const auto& entry : map) folders.insert(entry.first.substr(0, entry.first.find('/')));
    };
    add_folders(maps.base);
    add_folders(maps.remote);
    add_folders(local);
    const auto in_collections = [&folders](std::string_view path) {
        return is_synced_path(path) && folders.contains(path.substr(0, path.find('/')));
    };

    auto place = repo_place(root);
    if (!place) return fail(std::move(place.error()));
    const fs::path& top = place->top;
    const std::string& prefix = place->prefix;
    // A repository path (relative to its top) that lies in the synced collections of the workspace.
    const auto top_in_collections = [&](std::string_view path) {
        if (!path.starts_with(prefix)) return false;
        return in_collections(path.substr(prefix.size()));
    };

    // Step 7: paths with local work that HEAD lacks, anywhere in the repository.
    auto dirty_read = dirty_paths(top, revs);
    if (!dirty_read) return fail(std::move(dirty_read.error()));
    const NameSet& dirty = *dirty_read;

    // Steps 8 to 11: decisions and the lists they make.
    std::unordered_map<std::string, Resolution> decisions;
    for (const Decision& d : request.decisions) decisions.insert_or_assign(d.path, d.resolution);
    for (const Conflict& c : preview.conflicts) {
        if (!decisions.contains(c.path)) {
            return fail(base::app_error_from_string("sync_error", "no decision for conflict " + c.path));
        }
    }
    std::set<std::string, std::less<>> not_pushed;
    if (request.push) not_pushed.insert(request.exclude.begin(), request.exclude.end());
    else
        for (const Change& c : preview.outgoing) not_pushed.insert(c.path);
    std::vector<std::string> take_remote;
    for (const Change& c : preview.incoming) take_remote.push_back(c.path);
    std::vector<std::string> push_mine;
    // Conflicts kept local without pushing: the new commit takes the remote's side, the working
    // file is never touched, so the user's bytes stay on disk whatever stops the apply. Each
    // with whether the local file exists.
    std::map<std::string, bool, std::less<>> kept;
    for (const Conflict& c : preview.conflicts) {
        const Resolution r = decisions.at(c.path);
        if (r == Resolution::keep_theirs) {
            take_remote.push_back(c.path);
        } else if (request.push && !not_pushed.contains(c.path)) {
            push_mine.push_back(c.path);
        } else {
            std::error_code ec;
            kept.emplace(c.path, fs::exists(fs::symlink_status(root / c.path, ec)));
        }
    }
    // Step 14: what the remote side deleted.
    std::set<std::string, std::less<>> remote_deleted;
    for (const Change& c : preview.incoming) {
        if (c.kind == ChangeKind::deleted) remote_deleted.insert(c.path);
    }
    for (const Conflict& c : preview.conflicts) {
        if (c.kind == ConflictKind::local_changed_remote_deleted) remote_deleted.insert(c.path);
    }
    // Step 13's paths: what the local commits changed, anywhere in the repository.
    NameSet local_commits;
    if (revs.base && revs.head) {
        auto names = git_names(top, {"diff", "-z", "--name-only", *revs.base, *revs.head, "--", "."});
        if (!names) return fail(std::move(names.error()));
        local_commits.insert(names->begin(), names->end());
    }
    // Step 23's paths, known now so that they are checked with the others.
    auto follow_read = outside_files_to_follow(top, prefix, revs, local_commits, dirty, top_in_collections);
    if (!follow_read) return fail(std::move(follow_read.error()));
    const std::vector<std::string>& follow = *follow_read;

    // The working folder cannot hold a file and a folder of the same name, and git replaces
    // whatever stands in the way of what it checks out. So every path that is a file on one side
    // and a folder on the other, synced or not, is refused here, before anything moves: between
    // what stays local, what is kept and what comes in, and between what comes in and what the
    // working folder holds.
    std::vector<std::string> checkouts;  // synced files taken from the remote, workspace-relative
    {
        NameSet deleted;  // from the top
        NameSet files;    // workspace-relative
        std::set<std::string, std::less<>> taken(take_remote.begin(), take_remote.end());
        for (const auto& entry : local) {
            if (!taken.contains(entry.first)) files.insert(entry.first);
        }
        for (const auto& [path, present] : kept) {
            if (present) files.insert(path);
        }
        for (const std::string& path : take_remote) {
            if (kept.contains(path)) continue;
            if (remote_deleted.contains(path)) {
                deleted.insert(prefix + path);
            } else {
                files.insert(path);
                checkouts.push_back(path);
            }
        }
        std::vector<std::string> writes;
        for (const std::string& path : checkouts) writes.push_back(prefix + path);
        for (const std::string& path : follow) {
            writes.push_back(path);
            if (path.starts_with(prefix)) files.insert(path.substr(prefix.size()));
        }
        if (auto clash = file_over_folder(files)) return fail(file_and_folder(*clash));
        const GiveWay give_way{top, deleted, dirty, local_commits};
        auto clash = working_folder_clash(give_way, writes);
        if (!clash) return fail(std::move(clash.error()));
        if (*clash) {
            const std::string& path = **clash;
            return fail(file_and_folder(path.starts_with(prefix) ? path.substr(prefix.size()) : path));
        }
    }

    // Step 12: the index starts from one tree.
    if (revs.upstream) {
        if (auto s = git_do(root, {"read-tree", *revs.upstream}); !s) {
            // A remote tree with entries that git refuses to hold in an index ("..", ".git/...")
            // cannot be read whole: the index takes every other entry, and the new commit is
            // made without them. The review named them.
            if (auto rest = read_tree_without_refused(top, *revs.upstream); !rest) return fail(s.error());
        }
    } else if (revs.head) {
        if (auto s = git_do(root, {"read-tree", "HEAD"}); !s) return fail(s.error());
    } else {
        if (auto s = git_do(root, {"read-tree", "--empty"}); !s) return fail(s.error());
    }
    // Step 13: local commits outside the synced collections, anywhere in the repository, stay.
    {
        std::vector<std::string> outside;
        for (const std::string& path : local_commits) {
            if (!top_in_collections(path)) outside.push_back(path);
        }
        if (auto s = git_each(top, {"reset", "-q", "HEAD"}, outside); !s) return fail(s.error());
    }
    SyncResultDto result;

    // Step 16: the remote's side of the synced files. Kept files are in the index as the remote
    // has them already (step 12) and stay as they are on disk.
    if (revs.upstream) {
        // Deletions go first, so that a file the remote turned into a folder (or a folder it
        // turned into a file) is out of the way before the new content lands. A deleted path
        // with remote files below it is a folder in the index now: only its working file goes.
        const auto remote_folder = [&](const std::string& path) {
            const std::string folder = path + "/";
            auto below = maps.remote.lower_bound(folder);
            return below != maps.remote.end() && below->first.starts_with(folder);
        };
        std::vector<std::string> removed, deleted;
        for (const std::string& path : take_remote) {
            if (kept.contains(path) || !remote_deleted.contains(path)) continue;
            if (!remote_folder(path)) removed.push_back(path);
            deleted.push_back(path);
        }
        if (auto s = git_each(root, {"rm", "-q", "-f", "--ignore-unmatch"}, removed); !s) return fail(s.error());
        for (const std::string& path : deleted) {
            if (auto s = delete_synced_file(root, path); !s) return fail(s.error());
        }
        if (auto s = git_each(root, {"checkout", *revs.upstream}, checkouts); !s) return fail(s.error());
        for (const std::string& path : take_remote) {
            if (kept.contains(path)) continue;
            (remote_deleted.contains(path) ? result.deleted_local : result.pulled).push_back(path);
        }
    }
    // Step 17: the local side.
    std::vector<std::string> add_list;
    for (const Change& c : preview.outgoing) {
        if (!c.committed && !not_pushed.contains(c.path)) add_list.push_back(c.path);
    }
    add_list.insert(add_list.end(), push_mine.begin(), push_mine.end());
    std::set<std::string> candidates(add_list.begin(), add_list.end());
    if (auto s = git_each(root, {"add", "-A"}, add_list); !s) return fail(s.error());
    std::vector<std::string> committed;
    for (const Change& c : preview.outgoing) {
        if (c.committed) committed.push_back(c.path);
    }
    if (auto s = git_each(root, {"reset", "-q", "HEAD"}, committed); !s) return fail(s.error());
    candidates.insert(committed.begin(), committed.end());

    // Steps 18 to 22: at most one commit.
    auto tree_out = git_local(root, {"write-tree"});
    if (!tree_out) return fail(std::move(tree_out.error()));
    const std::string tree(base::trim_unicode_space(*tree_out));
    std::vector<std::string> parents;
    if (revs.head && revs.upstream) {
        if (revs.base && *revs.base == *revs.head) parents = {*revs.upstream};
        else if (revs.base && *revs.base == *revs.upstream) parents = {*revs.head};
        else parents = {*revs.head, *revs.upstream};
    } else if (revs.head) {
        parents = {*revs.head};
    } else if (revs.upstream) {
        parents = {*revs.upstream};
    }
    bool moved = false;
    if (parents.size() == 1) {
        if (git_stdout(root, {"rev-parse", parents.front() + "^{tree}"}) == tree) {
            if (auto s = git_do(root, {"update-ref", "HEAD", parents.front()}); !s) return fail(s.error());
            moved = true;
        }
    }
    if (!moved && !(parents.empty() && candidates.empty())) {
        const auto name = git_stdout(root, {"config", "user.name"});
        const auto email = git_stdout(root, {"config", "user.email"});
        if (!name || name->empty() || !email || email->empty()) {
            return fail(base::app_error_from_string("git_identity_missing", git_identity_message()));
        }
        Args commit{"commit-tree", tree};
        for (const std::string& p : parents) {
            commit.push_back("-p");
            commit.push_back(p);
        }
        commit.push_back("-m");
        commit.push_back("kelvanore: sync from " + sync_identity());
        auto made = git_local(root, commit);
        if (!made) return fail(std::move(made.error()));
        if (auto s = git_do(root, {"update-ref", "HEAD", std::string(base::trim_unicode_space(*made))}); !s) {
            return fail(s.error());
        }
    }

    // Step 23: files outside the synced collections, anywhere in the repository, follow the new
    // commit unless they hold local work.
    if (!follow.empty()) {
        if (auto new_head = git_stdout(root, {"rev-parse", "--verify", "-q", "HEAD"})) {
            if (auto s = git_each(top, {"checkout", *new_head}, follow); !s) return fail(s.error());
        }
    }

    if (request.push) {
        if (auto pushed = git_remote(root, {"push", "-q", "-u", "origin", "HEAD"}); !pushed) {
            return fail(std::move(pushed.error()));
        }
        std::set<std::string, std::less<>> deleted_out;
        for (const Change& c : preview.outgoing) {
            if (c.kind == ChangeKind::deleted) deleted_out.insert(c.path);
        }
        const std::set<std::string, std::less<>> mine(push_mine.begin(), push_mine.end());
        for (const std::string& path : candidates) {
            std::error_code ec;
            const bool gone = mine.contains(path) && !fs::exists(fs::symlink_status(root / path, ec));
            if (deleted_out.contains(path) || gone) result.deleted_remote.push_back(path);
            else result.pushed.push_back(path);
        }
    }

    auto state = read_sync_state(root);
    if (!state) return fail(std::move(state.error()));
    state->synced_at = now_rfc3339();
    state->incoming = 0;
    state->conflicts = 0;
    if (auto written = write_sync_state(root, *state); !written) return fail(std::move(written.error()));
    return result;
}

}  // namespace kv::remote
