// Sends and cancels racing on several io threads, through the real commands: every send gets its
// one reply, a cancel ends only its own send, and a send registered under the id of a send still in
// flight ends that one and is answered itself. KELVANORE_CANCEL_ROUNDS sets the number of rounds
// (a few by default, so that the suite stays quick; hundreds under ThreadSanitizer).

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/http_servers.hpp"
#include "support/in_process.hpp"
#include "support/wait_until.hpp"
#include <boost/asio/post.hpp>

#include "base/runtime.hpp"
#include "http/client.hpp"
#include "vars/memory_secret_store.hpp"

namespace {

using nlohmann::json;
using kv::test::Reply;

// Answers each request only once it is opened, and counts the requests that have arrived by target.
class HeldServer {
public:
    HeldServer()
        : server_([this](const kv::test::TestRequest& request) {
              std::unique_lock lock(mutex_);
              ++arrived_[request.target];
              changed_.notify_all();
              changed_.wait(lock, [this] { return open_; });
              return kv::test::TestResponse{200, {}, "held"};
          }) {}
    // Opened before the server goes, so that its connection threads end.
    ~HeldServer() { open(); }

    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void wait_for_arrivals(const std::string& target, std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return arrived_[target] >= count; });
    }
    std::string url(std::string_view path) const { return server_.url(path); }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::size_t> arrived_;
    bool open_ = false;
    kv::test::TestServer server_;  // last: it goes first, its handler still finding the rest
};

unsigned rounds() {
    const char* given = std::getenv("KELVANORE_CANCEL_ROUNDS");
    return given != nullptr && *given != '\0' ? static_cast<unsigned>(std::stoul(given)) : 8u;
}

class CancelRace : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("KELVANORE_SCRIPT_HOST", KELVANORE_SCRIPT_HOST, 1);
        folder = app.root() / "col";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "collection.yaml") << "name: C\n";
        app.state().send_secrets = std::make_shared<kv::vars::MemorySecretStore>();
    }

    std::future<Reply> send(std::string url, std::string id) {
        json args = {{"root", folder.string()},
                     {"request", {{"name", "r"}, {"method", "GET"}, {"url", std::move(url)}}},
                     {"globals", json::object()},
                     {"runtime", json::object()},
                     {"sendId", std::move(id)}};
        return std::async(std::launch::async, [this, args = std::move(args)] { return app.call("request_send", args); });
    }
    std::future<bool> cancel(std::string id) {
        return std::async(std::launch::async, [this, id = std::move(id)] {
            return app.call("request_cancel", {{"sendId", id}}).value.get<bool>();
        });
    }

    // Several io threads, so that the two sides of a send and the cancels run at once.
    kv::test::InProcess app{4};
    std::filesystem::path folder;
};

// The reply of a send; a send that never replies fails here (after a wait far beyond any time
// limit of a send) instead of holding up the suite.
Reply cancel_race_reply_of(std::future<Reply>& reply, const std::string& what) {
    if (reply.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
        ADD_FAILURE() << what << " got no reply";
        std::abort();
    }
    return reply.get();
}

bool is_cancelled(const Reply& r) { return !r.ok && r.value.is_object() && r.value.value("code", "") == "cancelled"; }
bool is_answer(const Reply& r, std::string_view body) {
    return r.ok && r.value.is_object() && r.value.value("status", 0) == 200 && r.value.value("body", "") == body;
}

TEST_F(CancelRace, EverySendRepliesOnceWhileCancelsRace) {
    constexpr std::size_t held_sends = 4;
    constexpr std::size_t quick_sends = 4;
    kv::test::TestServer quick([](const kv::test::TestRequest&) { return kv::test::TestResponse{200, {}, "quick"}; });
    const unsigned count = rounds();
    for (unsigned round = 0; round < count; ++round) {
        const std::string r = std::to_string(round);
        // Even rounds cancel sends whose responses are held back; odd rounds let the responses
        // go as the cancels come, so that a cancel meets a finishing exchange.
        const bool answers_race = round % 2 == 1;
        HeldServer held;
        std::vector<std::future<Reply>> held_replies, quick_replies;
        for (std::size_t i = 0; i < held_sends; ++i) held_replies.push_back(send(held.url("/held"), r + "-held-" + std::to_string(i)));
        for (std::size_t i = 0; i < quick_sends; ++i) quick_replies.push_back(send(quick.url("/quick"), r + "-quick-" + std::to_string(i)));
        // The earlier of two sends under one id, in its exchange when the later one registers.
        std::future<Reply> earlier = send(held.url("/earlier"), r + "-shared");
        // A cancel that races the send's own start: it finds the send registered or not yet.
        std::future<Reply> early = send(held.url("/early"), r + "-early");
        std::future<bool> early_cancel = cancel(r + "-early");

        held.wait_for_arrivals("/earlier", 1);
        held.wait_for_arrivals("/held", held_sends);
        std::future<Reply> later = send(held.url("/later"), r + "-shared");
        const Reply ended = cancel_race_reply_of(earlier, "the earlier send under one id, round " + r);
        EXPECT_TRUE(is_cancelled(ended)) << r << ended.value.dump();

        std::vector<std::future<bool>> cancels;
        for (std::size_t i = 0; i < held_sends; ++i) cancels.push_back(cancel(r + "-held-" + std::to_string(i)));
        if (answers_race) held.open();
        std::vector<bool> found;
        for (auto& c : cancels) found.push_back(c.get());
        for (std::size_t i = 0; i < held_sends; ++i) {
            const std::string what = "held send " + r + "-" + std::to_string(i);
            if (answers_race) {
                const Reply reply = cancel_race_reply_of(held_replies[i], what);
                // A cancel that found its send ends it, unless the response came first.
                EXPECT_TRUE(found[i] ? is_cancelled(reply) || is_answer(reply, "held") : is_answer(reply, "held"))
                    << what << reply.value.dump();
            } else {
                // Nothing is answered yet: only the cancel can end the send.
                EXPECT_TRUE(found[i]) << what;
                const Reply reply = cancel_race_reply_of(held_replies[i], what);
                EXPECT_TRUE(is_cancelled(reply)) << what << reply.value.dump();
            }
        }
        held.open();
        const bool early_found = early_cancel.get();
        const Reply early_reply = cancel_race_reply_of(early, "early-cancelled send " + r);
        EXPECT_TRUE(early_found ? is_cancelled(early_reply) || is_answer(early_reply, "held") : is_answer(early_reply, "held"))
            << r << early_reply.value.dump();
        const Reply answered = cancel_race_reply_of(later, "the later send under one id, round " + r);
        EXPECT_TRUE(is_answer(answered, "held")) << r << answered.value.dump();
        for (std::size_t i = 0; i < quick_sends; ++i) {
            const Reply reply = cancel_race_reply_of(quick_replies[i], "quick send " + r + "-" + std::to_string(i));
            EXPECT_TRUE(is_answer(reply, "quick")) << r << reply.value.dump();
        }
        // Every send has ended and taken its registration with it.
        EXPECT_TRUE(app.state().cancel_registry.lock()->sends.empty()) << r;
        if (HasFailure()) break;
    }
}

// A secret store whose lookup also puts a job on the file pool that holds the pool's one thread
// until released, so that the send's next file job, the default client's first preparation,
// waits behind it. The lookup notes how many hold the default client then: the preparation job,
// which owns the client while it waits and runs, is one more.
class FilePoolHold final : public kv::vars::SecretStore {
public:
    FilePoolHold(kv::base::Runtime& runtime, std::weak_ptr<kv::http::HttpClient> client)
        : runtime_(runtime), client_(std::move(client)) {}

    kv::base::Result<std::optional<kv::vars::SecretValue>> get(std::string_view) const override {
        holders_at_lookup_ = client_.use_count();
        boost::asio::post(runtime_.executor(kv::base::Work::file), [gate = gate_] {
            gate->held.set_value();
            gate->open.get_future().wait();
        });
        return std::optional<kv::vars::SecretValue>("secret");
    }
    kv::base::Status set(std::string_view, std::string_view) override { return {}; }

    void wait_until_held() const { held_.wait(); }
    void release() const { gate_->open.set_value(); }
    // Whether a job holds the client that did not at the lookup: the preparation, queued.
    bool preparation_queued() const { return client_.use_count() > holders_at_lookup_.load(); }

private:
    struct Gate {
        std::promise<void> held;
        std::promise<void> open;
    };
    kv::base::Runtime& runtime_;
    std::weak_ptr<kv::http::HttpClient> client_;
    mutable std::atomic<long> holders_at_lookup_{0};
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    std::shared_future<void> held_ = gate_->held.get_future().share();
};

// The first send of a process prepares the default client (libcurl, the system's root store) on
// the file pool; a cancel that comes while that preparation waits ends the send at once, and the
// preparation still completes for the sends that follow.
TEST_F(CancelRace, ACancelEndsAFirstSendWhileTheDefaultClientIsStillBeingPrepared) {
    ASSERT_FALSE(app.state().default_client->prepared());
    auto hold = std::make_shared<FilePoolHold>(app.runtime(), app.state().default_client);
    app.state().send_secrets = hold;
    HeldServer held;
    json args = {{"root", folder.string()},
                 {"request", {{"name", "r"}, {"method", "GET"}, {"url", held.url("/first") + "?t={{token}}"}}},
                 {"globals", {{"token", {{"keychain", "k"}}}}},
                 {"runtime", json::object()},
                 {"sendId", "first"}};
    std::future<Reply> first =
        std::async(std::launch::async, [this, args = std::move(args)] { return app.call("request_send", args); });
    hold->wait_until_held();
    // The send hands the preparation to the held pool once its placeholders are resolved.
    EXPECT_TRUE(kv::test::wait_until([&] { return hold->preparation_queued(); }));
    EXPECT_TRUE(cancel("first").get());
    // A bound far beyond a cancel's time, only so that a send held behind the pool fails here.
    const bool ended = first.wait_for(kv::test::generous_wait) == std::future_status::ready;
    hold->release();
    ASSERT_TRUE(ended) << "the cancel waited for the default client's preparation";
    const Reply reply = first.get();
    EXPECT_TRUE(is_cancelled(reply)) << reply.value.dump();

    kv::test::TestServer quick([](const kv::test::TestRequest&) { return kv::test::TestResponse{200, {}, "quick"}; });
    std::future<Reply> next = send(quick.url("/next"), "next");
    const Reply answered = cancel_race_reply_of(next, "the send after the cancelled one");
    EXPECT_TRUE(is_answer(answered, "quick")) << answered.value.dump();
    EXPECT_TRUE(app.state().default_client->prepared());
}

}  // namespace
