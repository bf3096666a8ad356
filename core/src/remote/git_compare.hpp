#pragma once
// What the git review and the git apply both read of a repository: the listings of its trees and
// index by name and mode, and the three maps of a comparison.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "remote/git_runner.hpp"
#include "remote/sync_files.hpp"
#include "remote/sync_review.hpp"

namespace kv::remote {

// Modes of the tree entries that stand for no file of the working folder: a link and a
// submodule entry (gitlink).
bool is_link_mode(std::string_view mode);

// The NUL-separated names that a git command with "-z" prints, as git wrote them.
base::Result<std::vector<std::string>> git_names(const std::filesystem::path& dir,
                                                 const std::vector<std::string>& args);

// The entries of "ls-tree -z" or "ls-files -s -z" output: the path with its mode.
std::vector<std::pair<std::string, std::string>> entry_modes(std::string_view listing);

// The three maps of a comparison, and what it leaves out.
struct Maps {
    PathHashes base;
    PathHashes local;
    FileMap remote;
    // The remote's links and submodule entries in collection folders: no file, and no folder.
    PathSet remote_links;
    // Every entry of either side that sync leaves out, with its reason.
    SkippedPaths skipped;
};

// The base, local and remote maps of the revisions, each without what sync leaves out: every
// path at or below a link of the user's is in none of them, so that nothing is pulled or pushed
// through a link nor read as a deletion; the remote's files there are named in `skipped`, and a
// link at the top of the workspace too where the base or the remote has files behind it. The
// remote's own links and submodule entries are none of its files, and what the base or the user
// holds below one is in no map either (the user's files there are named). The remote entries carry
// authors when `authors`. `skipped` starts with what the
// listing of the local files named (`local_skipped`, with the links in collection folders), and
// gets every entry of the remote's trees that sync leaves out: classify_maps keeps them out of the
// three lists, whatever the other maps hold at their paths.
// Listings of whole trees ("ls-tree -r -z --full-tree") that a caller has at hand, for
// compare_maps to read instead of listing those trees again.
struct FullTreeListings {
    const std::string* base = nullptr;
    const std::string* upstream = nullptr;
};
base::Result<Maps> compare_maps(const std::filesystem::path& root, const GitRepoRevisions& revs, bool authors,
                                PathHashes local, const PathSet& local_links, SkippedPaths local_skipped,
                                const FullTreeListings& listed = {});
// The review's lists of the maps, each path in one of them (classify_sync_changes).
Preview classify_maps(const Maps& maps);

}  // namespace kv::remote
