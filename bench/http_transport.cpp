// Figures of the HTTP transport, one section after another; each section prints its own lines
// and answers whether it could run. Run with a section name to run only that section.
//
// url_parse: WHATWG URL parses per second on one core, for the kind of http(s) addresses that
// requests carry (target: at least one million a second), and the same with resolving against a
// base as a redirect's Location does.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.hpp"

namespace {

using Clock = std::chrono::steady_clock;

const char* const typical_urls[] = {
    "https://api.example.com/v1/users",
    "https://api.example.com/v1/users/42?include=orders&limit=50",
    "http://localhost:8080/health",
    "https://petstore.swagger.io/v2/pet/findByStatus?status=available",
    "http://127.0.0.1:3000/api/items?page=2&sort=-created_at",
    "https://auth.example.org/oauth/token",
    "https://EXAMPLE.com:443/a/b/../c/./d?q=a%20b#section",
    "https://user:secret@staging.internal.example.net:8443/graphql",
};

const char* const locations[] = {"/login", "../other?x=1", "https://cdn.example.com/a.json", "next"};

// Parses the list again and again for about `seconds`; returns parses per second.
template <class Parse>
double rate(double seconds, Parse&& parse) {
    std::size_t count = 0, sink = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
        for (int round = 0; round < 1000; ++round) sink += parse(count++);
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    if (sink == 0) std::printf("(no output)\n");
    return static_cast<double>(count) / elapsed;
}

bool url_parse() {
    constexpr std::size_t n = std::size(typical_urls);
    for (const char* u : typical_urls) {
        if (!kv::base::parse_url(u)) {
            std::printf("url_parse: %s does not parse\n", u);
            return false;
        }
    }
    const double absolute = rate(1.0, [&](std::size_t i) {
        auto url = kv::base::parse_url(typical_urls[i % n]);
        return url ? url->path.size() + 1 : 0;
    });
    const double with_href = rate(1.0, [&](std::size_t i) {
        auto url = kv::base::parse_url(typical_urls[i % n]);
        return url ? url->href().size() : 0;
    });
    const auto base = kv::base::parse_url("https://api.example.com/v1/users/42?x=1");
    const double resolved = rate(1.0, [&](std::size_t i) {
        auto url = kv::base::parse_url(locations[i % std::size(locations)], *base);
        return url ? url->path.size() + 1 : 0;
    });
    std::printf("url_parse: %.2f million parses/s of typical http(s) URLs on one core (target >= 1)\n",
                absolute / 1e6);
    std::printf("url_parse: %.2f million parses/s with the href written\n", with_href / 1e6);
    std::printf("url_parse: %.2f million Location resolutions/s against a base\n", resolved / 1e6);
    return true;
}

struct Section {
    const char* name;
    bool (*run)();
};

const Section sections[] = {
    {"url_parse", &url_parse},
};

}  // namespace

int main(int argc, char** argv) {
    int status = 0;
    for (const Section& s : sections) {
        if (argc > 1 && std::strcmp(argv[1], s.name) != 0) continue;
        if (!s.run()) status = 1;
    }
    return status;
}
