#include "remote/git_sync.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <span>
#include <system_error>
#include <unordered_map>

#include "base/app_error.hpp"
#include "base/text.hpp"
#include "base/text_file.hpp"
#include "base/utf8.hpp"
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

Result<std::vector<std::string>> git_path_lines(const fs::path& root, const Args& args) {
    auto out = git_local(root, args);
    if (!out) return fail(std::move(out.error()));
    std::vector<std::string> lines = git_lines(*out);
    for (std::string& line : lines) line = unquote_git_path(line);
    return lines;
}

// Runs git_local and drops its output.
Status git_do(const fs::path& root, const Args& args) {
    auto out = git_local(root, args);
    if (!out) return fail(std::move(out.error()));
    return {};
}

// Runs `args` for every path of `paths`: all of them in one git child that reads the paths from
// its input (NUL-separated; literal, as every pathspec of sync is), or, when that fails, one
// child per path with "--" and the path, in order, so that the error is the one of the path that
// caused it. A child that could not run or ran out of time is not tried again path by path.
Status git_each(const fs::path& dir, const Args& args, const std::vector<std::string>& paths) {
    const auto one_by_one = [&](std::size_t from) -> Status {
        for (std::size_t i = from; i < paths.size(); ++i) {
            Args one = args;
            one.push_back("--");
            one.push_back(paths[i]);
            if (auto s = git_do(dir, one); !s) return s;
        }
        return {};
    };
    if (paths.size() <= 1) return one_by_one(0);
    std::string input;
    for (const std::string& path : paths) {
        input += path;
        input.push_back('\0');
    }
    Args batch = args;
    batch.push_back("--pathspec-from-file=-");
    batch.push_back("--pathspec-file-nul");
    auto done = git_local_input(dir, batch, std::move(input));
    if (done) return {};
    const std::string& code = done.error().code;
    if (code == "sync_offline" || code == "git_missing" || done.error().message == "cannot run git") {
        return fail(std::move(done.error()));
    }
    return one_by_one(0);
}

// The author and date of the newest commit of a log that touched each path.
struct Author {
    std::string name;
    std::string date;
};
std::map<std::string, Author> read_author_list(std::string_view log) {
    std::map<std::string, Author> out;
    std::optional<Author> current;
    for (const std::string& line : git_lines(log)) {
        if (!line.empty() && line.front() == '\x01') {
            const std::string_view rest = std::string_view(line).substr(1);
            const std::size_t sep = rest.find('\x02');
            current = sep == std::string_view::npos ? Author{std::string(rest), ""}
                                                    : Author{std::string(rest.substr(0, sep)), std::string(rest.substr(sep + 1))};
            continue;
        }
        const std::string_view path = base::trim_unicode_space(line);
        if (path.empty()) continue;
        auto [it, fresh] = out.try_emplace(unquote_git_path(path));
        if (fresh) {
            if (current) it->second = *current;
            else it->second = Author{};
        }
    }
    return out;
}

// The three maps of a comparison.
struct Maps {
    PathHashes base;
    PathHashes local;
    FileMap remote;
};

// The base, local and remote maps of the revisions, each without what sync leaves out: every
// path at or below a link on either side (the local links, and the remote's links and submodule
// entries in collection folders) is in none of them, so that nothing behind a link is pulled,
// pushed or read as a deletion. A link at the top of the workspace is named in `skipped` where
// the base or the remote has files behind it. The remote entries carry authors when `authors`.
Result<Maps> compare_maps(const fs::path& root, const GitRepoRevisions& revs, bool authors, PathHashes local,
                          const PathSet& local_links, SkippedPaths* skipped) {
    Maps maps;
    PathSet left_out = local_links;
    if (revs.base) {
        auto base = git_ls_tree(root, *revs.base);
        if (!base) return fail(std::move(base.error()));
        maps.base = std::move(*base);
    }
    if (revs.upstream) {
        std::map<std::string, Author> list;
        if (authors) {
            const std::string range = revs.base ? *revs.base + ".." + *revs.upstream : *revs.upstream;
            auto log = git_local(root, {"log", "--relative", "--name-only", "--format=%x01%an%x02%aI", range, "--", "."});
            if (!log) return fail(std::move(log.error()));
            list = read_author_list(*log);
        }
        auto tree = git_ls_tree(root, *revs.upstream, skipped, &left_out);
        if (!tree) return fail(std::move(tree.error()));
        for (auto& [path, id] : *tree) {
            FileEntry entry{std::move(id), 0, std::nullopt, std::nullopt};
            // A path listed before any commit line has no author.
            if (auto it = list.find(path); it != list.end() && !it->second.name.empty()) {
                entry.updated_by = it->second.name;
                entry.updated_at = it->second.date;
            }
            maps.remote.emplace_hint(maps.remote.end(), path, std::move(entry));
        }
    }
    const auto leave_out = [&](auto& map) {
        std::erase_if(map, [&](const auto& entry) {
            const auto link = link_of(entry.first, left_out);
            if (link && skipped != nullptr && link->find('/') == std::string_view::npos) {
                skipped->emplace(std::string(*link), link_skip_reason);
            }
            return link.has_value();
        });
    };
    leave_out(maps.base);
    leave_out(maps.remote);
    leave_out(local);
    maps.local = std::move(local);
    return maps;
}

// Modes of the tree entries that stand for no file of the working folder: a link and a
// submodule entry (gitlink).
bool is_link_mode(std::string_view mode) { return mode == "120000" || mode == "160000"; }

// The NUL-separated names that a git command with "-z" prints, as git wrote them.
Result<std::vector<std::string>> git_names(const fs::path& dir, const Args& args) {
    auto out = git_local_bytes(dir, args);
    if (!out) return fail(std::move(out.error()));
    std::vector<std::string> names;
    std::string_view rest = *out;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\0'), rest.size());
        if (end > 0) names.emplace_back(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return names;
}

// The entries of "ls-tree -z" or "ls-files -s -z" output: the path with its mode.
std::vector<std::pair<std::string, std::string>> entry_modes(std::string_view listing) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!listing.empty()) {
        const std::size_t end = std::min(listing.find('\0'), listing.size());
        const std::string_view entry = listing.substr(0, end);
        listing.remove_prefix(std::min(end + 1, listing.size()));
        const std::size_t tab = entry.find('\t');
        const std::size_t space = entry.find(' ');
        if (tab == std::string_view::npos || space == std::string_view::npos || space > tab) continue;
        out.emplace_back(std::string(entry.substr(tab + 1)), std::string(entry.substr(0, space)));
    }
    return out;
}

// Takes out of the working folder the links and submodule folders that a checkout of the whole
// tree just wrote there. Sync never writes such entries (a link can lead anywhere, even back into
// its own folder); the commits keep them. Nothing reads the folder before this runs.
Status remove_checked_out_links(const fs::path& root) {
    auto listing = git_local_bytes(root, {"ls-files", "-s", "-z", "--", "."});
    if (!listing) return fail(std::move(listing.error()));
    for (const auto& [path, mode] : entry_modes(*listing)) {
        if (!is_link_mode(mode)) continue;
        const fs::path entry = root / path;
        struct stat st{};
        if (::lstat(entry.c_str(), &st) != 0) continue;
        // A submodule that git left as an empty folder goes; anything else there stays.
        const int removed = S_ISLNK(st.st_mode) ? ::unlink(entry.c_str()) : S_ISDIR(st.st_mode) ? ::rmdir(entry.c_str()) : 0;
        if (removed != 0 && errno != ENOTEMPTY && errno != EEXIST) {
            return fail(base::io_error_for_path(entry, std::error_code(errno, std::generic_category())));
        }
    }
    return {};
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

Status git_connect_remote(const fs::path& root, const std::string& url) {
    if (auto checked = check_git_url(url); !checked) return checked;
    // An enclosing repository is never taken over: the folder gets one of its own unless it is
    // the top of one already.
    bool own = false;
    if (auto top = git_stdout(root, {"rev-parse", "--show-toplevel"})) {
        std::error_code ec;
        own = fs::equivalent(fs::path(*top), root, ec) && !ec;
    }
    if (!own) {
        if (auto s = git_do(root, {"init", "-q", "-b", "main"}); !s) return s;
    }
    if (auto s = git_disable_autocrlf(root); !s) return s;
    if (git_stdout(root, {"remote", "get-url", "origin"})) {
        if (auto s = git_do(root, {"remote", "set-url", "origin", url}); !s) return s;
    } else {
        if (auto s = git_do(root, {"remote", "add", "origin", url}); !s) return s;
    }
    if (auto fetched = git_remote(root, {"fetch", "-q", "origin"}); !fetched) return fail(std::move(fetched.error()));
    const std::string branch = git_stdout(root, {"symbolic-ref", "--short", "-q", "HEAD"}).value_or("main");
    const std::string remote_branch = "origin/" + branch;
    if (!git_stdout(root, {"rev-parse", "--verify", "-q", remote_branch})) return {};
    const auto unrelated = [] {
        return base::app_error_new("sync_unrelated",
                                   "the remote already has content; use New workspace from remote to clone it into a new folder");
    };
    if (git_stdout(root, {"rev-parse", "--verify", "-q", "HEAD"})) return fail(unrelated());
    auto files = list_synced_files(root);
    if (!files) return fail(std::move(files.error()));
    if (!files->empty()) return fail(unrelated());
    if (auto s = git_do(root, {"checkout", "-q", "-B", branch, remote_branch}); !s) return s;
    return remove_checked_out_links(root);
}

Status clone_repository(const std::string& url, const fs::path& dest) {
    if (auto checked = check_git_url(url); !checked) return checked;
    // git runs in the folder the command made, so the name stays ours throughout.
    if (auto cloned = git_remote(dest, {"clone", "-q", "--", url, "."}); !cloned) return fail(std::move(cloned.error()));
    if (auto s = remove_checked_out_links(dest); !s) return s;
    if (auto s = git_disable_autocrlf(dest); !s) return s;
    return ensure_sync_state_ignored(dest);
}

Status test_git_folder(const fs::path& root) {
    auto out = git_remote(root, {"ls-remote", "-q", "origin", "HEAD"});
    if (!out) return fail(std::move(out.error()));
    return {};
}

Status test_git_url(const std::string& url) {
    if (auto checked = check_git_url(url); !checked) return checked;
    // A fresh empty folder: no repository around lends its configuration (url rewrites,
    // credential helpers) to the test.
    std::string pattern = (fs::temp_directory_path() / "kelvanore-git-test-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return fail(base::io_error_for_path(pattern, std::error_code(errno, std::generic_category())));
    }
    const fs::path folder(pattern);
    auto out = git_remote(folder, {"ls-remote", "-q", "--", url, "HEAD"});
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    if (!out) return fail(std::move(out.error()));
    return {};
}

Result<Preview> git_review(const fs::path& root) {
    if (auto check = git_repo_status(root); !check) return fail(std::move(check.error()));
    if (auto fetched = git_remote(root, {"fetch", "-q", "origin"}); !fetched) return fail(std::move(fetched.error()));
    auto revs = git_repo_status(root);
    if (!revs) return fail(std::move(revs.error()));
    SkippedPaths skipped;
    PathSet links;
    auto local = run_git_with_stdin(root, git_local_limit, &skipped, &links);
    if (!local) return fail(std::move(local.error()));
    auto local_rev = fingerprint_file_map(*local);
    if (!local_rev) return fail(std::move(local_rev.error()));
    auto maps = compare_maps(root, *revs, true, std::move(*local), links, &skipped);
    if (!maps) return fail(std::move(maps.error()));
    Preview preview = classify_sync_changes(maps->base, maps->local, maps->remote);
    for (auto& [path, reason] : skipped) preview.skipped.push_back(SkippedPath{path, std::move(reason)});
    if (revs->base && revs->head) {
        auto lines = git_path_lines(root, {"diff", "--relative", "--name-only", *revs->base, *revs->head, "--", "."});
        if (!lines) return fail(std::move(lines.error()));
        const std::set<std::string> committed(lines->begin(), lines->end());
        for (Change& change : preview.outgoing) change.committed = committed.contains(change.path);
    }
    preview.remote_rev = revs->upstream.value_or("");
    preview.local_rev = std::move(*local_rev);
    auto state = read_sync_state(root);
    if (!state) return fail(std::move(state.error()));
    state->last_check = now_rfc3339();
    state->incoming = preview.incoming.size();
    state->conflicts = preview.conflicts.size();
    if (auto written = write_sync_state(root, *state); !written) return fail(std::move(written.error()));
    return preview;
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

namespace {

// Whether one record of "status --porcelain=v2 -z" names a local change that sync takes: a
// synced path, with a name the review does not leave out, and not a link or submodule entry on
// either side (the review leaves those out, and the apply never writes them).
bool pending_change(std::string_view path, std::span<const std::string_view> modes, std::size_t max_name) {
    for (std::string_view mode : modes) {
        if (is_link_mode(mode)) return false;
    }
    return is_synced_path(path) && base::is_valid_utf8(path) && !name_too_long(path, max_name);
}

}  // namespace

Result<SyncStatusDto> git_sync_status(const fs::path& root) {
    auto status = git_local_bytes(root, {"status", "--porcelain=v2", "-z", "--untracked-files=all", "--", "."});
    if (!status) return fail(not_a_git_repository());
    std::uint64_t pending = 0;
    const std::size_t max_name = max_name_length(root);
    std::string_view rest = *status;
    const auto next_record = [&rest] {
        const std::size_t end = std::min(rest.find('\0'), rest.size());
        const std::string_view record = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        return record;
    };
    // The space-separated fields of a record: `count` of them, then the path.
    const auto fields = [](std::string_view record, std::size_t count, std::vector<std::string_view>& out) {
        out.clear();
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t space = record.find(' ');
            if (space == std::string_view::npos) return std::string_view();
            out.push_back(record.substr(0, space));
            record.remove_prefix(space + 1);
        }
        return record;
    };
    std::vector<std::string_view> words;
    std::vector<std::string> untracked;
    while (!rest.empty()) {
        const std::string_view record = next_record();
        if (record.size() < 2) continue;
        std::string_view path;
        std::span<const std::string_view> modes;
        switch (record.front()) {
            case '1':  // "1 XY sub mH mI mW hH hI path"
                path = fields(record, 8, words);
                if (words.size() == 8) modes = std::span<const std::string_view>(words).subspan(3, 3);
                break;
            case '2':  // "2 XY sub mH mI mW hH hI Xscore path", then the path it came from
                path = fields(record, 9, words);
                if (words.size() == 9) modes = std::span<const std::string_view>(words).subspan(3, 3);
                next_record();
                break;
            case 'u':  // "u XY sub m1 m2 m3 mW h1 h2 h3 path"
                path = fields(record, 10, words);
                if (words.size() == 10) modes = std::span<const std::string_view>(words).subspan(3, 4);
                break;
            case '?':  // an untracked file: a link is not synced (looked at below)
                path = record.substr(2);
                if (pending_change(path, modes, max_name)) untracked.emplace_back(path);
                continue;
            default: break;
        }
        if (!path.empty() && pending_change(path, modes, max_name)) ++pending;
    }
    if (!untracked.empty()) {
        // Status names paths from the repository's top.
        const fs::path top = git_stdout(root, {"rev-parse", "--show-toplevel"}).value_or(root.native());
        for (const std::string& path : untracked) {
            struct stat st{};
            if (::lstat((top / path).c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) ++pending;
        }
    }
    if (auto count = git_local(root, {"rev-list", "--count", "@{u}..HEAD"})) {
        std::string_view text = base::trim_unicode_space(*count);
        if (text.starts_with('+')) text.remove_prefix(1);
        std::uint64_t n = 0;
        bool ok = !text.empty();
        for (char c : text) {
            if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) {
                ok = false;
                break;
            }
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (ok) pending += n;
    }
    auto state = read_sync_state(root);
    if (!state) return fail(std::move(state.error()));
    return SyncStatusDto{pending, state->incoming, state->conflicts, state->last_check, state->synced_at, std::nullopt};
}

Result<std::optional<std::string>> git_remote_copy(const fs::path& root, const std::string& path) {
    auto revs = git_repo_status(root);
    if (!revs) return fail(std::move(revs.error()));
    if (!revs->upstream) return std::optional<std::string>();
    // "./" makes the path relative to the workspace, which may lie below the repository's top.
    auto shown = git_local(root, {"show", *revs->upstream + ":./" + path});
    if (!shown) return std::optional<std::string>();
    return std::optional<std::string>(std::move(*shown));
}

}  // namespace kv::remote
