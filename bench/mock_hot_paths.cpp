// Two steps of every mock answer, each beside its plain form in the same run: the route lookup
// through the index of 1,000 routes (the shape of bench_mock_server's collection) with the
// thread's own lists against fresh lists for every lookup, and the date header with the text
// kept for the second against formatting it for every response (and a whole 200 answer framed
// with it, for scale). Nine rounds, the two forms taking turns first; prints nanoseconds per
// call, min / median / max. Run it under `taskset -c 0,1` for the two-core figures.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "mock/connection.hpp"
#include "mock/route.hpp"
#include "model/request.hpp"

namespace kv::bench::mock_hot_paths {

namespace {

constexpr int hot_route_count = 1000;
constexpr int hot_folder_count = 20;
constexpr int hot_rounds = 9;

std::vector<kv::mock::MockRoute> hot_routes() {
    std::vector<kv::mock::MockRoute> routes;
    for (int i = 0; i < hot_route_count; ++i) {
        kv::model::Request request;
        request.method = kv::model::Method::get;
        request.url = "https://api.test/api/f" + std::to_string(i % hot_folder_count) + "/items" + std::to_string(i) +
                      "/{{id}}";
        routes.push_back(kv::mock::route_from_request(request));
    }
    return routes;
}

template <class F>
double hot_ns_per_call(int calls, F&& f) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) f(i);
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / calls;
}

void print_hot_spread(const char* what, std::vector<double> runs) {
    std::sort(runs.begin(), runs.end());
    std::printf("%-44s min %7.1f ns, median %7.1f ns, max %7.1f ns\n", what, runs.front(), runs[runs.size() / 2],
                runs.back());
}

// Times `a` and `b` for `calls` calls each, nine rounds, the first of the pair taking turns.
template <class A, class B>
void hot_pair(const char* name_a, A&& a, const char* name_b, B&& b, int calls) {
    std::vector<double> runs_a, runs_b;
    hot_ns_per_call(calls / 10, a);
    hot_ns_per_call(calls / 10, b);
    for (int round = 0; round < hot_rounds; ++round) {
        if (round % 2 == 0) {
            runs_a.push_back(hot_ns_per_call(calls, a));
            runs_b.push_back(hot_ns_per_call(calls, b));
        } else {
            runs_b.push_back(hot_ns_per_call(calls, b));
            runs_a.push_back(hot_ns_per_call(calls, a));
        }
    }
    print_hot_spread(name_a, runs_a);
    print_hot_spread(name_b, runs_b);
}

void route_lookup_rows() {
    const auto routes = hot_routes();
    const kv::mock::RouteIndex index(routes);
    std::vector<std::string> paths;
    for (int i = 0; i < 100; ++i) {
        const int r = i * 10;
        paths.push_back("/api/f" + std::to_string(r % hot_folder_count) + "/items" + std::to_string(r) + "/42");
    }
    std::size_t found = 0;
    hot_pair(
        "route lookup, the thread's lists:",
        [&](int i) {
            found += kv::mock::match_routes(routes, index, kv::model::Method::get, paths[i % paths.size()]).size();
        },
        "route lookup, fresh lists per lookup:",
        [&](int i) {
            kv::mock::RouteLookupLists lists;
            found += kv::mock::match_routes(routes, index, kv::model::Method::get, paths[i % paths.size()], lists).size();
        },
        200'000);
    if (found == 0) std::printf("no route matched\n");
}

// The date as a response would write it without the kept text: formatted into the header.
void hot_plain_date(std::string& out) {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[40];
    out.append(text, std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts));
}

void date_rows() {
    std::size_t bytes = 0;
    std::string header;
    hot_pair(
        "date header, kept for the second:",
        [&](int) {
            header.clear();
            header += kv::mock::imf_fixdate_now();
            bytes += header.size();
        },
        "date header, formatted per response:",
        [&](int) {
            header.clear();
            hot_plain_date(header);
            bytes += header.size();
        },
        2'000'000);
    kv::mock::HttpAnswer answer;
    answer.headers = {{"Content-Type", "application/json"}, {"X-Item", "42"}};
    answer.body = R"({"id":"42","name":"item","tags":["a","b","c"],"price":12.5})";
    std::string out;
    std::vector<double> framed;
    for (int round = 0; round < hot_rounds; ++round) {
        framed.push_back(hot_ns_per_call(1'000'000, [&](int) {
            out.clear();
            kv::mock::append_response(out, answer, false, false);
            bytes += out.size();
        }));
    }
    print_hot_spread("a 200 answer framed (kept date):", framed);
    if (bytes == 0) std::printf("nothing framed\n");
}

}  // namespace

int main(int, char**) {
    route_lookup_rows();
    date_rows();
    return 0;
}

}  // namespace kv::bench::mock_hot_paths
