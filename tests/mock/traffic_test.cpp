// The traffic records of the mock server: bodies and headers as an entry keeps them, the JSON
// forms of events, exchanges and drafts, the bounded list, and the channel of event texts.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json_read.hpp"
#include "base/runtime.hpp"
#include "mock/broadcast.hpp"
#include "base/json_write.hpp"
#include "mock/draft_json.hpp"
#include "mock/traffic.hpp"
#include "model/model_json.hpp"

using kv::mock::ExchangeBody;
using Kind = kv::mock::ExchangeBody::Kind;
using Channel = kv::mock::Broadcast<std::string>;

namespace {

// Receives until the channel ends: every text, and how many times values were missed.
kv::base::Task<void> receive_all(Channel::Receiver receiver, std::vector<std::string>* texts, int* lags) {
    // Reused for every turn. A turn may leave older texts behind the new ones, so only the first
    // `count` elements belong to it.
    std::vector<std::string> ready;
    for (;;) {
        std::size_t count = 0;
        const Channel::Got got = co_await receiver.recv_all(ready, count);
        if (got == Channel::Got::closed) co_return;
        // A lagged turn reports a count of 0, so the insert below then adds nothing and the loop
        // simply asks again.
        if (got == Channel::Got::lagged) ++*lags;
        texts->insert(texts->end(), ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(count));
    }
}

}  // namespace

TEST(MockTraffic, BodyText) {
    // A body of exactly this many bytes is still kept whole as text; one byte more makes it
    // truncated.
    const std::size_t limit = kv::mock::traffic_body_limit;
    const std::string two_byte = "\xC3\xA9";            // é
    const std::string four_byte = "\xF0\x9F\x98\x80";   // 😀
    // The cut never splits a character. With limit - 1 letters before it, the two-byte character
    // fills indexes limit - 1 and limit, so it is left out whole and limit - 1 bytes remain. The
    // four-byte one starts at limit - 2 and falls out the same way. The whole body is checked for
    // UTF-8 before any cut: one bad byte after limit + 10 letters makes it binary, with the full
    // size of limit + 11.
    const struct {
        const char* name;
        std::string bytes;
        Kind kind;
        std::size_t kept;  // text length, or the binary size
    } cases[] = {
        {"empty", "", Kind::text, 0},
        {"exactly the limit", std::string(limit, 'a'), Kind::text, limit},
        {"one byte over", std::string(limit + 1, 'a'), Kind::truncated, limit},
        {"two-byte character across the limit", std::string(limit - 1, 'a') + two_byte + "b", Kind::truncated, limit - 1},
        {"four-byte character from index limit-2", std::string(limit - 2, 'a') + four_byte, Kind::truncated, limit - 2},
        {"invalid byte beyond the first MiB", std::string(limit + 10, 'a') + "\xFF", Kind::binary, limit + 11},
        {"three bytes that are not UTF-8", "\xFF\xFE\xFD", Kind::binary, 3},
    };
    // Filled over the body of the case before it, an entry's body comes out the same.
    ExchangeBody reused = kv::mock::traffic_body_text("\xFF");
    // The order of the cases matters for `reused`: it starts as binary and then passes through
    // text, truncated and binary again, so each kind is written over what another one left.
    for (const auto& c : cases) {
        const ExchangeBody body = kv::mock::traffic_body_text(c.bytes);
        EXPECT_EQ(body.kind, c.kind) << c.name;
        // A binary body is judged by its size alone, the other kinds by the length of the text
        // they hold.
        EXPECT_EQ(c.kind == Kind::binary ? body.size : body.text.size(), c.kept) << c.name;
        kv::mock::assign_traffic_body_text(reused, c.bytes);
        EXPECT_EQ(reused, body) << c.name;
    }
}

TEST(MockTraffic, HeadersToPairs) {
    using kv::mock::HeaderPairs;
    // Names come out in lower case, and equal names are brought together at the place of the first
    // one, their values in the order given. So the second cookie moves up beside the first, ahead
    // of x-bad. The byte E9 is not valid UTF-8 on its own and becomes U+FFFD, the bytes EF BF BD.
    const HeaderPairs in{{"Set-Cookie", "a=1"}, {"X-Bad", "caf\xE9"}, {"set-cookie", "b=2"}, {"Accept", "*/*"}};
    const HeaderPairs out{{"set-cookie", "a=1"}, {"set-cookie", "b=2"}, {"x-bad", "caf\xEF\xBF\xBD"}, {"accept", "*/*"}};
    // More than 64 headers are grouped another way, to the same order.
    HeaderPairs many;
    HeaderPairs many_out;
    // The two names alternate, the even one first, in different letter case: x-even 0, X-Odd 1,
    // x-even 2 and so on up to 69.
    for (int i = 0; i < 70; ++i) many.emplace_back(i % 2 ? "X-Odd" : "x-even", std::to_string(i));
    // The expected list is all of the first name, 0, 2 to 68, followed by all of the second, 1, 3
    // to 69.
    for (const int first : {0, 1}) {
        for (int i = first; i < 70; i += 2) many_out.emplace_back(first ? "x-odd" : "x-even", std::to_string(i));
    }
    // Filled over longer and shorter lists, an entry's list comes out the same.
    const HeaderPairs before[] = {{}, {{"A", "1"}}, HeaderPairs(5, {"Previous-Name", "a previous value, long"}), many};
    for (const auto& [headers, expected] : {std::pair{in, out}, std::pair{many, many_out}}) {
        EXPECT_EQ(kv::mock::headers_to_pairs(headers), expected);
        for (const auto& held : before) {
            // A copy, because the call overwrites the list it is given and each held list serves
            // both inputs.
            HeaderPairs reused = held;
            kv::mock::assign_headers_to_pairs(reused, headers);
            EXPECT_EQ(reused, expected) << held.size();
        }
    }
}

TEST(MockTraffic, JsonForms) {
    kv::mock::MockExchange x;
    x.event.session_id = 3;
    x.event.id = 7;
    x.event.method = "PATCH";
    x.event.path = "/a";
    x.event.status = 404;
    x.event.source = kv::mock::TrafficSource::mock;
    x.event.duration_ms = 12;
    x.event.at_unix_ms = 1700000000000;
    x.request.headers = {{"host", "localhost"}};
    x.response.body = kv::mock::traffic_body_text("\xFF\xFE\xFD");
    // Optional members that were not set are written as null rather than left out, and the keys
    // come in a fixed order, since the whole text is compared.
    EXPECT_EQ(kv::base::to_json_text(x.event).value(),
              R"({"sessionId":3,"id":7,"method":"PATCH","path":"/a","query":null,"route":null,"requestPath":null,"status":404,)"
              R"("source":"mock","durationMs":12,"recorded":false,"recordError":null,"atUnixMs":1700000000000})");
    // An empty query is a value of its own: it must come out as "" and not as the null seen above.
    x.event.query = "";
    // The exchange's text is the event's text after the nine characters `{"event":`, so skipping
    // its length plus 9 leaves what follows the event. The query appears there a second time,
    // taken from the event. A binary body is written as its byte count, here 3, and an untouched
    // one as empty text.
    EXPECT_EQ(kv::base::to_json_text(x).value().substr(kv::base::to_json_text(x.event).value().size() + 9),
              R"(,"query":"","request":{"headers":[["host","localhost"]],"body":{"kind":"text","value":""}},)"
              R"("response":{"headers":[],"body":{"kind":"binary","value":3}},"upstreamUrl":null})");
}

TEST(MockTraffic, ListKeepsTheNewest200) {
    kv::mock::TrafficList list;
    for (std::uint64_t id = 1; id <= 201; ++id) {
        auto x = std::make_unique<kv::mock::MockExchange>();
        x->event.id = id;
        // Takes the pointer by reference, since a full list hands back through it the entry it
        // drops.
        list.push(x);
    }
    EXPECT_EQ(list.size(), 200u);
    EXPECT_FALSE(list.find(1));
    EXPECT_TRUE(list.find(2));
    // Marking changes the entry the list holds, which the next find shows. An id that was dropped
    // gives false instead.
    EXPECT_TRUE(list.mark_recorded(201));
    EXPECT_TRUE(list.find(201)->event.recorded);
    EXPECT_FALSE(list.mark_recorded(1));
}

// A full channel drops its oldest text, which the send hands back; a receiver that fell behind
// learns so once and goes on with the oldest text held, into a list longer than the turn.
TEST(MockTraffic, EventChannelDropsTheOldestAndTellsTheLaggard) {
    kv::base::Runtime runtime(1, 1);
    Channel::Sender sender(3);
    // Subscribed before the first send, so all five texts are meant for this receiver although
    // only three can be held.
    auto receiver = sender.subscribe();
    std::vector<std::string> given_back;
    for (const char* text : {"a", "b", "c", "d", "e"}) {
        std::string value = text;
        // The send trades texts with the slot it fills: `value` goes in and the slot's former text
        // comes out.
        sender.send(value);
        given_back.push_back(value);
    }
    // The first three sends fill empty slots and give back empty texts; "d" then pushes out "a",
    // and "e" pushes out "b".
    EXPECT_EQ(given_back, (std::vector<std::string>{"", "", "", "a", "b"}));
    runtime.block_on([](Channel::Receiver& r) -> kv::base::Task<void> {
        // Four texts and a count of 9 stand here beforehand, to show what a turn overwrites. The
        // lagged turn sets the count to 0, and the next writes c, d and e over x, y and z, leaving
        // "w" in place.
        std::vector<std::string> out{"x", "y", "z", "w"};
        std::size_t count = 9;
        EXPECT_EQ(co_await r.recv_all(out, count), Channel::Got::lagged);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(co_await r.recv_all(out, count), Channel::Got::values);
        EXPECT_EQ(count, 3u);
        EXPECT_EQ(out, (std::vector<std::string>{"c", "d", "e", "w"}));
    }(receiver));
    // Everything held was received already, so the next turn reports the end at once.
    sender.close();
    runtime.block_on([](Channel::Receiver& r) -> kv::base::Task<void> {
        std::vector<std::string> out;
        std::size_t count = 0;
        EXPECT_EQ(co_await r.recv_all(out, count), Channel::Got::closed);
    }(receiver));
}

// Senders on four threads while a receiver waits on a strand: it gets every text once, each
// sender's in its order, and the channel's end after the last.
TEST(MockTraffic, EventChannelUnderRacingSenders) {
    constexpr int senders = 4;
    constexpr int each = 2000;
    kv::base::Runtime runtime(2, 1);
    std::vector<std::string> texts;
    int lags = 0;
    std::promise<void> ended;
    {
        // Room for all 8000 texts. However late the receiver runs, nothing is dropped, which is
        // why the lag count must stay 0 and each send must give back an empty text.
        Channel::Sender sender(senders * each);
        // The lambda captures nothing and takes all it needs as parameters. Those are kept in the
        // coroutine's frame, while captures would die with the lambda object at the end of this
        // statement, before the task is done. The receiver is subscribed here, before any sender
        // thread starts, so it misses no text.
        runtime.spawn(runtime.make_strand(), [](Channel::Receiver r, std::vector<std::string>* t, int* l,
                                                std::promise<void>* end) -> kv::base::Task<void> {
            co_await receive_all(std::move(r), t, l);
            end->set_value();
        }(sender.subscribe(), &texts, &lags, &ended));
        std::vector<std::thread> threads;
        for (int s = 0; s < senders; ++s) {
            threads.emplace_back([&sender, s] {
                for (int i = 0; i < each; ++i) {
                    std::string value = std::to_string(s) + ":" + std::to_string(i);
                    sender.send(value);
                    EXPECT_EQ(value, "");
                }
            });
        }
        // The threads hold a reference to `sender`, so they must end before this scope does.
        // Leaving the scope destroys the sender, and that is what closes the channel and lets the
        // receiving task finish.
        for (auto& t : threads) t.join();
    }
    // `texts` and `lags` are written by the task without a lock. They may be read only after this
    // wait, which returns once the task has set the promise.
    ended.get_future().wait();
    EXPECT_EQ(lags, 0);
    ASSERT_EQ(texts.size(), static_cast<std::size_t>(senders * each));
    // The number expected next from each sender. Texts of different senders may mix freely, but
    // "2:17" must be the text after "2:16".
    std::vector<int> next(senders, 0);
    for (const std::string& text : texts) {
        // The sender is a single digit, so this and the substr(2) below hold only for up to ten
        // senders.
        const int s = text[0] - '0';
        EXPECT_EQ(text.substr(2), std::to_string(next[static_cast<std::size_t>(s)]++));
    }
}

// The event line's own writer gives the bytes of the general one, escapes and nulls included.
TEST(MockTraffic, EventTextEqualsTheWriters) {
    using kv::mock::TrafficSource;
    const auto event = [](auto change) {
        kv::mock::MockTrafficEvent e;
        e.session_id = 12;
        // The largest 64-bit unsigned value, which a writer going through a signed or floating
        // type would get wrong.
        e.id = 18446744073709551615u;
        e.method = "GET";
        e.path = "/users/1";
        e.status = 200;
        e.duration_ms = 3;
        e.at_unix_ms = 1765900000000;
        change(e);
        return e;
    };
    const kv::mock::MockTrafficEvent cases[] = {
        event([](auto&) {}),
        event([](auto& e) {
            e.query = "q=1&b=\"x\"";
            e.route = "Get \"user\"";
            e.request_path = "users/get.yaml";
            e.source = TrafficSource::proxy;
            e.recorded = true;
        }),
        event([](auto& e) {
            e.path = std::string("/a\\b\x01\n\xEF\xBF\xBD", 9);
            e.status = 0;
            e.source = TrafficSource::chaos;
            e.record_error = "disk \tfull";
            e.session_id = 0;
        }),
        event([](auto& e) {
            // Empty texts in the optional members must be written as "", unlike the first case,
            // where they are unset and become null.
            e.method = "";
            e.path = "";
            e.query = "";
            e.source = TrafficSource::error;
            e.route = "";
            e.request_path = "";
            e.record_error = "";
        }),
    };
    for (const auto& e : cases) {
        // Text already present must survive, as the writer appends to the string and does not
        // replace it.
        std::string text = "prefix";
        kv::mock::append_event_json(text, e);
        EXPECT_EQ(text, "prefix" + kv::base::to_json_text(e).value());
    }
}

// Past its capacity the list goes on round: oldest first, every id found where it is kept, and
// the entry dropped given back.
TEST(MockTraffic, ListOrderAcrossTheWrap) {
    kv::mock::TrafficList list;
    const std::size_t cap = kv::mock::traffic_capacity;
    // Below capacity, exactly full, the first drop, and more than two full rounds. With a capacity
    // of 200 these are 5, 200, 201 and 437.
    for (const std::size_t stored : {std::size_t{5}, cap, cap + 1, cap * 2 + 37}) {
        // Ids start again at 1 in each round, so entries left from the round before would be found
        // in place of the new ones.
        list.clear();
        std::unique_ptr<kv::mock::MockExchange> dropped;
        for (std::uint64_t id = 1; id <= stored; ++id) {
            dropped = std::make_unique<kv::mock::MockExchange>();
            dropped->event.id = id;
            // The query repeats the id as text, so that find can be checked to return the entry
            // itself and not just some entry.
            dropped->event.query = std::to_string(id);
            list.push(dropped);
        }
        // The last store gave back the entry it made room for.
        EXPECT_EQ(dropped ? dropped->event.id : 0, stored > cap ? stored - cap : 0) << stored;
        const std::size_t kept = std::min(stored, cap);
        ASSERT_EQ(list.size(), kept) << stored;
        const auto entries = list.entries();
        for (std::size_t i = 0; i < kept; ++i) {
            // With 437 stored and 200 kept, the oldest id is 238 and the last is 437.
            const std::uint64_t id = stored - kept + 1 + i;
            EXPECT_EQ(entries[i].event.id, id) << stored;
            EXPECT_EQ(list.find(id)->event.query, std::to_string(id)) << stored;
        }
        // The newest id already dropped, 237 in the last round; when nothing was dropped this is
        // 0, an id never stored.
        EXPECT_FALSE(list.find(stored - kept)) << stored;
        EXPECT_TRUE(list.mark_recorded(stored - kept + 1)) << stored;
        EXPECT_TRUE(list.entries().front().event.recorded) << stored;
    }
}

TEST(MockDraftJson, ReadingAndWriting) {
    using Drafts = std::vector<kv::mock::RecordingDraft>;
    const std::string request = R"({"name":"r","method":"GET","url":"/x"})";
    // A draft is read from an object or from an array of its four members in order: path, request,
    // saved examples, revision. The object may leave out the saved examples, while the array must
    // hold a null in their place, or it is refused for its length.
    const struct {
        std::string json;
        std::string result;  // "ok N" or the message
    } cases[] = {
        {"[]", "ok 0"},
        {R"([{"path":"a.yaml","request":)" + request + R"(,"revision":3}])", "ok 1"},
        {R"([["a.yaml",)" + request + R"(,null,3]])", "ok 1"},
        {R"([["a.yaml",)" + request + R"(,null]])", "invalid length 3, expected struct RecordingDraft with 4 elements"},
        {R"([{"path":"a.yaml","request":)" + request + R"(,"savedExamples":{},"revision":3}])",
         "invalid type: map, expected a sequence"},
        {R"([{"path":"a.yaml","request":)" + request + R"(,"revision":-1}])", "invalid value: integer `-1`, expected u64"},
        {R"([{"path":"a.yaml","request":)" + request + R"(,"revision":1.5}])",
         "invalid type: floating point `1.5`, expected u64"},
        {R"([{"path":7,"request":)" + request + R"(,"revision":1}])", "invalid type: integer `7`, expected path string"},
        {R"([{"request":)" + request + R"(,"revision":1}])", "missing field `path`"},
        {R"({})", "invalid type: map, expected a sequence"},
    };
    for (const auto& c : cases) {
        const auto read = kv::base::read_json<Drafts>(nlohmann::json::parse(c.json));
        EXPECT_EQ(read ? "ok " + std::to_string(read->size()) : read.error(), c.result) << c.json;
    }
    // The object without saved examples, read and written again: the missing member comes back as
    // an explicit null.
    const auto read = kv::base::read_json<Drafts>(nlohmann::json::parse(std::string(cases[1].json)));
    ASSERT_TRUE(read);
    const std::string written = kv::base::to_json_text(*read).value();
    EXPECT_TRUE(written.starts_with(R"([{"path":"a.yaml","request":{"name":"r",)")) << written;
    EXPECT_TRUE(written.ends_with(R"(,"savedExamples":null,"revision":3}])")) << written;

    // A path that is not UTF-8 makes the whole writing fail, whereas a header value with such a
    // byte is repaired.
    Drafts bad{kv::mock::RecordingDraft{std::filesystem::path("a\xFF.yaml"), {}, std::nullopt, 1}};
    EXPECT_EQ(kv::base::to_json_text(bad).error(), "path contains invalid UTF-8 characters");
}
