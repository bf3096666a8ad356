#pragma once
// Request paths, relative to their collection folder, with a part that git takes for its own
// ".git" folder (git refuses each of them in an index), and near neighbours that hold no such
// part. Every road that takes a path from outside refuses the first and takes the second: the
// imports, the collection loader, the page's saves, and both roads of sync.

#include <string>
#include <vector>

namespace kv::test {

inline const std::vector<std::string> git_folder_request_paths = {
    ".git/hooks/pre-commit.yaml",  // the hooks of a repository
    "orders/.GIT/x.yaml",          // any letter case
    "orders/.Git./x.yaml",         // the dots and blanks that Windows drops
    "orders/.git. /x.yaml",
    "orders/GIT~1/x.yaml",         // the short name of ".git"
    "orders/git~1./x.yaml",
    "orders/.git:hidden/x.yaml",   // a stream of ".git"
    "orders\\.git\\x.yaml",        // "\" separates parts
};

inline const std::vector<std::string> near_git_folder_request_paths = {
    "orders/git/x.yaml", "orders/x.git/x.yaml", "orders/git~10/x.yaml", "orders/git~1.yaml", "orders/_git/x.yaml",
};

}  // namespace kv::test
