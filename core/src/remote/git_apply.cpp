#include "remote/git_sync.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "base/app_error.hpp"
#include "base/text.hpp"
#include "base/text_file.hpp"
#include "remote/git_compare.hpp"
#include "remote/git_runner.hpp"
#include "remote/sync_clash.hpp"

// The git apply builds at most one commit from the remote's tree, the local changes to push and
// the user's decisions, on the repository's own index, and brings the working folder to it path by
// path. It runs as named steps: those that only read come first and settle everything the apply
// will do, so that a stale review, a missing decision or a path in the way never moves anything;
// from the index on, every step changes something and nothing is undone when a later one fails.

namespace kv::remote {

namespace fs = std::filesystem;
using base::fail;
using base::Result;
using base::Status;
using Args = std::vector<std::string>;

namespace {

// Attributes under which git's hashing of a working file takes other bytes than the file's own.
constexpr std::string_view cleaning_attributes[] = {"text", "crlf", "eol", "filter", "ident", "working-tree-encoding"};
// Attributes under which git's checkout writes other bytes than the blob's own.
constexpr std::string_view converting_attributes[] = {"filter", "ident", "working-tree-encoding", "eol"};
// Whether check-attr's value of one of the attributes makes git's checkout convert the file.
bool converts_on_checkout(std::string_view attribute, std::string_view value) {
    if (std::find(std::begin(converting_attributes), std::end(converting_attributes), attribute) ==
        std::end(converting_attributes)) {
        return false;
    }
    return attribute == "eol" ? value == "crlf" : value != "unspecified" && value != "unset";
}

// Calls `take(path, attribute, value)` for each record of "check-attr -z" output (three
// NUL-ended fields); false when the output ends inside a record.
template <class Take>
bool for_each_attribute_record(std::string_view rest, Take&& take) {
    std::string_view fields[3];
    while (!rest.empty()) {
        for (std::string_view& field : fields) {
            const std::size_t end = rest.find('\0');
            if (end == std::string_view::npos) return false;
            field = rest.substr(0, end);
            rest.remove_prefix(end + 1);
        }
        take(fields[0], fields[1], fields[2]);
    }
    return true;
}

// Whether a ".gitattributes" that `exists` (a path from the repository's top) lies in a folder
// of one of the paths (from the top), the top itself included: where git looks for the
// attributes of those paths in the repository's own files.
template <class Exists>
bool attribute_file_above(const std::vector<std::string>& paths, Exists&& exists) {
    std::set<std::string, std::less<>> seen;
    for (const std::string& path : paths) {
        for (std::size_t slash = path.rfind('/');;) {
            std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
            // The folders above one that was looked at were looked at with it.
            if (!seen.insert(folder).second) break;
            if (exists(folder + ".gitattributes")) return true;
            if (slash == std::string::npos || slash == 0) break;
            slash = path.rfind('/', slash - 1);
        }
    }
    return false;
}

// The attributes of the apply's paths that come from outside the repository's own
// ".gitattributes" files: from its info/attributes, the user's and the system's files.
struct OutsideAttributes {
    PathSet answered;      // workspace-relative
    PathSet converted;     // those whose checkout git would convert
    bool local_plain = true;  // no local file has a value of a cleaning attribute
};

// The repository as the apply finds it after a fresh fetch, checked against the review.
struct Repo {
    fs::path root;
    GitRepoRevisions revs;
    Maps maps;
    // The repository's top folder and the workspace's place in it ("" or "ws/"), for the steps
    // that cover the whole repository.
    fs::path top;
    std::string prefix;
    // The first parts of every path of the three maps: the synced collections.
    PathSet folders;
    // The base's and the upstream's whole trees ("ls-tree -r -z --full-tree"), each listed once
    // for every step that reads it; empty without that commit.
    std::string base_listing;
    std::string upstream_listing;
    // Asked before the local files were hashed; nothing when git's own hashing and the check
    // of the checkouts' attributes had to ask git (see outside_attributes).
    std::optional<OutsideAttributes> outside;
    // What the review saw of the local files that the apply may replace or delete (see
    // seen_before_hashing): the blob id of each one's bytes; a path without an entry had no file.
    PathHashes seen;
    // The lock of the repository's syncs, held to the apply's end (git_repo_check_and_fetch).
    base::FolderLock held;

    // A workspace-relative path that lies in the synced collections.
    bool in_collections(std::string_view path) const {
        return is_synced_path(path) && folders.contains(path.substr(0, path.find('/')));
    }
    // A path from the repository's top that lies in the synced collections of the workspace.
    bool top_in_collections(std::string_view path) const {
        return path.starts_with(prefix) && in_collections(path.substr(prefix.size()));
    }
};

// Fetches, and makes sure that neither the remote nor the local files moved since the review and
// that the review's lists are those that both sides give now: a review edited on its way back (an
// incoming deletion of a file that only exists here, say) would otherwise destroy local work.
// Nothing in the index, the branch or the working folder has moved: the fetch changed only the
// remote-tracking branches, and the repository check may have set the branch's missing upstream.
// The attributes of the local files and of the review's incoming paths as git gives them with an
// index that holds nothing, so that none of the repository's own ".gitattributes" files counts:
// those of its info/attributes, the user's and the system's, in one "check-attr". Where the
// working folder holds no ".gitattributes" in a folder of a local file, they are the attributes
// under which "hash-object" (which reads the working folder's files, not the index's) hashes the
// local files; where the remote's tree holds none in a folder of a file that the apply checks out,
// they are the attributes that the index filled with that tree gives the file (see
// converted_on_checkout). Nothing where the working folder holds such a file, or when git cannot
// tell: git hashes the files and the index is asked then.
std::optional<OutsideAttributes> outside_attributes(const GitRepoRevisions& revs, const std::vector<std::string>& local,
                                                    const Preview& preview) {
    std::vector<std::string> from_top;
    for (const std::string& path : local) from_top.push_back(revs.prefix + path);
    const auto in_working_folder = [&revs](const std::string& file) {
        struct stat st{};
        return ::lstat((revs.top / file).c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
    };
    if (attribute_file_above(from_top, in_working_folder)) return std::nullopt;
    // An index file that does not exist is an empty index to git.
    const fs::path no_index = revs.index_lock.parent_path() / "kelvanore-no-index";
    struct stat st{};
    if (::lstat(no_index.c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
    OutsideAttributes attributes;
    const PathSet local_set(local.begin(), local.end());
    PathSet asked;
    std::string input;
    const auto ask = [&](const std::string& path) {
        if (!is_synced_path(path) || !asked.insert(path).second) return;
        input += revs.prefix + path;
        input.push_back('\0');
    };
    for (const std::string& path : local) ask(path);
    for (const Change& c : preview.incoming) ask(c.path);
    for (const Conflict& c : preview.conflicts) ask(c.path);
    if (asked.empty()) return attributes;
    std::vector<std::string> args{"check-attr", "--cached", "-z", "--stdin"};
    for (std::string_view name : cleaning_attributes) args.emplace_back(name);
    auto out = git_local_input_bytes(revs.top, args, std::move(input), {{"GIT_INDEX_FILE", no_index.native()}});
    if (!out) return std::nullopt;
    const bool whole = for_each_attribute_record(*out, [&](std::string_view path, std::string_view attribute,
                                                           std::string_view value) {
        if (!path.starts_with(revs.prefix)) return;
        const std::string relative(path.substr(revs.prefix.size()));
        if (value != "unspecified" && local_set.contains(relative)) attributes.local_plain = false;
        if (converts_on_checkout(attribute, value)) attributes.converted.insert(relative);
        attributes.answered.insert(relative);
    });
    if (!whole || attributes.answered != asked) return std::nullopt;
    return attributes;
}

// The id of the tree without entries in the object format, or nothing for another format.
std::optional<std::string_view> empty_tree_id(std::string_view object_format) {
    if (object_format == "sha1") return "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
    if (object_format == "sha256") return "6ef19b41225c5369f1c104d45d8d85efa9b057b53b14b4b9b939dd74decc5321";
    return std::nullopt;
}

// The listings "ls-tree -r -z --full-tree" of the base's and the upstream's trees, when they are
// two trees that the revisions name, from one "diff-tree" of each against the empty tree: every
// entry of a tree is an addition to the empty one, in the tree's order, with its mode and id.
// False when git is to list them one by one (the caller then names what fails).
bool listed_base_and_upstream(const GitRepoRevisions& revs, std::string (&listings)[2]) {
    if (!revs.base || !revs.upstream || revs.base == revs.upstream || revs.base != revs.head || !revs.head_tree ||
        !revs.upstream_tree || *revs.head_tree == *revs.upstream_tree) {
        return false;
    }
    const auto empty = empty_tree_id(revs.object_format);
    if (!empty) return false;
    const std::string* trees[2] = {&*revs.head_tree, &*revs.upstream_tree};
    std::string input;
    for (const std::string* tree : trees) input += std::string(*empty) + " " + *tree + "\n";
    auto out = git_local_input_bytes(revs.top, {"diff-tree", "--stdin", "-r", "-z", "--raw", "--no-renames",
                                                "--ignore-submodules=none", "--no-abbrev"},
                                     std::move(input));
    if (!out) return false;
    // Each pair as it was given, ended by a line feed, then its records: ":000000 {mode} {zeros}
    // {id} A", a NUL, the path and a NUL.
    std::string made[2];
    std::string* into = nullptr;
    std::string_view rest = *out;
    while (!rest.empty()) {
        if (rest.front() != ':') {
            const std::size_t end = rest.find('\n');
            if (end == std::string_view::npos) return false;
            const std::string_view line = rest.substr(0, end);
            rest.remove_prefix(end + 1);
            const std::string_view tree = line.substr(std::min(line.find(' ') + 1, line.size()));
            into = tree == *trees[0] ? &made[0] : tree == *trees[1] ? &made[1] : nullptr;
            if (into == nullptr) return false;
            continue;
        }
        const std::size_t meta_end = rest.find('\0');
        if (into == nullptr || meta_end == std::string_view::npos) return false;
        const std::size_t path_end = rest.find('\0', meta_end + 1);
        if (path_end == std::string_view::npos) return false;
        const std::string_view meta = rest.substr(1, meta_end - 1);
        const std::string_view path = rest.substr(meta_end + 1, path_end - meta_end - 1);
        rest.remove_prefix(path_end + 1);
        std::string_view words[5];
        std::string_view left = meta;
        for (std::string_view& word : words) {
            const std::size_t space = std::min(left.find(' '), left.size());
            word = left.substr(0, space);
            left.remove_prefix(std::min(space + 1, left.size()));
        }
        if (words[4] != "A" || words[1].empty() || words[3].empty()) return false;
        const std::string_view type = words[1] == "160000" ? "commit" : words[1] == "040000" ? "tree" : "blob";
        into->append(words[1]).append(" ").append(type).append(" ").append(words[3]).append("\t").append(path);
        into->push_back('\0');
    }
    listings[0] = std::move(made[0]);
    listings[1] = std::move(made[1]);
    return true;
}

// The local files of the review's incoming changes and conflicts (the only ones that the apply
// may replace or delete), each with the blob id of its bytes (`computed` where they are at hand;
// the empty text for one that cannot be read), taken before the local files are hashed for the
// check against the review: a file that changes after this either fails that check, or no longer
// holds these bytes when the apply comes to it, which then leaves it as it is.
PathHashes seen_before_hashing(const fs::path& root, const std::vector<std::string>& files, const Preview& preview,
                               const std::optional<PathHashes>& computed, std::string_view object_format) {
    PathSet reviewed;
    for (const Change& c : preview.incoming) reviewed.insert(c.path);
    for (const Conflict& c : preview.conflicts) reviewed.insert(c.path);
    PathHashes seen;
    for (const std::string& path : files) {
        if (!reviewed.contains(path)) continue;
        if (computed) {
            auto id = computed->find(path);
            seen.emplace(path, id == computed->end() ? std::string() : id->second);
            continue;
        }
        auto bytes = base::read_file_bytes(root / path);
        seen.emplace(path, bytes ? blob_id_of_bytes(*bytes, object_format) : std::string());
    }
    return seen;
}

Result<Repo> checked_repository(const fs::path& root, const Preview& preview) {
    base::FolderLock held;
    auto revs = git_repo_check_and_fetch(root, held);
    if (!revs) return fail(std::move(revs.error()));
    if (auto found = git_repo_revisions(root, *revs); !found) return fail(std::move(found.error()));
    if (revs->upstream.value_or("") != preview.remote_rev) return fail(stale_remote());
    PathSet links;
    SkippedPaths skipped;
    auto files = list_synced_files(root, &links, &skipped);
    if (!files) return fail(std::move(files.error()));
    name_links_in_collections(links, skipped);
    // The blob ids of files that no attribute converts are computed here; git hashes the others,
    // and any that cannot be read here.
    auto outside = outside_attributes(*revs, *files, preview);
    std::optional<PathHashes> computed;
    if (outside && outside->local_plain) computed = blob_ids_of_files(root, *files, revs->object_format);
    PathHashes seen = seen_before_hashing(root, *files, preview, computed, revs->object_format);
    auto local = computed ? Result<PathHashes>(std::move(*computed)) : git_hash_files(root, *files);
    if (!local) return fail(std::move(local.error()));
    auto local_rev = fingerprint_file_map(*local);
    if (!local_rev) return fail(std::move(local_rev.error()));
    if (*local_rev != preview.local_rev) {
        return fail(local_changed_since_review());
    }
    std::string listings[2];
    if (!listed_base_and_upstream(*revs, listings)) {
        const std::optional<std::string>* listed[2] = {&revs->base, &revs->upstream};
        for (int i = 0; i < 2; ++i) {
            if (!*listed[i]) continue;
            // One commit on both sides: its tree is listed once.
            if (i == 1 && revs->base == revs->upstream) {
                listings[1] = listings[0];
                continue;
            }
            auto listing = git_local_bytes(revs->top, {"ls-tree", "-r", "-z", "--full-tree", **listed[i]});
            if (!listing) return fail(std::move(listing.error()));
            listings[i] = std::move(*listing);
        }
    }
    auto maps = compare_maps(root, *revs, false, std::move(*local), links, std::move(skipped),
                             FullTreeListings{revs->base ? &listings[0] : nullptr, revs->upstream ? &listings[1] : nullptr});
    if (!maps) return fail(std::move(maps.error()));
    // The review's lists, each path in its one class, as both sides give them now; the plan is
    // made from them, so that nothing the review left out is pulled, pushed or deleted.
    if (!same_changes(classify_maps(*maps), preview)) {
        return fail(stale_remote());
    }

    Repo repo{root, std::move(*revs), std::move(*maps), {}, {}, {}, std::move(listings[0]), std::move(listings[1]),
              std::move(outside), std::move(seen), std::move(held)};
    const auto add_folders = [&repo](const auto& map) {
        for (const auto& entry : map) repo.folders.insert(entry.first.substr(0, entry.first.find('/')));
    };
    add_folders(repo.maps.base);
    add_folders(repo.maps.remote);
    add_folders(repo.maps.local);
    repo.top = repo.revs.top;
    repo.prefix = repo.revs.prefix;
    return repo;
}

// An entry of "ls-tree -r": its mode and object id.
struct TreeEntry {
    std::string mode;
    std::string id;
};

// The entries of "ls-tree -r -z" output by path.
std::map<std::string, TreeEntry, std::less<>> tree_entries(std::string_view listing) {
    std::map<std::string, TreeEntry, std::less<>> out;
    for_each_tree_entry(listing, [&](std::string_view entry, std::size_t tab) {
        std::vector<std::string_view> words;
        std::string_view head = entry.substr(0, tab);
        while (!head.empty()) {
            const std::size_t start = head.find_first_not_of(' ');
            if (start == std::string_view::npos) break;
            head.remove_prefix(start);
            const std::size_t stop = std::min(head.find(' '), head.size());
            words.push_back(head.substr(0, stop));
            head.remove_prefix(stop);
        }
        if (words.size() < 3) return;
        out.insert_or_assign(std::string(entry.substr(tab + 1)), TreeEntry{std::string(words[0]), std::string(words[2])});
    });
    return out;
}

// Everything the apply does, settled before anything moves.
struct Plan {
    // From the review and the user's decisions; workspace-relative paths.
    std::vector<std::string> take_remote;  // incoming changes, then the conflicts taken from the remote
    std::vector<std::string> push_mine;    // conflicts whose local side is pushed
    // Conflicts kept local without pushing: the new commit takes the remote's side and the working
    // file is never touched, so the user's bytes stay on disk whatever stops the apply. Each with
    // whether the local file exists.
    std::map<std::string, bool, std::less<>> kept;
    PathSet not_pushed;
    PathSet remote_deleted;  // what the remote side deleted
    // From the repository; paths from its top.
    PathSet dirty;          // local work that HEAD lacks
    PathSet local_commits;  // what the local commits changed
    std::vector<std::string> follow;  // files outside the synced collections that take the new commit's version
    // The synced files that take the remote's version, workspace-relative, checked against both
    // sides and the working folder.
    std::vector<std::string> checkouts;
    // Every entry of the remote's tree, by its path from the repository's top.
    std::map<std::string, TreeEntry, std::less<>> upstream;
};

// dirty_paths from one "status" (which writes nothing: no optional locks): the untracked files,
// and the tracked ones whose index differs from HEAD while the working file is the index's, or
// whose working file differs from an index that is HEAD's. Nothing when status cannot tell
// alone (no HEAD, a path changed in both, an unmerged path, a submodule) or fails: the caller
// asks git the long way then.
std::optional<PathSet> dirty_paths_from_status(const Repo& repo) {
    if (!repo.revs.head) return std::nullopt;
    auto status = git_local_bytes(repo.top, {"--no-optional-locks", "status", "--porcelain=v2", "-z",
                                             "--untracked-files=all", "--no-renames", "--", "."});
    if (!status) return std::nullopt;
    PathSet dirty;
    std::string_view rest = *status;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\0'), rest.size());
        const std::string_view record = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (record.starts_with("? ")) {
            dirty.emplace(record.substr(2));
            continue;
        }
        // "1 XY sub mH mI mW hH hI path"
        if (!record.starts_with("1 ") || record.size() < 5) return std::nullopt;
        const char in_index = record[2];
        const char in_folder = record[3];
        std::string_view fields = record.substr(5);
        if (!fields.starts_with("N... ")) return std::nullopt;
        for (int skipped = 0; skipped < 6; ++skipped) {
            const std::size_t space = fields.find(' ');
            if (space == std::string_view::npos) return std::nullopt;
            fields.remove_prefix(space + 1);
        }
        if ((in_index == '.') == (in_folder == '.')) return std::nullopt;
        dirty.emplace(fields);
    }
    return dirty;
}

// Paths (from the repository's top) with local work that HEAD lacks: untracked files, and
// tracked ones that differ from HEAD. Nothing has moved.
Result<PathSet> dirty_paths(const Repo& repo) {
    if (auto dirty = dirty_paths_from_status(repo)) return std::move(*dirty);
    auto others = git_names(repo.top, {"ls-files", "-z", "--others", "--exclude-standard", "--", "."});
    if (!others) return fail(std::move(others.error()));
    PathSet dirty(others->begin(), others->end());
    if (repo.revs.head) {
        auto changed = git_names(repo.top, {"--no-optional-locks", "diff", "-z", "--name-only", "--no-renames", *repo.revs.head, "--", "."});
        if (!changed) return fail(std::move(changed.error()));
        dirty.insert(changed->begin(), changed->end());
    }
    return dirty;
}

// Every conflict has its decision, and each path of the review its one road: taken from the
// remote, pushed, kept local, or left out of the push. Nothing has moved; the only look at the
// working folder is whether a kept file exists.
Status decide(const Repo& repo, const Preview& preview, const ApplyRequest& request, Plan& plan) {
    std::unordered_map<std::string, Resolution> decisions;
    for (const Decision& d : request.decisions) decisions.insert_or_assign(d.path, d.resolution);
    for (const Conflict& c : preview.conflicts) {
        if (!decisions.contains(c.path)) {
            return fail(no_decision_for_conflict(c.path));
        }
    }
    if (request.push) plan.not_pushed.insert(request.exclude.begin(), request.exclude.end());
    else
        for (const Change& c : preview.outgoing) plan.not_pushed.insert(c.path);
    for (const Change& c : preview.incoming) plan.take_remote.push_back(c.path);
    for (const Conflict& c : preview.conflicts) {
        const Resolution r = decisions.at(c.path);
        if (r == Resolution::keep_theirs) {
            plan.take_remote.push_back(c.path);
        } else if (request.push && !plan.not_pushed.contains(c.path)) {
            plan.push_mine.push_back(c.path);
        } else {
            std::error_code ec;
            plan.kept.emplace(c.path, fs::exists(fs::symlink_status(repo.root / c.path, ec)));
        }
    }
    for (const Change& c : preview.incoming) {
        if (c.kind == ChangeKind::deleted) plan.remote_deleted.insert(c.path);
    }
    for (const Conflict& c : preview.conflicts) {
        if (c.kind == ConflictKind::local_changed_remote_deleted) plan.remote_deleted.insert(c.path);
    }
    return {};
}

// What the local commits changed, anywhere in the repository (paths from its top). Nothing has
// moved.
Result<PathSet> local_commit_paths(const Repo& repo) {
    // Without a commit of its own since the base, the branch changed nothing.
    if (!repo.revs.base || !repo.revs.head || *repo.revs.base == *repo.revs.head) return PathSet{};
    auto names = git_names(repo.top, {"diff", "-z", "--name-only", *repo.revs.base, *repo.revs.head, "--", "."});
    if (!names) return fail(std::move(names.error()));
    return PathSet(names->begin(), names->end());
}

// The paths (from the repository's top) that "diff --name-only HEAD {upstream}" names and the
// upstream holds, in its order, read off the two listings at hand when HEAD is the base (its
// tree is listed then) and neither tree holds a submodule entry (whose changes git's settings may
// hide from a diff); nothing otherwise, and git is asked.
std::optional<std::vector<std::string>> changed_from_base_listing(const Repo& repo,
                                                                  const std::map<std::string, TreeEntry, std::less<>>& upstream) {
    if (!repo.revs.head || !repo.revs.base || *repo.revs.base != *repo.revs.head) return std::nullopt;
    const auto head = tree_entries(repo.base_listing);
    const auto holds_gitlink = [](const auto& entries) {
        return std::any_of(entries.begin(), entries.end(), [](const auto& e) { return e.second.mode == "160000"; });
    };
    if (holds_gitlink(head) || holds_gitlink(upstream)) return std::nullopt;
    std::vector<std::string> changed;
    // The upstream's own listing gives git's order of the paths.
    for_each_tree_entry(repo.upstream_listing, [&](std::string_view entry, std::size_t tab) {
        const std::string_view path = entry.substr(tab + 1);
        const auto mine = upstream.find(path);
        if (mine == upstream.end()) return;
        const auto before = head.find(path);
        if (before == head.end() || before->second.mode != mine->second.mode || before->second.id != mine->second.id) {
            changed.emplace_back(path);
        }
    });
    return changed;
}

// The files outside the synced collections (from the repository's top) that the new commit
// changes and that the working folder takes from it: those the remote changed and no local
// commit touched (the new commit has the remote's version of them, `local_commits` keep HEAD's),
// that the remote still holds, that hold no local work and that a checkout can write. Links and
// submodule entries inside the workspace are never written. Nothing has moved: they are known
// now so that they are checked with the others.
Result<std::vector<std::string>> outside_files_to_follow(const Repo& repo, Plan& plan) {
    std::vector<std::string> follow;
    if (!repo.revs.upstream) return follow;
    plan.upstream = tree_entries(repo.upstream_listing);
    const auto& modes = plan.upstream;
    std::vector<std::string> changed;
    if (auto derived = changed_from_base_listing(repo, modes)) {
        changed = std::move(*derived);
    } else if (repo.revs.head) {
        auto names = git_names(repo.top, {"--no-optional-locks", "diff", "-z", "--name-only", "--no-renames", *repo.revs.head,
                                          *repo.revs.upstream, "--", "."});
        if (!names) return fail(std::move(names.error()));
        changed = std::move(*names);
    } else {
        for (const auto& entry : modes) changed.push_back(entry.first);
    }
    const std::size_t max_name = max_name_length(repo.top);
    for (std::string& path : changed) {
        if (repo.top_in_collections(path) || plan.dirty.contains(path) || plan.local_commits.contains(path)) continue;
        auto mode = modes.find(path);
        // A deleted one keeps its working file.
        if (mode == modes.end()) continue;
        if (is_link_mode(mode->second.mode) && path.starts_with(repo.prefix)) continue;
        // A name that git or the file system cannot take stays in the commit only; the review named it.
        if (git_index_refuses(path) || name_too_long(path, max_name)) continue;
        // So does one in a synced collection that sync cannot carry (a line break): the review
        // named it as left out, so the apply does not write it either.
        if (path.starts_with(repo.prefix)) {
            const std::string_view relative = std::string_view(path).substr(repo.prefix.size());
            if (repo.folders.contains(relative.substr(0, relative.find('/'))) && uncarried_name_reason(relative)) continue;
        }
        follow.push_back(std::move(path));
    }
    return follow;
}

// An entry of the working folder gives way to a path of the new commit only when the apply
// deletes it itself, or when it is the unchanged version of HEAD that the remote replaced.
class TrackedGiveWay final : public GiveWay {
public:
    TrackedGiveWay(const fs::path& top, const PathSet& deleted, const Plan& plan)
        : top_(top), deleted_(deleted), plan_(plan) {}

    Result<bool> file(const std::string& path) const override {
        auto tracked = tracked_at(path);
        if (!tracked) return fail(std::move(tracked.error()));
        return entry(path, *tracked);
    }
    // Everything below the folder must give way.
    Result<bool> folder(const std::string& path) const override {
        auto tracked = tracked_at(path);
        if (!tracked) return fail(std::move(tracked.error()));
        return entries_below_give_way(top_, path, [&](const std::string& below, bool is_folder) {
            return is_folder || entry(below, *tracked);
        });
    }

private:
    bool entry(const std::string& path, const PathSet& tracked) const {
        if (deleted_.contains(path)) return true;
        return tracked.contains(path) && !plan_.dirty.contains(path) && !plan_.local_commits.contains(path);
    }
    Result<PathSet> tracked_at(const std::string& path) const {
        auto names = git_names(top_, {"ls-files", "-z", "--", path});
        if (!names) return fail(std::move(names.error()));
        return PathSet(names->begin(), names->end());
    }

    const fs::path& top_;
    const PathSet& deleted_;
    const Plan& plan_;
};

// Every path that the apply writes is known and checked: none is a file on one side and a folder
// on the other, synced or not, between what stays local, what is kept and what comes in, nor
// between what comes in and what the working folder holds. Nothing has moved. Fills the plan's
// checkouts.
Status check_writes(const Repo& repo, Plan& plan) {
    PathSet deleted;  // from the top
    PathSet files;    // workspace-relative
    const PathSet taken(plan.take_remote.begin(), plan.take_remote.end());
    for (const auto& entry : repo.maps.local) {
        if (!taken.contains(entry.first)) files.insert(entry.first);
    }
    for (const auto& [path, present] : plan.kept) {
        if (present) files.insert(path);
    }
    // The new commit keeps the remote's links and submodule entries, which the working folder
    // never takes: nothing that the apply writes or keeps may lie below one (the user's files
    // there are in no map; the review names them).
    files.insert(repo.maps.remote_links.begin(), repo.maps.remote_links.end());
    for (const std::string& path : plan.take_remote) {
        if (plan.kept.contains(path)) continue;
        if (plan.remote_deleted.contains(path)) {
            deleted.insert(repo.prefix + path);
        } else {
            files.insert(path);
            plan.checkouts.push_back(path);
        }
    }
    std::vector<std::string> writes;
    for (const std::string& path : plan.checkouts) writes.push_back(repo.prefix + path);
    for (const std::string& path : plan.follow) {
        writes.push_back(path);
        if (path.starts_with(repo.prefix)) files.insert(path.substr(repo.prefix.size()));
    }
    if (auto clash = file_over_folder(files)) return fail(file_and_folder(*clash));
    auto clash = working_folder_clash(repo.top, TrackedGiveWay(repo.top, deleted, plan), writes);
    if (!clash) return fail(std::move(clash.error()));
    if (*clash) {
        const std::string& path = **clash;
        return fail(file_and_folder(path.starts_with(repo.prefix) ? path.substr(repo.prefix.size()) : path));
    }
    return {};
}

// The plan of the apply, from the repository as checked, the review and the user's decisions.
// Nothing has moved.
Result<Plan> plan_apply(const Repo& repo, const Preview& preview, const ApplyRequest& request) {
    Plan plan;
    auto dirty = dirty_paths(repo);
    if (!dirty) return fail(std::move(dirty.error()));
    plan.dirty = std::move(*dirty);
    if (auto s = decide(repo, preview, request, plan); !s) return fail(std::move(s.error()));
    auto local_commits = local_commit_paths(repo);
    if (!local_commits) return fail(std::move(local_commits.error()));
    plan.local_commits = std::move(*local_commits);
    auto follow = outside_files_to_follow(repo, plan);
    if (!follow) return fail(std::move(follow.error()));
    plan.follow = std::move(*follow);
    if (auto s = check_writes(repo, plan); !s) return fail(std::move(s.error()));
    return plan;
}

// Fills the index with every entry of the tree that git can hold, from the top of the repository.
Status read_tree_without_refused(const fs::path& top, const std::string& revision) {
    auto listing = git_local_bytes(top, {"ls-tree", "-r", "-z", "--full-tree", revision});
    if (!listing) return fail(std::move(listing.error()));
    std::string entries;
    bool refused = false;
    for_each_tree_entry(*listing, [&](std::string_view entry, std::size_t tab) {
        if (git_index_refuses(entry.substr(tab + 1))) {
            refused = true;
            return;
        }
        entries.append(entry);
        entries.push_back('\0');
    });
    if (!refused) return fail(base::app_error_new("sync_error", "git read-tree failed"));
    if (auto s = git_do(top, {"read-tree", "--empty"}); !s) return s;
    auto filled = git_local_input(top, {"update-index", "-z", "--index-info"}, std::move(entries));
    if (!filled) return fail(std::move(filled.error()));
    return {};
}

// The first step that moves anything: the index holds one tree (the remote's, else HEAD's, else
// none), and keeps what the local commits did to files outside the synced collections, anywhere
// in the repository. The working folder has not moved. True when the index is the remote's whole
// tree and nothing else.
Result<bool> start_index(const Repo& repo, const Plan& plan) {
    bool whole = false;
    if (repo.revs.upstream) {
        if (auto s = git_do(repo.root, {"read-tree", *repo.revs.upstream}); !s) {
            // A remote tree with entries that git refuses to hold in an index ("..", ".git/...")
            // cannot be read whole: the index takes every other entry, and the new commit is
            // made without them. The review named them.
            if (auto rest = read_tree_without_refused(repo.top, *repo.revs.upstream); !rest) return fail(s.error());
        } else {
            whole = true;
        }
    } else if (repo.revs.head) {
        if (auto s = git_do(repo.root, {"read-tree", "HEAD"}); !s) return fail(s.error());
    } else {
        if (auto s = git_do(repo.root, {"read-tree", "--empty"}); !s) return fail(s.error());
    }
    std::vector<std::string> outside;
    for (const std::string& path : plan.local_commits) {
        if (!repo.top_in_collections(path)) outside.push_back(path);
    }
    if (auto s = git_each(repo.top, {"reset", "-q", "HEAD"}, outside); !s) return fail(std::move(s.error()));
    return whole && outside.empty();
}

// The synced files of the plan's checkouts (workspace-relative) that git would convert on their
// way out: a filter, an ident, a working-tree encoding or CRLF line ends named for them by the
// attributes that the index now holds. Nothing moves.
Result<PathSet> converted_on_checkout(const Repo& repo, const Plan& plan) {
    std::string input;
    for (const std::string& path : plan.checkouts) {
        input += repo.prefix + path;
        input.push_back('\0');
    }
    std::vector<std::string> args{"check-attr", "--cached", "-z", "--stdin"};
    for (std::string_view name : converting_attributes) args.emplace_back(name);
    auto out = git_local_input_bytes(repo.top, args, std::move(input));
    if (!out) return fail(std::move(out.error()));
    PathSet converted;
    for_each_attribute_record(*out, [&](std::string_view path, std::string_view attribute, std::string_view value) {
        if (converts_on_checkout(attribute, value) && path.starts_with(repo.prefix)) {
            converted.emplace(path.substr(repo.prefix.size()));
        }
    });
    return converted;
}

// converted_on_checkout, read off the attributes asked before the hashing where they are the
// index's: the index holds the remote's whole tree and nothing else, and that tree no
// ".gitattributes" in a folder of a checkout.
Result<PathSet> converted_checkouts(const Repo& repo, const Plan& plan, bool index_is_upstream) {
    if (index_is_upstream && repo.outside) {
        std::vector<std::string> from_top;
        bool answered = true;
        for (const std::string& path : plan.checkouts) {
            answered = answered && repo.outside->answered.contains(path);
            from_top.push_back(repo.prefix + path);
        }
        const auto in_tree = [&plan](const std::string& file) { return plan.upstream.contains(file); };
        if (answered && !attribute_file_above(from_top, in_tree)) {
            PathSet converted;
            for (const std::string& path : plan.checkouts) {
                if (repo.outside->converted.contains(path)) converted.insert(path);
            }
            return converted;
        }
    }
    return converted_on_checkout(repo, plan);
}

// What the review saw at a local path, for the apply's look before it replaces or deletes it.
SeenFile seen_at(const Repo& repo, const std::string& path) {
    auto it = repo.seen.find(path);
    return it == repo.seen.end() ? SeenFile() : SeenFile(it->second);
}

ContentDigest blob_digest(const Repo& repo) {
    return [format = repo.revs.object_format](std::string_view bytes) { return blob_id_of_bytes(bytes, format); };
}

// The files that git itself checks out (see write_remote_files), folder by folder: under the
// folder's lock, those that still hold what the review saw, in one "checkout" for the folder;
// the others go into `left`.
Status git_checkout_unchanged(const Repo& repo, const std::vector<std::string>& paths, PathSet& left) {
    std::map<std::string, std::vector<std::string>> by_folder;
    for (const std::string& path : paths) by_folder[path.substr(0, path.rfind('/'))].push_back(path);
    const ContentDigest digest = blob_digest(repo);
    for (const auto& [folder, files] : by_folder) {
        auto lock = lock_synced_folder(repo.root, files.front(), true);
        if (!lock) return fail(std::move(lock.error()));
        std::vector<std::string> unchanged;
        for (const std::string& path : files) {
            if (still_as_seen(repo.root, path, seen_at(repo, path), digest)) unchanged.push_back(path);
            else left.insert(path);
        }
        if (auto s = git_each(repo.root, {"checkout", *repo.revs.upstream}, unchanged); !s) return s;
    }
    return {};
}

// Writes the remote's version of the plan's checkouts into the working folder, each file whole
// through a temporary file renamed over it (not flushed: git's own checkout flushes nothing
// either), so that a program stopped at any point (a kill -9 included) leaves every file in its
// old or its new version, never missing nor cut short, and the next review finds no change that
// nobody made. The index holds the remote's tree already. The contents come from one buffered
// "cat-file --batch", each file written as soon as its bytes are in, so that no more than one
// file's contents wait in memory; a file that git would convert on its way out (see
// converted_on_checkout) is checked out by git itself. Each file is replaced only while it still
// holds what the review saw, under its folder's lock; one that the user changed meanwhile goes
// into `left`, as the user left it (the new commit has the remote's version, so the next review
// shows the user's as an outgoing change).
Status write_remote_files(const Repo& repo, const Plan& plan, bool index_is_upstream, PathSet& left) {
    if (plan.checkouts.empty()) return {};
    auto converted = converted_checkouts(repo, plan, index_is_upstream);
    if (!converted) return fail(std::move(converted.error()));
    std::vector<std::string> by_git;
    // The files by their object, each object asked for once, in the order of its first file.
    std::vector<std::vector<std::pair<const std::string*, const TreeEntry*>>> objects;
    std::unordered_map<std::string_view, std::size_t> object_of;
    std::string input;
    for (const std::string& path : plan.checkouts) {
        const auto entry = plan.upstream.find(repo.prefix + path);
        if (converted->contains(path) || entry == plan.upstream.end() || is_link_mode(entry->second.mode)) {
            by_git.push_back(path);
            continue;
        }
        const auto [it, fresh] = object_of.try_emplace(entry->second.id, objects.size());
        if (fresh) {
            objects.emplace_back();
            input += entry->second.id;
            input.push_back('\n');
        }
        objects[it->second].emplace_back(&path, &entry->second);
    }
    std::size_t next = 0;  // the object that comes next
    std::optional<base::AppError> failure;
    const ContentDigest digest = blob_digest(repo);
    const auto unreadable = [](const std::string& path) {
        return base::app_error_with_detail("sync_error", "git cat-file failed",
                                           "cannot read the remote's version of " + path);
    };
    // Each object: "{id} blob {size}\n", its bytes, "\n".
    const OutputConsumer take = [&](std::string& out, bool done) {
        std::size_t used = 0;
        while (next < objects.size()) {
            const std::string& first_path = *objects[next].front().first;
            const std::string_view rest = std::string_view(out).substr(used);
            const std::size_t line_end = rest.find('\n');
            if (line_end == std::string_view::npos) break;
            const std::string_view header = rest.substr(0, line_end);
            const std::string expected = objects[next].front().second->id + " blob ";
            std::uint64_t size = 0;
            bool sound = header.size() > expected.size() && header.starts_with(expected);
            for (char c : sound ? header.substr(expected.size()) : std::string_view()) {
                if (c < '0' || c > '9' || size > (UINT64_MAX - 9) / 10) {
                    sound = false;
                    break;
                }
                size = size * 10 + static_cast<std::uint64_t>(c - '0');
            }
            if (!sound || size > max_child_output) {
                failure = unreadable(first_path);
                return false;
            }
            if (rest.size() < line_end + 1 + size + 1) break;
            const std::string_view content = rest.substr(line_end + 1, size);
            for (const auto& [path, entry] : objects[next]) {
                auto written = write_synced_file_if_unchanged(repo.root, *path, content, seen_at(repo, *path), digest, false);
                if (!written) {
                    failure = std::move(written.error());
                    return false;
                }
                if (!*written) {
                    left.insert(*path);
                    continue;
                }
                // Executable where it is readable for an executable entry, and not executable
                // for any other, as git's checkout makes them.
                const fs::path file = repo.root / *path;
                struct stat st{};
                if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                    const mode_t bits = st.st_mode & 07777;
                    const mode_t wanted = entry->mode == "100755" ? bits | ((bits & 0444) >> 2) : bits & ~mode_t{0111};
                    if (wanted != bits) ::chmod(file.c_str(), wanted);
                }
            }
            used += line_end + 1 + size + 1;
            ++next;
        }
        out.erase(0, used);
        if (done && next < objects.size()) {
            failure = unreadable(*objects[next].front().first);
            return false;
        }
        return true;
    };
    if (!objects.empty()) {
        auto read = git_local_streamed(repo.top, {"cat-file", "--batch", "--buffer"}, std::move(input), take);
        if (failure) return fail(std::move(*failure));
        if (!read) return read;
    }
    return git_checkout_unchanged(repo, by_git, left);
}

// The remote's side of the synced files, in the index and the working folder, at the checked
// paths only; reported as pulled or deleted. Kept files are in the index as the remote has them
// already and stay as they are on disk. Without an upstream there is nothing to take.
Status take_remote_side(const Repo& repo, const Plan& plan, bool index_is_upstream, SyncResultDto& result) {
    if (!repo.revs.upstream) return {};
    // Deletions go first, so that a file the remote turned into a folder (or a folder it turned
    // into a file) is out of the way before the new content lands. A deleted path with remote
    // files below it is a folder in the index now: only its working file goes.
    const auto remote_folder = [&](const std::string& path) {
        const std::string folder = path + "/";
        auto below = repo.maps.remote.lower_bound(folder);
        return below != repo.maps.remote.end() && below->first.starts_with(folder);
    };
    std::vector<std::string> removed, deleted;
    for (const std::string& path : plan.take_remote) {
        if (plan.kept.contains(path) || !plan.remote_deleted.contains(path)) continue;
        if (!remote_folder(path)) removed.push_back(path);
        deleted.push_back(path);
    }
    // Out of the index only: the working file goes below, and only while it is as the review saw it.
    if (auto s = git_each(repo.root, {"rm", "-q", "--cached", "-f", "--ignore-unmatch"}, removed); !s) return s;
    PathSet left;
    const ContentDigest digest = blob_digest(repo);
    for (const std::string& path : deleted) {
        auto gone = delete_synced_file_if_unchanged(repo.root, path, seen_at(repo, path), digest);
        if (!gone) return fail(std::move(gone.error()));
        if (!*gone) left.insert(path);
    }
    if (auto s = write_remote_files(repo, plan, index_is_upstream, left); !s) return s;
    // A file the user changed during the apply was neither pulled nor deleted: the next review
    // names it.
    for (const std::string& path : plan.take_remote) {
        if (plan.kept.contains(path) || left.contains(path)) continue;
        (plan.remote_deleted.contains(path) ? result.deleted_local : result.pulled).push_back(path);
    }
    return {};
}

// The local side in the index: the outgoing changes to push (and the conflicts pushed as mine)
// take the working file, the committed ones HEAD's version. The working folder does not move.
// Gives the push candidates in ascending order.
Result<std::set<std::string>> stage_local_side(const fs::path& root, const Preview& preview, const Plan& plan) {
    std::vector<std::string> add_list;
    for (const Change& c : preview.outgoing) {
        if (!c.committed && !plan.not_pushed.contains(c.path)) add_list.push_back(c.path);
    }
    add_list.insert(add_list.end(), plan.push_mine.begin(), plan.push_mine.end());
    std::set<std::string> candidates(add_list.begin(), add_list.end());
    if (auto s = git_each(root, {"add", "-A"}, add_list); !s) return fail(std::move(s.error()));
    std::vector<std::string> committed;
    for (const Change& c : preview.outgoing) {
        if (c.committed) committed.push_back(c.path);
    }
    if (auto s = git_each(root, {"reset", "-q", "HEAD"}, committed); !s) return fail(std::move(s.error()));
    candidates.insert(committed.begin(), committed.end());
    return candidates;
}

// At most one commit of the index: the branch moves to the one parent whose tree the index
// already is, or to a new commit, or stays where it is when there is nothing to commit.
// `index_is_upstream`: the index holds the upstream's tree as it was read, unchanged since.
Status commit_once(const fs::path& root, const GitRepoRevisions& revs, const std::set<std::string>& candidates,
                   bool index_is_upstream) {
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
    // The branch only moves to the upstream: its tree is the index already.
    if (index_is_upstream && parents.size() == 1 && parents.front() == revs.upstream) {
        return git_do(root, {"update-ref", "HEAD", parents.front()});
    }
    auto tree_out = git_local(root, {"write-tree"});
    if (!tree_out) return fail(std::move(tree_out.error()));
    const std::string tree(base::trim_unicode_space(*tree_out));
    if (parents.size() == 1 && git_stdout(root, {"rev-parse", parents.front() + "^{tree}"}) == tree) {
        return git_do(root, {"update-ref", "HEAD", parents.front()});
    }
    if (parents.empty() && candidates.empty()) return {};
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
    return git_do(root, {"update-ref", "HEAD", std::string(base::trim_unicode_space(*made))});
}

// Files outside the synced collections, anywhere in the repository, follow the new commit unless
// they hold local work: only the checked paths of the plan are written.
Status follow_new_commit(const Repo& repo, const Plan& plan) {
    if (plan.follow.empty()) return {};
    auto new_head = git_stdout(repo.root, {"rev-parse", "--verify", "-q", "HEAD"});
    if (!new_head) return {};
    return git_each(repo.top, {"checkout", *new_head}, plan.follow);
}

// Pushes the branch, and reports each push candidate as pushed or as a deletion sent.
Status push_and_report(const fs::path& root, const Preview& preview, const Plan& plan,
                       const std::set<std::string>& candidates, SyncResultDto& result) {
    if (auto pushed = git_remote(root, {"push", "-q", "-u", "origin", "HEAD"}); !pushed) {
        return fail(std::move(pushed.error()));
    }
    PathSet deleted_out;
    for (const Change& c : preview.outgoing) {
        if (c.kind == ChangeKind::deleted) deleted_out.insert(c.path);
    }
    const PathSet mine(plan.push_mine.begin(), plan.push_mine.end());
    for (const std::string& path : candidates) {
        std::error_code ec;
        const bool gone = mine.contains(path) && !fs::exists(fs::symlink_status(root / path, ec));
        if (deleted_out.contains(path) || gone) result.deleted_remote.push_back(path);
        else result.pushed.push_back(path);
    }
    return {};
}

// The time of the sync, and nothing left to pull or decide, in the state file.
Status record_sync(const fs::path& root) {
    auto state = read_sync_state(root);
    if (!state) return fail(std::move(state.error()));
    state->synced_at = now_rfc3339();
    state->incoming = 0;
    state->conflicts = 0;
    return write_sync_state(root, *state);
}

}  // namespace

std::string git_identity_message() {
    return std::string("git needs your identity: run `git config --global user.name ") + '"' + "Your Name" + '"' +
           "` and `git config --global user.email you@example.com`";
}

Result<SyncResultDto> git_apply(const fs::path& root, const Preview& preview, const ApplyRequest& request) {
    auto repo = checked_repository(root, preview);
    if (!repo) return fail(std::move(repo.error()));
    auto plan = plan_apply(*repo, preview, request);
    if (!plan) return fail(std::move(plan.error()));

    auto whole = start_index(*repo, *plan);
    if (!whole) return fail(std::move(whole.error()));
    SyncResultDto result;
    if (auto s = take_remote_side(*repo, *plan, *whole, result); !s) return fail(std::move(s.error()));
    auto candidates = stage_local_side(root, preview, *plan);
    if (!candidates) return fail(std::move(candidates.error()));
    // Nothing staged on top of a whole upstream tree: the index is that tree (the checkouts and
    // deletions of the remote's side write the working folder only).
    const bool index_is_upstream = *whole && candidates->empty();
    if (auto s = commit_once(root, repo->revs, *candidates, index_is_upstream); !s) return fail(std::move(s.error()));
    if (auto s = follow_new_commit(*repo, *plan); !s) return fail(std::move(s.error()));
    if (request.push) {
        if (auto s = push_and_report(root, preview, *plan, *candidates, result); !s) return fail(std::move(s.error()));
    }
    if (auto s = record_sync(root); !s) return fail(std::move(s.error()));
    return result;
}

}  // namespace kv::remote
