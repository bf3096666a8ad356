// Connections that hold the server: silent or slow clients are closed after a while, trickling
// ones by a deadline however short their pauses, the number of open connections stays below the
// descriptor limit, a new client at the cap takes the place of an idle connection, and running
// out of descriptors pauses accepting instead of spinning. The descriptor limit of this process is lowered for a
// test and restored after it; the idle clients live in a child process with its own limit.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include <boost/asio/error.hpp>

#include "mock_server.hpp"

using kv::mock::MockMode;
using kv::test::MockFixture;
using namespace std::chrono_literals;

namespace {

struct Served : MockFixture {
    Served() {
        folder.write("collection.yaml", "name: Demo\n");
        folder.write("ping.yaml", "name: Ping\nmethod: GET\nurl: /ping\nexamples:\n- name: OK\n  status: 200\n  body: pong\n");
    }
};

void receive_timeout(int fd, std::chrono::milliseconds within) {
    timeval tv{static_cast<time_t>(within.count() / 1000), static_cast<suseconds_t>(within.count() % 1000 * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// What the server sent before it closed; nothing when it was still open after `within`.
std::optional<std::string> read_until_closed(int fd, std::chrono::milliseconds within) {
    receive_timeout(fd, within);
    std::string got;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return got;
        if (n < 0) return std::nullopt;
        got.append(chunk, static_cast<std::size_t>(n));
    }
}

// Descriptors open in this process (the listing's own not counted). A limit of this many plus
// n leaves at least n free, whatever their numbers.
int open_descriptors() {
    int count = -1;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

// UndefinedBehaviorSanitizer opens a pipe the first time it checks an object's dynamic type;
// with no descriptor left that check fails and reports a bad object where there is none. While
// descriptors run out, the server meets error codes of Asio's categories (a failed accept, a peer
// that closed): have the sanitizer check each category object here, while descriptors remain.
// The pointers go through an empty asm so that the compiler cannot see the dynamic type and leave
// the check out.
void check_error_types_while_descriptors_remain() {
    namespace asio = boost::asio;
    const boost::system::error_category* categories[] = {
        &asio::error::get_system_category(), &asio::error::get_misc_category(),
        &asio::error::get_netdb_category(),  &asio::error::get_addrinfo_category(),
        &boost::system::generic_category(),  &boost::system::system_category()};
    for (const boost::system::error_category* category : categories) {
        asm volatile("" : "+r"(category));
        const boost::system::error_code code(1, *category);
        EXPECT_TRUE(code.failed() && !code.message().empty() && category->name() != nullptr);
    }
    const boost::system::error_code failed(EMFILE, asio::error::get_system_category());
    EXPECT_TRUE(failed == asio::error::no_descriptors || failed == std::errc::too_many_files_open_in_system);
}

// Lowers the soft descriptor limit for one test.
class LoweredDescriptorLimit {
public:
    explicit LoweredDescriptorLimit(rlim_t soft) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        ok_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~LoweredDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
};

// A child process that opens `count` connections to the port, says so on a pipe, sends nothing
// and ends when told to.
class SilentClients {
public:
    SilentClients(std::uint16_t port, int count) {
        int ready[2], done[2];
        if (pipe(ready) != 0 || pipe(done) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(done[1]);
            for (int i = 0; i < count; ++i) kv::test::connect_to(port);
            char byte = 'r';
            static_cast<void>(::write(ready[1], &byte, 1));
            static_cast<void>(::read(done[0], &byte, 1));
            _exit(0);
        }
        ::close(ready[1]);
        ::close(done[0]);
        done_ = done[1];
        char byte = 0;
        static_cast<void>(::read(ready[0], &byte, 1));
        ::close(ready[0]);
    }
    ~SilentClients() { end(); }
    void end() {
        if (done_ >= 0) ::close(done_);
        done_ = -1;
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int done_ = -1;
};

std::chrono::nanoseconds cpu_time() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// One answer on a connection that stays open: the head and a body of its Content-Length; nothing
// when the server closed first or sent nothing for a long time.
std::optional<std::string> read_one_answer(int fd) {
    receive_timeout(fd, 20'000ms);
    std::string got;
    char chunk[4096];
    for (;;) {
        if (const std::size_t end = got.find("\r\n\r\n"); end != std::string::npos) {
            const std::size_t at = got.find("content-length: ");
            const std::size_t length = at < end ? std::stoul(got.substr(at + 16)) : 0;
            if (got.size() >= end + 4 + length) return got;
        }
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return std::nullopt;
        got.append(chunk, static_cast<std::size_t>(n));
    }
}

// Open, with nothing to read: the server has not closed it.
bool still_open(int fd) {
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

int served_status(std::uint16_t port) {
    const int fd = kv::test::connect_to(port);
    if (fd < 0) return -1;
    receive_timeout(fd, 5000ms);
    kv::test::send_all(fd, kv::test::simple_request("GET", "/ping"));
    const auto answer = kv::test::read_answer(fd);
    ::close(fd);
    return answer.status;
}

}  // namespace

TEST(MockConnections, SilentAndSlowClientsAreClosed) {
    Served served;
    served.limits.head_timeout = 200ms;
    served.limits.transfer_timeout = 200ms;
    served.start(MockMode::mock);
    const struct {
        const char* name;
        std::string sent;
        std::string answer_start;  // what the server says before it closes
    } cases[] = {
        {"silent", "", ""},
        {"half a head", "GET /ping HTTP/1.1\r\nHost: loc", ""},
        {"idle after an answer", "GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 200 OK"},
        {"half a body", "POST /ping HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\nabc", "HTTP/1.1 413"},
    };
    for (const auto& c : cases) {
        const int fd = kv::test::connect_to(served.port());
        ASSERT_GE(fd, 0);
        kv::test::send_all(fd, c.sent);
        const auto got = read_until_closed(fd, 5000ms);
        ::close(fd);
        ASSERT_TRUE(got) << c.name << ": still open";
        EXPECT_TRUE(got->starts_with(c.answer_start)) << c.name << ": " << *got;
    }
    EXPECT_EQ(served_status(served.port()), 200);
}

TEST(MockConnections, OpenConnectionsStayBelowTheDescriptorLimit) {
    Served served;
    served.limits.head_timeout = 500ms;
    served.start(MockMode::mock);
    // The sanitizer's checks of what runs while descriptors run out, made while they remain: the
    // error categories, and a connection's calls to its listener as it ends (the listener of the
    // second session below is of the same type).
    check_error_types_while_descriptors_remain();
    ASSERT_EQ(served_status(served.port()), 200);
    ::close(kv::test::connect_to(served.port()));
    std::this_thread::sleep_for(200ms);
    // Room for the connections the server allows itself (half the limit) and 8 more.
    const int open = open_descriptors();
    LoweredDescriptorLimit lowered(static_cast<rlim_t>(2 * open + 16));
    ASSERT_TRUE(lowered.ok());
    // The server took its cap when it was bound, so a second session sees the lowered limit.
    served.stop();
    served.start(MockMode::mock);

    SilentClients idle(served.port(), open + 40);
    std::this_thread::sleep_for(100ms);
    // The rest of the program can still open files.
    std::vector<int> files;
    for (int i = 0; i < 4; ++i) files.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    for (const int fd : files) {
        EXPECT_GE(fd, 0) << std::strerror(errno);
        if (fd >= 0) ::close(fd);
    }
    // An idle connection makes room, and a new client is served.
    EXPECT_EQ(served_status(served.port()), 200);
}

TEST(MockConnections, OutOfDescriptorsPausesAcceptingAndRecovers) {
    Served served;
    // No cap of its own, so that the process runs out of descriptors.
    served.limits.max_connections = 1'000'000;
    served.limits.accept_backoff = 100ms;
    served.start(MockMode::mock);
    // The same for the paths the server takes while out of descriptors: a served connection and
    // one whose client leaves without a word, both ended before the limit is lowered.
    check_error_types_while_descriptors_remain();
    ASSERT_EQ(served_status(served.port()), 200);
    ::close(kv::test::connect_to(served.port()));
    std::this_thread::sleep_for(200ms);
    LoweredDescriptorLimit lowered(static_cast<rlim_t>(open_descriptors() + 8));
    ASSERT_TRUE(lowered.ok());
    {
        SilentClients idle(served.port(), 64);
        std::this_thread::sleep_for(200ms);
        // While out of descriptors the server waits before it accepts again; it does not turn
        // in a loop of failing accepts.
        const auto before = cpu_time();
        std::this_thread::sleep_for(1s);
        const auto used = cpu_time() - before;
        EXPECT_LT(used, 300ms) << "CPU used while out of descriptors: "
                               << std::chrono::duration_cast<std::chrono::milliseconds>(used).count() << " ms";
        idle.end();
    }
    // The clients are gone; their connections close and accepting goes on.
    int status = -1;
    for (int attempt = 0; attempt < 20 && status != 200; ++attempt) {
        status = served_status(served.port());
        if (status != 200) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(status, 200);
}

// At the cap a new client takes the place of the connection that has waited longest for a
// request, and the others stay open; a connection with a request in progress is never closed to
// make room. The head timeout is an hour: nothing else lets a new client in.
TEST(MockConnections, ANewClientAtTheCapTakesThePlaceOfTheConnectionIdleLongest) {
    Served served;
    served.limits.max_connections = 4;
    served.limits.head_timeout = std::chrono::hours(1);
    served.start(MockMode::mock);
    // Four connections, idle in this order after their first answer.
    std::vector<int> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(kv::test::connect_to(served.port()));
        kv::test::send_all(held.back(), "GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n");
        ASSERT_TRUE(read_one_answer(held.back())) << i;
    }
    // A connection turns idle when its coroutine has gone back to reading, just after the answer
    // is written; on a loaded machine that can come after the client has read the answer. Give
    // the four time to turn idle, so that the one that answered first is also idle longest.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(served_status(served.port()), 200);
    EXPECT_TRUE(read_until_closed(held[0], 20'000ms)) << "the connection idle longest is still open";
    for (int i = 1; i < 4; ++i) EXPECT_TRUE(still_open(held[i])) << i;
    ::close(held[0]);
    held[0] = kv::test::connect_to(served.port());

    // Every connection in the middle of a request (the server asked for its body).
    for (const int fd : held) {
        kv::test::send_all(fd, "POST /ping HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
        ASSERT_EQ(read_one_answer(fd).value_or(""), "HTTP/1.1 100 Continue\r\n\r\n");
    }
    const int late = kv::test::connect_to(served.port());
    kv::test::send_all(late, kv::test::simple_request("GET", "/ping"));
    // Each of them gets its answer.
    for (const int fd : held) {
        kv::test::send_all(fd, "body");
        const auto answer = read_one_answer(fd);
        ASSERT_TRUE(answer) << "a connection with a request in progress was closed";
        EXPECT_TRUE(answer->starts_with("HTTP/1.1 404 ")) << *answer;
    }
    receive_timeout(late, 20'000ms);
    EXPECT_EQ(kv::test::read_answer(late).status, 200);
    ::close(late);
    for (const int fd : held) ::close(fd);
}

// A head or a body trickled a byte at a time, each byte well within the pause a transfer may
// take (an hour here), still meets its deadline (short here): the head is closed without an
// answer, a body gets 413 before the connection closes.
TEST(MockConnections, TrickledHeadsAndBodiesMeetTheirDeadlines) {
    Served served;
    served.limits.head_timeout = 300ms;
    served.limits.transfer_timeout = std::chrono::hours(1);
    served.limits.transfer_deadline = 300ms;
    served.start(MockMode::mock);
    const struct {
        const char* name;
        std::string start;         // sent at once; then one byte at a time
        std::string answer_start;  // what the server says before it closes
    } cases[] = {
        {"head", "GET /ping HTTP/1.1\r\nHost: localhost\r\nX-Slow: ", ""},
        {"body", "POST /ping HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\n", "HTTP/1.1 413"},
        {"chunked body", "POST /ping HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n",
         "HTTP/1.1 413"},
    };
    for (const auto& c : cases) {
        const int fd = kv::test::connect_to(served.port());
        ASSERT_GE(fd, 0);
        kv::test::send_all(fd, c.start);
        // A byte each 20 ms (at most 1,000 of them), until the server answers or closes.
        std::optional<std::string> got;
        for (int sent = 0; sent < 1000 && !got; ++sent) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                got = read_until_closed(fd, 5000ms);
                break;
            }
            if (!kv::test::send_all(fd, "x")) got = read_until_closed(fd, 5000ms);
        }
        ::close(fd);
        ASSERT_TRUE(got) << c.name << ": still open after 1,000 bytes";
        EXPECT_TRUE(got->starts_with(c.answer_start)) << c.name << ": " << *got;
    }
    EXPECT_EQ(served_status(served.port()), 200);
}
