/*
 * Turns requests into routes and finds the routes that fit a method and path. build_mock_routes
 * makes one route per request, with segments and the base prefixes under which it may be called.
 * Matching runs in two passes over split paths: first with each route's prefixes taken off, then,
 * only if no route matched, on the whole path. RouteIndex narrows the routes to try but decides
 * nothing, so match_routes gives the same matches in the same order with or without it. It hands
 * out positions in the route list, so it must be used with the list it was built from. Pieces are
 * views, so the text they were split from must outlive them.
 */
#include "mock/route.hpp"

#include <algorithm>
#include <deque>
#include <set>

#include "base/app_error.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "mock/example.hpp"
#include "model/request_path.hpp"
#include "model/template_url.hpp"

namespace kv::mock {

namespace {

// The non-empty pieces between the slashes of a path, into `pieces` (cleared first, so that a
// caller may reuse one list and its room).
void split_path(std::string_view path, std::vector<std::string_view>& pieces) {
    pieces.clear();
    std::size_t start = 0;
    // A trailing slash leaves `start` equal to the size. That last round finds an empty piece,
    // adds nothing and ends the loop, so "/a//b/" gives "a" and "b".
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (end > start) pieces.push_back(path.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
}

std::vector<std::string_view> path_pieces(std::string_view path) {
    std::vector<std::string_view> pieces;
    split_path(path, pieces);
    return pieces;
}

// "/v1//" becomes "/v1" and "/" becomes the empty text.
std::string_view without_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

// The path of the absolute URL that the leading variable of `url` stands for, without trailing
// slashes; nothing when the URL has no leading variable or it does not resolve to an absolute URL.
std::optional<std::string> variable_prefix(std::string_view url, const vars::VariableScopes& scopes,
                                           const vars::SecretStore& secrets) {
    const auto parts = model::parse_template_url(base::trim_unicode_space(url));
    if (!parts.base_variable) return std::nullopt;
    const auto resolved = vars::resolve_template("{{" + *parts.base_variable + "}}", scopes, secrets);
    if (!resolved) return std::nullopt;
    const auto parsed = base::parse_url(*resolved);
    if (!parsed) return std::nullopt;
    return std::string(without_trailing_slashes(parsed->pathname()));
}

}  // namespace

std::string route_path(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    if (const std::size_t scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
        url.remove_prefix(scheme_end + 3);
        const std::size_t slash = url.find('/');
        if (slash == std::string_view::npos) return "/";
        url.remove_prefix(slash);
    }
    // Drops a variable at the very start, where it stands for the base address. Later ones, as in
    // "/users/{{id}}", stay and become parameters. A "{{" that is never closed is kept as text.
    if (url.size() > 1 && url.starts_with("{{")) {
        if (const std::size_t close = url.find("}}"); close != std::string_view::npos) {
            url.remove_prefix(close + 2);
            if (url.empty()) return "/";
        }
    }
    if (url.empty()) return "/";
    if (!url.starts_with('/')) return "/" + std::string(url);
    return std::string(url);
}

// Fills in what the request alone tells. The request path and base prefixes are left for
// build_mock_routes, so a route used straight from here, as record_example does, matches whole
// paths only.
MockRoute route_from_request(const model::Request& request) {
    MockRoute route;
    const std::string path = route_path(request.url);  // the pieces view into it
    for (const std::string_view piece : path_pieces(path)) {
        // A piece that starts with "{{" and ends with "}}" has at least four characters, so the
        // subtraction below cannot wrap. "{{ id }}" becomes the parameter "id", while "v{{id}}" is
        // compared as literal text.
        if (piece.size() != 1 && piece.starts_with("{{") && piece.ends_with("}}")) {
            const std::string_view name = base::trim_unicode_space(piece.substr(2, piece.size() - 4));
            route.segments.push_back({RouteSegment::Kind::parameter, std::string(name)});
        } else {
            route.segments.push_back({RouteSegment::Kind::literal, std::string(piece)});
        }
    }
    route.name = request.name;
    route.examples = request.examples;
    route.passthrough = request.mock == model::RequestMock::passthrough;
    route.method = request.method;
    return route;
}

// Lays the drafts over a freshly loaded collection, in place. Whoever still needs the examples of
// the files must copy them before the call.
void apply_mock_drafts(model::Collection& collection, const DraftMap& drafts) {
    for (const auto& [path, draft] : drafts) {
        const auto loaded = std::ranges::find_if(collection.requests, [&](const model::RequestEntry& entry) {
            return model::same_path(entry.path, path);
        });
        if (loaded != collection.requests.end()) {
            // Just the examples come from the draft; URL, method and the other fields stay as
            // loaded from the file.
            loaded->request.examples = draft.request.examples;
        } else if (!draft.saved_examples) {
            collection.requests.push_back({path, draft.request});
        }
    }
}

// The route at an index belongs to the request at that index, and this order is also the order of
// the matches.
std::vector<MockRoute> build_mock_routes(const std::vector<model::RequestEntry>& requests,
                                         const vars::VariableScopes& scopes, const vars::SecretStore& secrets,
                                         const std::optional<std::string>& upstream_path) {
    std::vector<MockRoute> routes;
    routes.reserve(requests.size());
    for (const auto& entry : requests) {
        MockRoute route = route_from_request(entry.request);
        route.request_path = entry.path;
        route.request_path_text = base::to_forward_slashes(entry.path);
        prepare_example_answers(route);
        // This prefix is added before the upstream's, and match_after_prefixes stops at the first
        // that fits, so the variable's own path has precedence.
        if (auto prefix = variable_prefix(entry.request.url, scopes, secrets)) {
            route.base_prefixes.push_back(std::move(*prefix));
        }
        // Lets a route for "/users" also answer "/v1/users" when the upstream path is "/v1". An
        // absolute URL is left out because its own path is already complete. The search avoids
        // trying the same prefix twice.
        if (upstream_path && entry.request.url.find("://") == std::string::npos &&
            std::ranges::find(route.base_prefixes, *upstream_path) == route.base_prefixes.end()) {
            route.base_prefixes.push_back(*upstream_path);
        }
        routes.push_back(std::move(route));
    }
    return routes;
}

namespace {

using Pieces = std::vector<std::string_view>;

// The parameters when the route's segments match the pieces of a path; literals are compared
// before anything is built, so a miss costs no allocation.
std::optional<RouteParams> match_pieces(const MockRoute& route, model::Method method, const Pieces& pieces) {
    // The counts must agree before anything else, since the loops below index the segments by the
    // position of the piece.
    if (method != route.method || pieces.size() != route.segments.size()) return std::nullopt;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const RouteSegment& segment = route.segments[i];
        if (segment.kind == RouteSegment::Kind::literal && segment.text != pieces[i]) return std::nullopt;
    }
    RouteParams params;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const RouteSegment& segment = route.segments[i];
        // When a name occurs twice, as in "/a/{{id}}/b/{{id}}", the later piece wins.
        if (segment.kind == RouteSegment::Kind::parameter) params.insert_or_assign(segment.text, std::string(pieces[i]));
    }
    return params;
}

// The path after a base prefix, "/" when nothing follows; nothing when the path does not go on
// after the prefix at a "/".
std::optional<std::string> rest_after(std::string_view path, std::string_view written_prefix) {
    // Trimming lets the remainder keep its leading slash. For "/v1", the path "/v1/users" leaves
    // "/users" and "/v1" itself leaves "/", but "/v10/users" leaves "0/users" and is refused. An
    // empty prefix leaves the whole path.
    const std::string_view prefix = without_trailing_slashes(written_prefix);
    if (!path.starts_with(prefix)) return std::nullopt;
    std::string rest(path.substr(prefix.size()));
    if (rest.empty()) rest = "/";
    if (!rest.starts_with('/')) return std::nullopt;
    return rest;
}

// One request's paths after each base prefix met, split once.
class PrefixRests {
public:
    // Keeps a view of the path, so the text must live as long as this object. Copying is off
    // because the copied pieces would still point into the texts of the original.
    explicit PrefixRests(std::string_view path) : path_(path) {}
    PrefixRests(const PrefixRests&) = delete;
    PrefixRests& operator=(const PrefixRests&) = delete;

    // `text` is empty when the path does not go on after `prefix`, and that miss is remembered
    // like a hit. `pieces` are views into `text`, so an entry must not be moved or changed once it
    // is filled.
    struct Rest {
        std::string prefix;
        std::optional<std::string> text;
        Pieces pieces;
    };

    // The returned reference stays valid while later prefixes are added, because a deque does not
    // move its elements when it grows at the end.
    const Rest& after(const std::string& prefix) {
        if (rests_) {
            for (const Rest& r : *rests_) {
                if (r.prefix == prefix) return r;
            }
        }
        // Made only when a route has prefixes: an empty deque already allocates.
        if (!rests_) rests_.emplace();
        // The entry is created first and filled in place. Splitting a local text and then moving
        // it in could leave the pieces pointing at the old place, as short strings keep their
        // characters inside the object.
        Rest& r = rests_->emplace_back();
        r.prefix = prefix;
        r.text = rest_after(path_, prefix);
        if (r.text) r.pieces = path_pieces(*r.text);
        return r;
    }

private:
    std::string_view path_;
    std::optional<std::deque<Rest>> rests_;  // stable addresses: the pieces point into the texts
};

// The first pass over one route: a route without base prefixes matches the whole path, one with
// them the rest after its first prefix that gives a match.
std::optional<RouteMatch> match_after_prefixes(const std::vector<MockRoute>& routes, std::size_t i,
                                               model::Method method, const Pieces& whole, PrefixRests& rests) {
    const MockRoute& route = routes[i];
    // Tested before the prefixes, so that routes of other methods do not cause any path to be cut
    // and split.
    if (route.method != method) return std::nullopt;
    if (route.base_prefixes.empty()) {
        if (auto params = match_pieces(route, method, whole)) return RouteMatch{i, std::move(*params), std::nullopt};
        return std::nullopt;
    }
    // Two prefixes may both fit the path, for example "" and "/v1" for "/v1/users". The next one
    // is tried when the remainder of the first does not match the segments.
    for (const std::string& prefix : route.base_prefixes) {
        const auto& rest = rests.after(prefix);
        if (!rest.text) continue;
        if (auto params = match_pieces(route, method, rest.pieces)) return RouteMatch{i, std::move(*params), *rest.text};
    }
    return std::nullopt;
}

// The second pass, when the first found nothing: every route on the whole path; a route with base
// prefixes then keeps the whole path as its remainder.
std::optional<RouteMatch> match_whole_path(const std::vector<MockRoute>& routes, std::size_t i, model::Method method,
                                           const Pieces& whole, std::string_view path) {
    auto params = match_pieces(routes[i], method, whole);
    if (!params) return std::nullopt;
    std::optional<std::string> remainder;
    // A route "{{base}}/users" whose prefix is "/v1" is matched here by a plain "/users", with
    // "/users" as the remainder. Routes without prefixes carry no remainder, as in the first pass.
    if (!routes[i].base_prefixes.empty()) remainder = std::string(path);
    return RouteMatch{i, std::move(*params), std::move(remainder)};
}

}  // namespace

// Compares the whole path and ignores the route's base prefixes.
std::optional<RouteParams> match_route(const MockRoute& route, model::Method method, std::string_view path) {
    if (method != route.method) return std::nullopt;
    return match_pieces(route, method, path_pieces(path));
}

std::vector<RouteMatch> match_routes(const std::vector<MockRoute>& routes, model::Method method,
                                     std::string_view path) {
    std::vector<RouteMatch> matches;
    const Pieces whole = path_pieces(path);
    PrefixRests rests(path);
    for (std::size_t i = 0; i < routes.size(); ++i) {
        if (auto match = match_after_prefixes(routes, i, method, whole, rests)) matches.push_back(std::move(*match));
    }
    // One match in the first pass, on whatever route, rules out the second pass for all of them. A
    // route that would fit just by its whole path is then not reported.
    if (!matches.empty()) return matches;
    for (std::size_t i = 0; i < routes.size(); ++i) {
        if (auto match = match_whole_path(routes, i, method, whole, path)) matches.push_back(std::move(*match));
    }
    return matches;
}

// Groups the routes by method and number of segments, then splits each group by the literal at one
// position. For "/users/a", "/users/b" and "/users/{{id}}", position 0 has one distinct literal
// and position 1 has two, so position 1 is chosen. "a" and "b" get lists of their own and the
// third route goes to `others`.
RouteIndex::RouteIndex(const std::vector<MockRoute>& routes) {
    std::map<std::pair<int, std::size_t>, std::vector<std::size_t>> members;
    for (std::size_t i = 0; i < routes.size(); ++i) {
        members[{static_cast<int>(routes[i].method), routes[i].segments.size()}].push_back(i);
        // Collects each distinct prefix once over all routes, so that a lookup cuts the path once
        // per prefix and not once per route.
        for (const std::string& prefix : routes[i].base_prefixes) {
            if (std::ranges::find(prefixes_, prefix) == prefixes_.end()) prefixes_.push_back(prefix);
        }
    }
    for (auto& [key, indices] : members) {
        Group& group = groups_[key];
        std::size_t best_count = 0;
        for (std::size_t position = 0; position < key.second; ++position) {
            std::set<std::string_view> literals;
            for (const std::size_t i : indices) {
                const RouteSegment& segment = routes[i].segments[position];
                if (segment.kind == RouteSegment::Kind::literal) literals.insert(segment.text);
            }
            // Strictly greater, so the leftmost position wins a tie, and a position without
            // literals is never chosen.
            if (literals.size() > best_count) {
                best_count = literals.size();
                group.position = position;
            }
        }
        for (const std::size_t i : indices) {
            // The value -1 marks a group with no position to split by, such as routes for "/" or
            // made up of parameters alone. Routes with a parameter at the chosen position fit any
            // piece there, so they too must be tried each time.
            if (group.position == static_cast<std::size_t>(-1) ||
                routes[i].segments[group.position].kind != RouteSegment::Kind::literal) {
                group.others.push_back(i);
            } else {
                group.by_literal[routes[i].segments[group.position].text].push_back(i);
            }
        }
    }
}

// Appends to `out` without clearing it, so that one list can gather several lookups. The result
// may hold routes that do not match, as literals at other positions are not compared here.
void RouteIndex::candidates(model::Method method, const std::vector<std::string_view>& pieces,
                            std::vector<std::size_t>& out) const {
    const auto found = groups_.find({static_cast<int>(method), pieces.size()});
    if (found == groups_.end()) return;
    const Group& group = found->second;
    const std::size_t start = out.size();
    out.insert(out.end(), group.others.begin(), group.others.end());
    // The index into `pieces` is in range: the group was found by their number, and its position
    // is below that number.
    if (group.position != static_cast<std::size_t>(-1)) {
        if (const auto literal = group.by_literal.find(pieces[group.position]); literal != group.by_literal.end()) {
            out.insert(out.end(), literal->second.begin(), literal->second.end());
            if (!group.others.empty()) {
                // Both lists are ascending, since the constructor added the indices in order, and
                // the merge keeps them so: `others` with 2 and a literal list with 0 give 0, 2. It
                // begins at `start`, leaving what earlier calls appended untouched.
                std::inplace_merge(out.begin() + static_cast<std::ptrdiff_t>(start),
                                   out.begin() + static_cast<std::ptrdiff_t>(start + group.others.size()), out.end());
            }
        }
    }
}

std::vector<RouteMatch> match_routes(const std::vector<MockRoute>& routes, const RouteIndex& index,
                                     model::Method method, std::string_view path) {
    // The lists of a lookup are kept by the thread and reused (matching never waits), so that
    // a lookup allocates nothing but its matches. bench_mock_hot_paths, "route lookup" (1,000
    // routes, two cores): 210-290 ns per lookup with the thread's lists against 295-400 ns with
    // fresh lists for every lookup.
    thread_local RouteLookupLists lists;
    return match_routes(routes, index, method, path, lists);
}

// Works in the caller's lists, which must not be shared by two lookups at once. Their old contents
// do not matter, as split_path clears one and the other is cleared here. After the return `whole`
// still holds views into `path`, so it must not be read once that text is gone.
std::vector<RouteMatch> match_routes(const std::vector<MockRoute>& routes, const RouteIndex& index,
                                     model::Method method, std::string_view path, RouteLookupLists& lists) {
    std::vector<RouteMatch> matches;
    Pieces& whole = lists.whole;
    std::vector<std::size_t>& candidates = lists.candidates;
    split_path(path, whole);
    candidates.clear();
    PrefixRests rests(path);
    index.candidates(method, whole, candidates);
    // A route can get in through a prefix that is not its own. That does no harm, because
    // match_after_prefixes tries each route with its own prefixes only.
    for (const std::string& prefix : index.prefixes()) {
        const auto& rest = rests.after(prefix);
        if (rest.text) index.candidates(method, rest.pieces, candidates);
    }
    // One list of candidates is ascending and free of repeats already.
    if (!index.prefixes().empty()) {
        // Several lookups may add the same route and break the order. Sorting brings back route
        // order, and dropping repeats keeps a route from being reported twice.
        std::ranges::sort(candidates);
        const auto [first_duplicate, last] = std::ranges::unique(candidates);
        candidates.erase(first_duplicate, last);
    }
    for (const std::size_t i : candidates) {
        if (auto match = match_after_prefixes(routes, i, method, whole, rests)) matches.push_back(std::move(*match));
    }
    if (!matches.empty()) return matches;
    // The second pass ignores prefixes, so the candidates are looked up again for the whole path
    // alone. This single lookup is already in order and needs no sorting.
    candidates.clear();
    index.candidates(method, whole, candidates);
    for (const std::size_t i : candidates) {
        if (auto match = match_whole_path(routes, i, method, whole, path)) matches.push_back(std::move(*match));
    }
    return matches;
}

}  // namespace kv::mock
