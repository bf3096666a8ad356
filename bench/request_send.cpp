// Figures of request_send through the real command path (command table and application state,
// as --bridge uses them), against a keep-alive loopback server run in process.
//
// overhead: 1,000 sends of one GET from a small collection without scripts, against the same
// GET through a bare libcurl easy handle (target: under 3 ms added per send on 2 cores).
// run: a collection of 100 saved requests sent one after another, without scripts and with a
// one-line post-response test each; total, p50 and p99 (target: the run without scripts under
// 1 s on 2 cores). cancel: the time from request_cancel to the "cancelled" reply during a
// stalled exchange.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#ifdef KELVANORE_BENCH_SERVERS
#include <curl/curl.h>

#include "support/http_servers.hpp"
#include "support/in_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

json send_args(const std::filesystem::path& root, json request, const std::string& id) {
    return {{"root", root.string()}, {"request", std::move(request)}, {"globals", json::object()},
            {"runtime", json::object()}, {"sendId", id}};
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())));
    return values[at];
}

}  // namespace

int main() {
#ifdef KELVANORE_SCRIPT_HOST
    ::setenv("KELVANORE_SCRIPT_HOST", KELVANORE_SCRIPT_HOST, 0);
#endif
    kv::test::TestServer server([](const kv::test::TestRequest&) {
        return kv::test::TestResponse{200, {{"Content-Type", "application/json"}}, "{\"ok\":true}"};
    });
    kv::test::InProcess app;
    const std::filesystem::path small = app.root() / "small";
    std::filesystem::create_directories(small);
    std::ofstream(small / "collection.yaml") << "name: Small\n";
    for (int i = 0; i < 5; ++i) {
        std::ofstream(small / ("r" + std::to_string(i) + ".yaml")) << "name: r" << i << "\nmethod: GET\nurl: " << server.url("/") << "\n";
    }
    const json get = {{"name", "get"}, {"method", "GET"}, {"url", server.url("/item")}};

    // overhead
    constexpr int sends = 1000;
    for (int i = 0; i < 20; ++i) app.call("request_send", send_args(small, get, "warm"));
    auto start = Clock::now();
    for (int i = 0; i < sends; ++i) {
        auto reply = app.call("request_send", send_args(small, get, "s"));
        if (!reply.ok || reply.value["status"] != 200) {
            std::printf("overhead: send failed: %s\n", reply.value.dump().c_str());
            return 1;
        }
    }
    const double ours = ms_since(start) / sends;

    CURL* easy = curl_easy_init();
    const std::string url = server.url("/item");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    for (int i = 0; i < 20; ++i) curl_easy_perform(easy);
    start = Clock::now();
    for (int i = 0; i < sends; ++i) curl_easy_perform(easy);
    const double bare = ms_since(start) / sends;
    curl_easy_cleanup(easy);
    std::printf("overhead: request_send %.3f ms per send, bare libcurl %.3f ms, added %.3f ms, ratio %.2f\n", ours,
                bare, ours - bare, ours / bare);

    // run of 100 saved requests
    for (bool scripted : {false, true}) {
        const std::filesystem::path root = app.root() / (scripted ? "hundred-tests" : "hundred");
        std::filesystem::create_directories(root);
        std::ofstream(root / "collection.yaml") << "name: Hundred\n";
        std::vector<json> requests;
        for (int i = 0; i < 100; ++i) {
            json r = {{"name", "r" + std::to_string(i)}, {"method", "GET"}, {"url", server.url("/r/" + std::to_string(i))}};
            std::ofstream file(root / ("r" + std::to_string(i) + ".yaml"));
            file << "name: r" << i << "\nmethod: GET\nurl: " << server.url("/r/" + std::to_string(i)) << "\n";
            if (scripted) {
                const std::string test = "pm.test('ok', () => pm.expect(pm.response.code).to.equal(200));";
                file << "script:\n  post_response: \"" << test << "\"\n";
                r["script"] = {{"post_response", test}};
            }
            requests.push_back(std::move(r));
        }
        std::vector<double> each;
        start = Clock::now();
        for (const json& r : requests) {
            const auto one = Clock::now();
            auto reply = app.call("request_send", send_args(root, r, "run"));
            each.push_back(ms_since(one));
            if (!reply.ok) std::printf("run: send failed: %s\n", reply.value.dump().c_str());
        }
        std::printf("run (%s): 100 requests in %.1f ms, p50 %.3f ms, p99 %.3f ms\n",
                    scripted ? "post-response test each" : "no scripts", ms_since(start), percentile(each, 0.5),
                    percentile(each, 0.99));
    }

    // cancel
    kv::test::RawServer stall("", kv::test::RawServer::After::stall);
    std::vector<double> cancels;
    for (int i = 0; i < 20; ++i) {
        const std::string id = "c" + std::to_string(i);
        auto pending = std::async(std::launch::async, [&] {
            auto reply = app.call("request_send", send_args(small, {{"name", "c"}, {"method", "GET"}, {"url", stall.url()}}, id));
            return std::make_pair(reply, Clock::now());
        });
        // Give the send time to reach its exchange before cancelling it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Clock::time_point cancelled_at;
        for (;;) {
            cancelled_at = Clock::now();
            if (app.call("request_cancel", {{"sendId", id}}).value == true) break;
            std::this_thread::yield();
        }
        auto [reply, replied_at] = pending.get();
        if (reply.ok || reply.value["code"] != "cancelled") std::printf("cancel: unexpected %s\n", reply.value.dump().c_str());
        cancels.push_back(std::chrono::duration<double, std::milli>(replied_at - cancelled_at).count());
    }
    std::printf("cancel: request_cancel to the cancelled reply, p50 %.3f ms, max %.3f ms (20 stalled sends)\n",
                percentile(cancels, 0.5), *std::max_element(cancels.begin(), cancels.end()));
    return 0;
}
#else
int main() {
    std::printf("request_send: built without the loopback test servers; nothing to measure\n");
    return 0;
}
#endif
