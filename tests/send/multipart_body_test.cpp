// The multipart body as the client sends it, with its file reads held back at will: the reads run
// on the executor the body is given, here a one-thread pool whose first job waits at a gate.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/app_error.hpp"
#include "base/runtime.hpp"
#include "send/multipart_body.hpp"
#include "support/http_servers.hpp"
#include "support/temp_folder.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kv::http::OutgoingRequest;
using kv::http::SendResult;
using kv::http::SharedClient;
using kv::test::TestRequest;
using kv::test::TestResponse;
using kv::test::TestServer;

kv::base::Runtime& multipart_body_runtime() {
    static kv::http::CurlGlobal curl;
    static kv::base::Runtime rt(2, 2);
    return rt;
}

SharedClient multipart_body_client_with(std::chrono::milliseconds limit) {
    kv::http::ClientOptions options;
    options.timeout = limit;
    auto c = kv::http::build_client_with_jar(options, std::make_shared<kv::http::CookieJar>());
    EXPECT_TRUE(c) << (c ? "" : kv::base::app_error_debug(c.error()));
    return c ? *c : nullptr;
}

SendResult multipart_body_send(const SharedClient& client, OutgoingRequest request) {
    std::optional<SendResult> out;
    multipart_body_runtime().block_on([&]() -> kv::base::Task<void> {
        auto exchange = client->send(std::move(request));
        out.emplace(co_await std::move(exchange));
    }());
    return std::move(*out);
}

kv::base::Url multipart_body_url(const std::string& text) {
    auto u = kv::base::parse_url(text);
    EXPECT_TRUE(u) << text;
    return u.value_or(kv::base::Url{});
}

// A pool of one thread that runs nothing until the gate is opened.
class HeldReads {
public:
    HeldReads() {
        boost::asio::post(pool_, [gate = gate_.get_future().share()] { gate.wait(); });
    }
    ~HeldReads() {
        open();
        pool_.join();
    }
    void open() {
        if (!opened_) gate_.set_value();
        opened_ = true;
    }
    kv::base::Runtime::Executor executor() { return pool_.get_executor(); }

private:
    boost::asio::thread_pool pool_{1};
    std::promise<void> gate_;
    bool opened_ = false;
};

// A text part, a file of several read pieces, and a text part after it.
struct Form {
    kv::test::TempFolder dir;
    fs::path file = dir.path() / "data.bin";
    std::string file_bytes;
    std::string boundary = "------------------------0123456789abcdef01234567";

    Form() {
        for (std::size_t i = 0; file_bytes.size() < 300 * 1024; ++i) file_bytes += std::to_string(i) + ",";
        std::ofstream(file, std::ios::binary) << file_bytes;
    }
    std::shared_ptr<kv::http::BodySource> body(kv::base::Runtime::Executor reads) const {
        auto opened = kv::send::open_part_file(file);
        EXPECT_TRUE(opened) << opened.error();
        std::vector<kv::send::FormPart> parts(3);
        parts[0].name = "t";
        parts[0].content = "one";
        parts[1].name = "f";
        parts[1].file = *opened;
        parts[1].file_name = "data.bin";
        parts[1].content_type = "application/octet-stream";
        parts[2].name = "z";
        parts[2].content = "end";
        return kv::send::multipart_body(parts, boundary, std::move(reads));
    }
    std::string wire() const {
        const std::string b = "--" + boundary;
        return b + "\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\none\r\n" + b +
               "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"data.bin\"\r\n"
               "Content-Type: application/octet-stream\r\n\r\n" +
               file_bytes + "\r\n" + b + "\r\nContent-Disposition: form-data; name=\"z\"\r\n\r\nend\r\n" + b + "--\r\n";
    }
    OutgoingRequest request(const std::string& to, kv::base::Runtime::Executor reads) const {
        OutgoingRequest r;
        r.method = "POST";
        r.url = multipart_body_url(to);
        r.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
        r.body_source = body(std::move(reads));
        return r;
    }
};

TestServer recording() {
    return TestServer([](const TestRequest& r) {
        if (r.target == "/again") return TestResponse{307, {{"Location", "/final"}}, "", {}};
        return TestResponse{200, {}, "ok", {}};
    });
}

std::optional<TestRequest> received(const TestServer& server, std::string_view target) {
    for (const TestRequest& r : server.requests()) {
        if (r.target == target) return r;
    }
    return std::nullopt;
}

// While the file reads of one send are held, another send of the same client goes out and comes
// back; once the reads go on, the held send puts every byte on the wire, under a redirect that
// sends the body again as well.
TEST(MultipartBody, HeldFileReadsHoldUpNoOtherSendOfTheClient) {
    TestServer server = recording();
    const Form form;
    for (const char* target : {"/m", "/again"}) {
        SharedClient client = multipart_body_client_with(10s);
        HeldReads reads;
        const std::size_t connected = server.connections();
        auto held = std::async(std::launch::async, [&] { return multipart_body_send(client, form.request(server.url(target), reads.executor())); });
        // The held send is connected and waits for its file.
        while (server.connections() == connected) std::this_thread::yield();

        OutgoingRequest plain;
        plain.url = multipart_body_url(server.url("/other"));
        auto other = std::async(std::launch::async, [&] { return multipart_body_send(client, std::move(plain)); });
        // Bounded, so that a read that holds up the client fails the test instead of hanging it.
        const bool answered = other.wait_for(kv::test::generous_wait) == std::future_status::ready;
        const bool still_held = held.wait_for(0s) == std::future_status::timeout;
        reads.open();
        EXPECT_TRUE(answered) << target;
        EXPECT_TRUE(still_held) << target;
        auto plain_result = other.get();
        ASSERT_TRUE(plain_result) << target << " " << kv::http::describe_send_error(plain_result.error());
        EXPECT_EQ(plain_result->status, 200);

        auto done = held.get();
        ASSERT_TRUE(done) << target << " " << kv::http::describe_send_error(done.error());
        EXPECT_EQ(done->status, 200) << target;
        const std::string final_target = std::string(target) == "/again" ? "/final" : target;
        auto got = received(server, final_target);
        ASSERT_TRUE(got) << final_target;
        EXPECT_TRUE(got->body == form.wire()) << final_target << ": " << got->body.size() << " bytes";
        EXPECT_EQ(got->header("content-length"), std::to_string(form.wire().size()));
    }
}

// A held read does not keep a send past its deadline or past an abandoned wait, and a file that
// shrank before its bytes were read fails the send.
TEST(MultipartBody, DeadlineCancelAndShrinkingFileEndTheSend) {
    TestServer server = recording();
    const Form form;
    {
        HeldReads reads;
        auto late = multipart_body_send(multipart_body_client_with(300ms), form.request(server.url("/late"), reads.executor()));
        ASSERT_FALSE(late);
        EXPECT_TRUE(late.error().timeout) << kv::http::describe_send_error(late.error());
    }
    {
        kv::test::RawServer stall("", kv::test::RawServer::After::stall);
        SharedClient client = multipart_body_client_with(10s);
        // Set up before the timer starts, so that the transfer is on the wire when the wait ends.
        ASSERT_TRUE(client->prepare());
        HeldReads reads;
        bool timer_won = false;
        multipart_body_runtime().block_on([&]() -> kv::base::Task<void> {
            using namespace boost::asio::experimental::awaitable_operators;
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 200ms);
            auto exchange = client->send(form.request(stall.url(), reads.executor()));
            auto wait = timer.async_wait(boost::asio::use_awaitable);
            auto winner = co_await (std::move(exchange) || std::move(wait));
            timer_won = winner.index() == 1;
        }());
        EXPECT_TRUE(timer_won);
        EXPECT_TRUE(kv::test::wait_until([&] { return stall.last_peer_close(); }));
    }
    {
        SharedClient client = multipart_body_client_with(10s);
        HeldReads reads;
        OutgoingRequest request = form.request(server.url("/shrunk"), reads.executor());
        auto shrunk = std::async(std::launch::async, [&] { return multipart_body_send(client, std::move(request)); });
        fs::resize_file(form.file, 1000);
        reads.open();
        auto result = shrunk.get();
        EXPECT_FALSE(result) << result->status;
        EXPECT_FALSE(received(server, "/shrunk"));
    }
}

}  // namespace
