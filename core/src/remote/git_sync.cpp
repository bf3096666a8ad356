#include "remote/git_sync.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <span>
#include <system_error>

#include "base/app_error.hpp"
#include "base/atomic_file.hpp"
#include "base/text_file.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "remote/git_compare.hpp"
#include "remote/git_runner.hpp"

namespace kv::remote {

namespace fs = std::filesystem;
using base::fail;
using base::Result;
using base::Status;
using Args = std::vector<std::string>;

namespace {

Result<std::vector<std::string>> git_path_lines(const fs::path& root, const Args& args) {
    auto out = git_local(root, args);
    if (!out) return fail(std::move(out.error()));
    std::vector<std::string> lines = git_lines(*out);
    for (std::string& line : lines) line = unquote_git_path(line);
    return lines;
}

// Takes out of the working folder the links and submodule folders that a checkout of the whole
// tree just wrote there, and the files of collection folders that the loader refuses (too deep,
// too large: the collection would not open with one) or whose names sync does not carry (a line
// break, a backslash, a colon). Sync never writes such entries (a link can lead anywhere, even
// back into its own folder); the commits keep them. Nothing reads the folder before this runs.
Status remove_checked_out_links(const fs::path& root) {
    auto listing = git_local_bytes(root, {"ls-files", "-s", "-z", "--", "."});
    if (!listing) return fail(std::move(listing.error()));
    const std::vector<std::pair<std::string, std::string>> entries = entry_modes(*listing);
    std::set<std::string, std::less<>> collections;
    for (const auto& [path, mode] : entries) {
        const std::size_t slash = path.find('/');
        if (slash != std::string::npos && std::string_view(path).substr(slash + 1) == "collection.yaml") {
            collections.insert(path.substr(0, slash));
        }
    }
    for (const auto& [path, mode] : entries) {
        if (is_link_mode(mode) || !collections.contains(path.substr(0, path.find('/')))) continue;
        struct stat st{};
        const fs::path file = root / path;
        if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!is_synced_path(path)) {
            if (!uncarried_name_reason(path)) continue;
            // Not a synced path, so not delete_synced_file's: the file, then the folders it leaves
            // empty up to its collection folder.
            if (::unlink(file.c_str()) != 0) {
                return fail(base::io_error_for_path(file, std::error_code(errno, std::generic_category())));
            }
            const fs::path collection = root / path.substr(0, path.find('/'));
            for (fs::path folder = file.parent_path(); folder != collection && folder.native().size() > collection.native().size();
                 folder = folder.parent_path()) {
                if (::rmdir(folder.c_str()) != 0) break;
            }
            continue;
        }
        if (!loader_refusal_reason(path, static_cast<std::uint64_t>(st.st_size))) continue;
        if (auto removed = delete_synced_file(root, path); !removed) return removed;
    }
    for (const auto& [path, mode] : entries) {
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

}  // namespace

Status git_connect_remote(const fs::path& root, const std::string& url, GitConnectUndo* undo) {
    GitConnectUndo ignored;
    GitConnectUndo& changed = undo != nullptr ? *undo : ignored;
    if (auto checked = check_git_url(url); !checked) return checked;
    // An enclosing repository is never taken over: the folder gets one of its own unless it is
    // the top of one already.
    bool own = false;
    if (auto top = git_stdout(root, {"rev-parse", "--show-toplevel"})) {
        std::error_code ec;
        own = fs::equivalent(fs::path(*top), root, ec) && !ec;
    }
    if (!own) {
        std::error_code ec;
        const bool existed = fs::exists(fs::symlink_status(root / ".git", ec));
        if (auto s = git_do(root, {"init", "-q", "-b", "main"}); !s) return s;
        changed.created_repository = !existed;
    }
    if (!changed.created_repository) {
        changed.old_autocrlf = git_stdout(root, {"config", "--local", "--get", "core.autocrlf"});
        changed.autocrlf_set = true;
    }
    if (auto s = git_disable_autocrlf(root); !s) return s;
    if (auto old = git_stdout(root, {"remote", "get-url", "origin"})) {
        changed.old_origin = std::move(old);
        changed.origin_set = true;
        if (auto s = git_do(root, {"remote", "set-url", "origin", url}); !s) return s;
    } else {
        changed.origin_set = true;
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
    changed.checked_out_branch = branch;
    if (auto written = git_names(root, {"ls-files", "-z", "--", "."})) changed.checked_out = std::move(*written);
    return remove_checked_out_links(root);
}

void remember_gitignore(const fs::path& root, GitConnectUndo& undo) {
    auto bytes = base::read_file_bytes(root / ".gitignore");
    undo.gitignore_read = bytes || bytes.error() == std::errc::no_such_file_or_directory;
    if (bytes) undo.old_gitignore = std::move(*bytes);
}

void undo_git_connect(const fs::path& root, const GitConnectUndo& undo) {
    if (undo.gitignore_read) {
        const fs::path file = root / ".gitignore";
        if (undo.old_gitignore) {
            static_cast<void>(base::write_file_atomically(file, *undo.old_gitignore));
        } else {
            std::error_code ec;
            fs::remove(file, ec);
        }
    }
    // The checkout wrote into a folder that held no synced file and no commit: every file it
    // wrote is the remote's, and goes, with the folders it leaves empty.
    for (const std::string& path : undo.checked_out) {
        std::error_code ec;
        const fs::path file = root / path;
        if (!fs::is_regular_file(fs::symlink_status(file, ec))) continue;
        fs::remove(file, ec);
        for (fs::path folder = file.parent_path(); folder != root && folder.native().starts_with(root.native());
             folder = folder.parent_path()) {
            if (!fs::remove(folder, ec)) break;
        }
    }
    if (undo.created_repository) {
        std::error_code ec;
        fs::remove_all(root / ".git", ec);
        return;
    }
    if (undo.checked_out_branch) {
        static_cast<void>(git_do(root, {"update-ref", "-d", "refs/heads/" + *undo.checked_out_branch}));
        static_cast<void>(git_do(root, {"read-tree", "--empty"}));
    }
    if (undo.origin_set) {
        // Removing the remote also removes the refs fetched from it.
        if (undo.old_origin) static_cast<void>(git_do(root, {"remote", "set-url", "origin", *undo.old_origin}));
        else static_cast<void>(git_do(root, {"remote", "remove", "origin"}));
    }
    if (undo.autocrlf_set) {
        if (undo.old_autocrlf) static_cast<void>(git_do(root, {"config", "core.autocrlf", *undo.old_autocrlf}));
        else static_cast<void>(git_do(root, {"config", "--local", "--unset", "core.autocrlf"}));
    }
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
    // A lock that a stopped git left would fail the apply of this review: it is named now.
    base::FolderLock held;
    auto revs = git_repo_check_and_fetch(root, held);
    if (!revs) return fail(std::move(revs.error()));
    if (auto found = git_repo_revisions(root, *revs); !found) return fail(std::move(found.error()));
    SkippedPaths skipped;
    PathSet links;
    auto local = run_git_with_stdin(root, git_local_limit, &skipped, &links);
    if (!local) return fail(std::move(local.error()));
    auto local_rev = fingerprint_file_map(*local);
    if (!local_rev) return fail(std::move(local_rev.error()));
    auto maps = compare_maps(root, *revs, true, std::move(*local), links, std::move(skipped));
    if (!maps) return fail(std::move(maps.error()));
    Preview preview = classify_maps(*maps);
    // Without a local commit since the base, no change is committed.
    if (revs->base && revs->head && *revs->base != *revs->head) {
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

// Whether one record of "status --porcelain=v2 -z" names a local change that sync takes: a
// synced path, with a name the review does not leave out, and not a link or submodule entry on
// either side (the review leaves those out, and the apply never writes them).
bool pending_change(std::string_view path, std::span<const std::string_view> modes, std::size_t max_name) {
    for (std::string_view mode : modes) {
        if (is_link_mode(mode)) return false;
    }
    return is_synced_path(path) && base::is_valid_utf8(path) && !name_too_long(path, max_name);
}

// Whether the path (from the repository's top) is a link, or lies below one, in the working
// folder: the review leaves everything there out, so it is no pending change either.
bool at_or_behind_link(const fs::path& top, std::string_view path) {
    for (std::size_t end = path.find('/');; end = path.find('/', end + 1)) {
        struct stat st{};
        const fs::path entry = top / std::string(path.substr(0, end));
        if (::lstat(entry.c_str(), &st) != 0) return false;
        if (S_ISLNK(st.st_mode)) return true;
        if (end == std::string_view::npos) return false;
    }
}

}  // namespace

Result<SyncStatusDto> git_sync_status(const fs::path& root) {
    // Without optional locks: a plain "status" refreshes the index and writes it back under
    // index.lock when it can, and a status asked for while a review or an apply runs would then
    // make that one find the index locked. Without renames: the review sees a renamed file as one
    // deleted and one added, and so does the count.
    auto status = git_local_bytes(root, {"--no-optional-locks", "status", "--porcelain=v2", "-z", "--no-renames",
                                         "--untracked-files=all", "--", "."});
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
    const auto blob = [](std::string_view id) {
        return id.find_first_not_of('0') == std::string_view::npos ? std::optional<std::string>()
                                                                    : std::optional<std::string>(std::string(id));
    };
    // One path of the status, from the repository's top: what HEAD and the index hold, and whether
    // the working file is the index's (status compares the working folder with the index, which a
    // failed apply left holding the remote's tree).
    struct Changed {
        std::string path;
        bool tracked = false;   // a record of a tracked path ("1"), not an untracked one
        bool unmerged = false;  // a record "u": counted as it stands
        bool index_x_head = false;  // the index differs from HEAD
        bool worktree_is_index = false;
        std::optional<std::string> head;   // HEAD's blob
        std::optional<std::string> index;  // the index's blob
    };
    std::vector<std::string_view> words;
    std::vector<Changed> changed;
    while (!rest.empty()) {
        const std::string_view record = next_record();
        if (record.size() < 2) continue;
        std::string_view path;
        std::span<const std::string_view> modes;
        Changed c;
        switch (record.front()) {
            case '1':  // "1 XY sub mH mI mW hH hI path"
                path = fields(record, 8, words);
                if (words.size() == 8) {
                    modes = std::span<const std::string_view>(words).subspan(3, 3);
                    c.tracked = true;
                    c.index_x_head = words[1].size() == 2 && words[1][0] != '.';
                    c.worktree_is_index = words[1].size() == 2 && words[1][1] == '.';
                    c.head = blob(words[6]);
                    c.index = blob(words[7]);
                }
                break;
            case '2':  // "2 XY sub mH mI mW hH hI Xscore path", then the path it came from
                path = fields(record, 9, words);
                if (words.size() == 9) {
                    modes = std::span<const std::string_view>(words).subspan(3, 3);
                    c.unmerged = true;
                }
                next_record();
                break;
            case 'u':  // "u XY sub m1 m2 m3 mW h1 h2 h3 path"
                path = fields(record, 10, words);
                if (words.size() == 10) modes = std::span<const std::string_view>(words).subspan(3, 4);
                c.unmerged = true;
                break;
            case '?':  // an untracked file: a link is not synced (looked at below)
                path = record.substr(2);
                break;
            default: break;
        }
        if (!path.empty() && pending_change(path, modes, max_name)) {
            c.path = std::string(path);
            changed.push_back(std::move(c));
        }
    }
    if (!changed.empty()) {
        // Status names paths from the repository's top. A link of the working folder, and what
        // git holds below one, are left out as the review leaves them out.
        const fs::path top = git_stdout(root, {"rev-parse", "--show-toplevel"}).value_or(root.native());
        // The workspace's folder below the top, so that a path's depth is counted from the
        // workspace as the review counts it.
        std::error_code ec;
        const fs::path below = fs::relative(fs::canonical(root, ec), fs::canonical(top, ec), ec);
        const std::string prefix = ec || below.empty() || below == "." ? std::string() : below.generic_string() + "/";
        // What the upstream holds at each path, as the last fetch left it (nothing is asked of the
        // remote): a file of the working folder that already holds the upstream's version is no
        // change waiting to be pushed (the review shows none for it), and a path at or below a
        // link or a submodule entry of the upstream is one that the review leaves out.
        std::optional<std::string> upstream = git_stdout(root, {"rev-parse", "--verify", "-q", "@{u}"});
        if (!upstream) {
            if (auto branch = git_stdout(root, {"symbolic-ref", "--short", "-q", "HEAD"})) {
                upstream = git_stdout(root, {"rev-parse", "--verify", "-q", "origin/" + *branch});
            }
        }
        std::map<std::string, std::string, std::less<>> theirs;  // path from the top to its blob
        PathSet upstream_links;  // from the top
        if (upstream) {
            std::set<std::string_view> wanted;
            for (const Changed& c : changed) wanted.insert(c.path);
            if (auto listing = git_local_bytes(root, {"ls-tree", "-r", "-z", "--full-tree", *upstream})) {
                for_each_tree_entry(*listing, [&](std::string_view entry, std::size_t tab) {
                    const std::string_view path = entry.substr(tab + 1);
                    if (entry.starts_with("120000 ") || entry.starts_with("160000 ")) upstream_links.emplace(path);
                    if (!wanted.contains(path)) return;
                    const std::string_view head = entry.substr(0, tab);
                    const std::size_t last = head.rfind(' ');
                    if (last == std::string_view::npos) return;
                    theirs.emplace(std::string(path), std::string(head.substr(last + 1)));
                });
            }
        }
        // A file that the loader refuses is left out by the review, so it is no change: one too
        // deep, and one too large in the working folder, in HEAD (where an apply leaves the
        // remote's version that it never checks out, beside the user's own file or none) or in
        // the upstream.
        struct Counted {
            const Changed* change = nullptr;
            std::string_view relative;
            bool exists = false;                     // a regular file in the working folder
            std::optional<std::uint64_t> size;       // of the working file
            std::optional<std::uint64_t> head_size;  // of HEAD's blob
            std::optional<std::uint64_t> theirs_size;
            const std::string* upstream = nullptr;  // the upstream's blob
            std::optional<std::string> id;           // of the working file, when it had to be hashed
        };
        std::vector<Counted> counted;
        for (const Changed& c : changed) {
            if (at_or_behind_link(top, c.path)) continue;
            std::string_view relative = c.path;
            if (relative.starts_with(prefix)) relative.remove_prefix(prefix.size());
            struct stat st{};
            const fs::path file = top / c.path;
            Counted entry;
            entry.change = &c;
            entry.relative = relative;
            if (::lstat(file.c_str(), &st) == 0) {
                // A FIFO, socket or device where a synced file was: the review names it as left out.
                if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
                entry.exists = S_ISREG(st.st_mode);
                if (entry.exists) entry.size = static_cast<std::uint64_t>(st.st_size);
            }
            // At or below a link or submodule entry of the upstream: the review leaves it out.
            if (link_of(c.path, upstream_links)) continue;
            if (auto it = theirs.find(c.path); it != theirs.end()) entry.upstream = &it->second;
            counted.push_back(entry);
        }
        // The working file's id where the status alone does not tell whether it holds HEAD's or
        // the upstream's version: where the index differs from both HEAD and the working file (a
        // failed apply left the index holding the upstream's tree), and where the working file
        // differs from HEAD while the upstream holds another version than HEAD.
        std::vector<std::string> to_hash;
        std::vector<std::size_t> hashed_of;
        for (std::size_t i = 0; i < counted.size(); ++i) {
            const Counted& e = counted[i];
            const Changed& c = *e.change;
            if (c.unmerged || !e.exists || (c.tracked && c.worktree_is_index)) continue;
            const bool against_head = c.tracked && c.index_x_head;
            const bool against_upstream = e.upstream != nullptr && *e.upstream != c.head;
            if (!against_head && !against_upstream) continue;
            to_hash.push_back(c.path);
            hashed_of.push_back(i);
        }
        if (!to_hash.empty()) {
            auto ids = git_hash_files(top, to_hash);
            if (!ids) return fail(std::move(ids.error()));
            for (std::size_t k = 0; k < to_hash.size(); ++k) {
                if (auto it = ids->find(to_hash[k]); it != ids->end()) counted[hashed_of[k]].id = it->second;
            }
        }
        std::vector<std::string> size_ids;
        std::vector<std::optional<std::uint64_t>*> size_of;
        for (Counted& e : counted) {
            if (e.change->head) {
                size_ids.push_back(*e.change->head);
                size_of.push_back(&e.head_size);
            }
            if (e.upstream) {
                size_ids.push_back(*e.upstream);
                size_of.push_back(&e.theirs_size);
            }
        }
        if (auto sizes = git_blob_sizes(root, size_ids)) {
            for (std::size_t i = 0; i < size_of.size(); ++i) *size_of[i] = (*sizes)[i];
        }
        for (const Counted& e : counted) {
            const Changed& c = *e.change;
            if (loader_refusal_reason(e.relative, e.size) || (e.head_size && loader_refusal_reason(e.relative, e.head_size)) ||
                (e.theirs_size && loader_refusal_reason(e.relative, e.theirs_size))) {
                continue;
            }
            if (!c.unmerged) {
                // The working file's version where it is known (none, the index's, or its own
                // id); elsewhere it is known to differ from HEAD's and from the upstream's. It is
                // a change of the user's when it is neither HEAD's version nor the upstream's.
                std::optional<std::optional<std::string>> mine;
                if (!e.exists) mine.emplace();
                else if (c.tracked && c.worktree_is_index) mine.emplace(c.index);
                else if (e.id) mine.emplace(e.id);
                const std::optional<std::string> upstream_id =
                    e.upstream != nullptr ? std::optional<std::string>(*e.upstream) : std::nullopt;
                if (mine && (*mine == c.head || *mine == upstream_id)) continue;
            }
            ++pending;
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
