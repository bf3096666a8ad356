#include "remote/git_compare.hpp"

#include <map>
#include <optional>

#include "base/text.hpp"

namespace kv::remote {

namespace fs = std::filesystem;
using base::fail;
using base::Result;

namespace {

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

}  // namespace

bool is_link_mode(std::string_view mode) { return mode == "120000" || mode == "160000"; }

Result<std::vector<std::string>> git_names(const fs::path& dir, const std::vector<std::string>& args) {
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

Result<Maps> compare_maps(const fs::path& root, const GitRepoRevisions& revs, bool authors, PathHashes local,
                          const PathSet& local_links, SkippedPaths local_skipped, const FullTreeListings& listed) {
    Maps maps;
    maps.skipped = std::move(local_skipped);
    SkippedPaths* const skipped = &maps.skipped;
    if (revs.base && listed.base != nullptr) {
        maps.base = git_ls_tree_below(root, *listed.base, revs.prefix);
    } else if (revs.base) {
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
        auto tree = listed.upstream != nullptr
                        ? Result<PathHashes>(git_ls_tree_below(root, *listed.upstream, revs.prefix, skipped, &maps.remote_links))
                        : git_ls_tree(root, *revs.upstream, skipped, &maps.remote_links);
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
    // Nothing is synced through the user's own links: what the base or the remote holds at or
    // below one is neither pulled nor read as a deletion. The remote's files there are named.
    const auto behind_local_link = [&](auto& map, bool name_files) {
        std::erase_if(map, [&](const auto& entry) {
            const auto link = link_of(entry.first, local_links);
            if (!link) return false;
            if (link->find('/') == std::string_view::npos) skipped->emplace(std::string(*link), link_skip_reason);
            if (name_files && *link != entry.first) skipped->emplace(entry.first, behind_link_skip_reason);
            return true;
        });
    };
    behind_local_link(maps.base, false);
    behind_local_link(maps.remote, true);
    // Nor through the remote's links and submodule entries, which the new commit keeps: what the
    // base or the user holds below one is neither pushed (that would take the remote's entry away)
    // nor deleted here, and the user's files there are named.
    maps.local = std::move(local);
    const auto behind_remote_link = [&](auto& map, bool name_files) {
        std::erase_if(map, [&](const auto& entry) {
            const auto link = link_of(entry.first, maps.remote_links);
            if (!link || *link == entry.first) return false;
            if (name_files) skipped->emplace(entry.first, behind_remote_link_skip_reason);
            return true;
        });
    };
    behind_remote_link(maps.base, false);
    behind_remote_link(maps.local, true);
    // A remote file larger than the loader reads is never checked out: it is left out on every
    // side, so that it is neither pulled nor read as a local deletion, and the user's own file
    // there is neither pushed over it nor deleted. Only the blobs that the working folder does
    // not already hold can be such a file, so only those are asked for their sizes.
    std::vector<std::string> asked;
    std::vector<std::string> ids;
    for (const auto& [path, entry] : maps.remote) {
        auto mine = maps.local.find(path);
        if (mine != maps.local.end() && mine->second == entry.sha256) continue;
        asked.push_back(path);
        ids.push_back(entry.sha256);
    }
    auto sizes = git_blob_sizes(root, ids);
    if (!sizes) return fail(std::move(sizes.error()));
    for (std::size_t i = 0; i < asked.size(); ++i) {
        auto refused = (*sizes)[i] ? loader_refusal_reason(asked[i], (*sizes)[i]) : std::nullopt;
        if (!refused) continue;
        maps.base.erase(asked[i]);
        maps.local.erase(asked[i]);
        maps.remote.erase(asked[i]);
        skipped->emplace(asked[i], *refused);
    }
    return maps;
}

Preview classify_maps(const Maps& maps) {
    return classify_sync_changes(maps.base, maps.local, maps.remote, maps.skipped);
}

}  // namespace kv::remote
