#pragma once
// A mock session served in the test process on a free port, and a plain HTTP client that sends
// raw request bytes and reads the answer until the server closes the connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/runtime.hpp"
#include "http/client.hpp"
#include "mock/session.hpp"
#include "support/temp_folder.hpp"
#include "vars/memory_secret_store.hpp"

namespace kv::test {

// Clients of the pass-through for the tests: one proxy client (no cookies, no redirects).
class TestUpstreamClients final : public mock::UpstreamClientSource {
public:
    TestUpstreamClients() {
        static http::CurlGlobal curl;
        auto built = http::build_proxy_client({});
        if (!built) throw std::runtime_error("cannot build the proxy client");
        client_ = *built;
    }
    base::Result<http::SharedClient> client_for_url(const std::string&) const override { return client_; }

private:
    http::SharedClient client_;
};

struct RawAnswer {
    int status = 0;
    std::string head;  // status line and header lines, each ending in CRLF
    std::string body;
    std::string all;

    // The value of the first header line of that name (lower case on the wire), or nothing.
    std::optional<std::string> header(const std::string& name) const {
        const std::string key = "\r\n" + name + ": ";
        const std::size_t at = head.find(key);
        if (at == std::string::npos) return std::nullopt;
        const std::size_t start = at + key.size();
        return head.substr(start, head.find("\r\n", start) - start);
    }
};

inline int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

inline RawAnswer read_answer(int fd) {
    RawAnswer answer;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        answer.all.append(chunk, static_cast<std::size_t>(n));
    }
    const std::size_t end = answer.all.find("\r\n\r\n");
    if (end == std::string::npos) return answer;
    answer.head = answer.all.substr(0, end + 2);
    answer.body = answer.all.substr(end + 4);
    if (answer.head.size() > 12) answer.status = std::stoi(answer.head.substr(9, 3));
    return answer;
}

// Sends the bytes and reads until the server closes.
inline RawAnswer exchange_raw(std::uint16_t port, std::string_view request) {
    const int fd = connect_to(port);
    if (fd < 0) return {};
    send_all(fd, request);
    RawAnswer answer = read_answer(fd);
    ::close(fd);
    return answer;
}

// "GET {target}" with Host localhost and Connection: close, and the extra header lines.
inline std::string simple_request(std::string_view method, std::string_view target, std::string_view extra = "",
                                  std::string_view body = "") {
    std::string r(method);
    r += ' ';
    r += target;
    r += " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
    r += extra;
    if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r += "\r\n";
    r += body;
    return r;
}

struct MockFixture {
    TempFolder folder;
    std::shared_ptr<base::Runtime> runtime = std::make_shared<base::Runtime>(2, 2);
    std::shared_ptr<vars::MemorySecretStore> secrets = std::make_shared<vars::MemorySecretStore>();
    model::RequestFileLock write_lock;
    std::shared_ptr<mock::RunningMockSession> session;
    mock::MockServerLimits limits;

    MockFixture() { std::signal(SIGPIPE, SIG_IGN); }
    ~MockFixture() { stop(); }

    base::Result<std::shared_ptr<mock::RunningMockSession>> start_session(mock::MockMode mode, bool record = false,
                                                                           std::uint16_t port = 0) {
        mock::MockStartOptions options;
        options.root = folder.path();
        options.port = port;
        options.mode = mode;
        options.record = record;
        options.secrets = secrets;
        options.upstream_clients = std::make_shared<TestUpstreamClients>();
        options.request_write_lock = &write_lock;
        options.limits = limits;
        return mock::start_mock_server(*runtime, std::move(options));
    }
    // Starts the session and keeps it; throws on failure.
    void start(mock::MockMode mode, bool record = false) {
        auto started = start_session(mode, record);
        if (!started) throw std::runtime_error(started.error().message);
        session = *started;
    }
    void stop() {
        std::shared_ptr<mock::MockSession> ending = std::move(session);
        mock::drop_mock_session(std::move(ending));
    }
    std::uint16_t port() const { return session->port(); }
    mock::MockServerState& state() const { return *session->state(); }
    std::size_t traffic_size() const { return state().traffic.lock()->size(); }
    std::optional<mock::MockExchange> last_entry() const {
        auto traffic = state().traffic.lock();
        if (traffic->size() == 0) return std::nullopt;
        return traffic->entries().back();
    }
};

}  // namespace kv::test
