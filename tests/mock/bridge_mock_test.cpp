// The seven mock commands through one `kelvanore --bridge` session, a plain HTTP client on the
// served port, the "mock:event" lines, and the reload after saves seen by the collection watcher.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "mock_server.hpp"
#include "support/bridge_session.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The parent folder is made first because a file stream does not create folders. An existing file
// is replaced, and the temporary stream closes at the end of the statement, so the text is on disk
// before the caller goes on.
void bridge_mock_write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Port 0 lets the system choose a free port, which the tests then read back from the "url" of the
// reply. A test that needs another mode or drafts changes its own copy of this object.
json start_args(const std::filesystem::path& root, int port = 0) {
    return json{{"root", root.string()}, {"port", port}, {"environment", nullptr}, {"mode", "mock"}, {"record", false}};
}

}  // namespace

TEST(MockCommands, ServeEventsExchangeAndStop) {
    kv::test::BridgeClient b;
    const auto root = b.box().root() / "col";
    bridge_mock_write_file(root / "collection.yaml", "name: Demo\n");
    bridge_mock_write_file(root / "a.yaml", "name: A\nmethod: GET\nurl: /a\nexamples:\n- name: E\n  status: 200\n  body: hi\n");

    // An argument that cannot be parsed gives "err" as a plain string, while a failure found by
    // the command itself, such as the relative root below, gives an object with a "code".
    EXPECT_EQ(b.call("mock_start", {{"root", root.string()}, {"port", 0}, {"mode", "fake"}, {"record", false}})["err"],
              "invalid args `mode` for command `mock_start`: unknown variant `fake`, expected one of `mock`, `hybrid`, "
              "`passthrough`");
    EXPECT_EQ(b.call("mock_start", {{"root", "relative"}, {"port", 0}, {"mode", "mock"}, {"record", false}})["err"]["code"],
              "invalid_path");

    const json started = b.call("mock_start", start_args(root));
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    const std::uint64_t session = started["ok"]["sessionId"];
    const std::string url = started["ok"]["url"];
    EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
    EXPECT_TRUE(started["ok"]["upstream"].is_null());
    const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(17)));

    // The target has a query without "=" or a value: it must still match the route /a, and the
    // query is reported as "q".
    const auto answer = kv::test::exchange_raw(port, kv::test::simple_request("GET", "/a?q"));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "hi");
    const auto events = b.events_named("mock:event", 500ms);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["sessionId"], session);
    EXPECT_EQ(events[0]["route"], "A");
    EXPECT_EQ(events[0]["requestPath"], "a.yaml");
    // The event carries the query beside the path, for the traffic table; its other keys stay.
    EXPECT_EQ(events[0]["path"], "/a");
    EXPECT_EQ(events[0]["query"], "q");
    // A json object iterates in key order, so the names can be compared with one alphabetical
    // list, and an added or lost key fails the test.
    std::vector<std::string> keys;
    for (const auto& [key, value] : events[0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"atUnixMs", "durationMs", "id", "method", "path", "query", "recordError",
                                              "recorded", "requestPath", "route", "sessionId", "source", "status"}));

    // An exchange is found by the event's id together with its session. The same id under another
    // session gives the same not_found error as an entry that was cleared.
    const json exchange = b.call("mock_exchange", {{"id", events[0]["id"]}, {"sessionId", session}});
    ASSERT_TRUE(exchange.contains("ok")) << exchange.dump();
    EXPECT_EQ(exchange["ok"]["query"], "q");
    EXPECT_EQ(exchange["ok"]["response"]["body"], (json{{"kind", "text"}, {"value", "hi"}}));
    const json missing = json{{"err", {{"code", "not_found"}, {"message", "this request is no longer in the traffic list"},
                                       {"detail", nullptr}}}};
    EXPECT_EQ(b.call("mock_exchange", {{"id", events[0]["id"]}, {"sessionId", session + 1}}), missing);
    // Clearing under another session's id replies ok yet removes nothing, which the lookup after
    // it shows. The clear with the right id then makes the same lookup fail.
    EXPECT_EQ(b.call("mock_clear", {{"sessionId", session + 1}}), (json{{"ok", nullptr}}));
    EXPECT_TRUE(b.call("mock_exchange", {{"id", events[0]["id"]}, {"sessionId", session}}).contains("ok"));
    EXPECT_EQ(b.call("mock_clear", {{"sessionId", session}}), (json{{"ok", nullptr}}));
    EXPECT_EQ(b.call("mock_exchange", {{"id", events[0]["id"]}, {"sessionId", session}}), missing);
    EXPECT_EQ(b.call("mock_recordings", {{"sessionId", session}}), (json{{"ok", json::array()}}));
    // The commands differ on a stale session id: listing recordings is an error, while resolving
    // one replies true.
    EXPECT_EQ(b.call("mock_recordings", {{"sessionId", session + 1}})["err"]["message"], "the mock server is not running");
    EXPECT_EQ(b.call("mock_resolve_recording", {{"sessionId", session + 1}, {"path", "a.yaml"}, {"revision", 1}}),
              (json{{"ok", true}}));
    // The session id is right here, but the root is the sandbox folder and not the served "col"
    // below it.
    EXPECT_EQ(b.call("mock_record", {{"root", b.box().root().string()}, {"id", 1}, {"sessionId", session}})["err"]["message"],
              "the mock server is not running");

    // A wrong id stops nothing; the right one replies the drafts and frees the port at once.
    EXPECT_EQ(b.call("mock_stop", {{"sessionId", session + 5}}), (json{{"ok", json::array()}}));
    // A null id, a wrong id and the right one all reply an empty list here, so the reply alone
    // does not tell whether a session ended.
    EXPECT_EQ(b.call("mock_stop", {{"sessionId", nullptr}}), (json{{"ok", json::array()}}));
    EXPECT_EQ(b.call("mock_stop", {{"sessionId", session}}), (json{{"ok", json::array()}}));
    const json again = b.call("mock_start", start_args(root, port));
    ASSERT_TRUE(again.contains("ok")) << again.dump();
    // Ids go up by one for each start that gets this far: this one is session + 1, the failing
    // start below takes session + 2, and the last start gets session + 3.
    EXPECT_EQ(again["ok"]["sessionId"], session + 1);
    EXPECT_EQ(again["ok"]["url"], url);

    // A start that fails on its drafts still took an id, and leaves no session.
    bridge_mock_write_file(root / "collection.yaml", "name: Demo\nvariables:\n  base_url: http://127.0.0.1:9\n");
    // The draft's url uses a variable that is defined nowhere, so the start fails with
    // var_not_found while it prepares the drafts.
    json bad = start_args(root, port);
    bad["drafts"] = json::array({json{{"path", "x.yaml"},
                                      {"request", {{"name", "x"}, {"method", "GET"}, {"url", "{{nowhere}}/x"}}},
                                      {"savedExamples", nullptr}, {"revision", 1}}});
    bad["mode"] = "hybrid";
    EXPECT_EQ(b.call("mock_start", bad)["err"]["code"], "var_not_found");
    // Status 0 means that no answer came. The session started before was not stopped by a call, so
    // the failed start has ended it as well.
    EXPECT_EQ(kv::test::exchange_raw(port, kv::test::simple_request("GET", "/a")).status, 0);
    const json third = b.call("mock_start", start_args(root, port));
    EXPECT_EQ(third["ok"]["sessionId"], session + 3);
}

TEST(MockCommands, ReloadAfterSaves) {
    kv::test::BridgeClient b;
    const auto root = b.box().root() / "col";
    bridge_mock_write_file(root / "collection.yaml", "name: Demo\n");
    bridge_mock_write_file(root / "a.yaml", "name: A\nmethod: GET\nurl: /a\nexamples:\n- name: E\n  status: 200\n  body: one\n");
    // The collection is opened besides being served, because the reloads follow from its watcher.
    ASSERT_TRUE(b.call("collection_open", {{"root", root.string()}}).contains("ok"));
    const json started = b.call("mock_start", start_args(root));
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    const auto port = static_cast<std::uint16_t>(std::stoi(started["ok"]["url"].get<std::string>().substr(17)));

    // Five saves in quick succession must end in a single reload, and the body served afterwards
    // must be that of the last one, "two4", not one from the middle of the series.
    for (int i = 0; i < 5; ++i) {
        bridge_mock_write_file(root / "a.yaml", "name: A\nmethod: GET\nurl: /a\nexamples:\n- name: E\n  status: 200\n  body: two" +
                                        std::to_string(i) + "\n");
    }
    const auto reloaded = b.events_named("mock:reloaded", 1500ms);
    ASSERT_EQ(reloaded.size(), 1u);
    EXPECT_EQ(reloaded[0], (json{{"sessionId", started["ok"]["sessionId"]}, {"upstream", nullptr}}));
    EXPECT_EQ(kv::test::exchange_raw(port, kv::test::simple_request("GET", "/a")).body, "two4");

    // The unclosed bracket makes the file invalid YAML. The failed reload is reported as an event,
    // and the routes loaded before stay in use, so the answer is still "two4".
    bridge_mock_write_file(root / "a.yaml", "name: [broken\n");
    const auto failed = b.events_named("mock:reload-error", 1500ms);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["error"]["code"], "yaml_invalid");
    EXPECT_EQ(kv::test::exchange_raw(port, kv::test::simple_request("GET", "/a")).body, "two4");
}

// A front end that stops reading while the mock serves a burst: the program holds a bounded
// number of traffic events for it (the oldest go), the mock answers every request meanwhile, and
// every reply still arrives, as does the newest event.
TEST(MockCommands, AFrontEndThatStopsReadingLosesOldEventsButNoReply) {
    // The session is driven line by line here, because the test itself has to decide when the
    // program's output is read.
    kv::test::Sandbox box;
    kv::test::BridgeSession bridge(box.env());
    // A small pipe, so that the program's writes stall soon after the reader stops.
    ASSERT_GE(fcntl(bridge.output(), F_SETPIPE_SZ, 4096), 4096);
    const auto root = box.root() / "col";
    bridge_mock_write_file(root / "collection.yaml", "name: Demo\n");
    bridge_mock_write_file(root / "a.yaml", "name: A\nmethod: GET\nurl: /a\nexamples:\n- name: E\n  status: 200\n  body: hi\n");
    bridge.send(1, "mock_start", start_args(root));
    std::optional<json> started;
    // Event lines can come before the reply. Only a reply has an "id", so other lines are skipped.
    while (auto line = bridge.next_line(60s)) {
        if (line->contains("id")) {
            started = std::move(*line);
            break;
        }
    }
    ASSERT_TRUE(started && started->contains("ok")) << (started ? started->dump() : "no reply");
    const std::uint64_t session = (*started)["ok"]["sessionId"];
    const auto port = static_cast<std::uint16_t>(std::stoi((*started)["ok"]["url"].get<std::string>().substr(17)));

    // From here on nothing is read until the burst is answered and the calls are sent.
    constexpr int requests = 4000;
    const int fd = kv::test::connect_to(port);
    ASSERT_GE(fd, 0);
    // Sending runs on its own thread while this one reads the answers. With a single thread, both
    // ends could block on full socket buffers: the client still sending, the server waiting for
    // its answers to be read.
    std::thread sender([fd] {
        std::string burst;
        for (int i = 0; i < requests; ++i) {
            burst += "GET /a HTTP/1.1\r\nHost: localhost\r\n";
            // Only the last request asks to close. The connection serves the whole burst, and its
            // end tells the reader below that all the answers have come.
            if (i + 1 == requests) burst += "Connection: close\r\n";
            burst += "\r\n";
        }
        kv::test::send_all(fd, burst);
    });
    const std::string answers = kv::test::read_answer(fd).all;
    // The thread uses the descriptor, so it has to finish before the descriptor is closed.
    sender.join();
    ::close(fd);
    int answered = 0;
    // Each answer is counted by its status line, which the body "hi" cannot contain.
    for (std::size_t at = answers.find("HTTP/1.1 200 OK\r\n"); at != std::string::npos;
         at = answers.find("HTTP/1.1 200 OK\r\n", at + 1)) {
        ++answered;
    }
    EXPECT_EQ(answered, requests);
    constexpr std::size_t calls = 5;
    // Id 1 went to mock_start, so the five calls use 2 to 6. They are sent while the output is
    // still unread.
    for (int id = 2; id < 2 + static_cast<int>(calls); ++id) bridge.send(id, "mock_recordings", {{"sessionId", session}});

    std::set<int> replied;
    std::uint64_t last_event = 0;
    int events = 0;
    // Replies and events can come in any order, so reading goes on until all five replies and
    // event 4000 have been seen. If the newest event had been dropped, the lines would run out and
    // the assertion below would fail.
    while (replied.size() < calls || last_event < static_cast<std::uint64_t>(requests)) {
        auto line = bridge.next_line(60s);
        ASSERT_TRUE(line) << replied.size() << " replies, last event " << last_event;
        if (line->contains("event")) {
            ASSERT_EQ((*line)["event"], "mock:event");
            const std::uint64_t id = (*line)["payload"]["id"];
            // Gaps are allowed, since old events may be dropped, but the ids must rise: a repeated
            // or reordered event fails here.
            EXPECT_GT(id, last_event);
            last_event = id;
            ++events;
            continue;
        }
        // The line is compared with its own id filled in, so this checks the result and the
        // absence of other keys. Which calls were answered is left to the set, where a repeated id
        // does not count twice.
        EXPECT_EQ(*line, (json{{"id", (*line)["id"]}, {"ok", json::array()}}));
        replied.insert((*line)["id"].get<int>());
    }
    // What the pipe held, the write in progress, the events waiting, and those the event
    // forwarder took after reading began: a few rings of 256, not the whole burst.
    EXPECT_LE(events, 4 * 256) << "of " << requests;
}
