#pragma once
// Routes of the mock server: a saved request's method and URL path cut into segments, with the
// path prefixes an incoming path may carry in front of it, and the matching of an incoming
// method and path against them. Pure functions; the compiled rules keep the route list.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mock/answer.hpp"
#include "mock/draft.hpp"
#include "model/collection.hpp"
#include "model/request.hpp"
#include "vars/resolve.hpp"
#include "vars/secret_store.hpp"

namespace kv::mock {

// One segment of a route path: a literal matches the same bytes; a parameter matches any segment
// and captures it under `text`, its name.
struct RouteSegment {
    enum class Kind { literal, parameter };
    Kind kind = Kind::literal;
    std::string text;

    bool operator==(const RouteSegment&) const = default;
};

// An example's answer worked out once, when the routes are built, for the parts that no template
// changes: the headers as the answer sends them and the body cut at its templates. The answer is
// literals[0], then each template rendered (written as a JSON string for a JSON body) followed by
// the next literal; a body without templates is its one literal.
struct PreparedExample {
    // False when the example's headers hold a template, a mapping key of its body does, or the body
    // cannot be written at all: then the answer is built in full for every request.
    bool ready = false;
    HeaderPairs headers;
    std::vector<std::string> literals;
    std::vector<std::string> templates;
    bool json_strings = false;
};

struct MockRoute {
    std::filesystem::path request_path;  // relative to the collection folder
    std::string name;
    std::vector<RouteSegment> segments;
    // Prefixes an incoming path may carry before the route path: at most two, the base-address
    // variable's first, then the collection upstream's.
    std::vector<std::string> base_prefixes;
    std::vector<model::Example> examples;
    bool passthrough = false;
    model::Method method = model::Method::get;
    // One for each example, made by prepare_example_answers; empty for a route built by hand,
    // whose answers are then built in full.
    std::vector<PreparedExample> prepared;
    // The request path with "/" separators, as traffic entries name it.
    std::string request_path_text;
};

// Captured parameters, ordered by name in byte order; looked up by any text.
using RouteParams = std::map<std::string, std::string, std::less<>>;

// A route that matched an incoming request, by its index in the route list.
struct RouteMatch {
    std::size_t route_index = 0;
    RouteParams params;
    std::optional<std::string> remainder;
};

// The path part of a request URL: query and fragment cut, scheme and host dropped, a leading
// {{variable}} dropped, always beginning with "/".
std::string route_path(std::string_view url);

// The route of a request, without request path and base prefixes.
MockRoute route_from_request(const model::Request& request);

// Lays the drafts over a freshly loaded collection, in map order: a draft of a loaded request
// gives it the draft's examples and nothing else (its URL, method and place stay); a draft of a
// request without a file yet is appended whole; a draft whose file is gone is left out.
void apply_mock_drafts(model::Collection& collection, const DraftMap& drafts);

// One route per request, in list order, with its base prefixes: the path of the URL its leading
// variable resolves to in `scopes`, and `upstream_path` for a URL without "://". A variable that
// does not resolve to an absolute URL gives no prefix and no error.
std::vector<MockRoute> build_mock_routes(const std::vector<model::RequestEntry>& requests,
                                         const vars::VariableScopes& scopes, const vars::SecretStore& secrets,
                                         const std::optional<std::string>& upstream_path);

// The captured parameters when method and the whole path match the route.
std::optional<RouteParams> match_route(const MockRoute& route, model::Method method, std::string_view path);

// Every route that matches after its prefixes, in route order; only when none does, every route
// that matches the whole path (its remainder then the whole path for a route with prefixes, absent
// for one without). The first match answers: there is no ranking by specificity; the others let
// the caller see requests of different APIs behind the same method and path.
std::vector<RouteMatch> match_routes(const std::vector<MockRoute>& routes, model::Method method,
                                     std::string_view path);

// Which routes can match a path at all: by method and number of segments, then by the literal at
// the position that tells the routes of that group apart best. It only narrows the scan: the
// routes it names are still tried in route order, so the matches are those of the full scan.
class RouteIndex {
public:
    RouteIndex() = default;
    explicit RouteIndex(const std::vector<MockRoute>& routes);

    // Ascending indices of the routes that may match these path pieces, appended to `out`.
    void candidates(model::Method method, const std::vector<std::string_view>& pieces,
                    std::vector<std::size_t>& out) const;
    // Every base prefix of any route, once.
    const std::vector<std::string>& prefixes() const { return prefixes_; }

private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    struct Group {
        std::size_t position = static_cast<std::size_t>(-1);  // none: every route is in `others`
        std::unordered_map<std::string, std::vector<std::size_t>, TextHash, std::equal_to<>> by_literal;
        std::vector<std::size_t> others;  // a parameter at the position
    };
    std::map<std::pair<int, std::size_t>, Group> groups_;
    std::vector<std::string> prefixes_;
};

// The same matches as match_routes, looking only at the routes the index names.
std::vector<RouteMatch> match_routes(const std::vector<MockRoute>& routes, const RouteIndex& index,
                                     model::Method method, std::string_view path);

// The lists an indexed lookup works in: the path's pieces and the candidate routes. The lookup
// above uses lists its thread keeps; this one takes them from the caller (bench_mock_hot_paths
// times fresh lists against the thread's).
struct RouteLookupLists {
    std::vector<std::string_view> whole;
    std::vector<std::size_t> candidates;
};
std::vector<RouteMatch> match_routes(const std::vector<MockRoute>& routes, const RouteIndex& index,
                                     model::Method method, std::string_view path, RouteLookupLists& lists);

}  // namespace kv::mock
