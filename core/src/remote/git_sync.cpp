#include "remote/git_sync.hpp"

#include <stdlib.h>

#include <map>
#include <set>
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

struct Maps {
    PathHashes base;
    PathHashes local;
    FileMap remote;
};

// The base and remote maps of the revisions; the remote entries carry authors when `authors`.
Result<Maps> tree_maps(const fs::path& root, const GitRepoRevisions& revs, bool authors, SkippedPaths* skipped = nullptr) {
    Maps maps;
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
        auto tree = git_ls_tree(root, *revs.upstream, skipped);
        if (!tree) return fail(std::move(tree.error()));
        for (auto& [path, id] : *tree) {
            FileEntry entry{std::move(id), 0, std::nullopt, std::nullopt};
            if (auto it = list.find(path); it != list.end() && !it->second.name.empty()) {
                entry.updated_by = it->second.name;
                entry.updated_at = it->second.date;
            } else if (it != list.end()) {
                // A path listed before any commit line has no author.
            }
            maps.remote.emplace_hint(maps.remote.end(), path, std::move(entry));
        }
    }
    return maps;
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
    return git_do(root, {"checkout", "-q", "-B", branch, remote_branch});
}

Status clone_repository(const std::string& url, const fs::path& dest) {
    if (auto checked = check_git_url(url); !checked) return checked;
    // git runs in the folder the command made, so the name stays ours throughout.
    if (auto cloned = git_remote(dest, {"clone", "-q", "--", url, "."}); !cloned) return fail(std::move(cloned.error()));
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
    auto local = run_git_with_stdin(root, git_local_limit, &skipped);
    if (!local) return fail(std::move(local.error()));
    auto maps = tree_maps(root, *revs, true, &skipped);
    if (!maps) return fail(std::move(maps.error()));
    Preview preview = classify_sync_changes(maps->base, *local, maps->remote);
    for (auto& [path, reason] : skipped) preview.skipped.push_back(SkippedPath{path, std::move(reason)});
    if (revs->base && revs->head) {
        auto lines = git_path_lines(root, {"diff", "--relative", "--name-only", *revs->base, *revs->head, "--", "."});
        if (!lines) return fail(std::move(lines.error()));
        const std::set<std::string> committed(lines->begin(), lines->end());
        for (Change& change : preview.outgoing) change.committed = committed.contains(change.path);
    }
    preview.remote_rev = revs->upstream.value_or("");
    preview.local_rev = fingerprint_file_map(*local);
    auto state = read_sync_state(root);
    if (!state) return fail(std::move(state.error()));
    state->last_check = now_rfc3339();
    state->incoming = preview.incoming.size();
    state->conflicts = preview.conflicts.size();
    if (auto written = write_sync_state(root, *state); !written) return fail(std::move(written.error()));
    return preview;
}

namespace {

// Puts the kept local versions of conflicts back into the working folder.
struct KeepLocal {
    const fs::path& root;
    std::vector<std::pair<std::string, std::optional<std::string>>> entries;
    bool armed = false;

    // Every entry is put back even when an earlier one fails; the first failure is returned.
    Status restore() {
        armed = false;
        Status first;
        for (const auto& [path, content] : entries) {
            Status done = content ? write_synced_file(root, path, *content) : delete_synced_file(root, path);
            if (!done && first) first = std::move(done);
        }
        return first;
    }
    // A run that fails after the working files were touched still puts the user's bytes back.
    ~KeepLocal() {
        if (armed) static_cast<void>(restore());
    }
};

}  // namespace

Result<SyncResultDto> git_apply(const fs::path& root, const Preview& preview, const ApplyRequest& request) {
    // Checks: nothing changes in the index, the branch or the working folder before step 12.
    if (auto check = git_repo_status(root); !check) return fail(std::move(check.error()));
    if (auto fetched = git_remote(root, {"fetch", "-q", "origin"}); !fetched) return fail(std::move(fetched.error()));
    auto revs_result = git_repo_status(root);
    if (!revs_result) return fail(std::move(revs_result.error()));
    const GitRepoRevisions revs = std::move(*revs_result);
    if (revs.upstream.value_or("") != preview.remote_rev) return fail(stale_remote());
    auto local = run_git_with_stdin(root);
    if (!local) return fail(std::move(local.error()));
    if (fingerprint_file_map(*local) != preview.local_rev) {
        return fail(base::app_error_new("sync_stale", "your local files changed since the review; review again"));
    }
    auto maps = tree_maps(root, revs, false);
    if (!maps) return fail(std::move(maps.error()));
    // The lists must be those that both sides give now: a review edited on its way back (an
    // incoming deletion of a file that only exists here, say) would otherwise destroy local work.
    if (!same_changes(classify_sync_changes(maps->base, *local, maps->remote), preview)) return fail(stale_remote());

    std::set<std::string, std::less<>> folders;
    const auto add_folders = [&folders](const auto& map) {
        for (const auto& entry : map) folders.insert(entry.first.substr(0, entry.first.find('/')));
    };
    add_folders(maps->base);
    add_folders(maps->remote);
    add_folders(*local);
    const auto in_collections = [&folders](std::string_view path) {
        return is_synced_path(path) && folders.contains(path.substr(0, path.find('/')));
    };

    auto place = repo_place(root);
    if (!place) return fail(std::move(place.error()));
    const fs::path& top = place->top;
    // A repository path (relative to its top) that lies in the synced collections of the workspace.
    const auto top_in_collections = [&](std::string_view path) {
        if (!path.starts_with(place->prefix)) return false;
        return in_collections(path.substr(place->prefix.size()));
    };

    // Step 7: paths with local work that HEAD lacks, anywhere in the repository.
    std::set<std::string> dirty;
    {
        auto others = git_path_lines(top, {"ls-files", "--others", "--exclude-standard", "--", "."});
        if (!others) return fail(std::move(others.error()));
        dirty.insert(others->begin(), others->end());
        if (revs.head) {
            auto changed = git_path_lines(top, {"diff", "--name-only", *revs.head, "--", "."});
            if (!changed) return fail(std::move(changed.error()));
            dirty.insert(changed->begin(), changed->end());
        }
    }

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
    KeepLocal keep{root, {}, false};
    std::set<std::string, std::less<>> keep_paths;
    for (const Conflict& c : preview.conflicts) {
        const Resolution r = decisions.at(c.path);
        if (r == Resolution::keep_theirs) {
            take_remote.push_back(c.path);
        } else if (request.push && !not_pushed.contains(c.path)) {
            push_mine.push_back(c.path);
        } else {
            const fs::path file = root / c.path;
            std::optional<std::string> content;
            std::error_code ec;
            if (fs::exists(fs::symlink_status(file, ec))) {
                auto data = base::read_file_bytes(file);
                if (!data) return fail(base::io_error_for_path(file, data.error()));
                content = std::move(*data);
            }
            keep.entries.emplace_back(c.path, std::move(content));
            keep_paths.insert(c.path);
            take_remote.push_back(c.path);
        }
    }

    // The working folder cannot hold a file and a folder of the same name. Such a clash between
    // what stays local, what is kept and what comes in is refused here, before anything moves:
    // taking the remote's side would first replace the user's file, and the folder it leaves
    // behind then blocks both the removal and the putting back of the kept bytes.
    {
        std::set<std::string, std::less<>> taken(take_remote.begin(), take_remote.end());
        std::set<std::string, std::less<>> files;
        for (const auto& entry : *local) {
            if (!taken.contains(entry.first)) files.insert(entry.first);
        }
        for (const auto& [path, content] : keep.entries) {
            if (content) files.insert(path);
        }
        std::set<std::string, std::less<>> deleted_remotely;
        for (const Change& c : preview.incoming) {
            if (c.kind == ChangeKind::deleted) deleted_remotely.insert(c.path);
        }
        for (const Conflict& c : preview.conflicts) {
            if (c.kind == ConflictKind::local_changed_remote_deleted) deleted_remotely.insert(c.path);
        }
        for (const std::string& path : take_remote) {
            if (!keep_paths.contains(path) && !deleted_remotely.contains(path)) files.insert(path);
        }
        for (const std::string& file : files) {
            const std::string folder = file + "/";
            auto below = files.lower_bound(folder);
            if (below != files.end() && below->starts_with(folder)) {
                return fail(base::app_error_from_string(
                    "sync_error", file + " is a file on one side and a folder on the other; keep theirs, or move it and review again"));
            }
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
    if (revs.base && revs.head) {
        auto lines = git_path_lines(top, {"diff", "--name-only", *revs.base, *revs.head, "--", "."});
        if (!lines) return fail(std::move(lines.error()));
        std::vector<std::string> outside;
        for (std::string& path : *lines) {
            if (!top_in_collections(path)) outside.push_back(std::move(path));
        }
        if (auto s = git_each(top, {"reset", "-q", "HEAD"}, outside); !s) return fail(s.error());
    }
    std::set<std::string, std::less<>> remote_deleted;
    for (const Change& c : preview.incoming) {
        if (c.kind == ChangeKind::deleted) remote_deleted.insert(c.path);
    }
    for (const Conflict& c : preview.conflicts) {
        if (c.kind == ConflictKind::local_changed_remote_deleted) remote_deleted.insert(c.path);
    }
    SyncResultDto result;

    // Step 16 on: from here the working folder changes; kept local files go back on every exit.
    keep.armed = !keep.entries.empty();
    if (revs.upstream) {
        // Deletions go first, so that a file the remote turned into a folder (or a folder it
        // turned into a file) is out of the way before the new content lands. A deleted path
        // with remote files below it is a folder in the index now: only its working file goes.
        const auto remote_folder = [&](const std::string& path) {
            const std::string folder = path + "/";
            auto below = maps->remote.lower_bound(folder);
            return below != maps->remote.end() && below->first.starts_with(folder);
        };
        std::vector<std::string> removed, deleted, checked_out;
        for (const std::string& path : take_remote) {
            if (!remote_deleted.contains(path)) {
                checked_out.push_back(path);
                continue;
            }
            if (!remote_folder(path)) removed.push_back(path);
            deleted.push_back(path);
        }
        if (auto s = git_each(root, {"rm", "-q", "-f", "--ignore-unmatch"}, removed); !s) return fail(s.error());
        for (const std::string& path : deleted) {
            if (auto s = delete_synced_file(root, path); !s) return fail(s.error());
        }
        if (auto s = git_each(root, {"checkout", *revs.upstream}, checked_out); !s) return fail(s.error());
        for (const std::string& path : take_remote) {
            if (keep_paths.contains(path)) continue;
            (remote_deleted.contains(path) ? result.deleted_local : result.pulled).push_back(path);
        }
    }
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
    if (auto new_head = git_stdout(root, {"rev-parse", "--verify", "-q", "HEAD"})) {
        auto changed = revs.head ? git_path_lines(top, {"diff", "--name-only", *revs.head, *new_head, "--", "."})
                                 : git_path_lines(top, {"ls-tree", "-r", "--name-only", *new_head, "--", "."});
        if (!changed) return fail(std::move(changed.error()));
        const std::size_t max_name = max_name_length(top);
        std::vector<std::string> follow;
        for (std::string& path : *changed) {
            if (top_in_collections(path) || dirty.contains(path)) continue;
            // A name the file system cannot take stays in the commit only; the review named it.
            if (name_too_long(path, max_name)) continue;
            follow.push_back(std::move(path));
        }
        // Which of them the new commit holds (a deleted one keeps its working file): one
        // listing of the commit answers for all of them.
        if (!follow.empty()) {
            auto listing = git_local_bytes(top, {"ls-tree", "-r", "-z", "--name-only", "--full-tree", *new_head});
            if (!listing) return fail(std::move(listing.error()));
            std::set<std::string_view> held;
            std::string_view rest = *listing;
            while (!rest.empty()) {
                const std::size_t end = std::min(rest.find('\0'), rest.size());
                held.insert(rest.substr(0, end));
                rest.remove_prefix(std::min(end + 1, rest.size()));
            }
            std::erase_if(follow, [&](const std::string& path) { return !held.contains(path); });
            if (auto s = git_each(top, {"checkout", *new_head}, follow); !s) return fail(s.error());
        }
    }

    // Step 24: the kept local versions go back.
    if (keep.armed) {
        if (auto s = keep.restore(); !s) return fail(s.error());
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

Result<SyncStatusDto> git_sync_status(const fs::path& root) {
    auto status = git_local_bytes(root, {"status", "--porcelain", "--untracked-files=all", "--", "."});
    if (!status) return fail(base::app_error_new("sync_not_configured", "this workspace is not a git repository"));
    std::uint64_t pending = 0;
    const std::size_t max_name = max_name_length(root);
    for (const std::string& line : git_lines(*status)) {
        if (line.size() < 3) continue;
        // Files the review leaves out (a name that is not UTF-8 or too long to write, held by the
        // commit but never in the working folder) are no local change.
        const std::string path = unquote_git_path(std::string_view(line).substr(3));
        if (is_synced_path(path) && base::is_valid_utf8(path) && !name_too_long(path, max_name)) ++pending;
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
