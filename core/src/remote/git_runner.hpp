#pragma once
// Running child processes for sync: git under its time limits, and the few other programs that
// sync asks (hostname). Every function here blocks the calling thread until the child has ended,
// so callers on the runtime run them as process work (run_blocking(Work::process, ...)), never
// on an io thread.
//
// A child runs in a process group of its own. When its limit passes, the whole group is killed
// and the child reaped before the call returns: nothing it started goes on writing into the
// workspace or holding git's lock files after the caller has moved on. A child also dies with
// the program (a parent-death signal, SIGKILL, set before its exec), and so does what it starts
// (hooks, transports): the group's guard, a process that waits for the program's end, kills the
// group then. A program killed in the middle of an apply leaves no git running behind it.

#include <algorithm>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.hpp"
#include "remote/git_command.hpp"
#include "remote/sync_files.hpp"

namespace kv::remote {

// Limits of a git child: local commands, and those that talk to the remote.
inline constexpr std::chrono::milliseconds git_local_limit{30'000};
inline constexpr std::chrono::milliseconds git_remote_limit{60'000};
// Each output stream of a child is held in memory up to this size; a child that writes more is
// stopped and its run fails.
inline constexpr std::size_t max_child_output = std::size_t{256} << 20;

struct RunError {
    // refused: the consumer of the standard output stopped the child.
    enum class Kind { start, wait, timed_out, too_much_output, refused };
    Kind kind;
    std::error_code error;
};

// Takes the standard output of a running child as it arrives: called with all of it that is not
// taken yet each time more came (`done` false), and once more after the child ended with status
// 0 (`done` true); it erases from the front what it took. False stops the child, and the run
// fails as refused.
using OutputConsumer = std::function<bool(std::string& out, bool done)>;

// Runs a program found on the search path with the given environment settings on top of the
// inherited one; its standard input is `input` through a pipe (written while the outputs are
// read; the child closing it early is no error), or the null device. With `consume`, the
// standard output goes through it while the child runs, and the outcome keeps what it left.
std::expected<GitOutcome, RunError> run_program(const std::vector<std::string>& argv,
                                                std::chrono::milliseconds limit,
                                                const std::vector<std::pair<std::string, std::string>>& environment = {},
                                                const std::optional<std::string>& input = std::nullopt,
                                                const OutputConsumer* consume = nullptr);

// git in `root` under a limit: its output text, or the AppError of a failed start, a failed
// child or the limit passed ("sync_offline" "git timed out talking to the remote").
base::Result<std::string> run_git(const std::filesystem::path& root, const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit);
base::Result<std::string> git_local(const std::filesystem::path& root, const std::vector<std::string>& args);
base::Result<std::string> git_remote(const std::filesystem::path& root, const std::vector<std::string>& args);
// git_local with `input` on git's standard input.
base::Result<std::string> git_local_input(const std::filesystem::path& root, const std::vector<std::string>& args,
                                          std::string input);
// git_local's standard output as git wrote it, bytes that are not UTF-8 included (names).
base::Result<std::string> git_local_bytes(const std::filesystem::path& root, const std::vector<std::string>& args);
// git_local_bytes with `input` on git's standard input (file contents from "cat-file --batch"),
// and the `environment` settings on top of git's own.
base::Result<std::string> git_local_input_bytes(const std::filesystem::path& root,
                                                const std::vector<std::string>& args, std::string input,
                                                const std::vector<std::pair<std::string, std::string>>& environment = {});
// The sizes of the objects `ids` names, in their order (one "cat-file --batch-check" for all):
// nothing for an object the repository lacks.
base::Result<std::vector<std::optional<std::uint64_t>>> git_blob_sizes(const std::filesystem::path& root,
                                                                        const std::vector<std::string>& ids);
// git_local with `input` on git's standard input, its standard output taken by `consume` while
// git runs (see OutputConsumer). When `consume` stops git, the run fails as "cannot run git": the
// caller knows why it stopped it.
base::Status git_local_streamed(const std::filesystem::path& root, const std::vector<std::string>& args,
                                std::string input, const OutputConsumer& consume);
// git_local's output trimmed, or nothing on any failure.
std::optional<std::string> git_stdout(const std::filesystem::path& root, const std::vector<std::string>& args);
// git_local with its output dropped.
base::Status git_do(const std::filesystem::path& root, const std::vector<std::string>& args);
// Runs `args` for every path of `paths`: all of them in one git child that reads the paths from
// its input (NUL-separated; literal, as every pathspec of sync is), or, when git refuses that, one
// child per path with "--" and the path, in order, so that the error is the one of the path that
// caused it.
base::Status git_each(const std::filesystem::path& dir, const std::vector<std::string>& args,
                      const std::vector<std::string>& paths);
base::Status git_disable_autocrlf(const std::filesystem::path& root);

// The three commits of a review: local HEAD, the upstream, and their merge base; and where the
// repository is, learnt once per command.
struct GitRepoRevisions {
    std::optional<std::string> head;
    std::optional<std::string> upstream;
    std::optional<std::string> base;
    // The repository's top folder, the workspace's place below it ("" or "ws/"), and the lock
    // file of git's index.
    std::filesystem::path top;
    std::string prefix;
    std::filesystem::path index_lock;
    // The repository's object format ("sha1", "sha256").
    std::string object_format;
    // The trees of `head` and `upstream`, when the one child that found the upstream and the
    // merge base gave them too.
    std::optional<std::string> head_tree;
    std::optional<std::string> upstream_tree;
};

// Checks that root is in a repository with an "origin" and finds the three commits; sets the
// branch's upstream to "origin/{branch}" when it has none and that branch exists.
base::Result<GitRepoRevisions> git_repo_status(const std::filesystem::path& root);
// The two halves of git_repo_status, for the commands that fetch in between: the check, which
// also learns where the repository is and HEAD (a fetch never moves it), in two git children;
// then the upstream and the merge base, in one when the branch has its upstream.
base::Result<GitRepoRevisions> git_repo_check(const std::filesystem::path& root);
// git_repo_check, check_index_unlocked and a fetch of "origin", with the replies of those three in
// that order, the remote checked by its own git child only when the fetch or the lock check fails
// (or a file named "origin" lies in root). Before the fetch it takes `held`, the lock of the
// repository's syncs (see another_sync_running), which the caller holds until its last git
// command.
base::Result<GitRepoRevisions> git_repo_check_and_fetch(const std::filesystem::path& root, base::FolderLock& held);
// "sync_error" "another sync of this workspace is running": a review or apply of another program
// instance holds the lock of the repository's syncs (a flock of the folder of git's index, which
// every review and apply holds from before its fetch to its end), so that two never run git on one
// index at once.
base::AppError another_sync_running();
base::Status git_repo_revisions(const std::filesystem::path& root, GitRepoRevisions& revs);
// "sync_error" naming git's index lock file when it exists: a git is working in the repository,
// or one was stopped before it finished (its lock then stays until someone deletes it, and every
// git that writes the index fails until then).
base::Status check_index_unlocked(const GitRepoRevisions& revs);
// "sync_not_configured" "this workspace is not a git repository".
base::AppError not_a_git_repository();
// Whether git refuses to hold the path in an index (a part that is empty, ".", "..", or one that
// git takes for its ".git" folder: model::has_git_folder_part), so that no checkout can ever
// write it.
bool git_index_refuses(std::string_view path);
// The longest name the file system of `root` allows for a file.
std::size_t max_name_length(const std::filesystem::path& root);

// The blob ids of a revision's files below root, narrowed to the synced collections. Entries
// that cannot be synced are left out: names git or the file system cannot take, and links and
// submodule entries (gitlinks) inside the collection folders, which git holds in place of files.
// They are named in `skipped` when it is given; the links and gitlinks also go into `not_files`.
base::Result<PathHashes> git_ls_tree(const std::filesystem::path& root, const std::string& revision,
                                     SkippedPaths* skipped = nullptr, PathSet* not_files = nullptr);
// Calls `take(entry, tab)` for each entry of an "ls-tree -z" listing (each "<mode> <type> <id>",
// a tab and the path, ended by a NUL), with the position of its tab; an entry without a tab is
// skipped.
template <class Take>
void for_each_tree_entry(std::string_view listing, Take&& take) {
    while (!listing.empty()) {
        const std::size_t end = std::min(listing.find('\0'), listing.size());
        const std::string_view entry = listing.substr(0, end);
        listing.remove_prefix(std::min(end + 1, listing.size()));
        const std::size_t tab = entry.find('\t');
        if (tab != std::string_view::npos) take(entry, tab);
    }
}

// git_ls_tree from a listing of the whole tree that is at hand ("ls-tree -r -z --full-tree"):
// its entries below `prefix` (the workspace's place in the repository, "" or "ws/").
PathHashes git_ls_tree_below(const std::filesystem::path& root, std::string_view full_listing,
                             std::string_view prefix, SkippedPaths* skipped = nullptr, PathSet* not_files = nullptr);
// The blob ids that git computes for the synced files on disk (list_synced_files: regular files,
// no link followed). The links passed over go into `links`, and those inside collection folders
// are named in `skipped`, when they are given.
base::Result<PathHashes> run_git_with_stdin(const std::filesystem::path& root,
                                            std::chrono::milliseconds limit = git_local_limit,
                                            SkippedPaths* skipped = nullptr, PathSet* links = nullptr);
// The blob ids that git computes for the synced files `paths` (relative to root), in one
// "hash-object" child.
base::Result<PathHashes> git_hash_files(const std::filesystem::path& root, const std::vector<std::string>& paths,
                                        std::chrono::milliseconds limit = git_local_limit);
// The blob ids of the files `paths` (relative to root) computed here, as git computes them for
// files that no attribute converts on their way into the repository: the digest of the object
// format ("sha1" or "sha256") of "blob {size}", a NUL and the file's bytes. Nothing when a file
// cannot be read whole as a regular file, or for another format: git is asked then, and names
// what it finds.
std::optional<PathHashes> blob_ids_of_files(const std::filesystem::path& root, const std::vector<std::string>& paths,
                                            std::string_view object_format);
// The blob id of `bytes` as blob_ids_of_files computes it from a file's bytes; the empty text for
// another format.
std::string blob_id_of_bytes(std::string_view bytes, std::string_view object_format);

}  // namespace kv::remote
