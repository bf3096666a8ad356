// The mock server on a real port: example answers byte for byte, the guards and error answers,
// traffic entries, and ending a session while a request is in flight.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <thread>

#include "mock/handler.hpp"
#include "mock/record.hpp"
#include "mock/server_state.hpp"
#include "mock_server.hpp"
#include "support/http_servers.hpp"

using kv::mock::MockMode;
using kv::test::exchange_raw;
using kv::test::MockFixture;
using kv::test::simple_request;

namespace {

constexpr std::string_view users_request =
    "name: User\nmethod: GET\nurl: '{{base_url}}/users/{{id}}'\nexamples:\n"
    "- name: Found\n  status: 201\n  headers:\n    X-Id: '{{id}}'\n    Content-Length: '99'\n  body:\n    id: '{{id}}'\n    ok: true\n"
    "- name: Text\n  status: 200\n  body: plain {{id}}\n  when:\n    header:\n      X-Mode: text\n";

struct ServerServed : MockFixture {
    explicit ServerServed(const std::string& meta_tail = "") {
        folder.write("collection.yaml", "name: Demo\nvariables:\n  base_url: https://api.test\n" + meta_tail);
        folder.write("users.yaml", users_request);
        folder.write("bad.yaml",
                     "name: Bad\nmethod: GET\nurl: /bad\nexamples:\n- name: B\n  status: 200\n  headers:\n    'a b': x\n");
        folder.write("empty.yaml", "name: Empty\nmethod: GET\nurl: /empty\n");
    }
};

}  // namespace

TEST(MockServer, ExampleAnswerByteForByte) {
    ServerServed served;
    served.start(MockMode::mock);
    const auto answer = exchange_raw(served.port(), simple_request("GET", "/users/42?x=1"));
    EXPECT_EQ(answer.status, 201);
    EXPECT_TRUE(answer.head.starts_with("HTTP/1.1 201 Created\r\nx-id: 42\r\ncontent-type: application/json\r\ndate: "))
        << answer.head;
    EXPECT_EQ(answer.header("content-length"), "21");
    EXPECT_EQ(answer.body, R"({"id":"42","ok":true})");

    const auto entry = served.last_entry();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->event.id, 1u);
    EXPECT_EQ(entry->event.route, "User");
    EXPECT_EQ(entry->event.request_path, "users.yaml");
    EXPECT_EQ(entry->event.status, 201);
    EXPECT_EQ(entry->event.query, "x=1");
    // The entry keeps the answer as built, its own content-length included.
    EXPECT_EQ(entry->response.headers,
              (kv::mock::HeaderPairs{{"Content-Length", "99"}, {"X-Id", "42"}, {"content-type", "application/json"}}));

    const auto text = exchange_raw(served.port(), simple_request("GET", "/users/7", "X-Mode: text\r\n"));
    EXPECT_EQ(text.status, 200);
    EXPECT_EQ(text.header("content-length"), "7");
    EXPECT_EQ(text.header("content-type"), "text/plain");
    EXPECT_EQ(text.body, "plain 7");
    EXPECT_EQ(served.traffic_size(), 2u);
}

TEST(MockServer, GuardsAndErrorAnswers) {
    ServerServed served("mock:\n  chaos: 0\n");
    served.start(MockMode::mock);
    const std::string huge_head = "GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n";
    const struct {
        const char* name;
        std::string request;
        int status;
        std::string body;  // empty: not checked
        bool entry;
    } cases[] = {
        {"foreign host", "GET /users/1 HTTP/1.1\r\nHost: evil.test\r\nContent-Length: 3\r\n\r\nabc", 403,
         R"({"code":"host_not_allowed","message":"requests must use localhost or an IP address as host"})", true},
        {"no route", simple_request("GET", "/nothing"), 404, R"({"code":"no_route","message":"no route matches this request"})", true},
        {"no examples", simple_request("GET", "/empty"), 404, R"({"code":"no_examples","message":"route has no examples"})", true},
        {"header name that cannot be sent", simple_request("GET", "/bad"), 500,
         R"({"code":"mock_error","message":"cannot build response"})", true},
        {"extension method", simple_request("get", "/users/1"), 201, "", true},
        {"TRACE matches nothing", simple_request("TRACE", "/users/1"), 404, "", true},
        {"head too large", huge_head, 431, "", false},
        {"broken head", "GET / HTTP/1.1\r\nBad Header\r\n\r\n", 400, "", false},
        {"cut-off body", "POST /users/1 HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\nabc", 413,
         R"({"code":"body_too_large","message":"request body exceeds 32 MB"})", true},
    };
    for (const auto& c : cases) {
        const std::size_t before = served.traffic_size();
        kv::test::RawAnswer answer;
        if (std::string_view(c.name) == "cut-off body") {
            const int fd = kv::test::connect_to(served.port());
            kv::test::send_all(fd, c.request);
            ::shutdown(fd, SHUT_WR);
            answer = kv::test::read_answer(fd);
            ::close(fd);
        } else {
            answer = exchange_raw(served.port(), c.request);
        }
        EXPECT_EQ(answer.status, c.status) << c.name;
        if (!c.body.empty()) {
            EXPECT_EQ(answer.body, c.body) << c.name;
        }
        EXPECT_EQ(served.traffic_size(), before + (c.entry ? 1 : 0)) << c.name;
    }
    // The fallback has no content-type of its own; the entry shows the example's status.
    const auto bad = exchange_raw(served.port(), simple_request("GET", "/bad"));
    EXPECT_FALSE(bad.header("content-type"));
    EXPECT_EQ(served.last_entry()->event.status, 200);
    // The Host answer carries no request body in its entry.
    EXPECT_EQ(exchange_raw(served.port(), "GET / HTTP/1.1\r\nHost: x.test\r\nContent-Length: 2\r\n\r\nab").status, 403);
    EXPECT_EQ(served.last_entry()->request.body.text, "");
}

TEST(MockServer, BodyLimitIsExact) {
    ServerServed served;
    served.start(MockMode::mock);
    const std::size_t limit = kv::mock::request_body_limit;
    for (const std::size_t size : {limit, limit + 1}) {
        const std::string body(size, 'b');
        const auto answer = exchange_raw(served.port(), simple_request("POST", "/users/1", "", body));
        EXPECT_EQ(answer.status, size == limit ? 404 : 413) << size;
        EXPECT_EQ(served.last_entry()->event.status, size == limit ? 404 : 413) << size;
    }
}

TEST(MockServer, ContinueOnlyAfterTheHostCheck) {
    ServerServed served;
    served.start(MockMode::mock);
    const struct { const char* host; const char* first_line; } cases[] = {
        {"localhost", "HTTP/1.1 100 Continue"},
        {"evil.test", "HTTP/1.1 403 Forbidden"},
    };
    for (const auto& c : cases) {
        const int fd = kv::test::connect_to(served.port());
        kv::test::send_all(fd, std::string("POST /users/1 HTTP/1.1\r\nHost: ") + c.host +
                                   "\r\nConnection: close\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
        char line[64] = {};
        const ssize_t n = ::recv(fd, line, std::strlen(c.first_line), MSG_WAITALL);
        EXPECT_EQ(std::string(line, n > 0 ? static_cast<std::size_t>(n) : 0), c.first_line);
        kv::test::send_all(fd, "ab");
        ::close(fd);
    }
}

TEST(MockServer, ChaosFailsEveryRequestWithoutRoute) {
    ServerServed served("mock:\n  chaos: 100\n");
    served.start(MockMode::mock);
    for (int i = 0; i < 20; ++i) {
        const auto answer = exchange_raw(served.port(), simple_request("GET", "/users/1"));
        EXPECT_TRUE(answer.status == 500 || answer.status == 502 || answer.status == 503) << answer.status;
        EXPECT_EQ(answer.body, R"({"code":"chaos","message":"injected failure"})");
        EXPECT_EQ(served.last_entry()->event.source, kv::mock::TrafficSource::chaos);
        EXPECT_FALSE(served.last_entry()->event.route);
    }
}

TEST(MockServer, KeepAliveServesSeveralRequestsOnOneConnection) {
    ServerServed served;
    served.start(MockMode::mock);
    const int fd = kv::test::connect_to(served.port());
    const std::string request = "GET /users/1 HTTP/1.1\r\nHost: localhost\r\n\r\n";
    kv::test::send_all(fd, request + request + "GET /users/2 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    const auto answer = kv::test::read_answer(fd);
    ::close(fd);
    std::size_t count = 0;
    for (std::size_t at = 0; (at = answer.all.find("HTTP/1.1 201 Created", at)) != std::string::npos; ++at) ++count;
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(served.traffic_size(), 3u);
    const auto ids = served.state().traffic.lock()->entries();
    EXPECT_EQ(ids.back().event.id, 3u);
}

TEST(MockServer, SamePortRestartWithARequestInFlight) {
    std::promise<void> arrived;
    std::promise<void> release;
    auto released = release.get_future().share();
    kv::test::TestServer upstream([&](const kv::test::TestRequest&) {
        arrived.set_value();
        released.wait();
        return kv::test::TestResponse{200, {{"Content-Type", "text/plain"}}, "late"};
    });
    MockFixture old_session;
    old_session.folder.write("collection.yaml", "name: Demo\nmock:\n  upstream: " + upstream.url("") + "\n");
    old_session.start(MockMode::passthrough);
    const std::uint16_t port = old_session.port();
    auto in_flight = std::async(std::launch::async, [port] { return exchange_raw(port, simple_request("GET", "/slow")); });
    arrived.get_future().wait();

    auto state = old_session.session->state();
    old_session.stop();
    // The port is free at once; a second listener on it is refused while the new one lives.
    auto restarted = old_session.start_session(MockMode::passthrough, false, port);
    ASSERT_TRUE(restarted) << restarted.error().message;
    auto twice = old_session.start_session(MockMode::passthrough, false, port);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message, "cannot bind port " + std::to_string(port));

    release.set_value();
    const auto answer = in_flight.get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "late");
    EXPECT_EQ(state->traffic.lock()->size(), 0u);
    // A recording after the end fails.
    kv::mock::MockExchange x;
    EXPECT_EQ(kv::mock::record_exchange(*state, x, true).error().code, "mock_stopped");

    std::shared_ptr<kv::mock::MockSession> next = *restarted;
    kv::mock::drop_mock_session(std::move(next));
}

TEST(MockServer, StartFailures) {
    MockFixture fixture;
    // A port in use is reported before anything about the collection (which does not even exist).
    kv::test::TestServer busy([](const kv::test::TestRequest&) { return kv::test::TestResponse{}; });
    auto in_use = fixture.start_session(MockMode::mock, false, busy.port());
    ASSERT_FALSE(in_use);
    EXPECT_EQ(in_use.error().code, "mock_error");
    EXPECT_EQ(in_use.error().message, "cannot bind port " + std::to_string(busy.port()));
    EXPECT_TRUE(in_use.error().detail);
    // A collection that does not load leaves the port free.
    auto broken = fixture.start_session(MockMode::mock, false, 0);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().code, "io_error");
}

// One answer read from a connection kept open: its head, then as many body bytes as it declares.
std::string read_one_body(int fd) {
    std::string held;
    char chunk[4096];
    std::size_t end = std::string::npos;
    while ((end = held.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return "(closed)";
        held.append(chunk, static_cast<std::size_t>(n));
    }
    const std::size_t at = held.find("content-length: ");
    const std::size_t length = at < end ? std::stoul(held.substr(at + 16)) : 0;
    while (held.size() < end + 4 + length) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return "(closed)";
        held.append(chunk, static_cast<std::size_t>(n));
    }
    return held.substr(end + 4, length);
}

// The answers worked out once per example follow the rules in force: a reload after a save and
// a draft change each answer with the new example at once, on new connections and on one kept
// open across them.
TEST(MockServer, PreparedAnswersFollowReloadAndDrafts) {
    MockFixture served;
    const auto item = [](const std::string& body) {
        return "name: Item\nmethod: GET\nurl: /items/{{id}}\nexamples:\n- name: A\n  status: 200\n  headers:\n"
               "    X-Kind: fixed\n  body:\n    v: " + body + "\n";
    };
    served.folder.write("collection.yaml", "name: Demo\n");
    served.folder.write("item.yaml", item("one"));
    served.start(MockMode::mock);
    const auto body_of = [&] { return exchange_raw(served.port(), simple_request("GET", "/items/5")).body; };
    const int kept = kv::test::connect_to(served.port());
    ASSERT_GE(kept, 0);
    const auto kept_body = [&] {
        kv::test::send_all(kept, "GET /items/5 HTTP/1.1\r\nHost: localhost\r\n\r\n");
        return read_one_body(kept);
    };
    EXPECT_EQ(body_of(), R"({"v":"one"})");
    EXPECT_EQ(kept_body(), R"({"v":"one"})");

    served.folder.write("item.yaml", item("'two {{id}}'"));
    ASSERT_TRUE(kv::mock::reload_mock_rules(served.state()));
    EXPECT_EQ(body_of(), R"({"v":"two 5"})");
    EXPECT_EQ(kept_body(), R"({"v":"two 5"})");
    ::close(kept);

    kv::mock::RecordingDraft draft;
    draft.path = "item.yaml";
    draft.request.name = "Item";
    draft.request.url = "/items/{{id}}";
    kv::model::Example changed;
    changed.name = "B";
    changed.status = 202;
    changed.body = kv::base::Value("three");
    draft.request.examples = {changed};
    draft.saved_examples = std::vector<kv::model::Example>{};
    draft.revision = 1;
    ASSERT_TRUE(kv::mock::set_mock_drafts(served.state(), {draft}));
    const auto answer = exchange_raw(served.port(), simple_request("GET", "/items/5"));
    EXPECT_EQ(answer.status, 202);
    EXPECT_EQ(answer.body, "three");
}

// A request answered at once (mode "mock", no body, no latency) and one that goes through the
// waiting path (a latency of 0 ms) give the same answer bytes and traffic entry. The requests
// follow each other on one io thread, in one order and then the other, so that each one answered
// at once is filled into what the request before it left (a longer list of headers, a query,
// a route, a larger body) and must keep nothing of it.
TEST(MockServer, AnswersAlikeAtOnceAndAfterWaiting) {
    const auto without_date = [](std::string head) {
        const std::size_t at = head.find("\r\ndate: ");
        if (at != std::string::npos) head.erase(at, head.find("\r\n", at + 2) - at);
        return head;
    };
    const struct {
        const char* name;
        const char* target;
        const char* extra;  // header lines
    } cases[] = {
        {"example", "/users/42?x=1", "X-One: 1\r\nX-Two: 2\r\nX-Three: 3\r\n"},
        {"no route", "/none", ""},
        {"plain example", "/users/123456789012345678901234567890", "X-Mode: text\r\n"},
        {"bad host", "/users/42", ""},
        {"answer that cannot be sent", "/bad", "X-One: \xc3\xa9\r\n"},
        {"example without query", "/users/7", ""},
    };
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < std::size(cases); ++i) order.push_back(i);
    for (std::size_t i = std::size(cases); i-- > 0;) order.push_back(i);

    std::vector<kv::test::RawAnswer> answers[2];
    std::vector<kv::mock::MockExchange> entries[2];
    for (int way = 0; way < 2; ++way) {
        ServerServed served(way == 0 ? "" : "mock:\n  latency_ms: 0\n");
        served.runtime = std::make_shared<kv::base::Runtime>(1, 2);
        served.start(MockMode::mock);
        // Enough requests of the largest kind, on one connection, for the traffic list and the
        // event channel to be full: from then on each request reuses a former one's records.
        const std::size_t filler = std::max(kv::mock::traffic_capacity, kv::mock::traffic_broadcast_capacity);
        std::string requests;
        for (std::size_t i = 0; i < filler; ++i) {
            requests += "GET /users/42?x=1 HTTP/1.1\r\nHost: localhost\r\nX-One: 1\r\nX-Two: 2\r\nX-Three: 3\r\n";
            requests += i + 1 == filler ? "Connection: close\r\n\r\n" : "\r\n";
        }
        const int fd = kv::test::connect_to(served.port());
        kv::test::send_all(fd, requests);
        static_cast<void>(kv::test::read_answer(fd));
        ::close(fd);
        ASSERT_EQ(served.traffic_size(), kv::mock::traffic_capacity);
        for (const std::size_t n : order) {
            const auto& c = cases[n];
            std::string request = simple_request("GET", c.target, c.extra);
            if (std::string_view(c.name) == "bad host") {
                request.replace(request.find("Host: localhost\r\n"), 17, "Host: evil.test\r\n");
            }
            answers[way].push_back(exchange_raw(served.port(), request));
            ASSERT_TRUE(served.last_entry()) << c.name;
            entries[way].push_back(*served.last_entry());
        }
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
        const auto& c = cases[order[i]];
        EXPECT_EQ(without_date(answers[0][i].head), without_date(answers[1][i].head)) << c.name;
        EXPECT_EQ(answers[0][i].body, answers[1][i].body) << c.name;
        auto& at_once = entries[0][i];
        auto& waited = entries[1][i];
        at_once.event.session_id = waited.event.session_id = 0;
        at_once.event.duration_ms = waited.event.duration_ms = 0;
        at_once.event.at_unix_ms = waited.event.at_unix_ms = 0;
        EXPECT_EQ(at_once, waited) << c.name;
        if (std::string_view(c.target) == "/bad") {
            // The fallback goes out; the entry keeps the answer as it was built.
            EXPECT_EQ(answers[0][i].status, 500);
            EXPECT_EQ(at_once.response.headers, (kv::mock::HeaderPairs{{"a b", "x"}}));
        }
    }
    // What each entry holds, beyond being alike: the headers of its own request, no query
    // where it had none.
    EXPECT_EQ(entries[0][0].request.headers.size(), 5u);
    EXPECT_EQ(entries[0][1].request.headers.size(), 2u);
    EXPECT_FALSE(entries[0][1].event.query);
    EXPECT_FALSE(entries[0][1].event.route);
    EXPECT_EQ(entries[0][2].response.body.text, "plain 123456789012345678901234567890");
    EXPECT_EQ(entries[0][5].response.body.text, R"({"id":"7","ok":true})");
}
