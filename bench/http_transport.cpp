// Figures of the HTTP transport, one section after another; each section prints its own lines
// and answers whether it could run. Run with a section name to run only that section.
//
// url_parse: WHATWG URL parses per second on one core, for the kind of http(s) addresses that
// requests carry (target: at least one million a second), and the same with resolving against a
// base as a redirect's Location does.
//
// keep_alive: 2,000 keep-alive GETs to a loopback server through our client with 200 cookies in
// its jar, against a bare libcurl easy handle doing the same (target: under 0.1 ms added per
// request). concurrent: 16 tasks sending 200 GETs each at once. abandon: the time from
// abandoning the wait on a stalled transfer until the server sees the connection go (target:
// under 5 ms).

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.hpp"

#ifdef KELVANORE_BENCH_SERVERS
#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "base/runtime.hpp"
#include "http/client.hpp"
#include "support/http_servers.hpp"
#endif

namespace kv::bench::http_transport {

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

#ifdef KELVANORE_BENCH_SERVERS

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

kv::base::Runtime& bench_runtime() {
    static kv::http::CurlGlobal curl;
    static kv::base::Runtime rt(4, 2);
    return rt;
}

kv::test::TestServer& small_server() {
    static kv::test::TestServer server([](const kv::test::TestRequest&) {
        kv::test::TestResponse res;
        res.headers = {{"Content-Type", "application/json"}};
        res.body = R"({"ok":true,"items":[1,2,3]})";
        return res;
    });
    return server;
}

// GETs through the client, one after another, in one task; false on the first failure.
bool client_gets(const kv::http::SharedClient& client, const kv::base::Url& url, int count) {
    bool ok = true;
    bench_runtime().block_on([&]() -> kv::base::Task<void> {
        for (int i = 0; i < count && ok; ++i) {
            kv::http::OutgoingRequest r;
            r.url = url;
            auto exchange = client->send(std::move(r));
            kv::http::SendResult result = co_await std::move(exchange);
            ok = result && result->status == 200;
        }
    }());
    return ok;
}

std::size_t ignore_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

bool keep_alive() {
    constexpr int n = 2000;
    const std::string at = small_server().url("/items");
    auto jar = std::make_shared<kv::http::CookieJar>();
    const auto url = kv::base::parse_url(at);
    // 200 cookies: 20 that the request sends, 180 for other paths and hosts.
    for (int i = 0; i < 200; ++i) {
        const std::string path = i < 20 ? "/" : fmt::format("/other{}", i);
        std::vector<std::string> line{fmt::format("c{}=value{}; Path={}", i, i, path)};
        jar->store_response(line, *url);
    }
    auto client = kv::http::build_client_with_jar({}, jar);
    if (!client) return false;
    if (!client_gets(*client, *url, 50)) return false;  // warm: connection and pool
    const auto ours_start = Clock::now();
    if (!client_gets(*client, *url, n)) {
        std::printf("keep_alive: a GET failed\n");
        return false;
    }
    const double ours = ms_since(ours_start);

    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, at.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &ignore_body);
    for (int i = 0; i < 50; ++i) curl_easy_perform(easy);
    const auto bare_start = Clock::now();
    for (int i = 0; i < n; ++i) {
        if (curl_easy_perform(easy) != CURLE_OK) {
            std::printf("keep_alive: a bare GET failed\n");
            curl_easy_cleanup(easy);
            return false;
        }
    }
    const double bare = ms_since(bare_start);
    curl_easy_cleanup(easy);
    std::printf("keep_alive: our client %.1f us/request (200 cookies in the jar), bare libcurl easy handle %.1f us/request\n",
                ours * 1000 / n, bare * 1000 / n);
    std::printf("keep_alive: %.3f ms added per request (target < 0.1)\n", (ours - bare) / n);
    return true;
}

bool concurrent() {
    constexpr int tasks = 16, each = 200;
    const auto url = kv::base::parse_url(small_server().url("/items"));
    auto client = kv::http::build_client_with_jar({}, std::make_shared<kv::http::CookieJar>());
    if (!client) return false;
    std::atomic<int> left{tasks};
    std::atomic<int> failures{0};
    std::promise<void> done;
    const auto start = Clock::now();
    for (int t = 0; t < tasks; ++t) {
        bench_runtime().spawn([](kv::http::SharedClient c, kv::base::Url u, std::atomic<int>& left_, std::atomic<int>& failed,
                                 std::promise<void>& all) -> kv::base::Task<void> {
            for (int i = 0; i < each; ++i) {
                kv::http::OutgoingRequest r;
                r.url = u;
                auto exchange = c->send(std::move(r));
                kv::http::SendResult result = co_await std::move(exchange);
                if (!result || result->status != 200) ++failed;
            }
            if (--left_ == 0) all.set_value();
        }(*client, *url, left, failures, done));
    }
    done.get_future().wait();
    const double elapsed = ms_since(start);
    std::printf("concurrent: %d tasks x %d GETs in %.1f ms, %.0f requests/s, %d failed\n", tasks, each, elapsed,
                tasks * each * 1000.0 / elapsed, failures.load());
    return failures == 0;
}

bool abandon() {
    auto client = kv::http::build_client_with_jar({}, nullptr);
    if (!client) return false;
    std::vector<double> times;
    for (int round = 0; round < 20; ++round) {
        kv::test::RawServer stall("", kv::test::RawServer::After::stall);
        const auto url = kv::base::parse_url(stall.url());
        boost::asio::cancellation_signal signal;
        std::promise<void> ended;
        auto send = [](kv::http::SharedClient c, kv::base::Url u) -> kv::base::Task<void> {
            kv::http::OutgoingRequest r;
            r.url = std::move(u);
            auto exchange = c->send(std::move(r));
            static_cast<void>(co_await std::move(exchange));
        };
        auto strand = bench_runtime().make_strand();
        boost::asio::co_spawn(strand, send(*client, *url),
                              boost::asio::bind_cancellation_slot(signal.slot(), [&ended](std::exception_ptr) { ended.set_value(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::promise<Clock::time_point> emitted;
        boost::asio::post(strand, [&] {
            emitted.set_value(Clock::now());
            signal.emit(boost::asio::cancellation_type::terminal);
        });
        const Clock::time_point t0 = emitted.get_future().get();
        ended.get_future().wait();
        for (int i = 0; i < 2000 && !stall.last_peer_close(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (!stall.last_peer_close()) {
            std::printf("abandon: the transfer was not removed\n");
            return false;
        }
        times.push_back(std::chrono::duration<double, std::milli>(*stall.last_peer_close() - t0).count());
    }
    std::sort(times.begin(), times.end());
    std::printf("abandon: stalled transfer removed %.2f ms (median), %.2f ms (max) after the wait was abandoned (target < 5)\n",
                times[times.size() / 2], times.back());
    return true;
}

#endif

struct Section {
    const char* name;
    bool (*run)();
};

const Section sections[] = {
    {"url_parse", &url_parse},
#ifdef KELVANORE_BENCH_SERVERS
    {"keep_alive", &keep_alive},
    {"concurrent", &concurrent},
    {"abandon", &abandon},
#endif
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

}  // namespace kv::bench::http_transport
