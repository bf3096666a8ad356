// Resolution and captures: resolutions per second of a typical request with 20 placeholders over
// four scopes of 50 variables (goal: at least 100,000 on one core), and the time of 10 JSON-path
// captures on a 1 MB body against one parse of that body (goal: a ratio of at most 1.2).

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "model/collection_meta.hpp"
#include "typical_request.hpp"
#include "vars/capture.hpp"
#include "vars/memory_secret_store.hpp"
#include "vars/resolve_request.hpp"

namespace kv::bench::resolve {

using namespace kv;

namespace {

// Times two independent benchmarks and prints one line for each: request resolution first, then
// JSON-path captures. Each builds its input before the clock starts, repeats the call under test,
// and takes the elapsed time from a steady clock, which wall-clock changes don't disturb. Both add
// something from the results to a sink and print its last digit, so the optimizer can't drop the
// timed work. The run counts come from the command line, with defaults.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The typical request with placeholders added until it holds 20, spread over the four scopes
// (names s0_.. in runtime, s1_.. in environment, s2_.. in collection, s3_.. in globals).
model::Request request_with_placeholders() {
    // The edits below build on this request: it must already hold a ValueMap body with at least
    // one entry, because the first entry's value is overwritten.
    model::Request r = bench::typical_request(1);
    // Already there: {{base}}, {{$guid}}, {{token}}.
    r.headers["X-Tenant"] = "{{s0_7}}";
    r.headers["X-Region"] = "{{s0_10}}";
    r.headers["X-Trace"] = "{{s1_12}}-{{s2_30}}";
    r.headers["User-Agent"] = "kelvanore/{{s3_49}}";
    r.params["region"] = "{{s2_3}}";
    r.params["sort"] = "{{s3_20}}";
    // Covers spaces inside the braces and two placeholders in one value.
    r.params["q"] = "{{ s1_40 }} and {{s0_44}}";
    auto& body = r.body->as<base::ValueMap>();
    body[0].second = base::Value{"{{s1_1}}"};
    body.emplace_back("owner", "{{s2_9}}");
    body.emplace_back("team", "{{s3_33}}");
    // Puts a placeholder in a key as well as in values, one level down.
    body.emplace_back("nested", base::ValueMap{{"{{s0_2}}", "{{s1_25}}"}, {"k", "{{s2_48}}"}});
    body.emplace_back("list", base::ValueList{"{{s3_0}}", "{{nested_ref}}"});
    return r;  // 20 placeholders
}

// Needs a positive count, as both printed figures divide by it.
void bench_resolve(int count) {
    std::vector<model::VariableMap> maps(4);
    for (int s = 0; s < 4; ++s) {
        for (int i = 0; i < 50; ++i) {
            // Values differ across scopes: s2_30 holds "value-230", s0_30 "value-30".
            maps[s][fmt::format("s{}_{}", s, i)] = fmt::format("value-{}", s * 100 + i);
        }
    }
    maps[1]["base"] = std::string("https://api.example.com");
    // Refers to the secret by name; the store below must hold an entry under the same "api-token".
    maps[2]["token"] = model::VariableSecret{"api-token"};
    maps[3]["nested_ref"] = std::string("{{s0_1}}/{{s1_2}}");
    // No placeholder reads the erased names. s3_49 stays because the User-Agent header uses it.
    maps[0].erase("s0_49");
    maps[1].erase("s1_49");  // keep 50 per scope
    maps[2].erase("s2_49");
    const vars::MemorySecretStore secrets(std::vector<std::pair<std::string, vars::SecretValue>>{{"api-token", "t0k3n"}});
    // Holds pointers into maps, so the vector must not grow or go away while scopes is in use.
    const vars::VariableScopes scopes{&maps[0], &maps[1], &maps[2], &maps[3]};
    const model::Request request = request_with_placeholders();

    // One untimed run first, so a request that can't be resolved is reported instead of being
    // measured.
    auto check = vars::resolve_request(request, scopes, secrets);
    if (!check) {
        std::fprintf(stderr, "resolution failed: %s\n", check.error().message.c_str());
        return;
    }
    std::size_t sink = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        auto r = vars::resolve_request(request, scopes, secrets);
        sink += r ? r->url.size() : 0;
    }
    const double s = seconds_since(start);
    // For example, 200,000 resolutions in 1.6 s print as 125,000 per second and 8 us each; the
    // goal equals 10 us each.
    std::printf("resolve_request: %d resolutions in %.3f s = %.0f per second (goal >= 100000), %.2f us each [%zu]\n",
                count, s, count / s, s / count * 1e6, sink % 10);
}

void bench_captures(int rounds) {
    std::string body = "{\"meta\":{\"total\":12345,\"page\":{\"next\":\"abc\",\"size\":50}},\"items\":[";
    // Size is checked before each item, so the body ends just past 1 MB with about 11,200 items,
    // enough for the index 9000 captured below.
    for (int i = 0; body.size() < 1'000'000; ++i) {
        if (i) body += ',';
        body += "{\"id\":" + std::to_string(i) + ",\"name\":\"item number " + std::to_string(i) +
                "\",\"price\":" + std::to_string(i) + ".25,\"active\":true,\"tags\":[\"a\",\"b\",\"c\"]}";
    }
    body += "]}";
    const model::StringMap captures{
        {"c0", "$.meta.total"},      {"c1", "$.meta.page.next"},     {"c2", "$.items[0].id"},
        {"c3", "$.items[100].name"}, {"c4", "$.items[5000].price"},  {"c5", "$.items[9000].tags"},
        {"c6", "$.items[1].active"}, {"c7", "$.items[7].tags[2]"},   {"c8", "$.meta.page"},
        {"c9", "$.missing.key"},
    };
    const std::vector<vars::HeaderPair> headers{{"Content-Type", "application/json"}};

    std::size_t sink = 0;
    auto start = std::chrono::steady_clock::now();
    // Baseline: a plain parse of the same text, averaged over the same number of rounds.
    for (int i = 0; i < rounds; ++i) {
        auto parsed = base::parse_json_value(body);
        sink += parsed ? parsed->size() : 0;
    }
    const double parse_s = seconds_since(start) / rounds;

    start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        // Takes the raw text, so any parsing it does counts in its time. With a 10 ms parse, the
        // goal allows 12 ms for all ten captures.
        auto out = vars::apply_captures(captures, headers, body);
        sink += out.size() + (out[2].value ? out[2].value->size() : 0);
    }
    const double capture_s = seconds_since(start) / rounds;
    std::printf("apply_captures: %zu-byte body, 10 captures %.2f ms, one parse %.2f ms, ratio %.3f (goal <= 1.2) [%zu]\n",
                body.size(), capture_s * 1e3, parse_s * 1e3, capture_s / parse_s, sink % 10);
}

}  // namespace

int main(int argc, char** argv) {
    // Both arguments are converted before either benchmark starts; std::stoi throws on text that
    // isn't a number.
    const int count = argc > 1 ? std::stoi(argv[1]) : 200'000;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 20;
    bench_resolve(count);
    bench_captures(rounds);
    return 0;
}

}  // namespace kv::bench::resolve
