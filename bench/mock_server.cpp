// Serves a generated collection of 1,000 requests in 20 folders (JSON examples with path
// parameters) through `kelvanore --bridge` and mock_start, drives it with wrk over 100 routes,
// then drives a bare Beast server (a child process of this program: Beast's parser, as many io
// threads as CPUs it may use, keep-alive, and the mock's answer bytes) the same way. First
// checks that both answer the same bytes (but for the date and the route's x-item value). Then,
// at 64, 256 and 1,024 connections: warms both up, and for seven short rounds drives the two one
// after the other, the first of the pair taking turns, and prints requests per second, p99
// latency, the server's CPU time per request (from /proc/<pid>/stat) and its context switches
// per request (all its threads, from /proc/<pid>/task/*/status) of both, and the ratio of their
// CPU; then min/median/max of the CPU per request and of the rounds' ratios. A noisy machine
// moves both figures of a round together, so the median of the ratios is the figure to read.
// Last at each count, one round of each under `perf stat` counts the server's system calls per
// request, and the recvfrom calls among them that found nothing to read (EAGAIN); without perf
// those rows are left out. The load average of the machine is printed at the start and the end.
// Run it under `taskset -c 0,1` for the two-core figures; wrk shares those cores. Arguments:
// another kelvanore binary to serve the mock (an older build, say), `--connections 64,256` for
// other counts, `--rounds N`.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

namespace kv::bench::mock_server {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr int request_count = 1000;
constexpr int folder_count = 20;
constexpr int driven_routes = 100;

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// folder-<f>/item-<i>.yaml: GET /api/f<f>/items<i>/{{id}} with one JSON example.
void generate(const fs::path& root) {
    fs::remove_all(root);
    write_file(root / "collection.yaml", "name: Bench\n");
    for (int i = 0; i < request_count; ++i) {
        const int f = i % folder_count;
        write_file(root / ("folder-" + std::to_string(f)) / ("item-" + std::to_string(i) + ".yaml"),
                   "name: Item " + std::to_string(i) + "\nmethod: GET\nurl: https://api.test/api/f" + std::to_string(f) +
                       "/items" + std::to_string(i) + "/{{id}}\nexamples:\n- name: OK\n  status: 200\n  headers:\n"
                       "    X-Item: '" + std::to_string(i) + "'\n  body:\n    id: '{{id}}'\n    name: item\n"
                       "    tags: [a, b, c]\n    price: 12.5\n");
    }
}

std::string route_target(int i) {
    return "/api/f" + std::to_string(i % folder_count) + "/items" + std::to_string(i) + "/42";
}

// A wrk script that cycles through the driven routes.
void write_wrk_script(const fs::path& path) {
    std::string lua = "local paths = {";
    for (int r = 0; r < driven_routes; ++r) {
        lua += '"';
        lua += route_target(r * (request_count / driven_routes));
        lua += "\",";
    }
    lua += "}\nlocal n = 0\nrequest = function()\n  n = n + 1\n  return wrk.format(\"GET\", paths[(n % #paths) + 1])\nend\n";
    write_file(path, lua);
}

struct Figures {
    double requests_per_second = 0;
    double p99_ms = 0;
    double requests = 0;
    double cpu_us_per_request = 0;
    double switches_per_request = 0;
    std::size_t threads = 0;
    // From perf stat, in a counted round only; negative when not counted.
    double syscalls_per_request = -1;
    double eagain_reads_per_request = -1;
    bool ok = false;
};

// User plus system CPU time of a process so far, in microseconds.
double process_cpu_us(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) {
            stime = std::stod(field);
            break;
        }
    }
    return (utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The context switches of all of a process's threads so far, voluntary and not, and how many
// threads it has.
struct Switches {
    double count = 0;
    std::size_t threads = 0;
};

Switches process_switches(pid_t pid) {
    Switches out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        ++out.threads;
        std::ifstream in(task.path() / "status");
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
                out.count += std::stod(line.substr(line.find(':') + 1));
            }
        }
    }
    return out;
}

double to_ms(const std::string& number, const std::string& unit) {
    const double v = std::stod(number);
    if (unit == "us") return v / 1000.0;
    if (unit == "s") return v * 1000.0;
    return v;
}

std::string run_command(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string out;
    std::array<char, 4096> chunk{};
    while (const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) out.append(chunk.data(), n);
    pclose(pipe);
    return out;
}

bool perf_counts_syscalls() {
    return run_command("perf stat -x, -e raw_syscalls:sys_enter -- true 2>&1").find("raw_syscalls:sys_enter") !=
           std::string::npos;
}

// One value of perf stat's CSV output (-x,), by event name; negative when missing.
double perf_value(const std::string& csv, const std::string& event) {
    std::istringstream lines(csv);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t comma = line.find(',');
        if (comma == std::string::npos || line.find("," + event + ",") == std::string::npos) continue;
        try {
            return std::stod(line.substr(0, comma));
        } catch (const std::exception&) {
            return -1;
        }
    }
    return -1;
}

// wrk against the server for `seconds` at `connections`. With `perf_out`, under perf stat as
// well, for the server's system calls (perf's counting slows the server a little, so those
// rounds give no CPU figure).
Figures run_wrk(std::uint16_t port, const fs::path& script, pid_t server, int connections, int seconds,
                const fs::path& perf_out = {}) {
    std::string command = "wrk -t2 -c" + std::to_string(connections) + " -d" + std::to_string(seconds) +
                          "s --latency -H 'Host: localhost' -s " + script.string() + " http://127.0.0.1:" +
                          std::to_string(port) + "/ 2>&1";
    if (!perf_out.empty()) {
        // perf counts from a little before wrk starts to a little after it ends: the server
        // makes no call while no client talks to it, but for a timer now and then.
        command = "perf stat -x, -o " + perf_out.string() +
                  " -e raw_syscalls:sys_enter -e syscalls:sys_exit_recvfrom --filter 'ret == -11' -p " +
                  std::to_string(server) + " -- sleep " + std::to_string(seconds + 1) + " & sleep 0.2; " + command +
                  "; wait";
    }
    const double cpu_before = process_cpu_us(server);
    const Switches switches_before = process_switches(server);
    const std::string out = run_command(command);
    const double cpu_after = process_cpu_us(server);
    const Switches switches_after = process_switches(server);
    Figures f;
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"(([0-9]+) requests in)"))) f.requests = std::stod(m[1]);
    if (f.requests > 0) {
        f.cpu_us_per_request = (cpu_after - cpu_before) / f.requests;
        f.switches_per_request = (switches_after.count - switches_before.count) / f.requests;
    }
    f.threads = switches_after.threads;
    if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) f.requests_per_second = std::stod(m[1]);
    if (std::regex_search(out, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) f.p99_ms = to_ms(m[1], m[2]);
    f.ok = f.requests_per_second > 0;
    if (!f.ok) std::fprintf(stderr, "wrk said:\n%s\n", out.c_str());
    if (f.ok && !perf_out.empty()) {
        std::ifstream in(perf_out);
        const std::string csv((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const double calls = perf_value(csv, "raw_syscalls:sys_enter");
        const double eagain = perf_value(csv, "syscalls:sys_exit_recvfrom");
        if (calls >= 0) f.syscalls_per_request = calls / f.requests;
        if (eagain >= 0) f.eagain_reads_per_request = eagain / f.requests;
    }
    return f;
}

// ---- the bridge ----------------------------------------------------------------------------

class Bridge {
public:
    Bridge(const fs::path& home, std::string binary) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> env_text{"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                                          "XDG_DATA_HOME=" + (home / "data").string(),
                                          std::string("PATH=") + (getenv("PATH") ? getenv("PATH") : "/usr/bin")};
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string flag = "--bridge";
        char* argv[] = {binary.data(), flag.data(), nullptr};
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data()) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
        // Every line is read as it comes, the "mock:event" lines included, so the bridge never
        // waits on a full pipe.
        reader_ = std::thread([this] { read_lines(); });
    }
    ~Bridge() {
        if (in_ >= 0) close(in_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (reader_.joinable()) reader_.join();
        if (out_ >= 0) close(out_);
    }

    // The reply line of the call, or nothing.
    std::optional<nlohmann::json> call(int id, const std::string& cmd, const nlohmann::json& args) {
        const std::string line = nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
        if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return std::nullopt;
        for (int waited = 0; waited < 3000; ++waited) {
            {
                std::lock_guard lock(mutex_);
                for (auto& reply : replies_) {
                    if (reply.value("id", -1) == id) return reply;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }
    std::uint64_t events() const { return events_.load(); }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = 0;
    int in_ = -1;
    int out_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::vector<nlohmann::json> replies_;
    std::atomic<std::uint64_t> events_{0};

    void read_lines() {
        std::string buffer;
        std::array<char, 65536> chunk{};
        for (;;) {
            const ssize_t n = read(out_, chunk.data(), chunk.size());
            if (n <= 0) return;
            buffer.append(chunk.data(), static_cast<std::size_t>(n));
            std::size_t start = 0;
            for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
                const std::string_view line(buffer.data() + start, end - start);
                if (line.starts_with("{\"event\"")) {
                    ++events_;
                    continue;
                }
                auto json = nlohmann::json::parse(line, nullptr, false);
                if (!json.is_discarded()) {
                    std::lock_guard lock(mutex_);
                    replies_.push_back(std::move(json));
                }
            }
            buffer.erase(0, start);
        }
    }
};

// ---- the bare Beast server -----------------------------------------------------------------

// The mock's answer to the driven routes, byte for byte but for the date (fixed here) and the
// x-item value (the mock's varies by route).
std::string bare_answer(bool close) {
    const std::string body = R"({"id":"42","name":"item","tags":["a","b","c"],"price":12.5})";
    std::string out = "HTTP/1.1 200 OK\r\nx-item: 0\r\ncontent-type: application/json\r\n"
                      "date: Tue, 15 Dec 2026 16:30:00 GMT\r\ncontent-length: " +
                      std::to_string(body.size()) + "\r\n";
    if (close) out += "connection: close\r\n";
    return out + "\r\n" + body;
}

asio::awaitable<void> serve_bare(tcp::socket socket) {
    static const std::string keep = bare_answer(false);
    static const std::string close = bare_answer(true);
    boost::beast::flat_buffer buffer;
    for (;;) {
        bhttp::request<bhttp::string_body> request;
        auto [read_error, n] = co_await bhttp::async_read(socket, buffer, request, asio::as_tuple(asio::use_awaitable));
        static_cast<void>(n);
        if (read_error) break;
        const bool keep_alive = request.keep_alive();
        const std::string& answer = keep_alive ? keep : close;
        auto [write_error, m] = co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
        static_cast<void>(m);
        if (write_error || !keep_alive) break;
    }
}

asio::awaitable<void> accept_bare(tcp::acceptor& acceptor) {
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (error) break;
        socket.set_option(tcp::no_delay(true));
        asio::co_spawn(acceptor.get_executor(), serve_bare(std::move(socket)), asio::detached);
    }
}

unsigned usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 2;
    return std::max(1u, static_cast<unsigned>(CPU_COUNT(&set)));
}

// A child process serving the bare answer on a free port until it is killed.
struct BareServer {
    pid_t pid = -1;
    std::uint16_t port = 0;
    unsigned threads = 0;

    BareServer() {
        threads = usable_cpus();
        int ready[2];
        if (pipe(ready) != 0) return;
        pid = fork();
        if (pid == 0) {
            asio::io_context io(static_cast<int>(threads));
            tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
            const std::uint16_t bound = acceptor.local_endpoint().port();
            static_cast<void>(write(ready[1], &bound, sizeof bound));
            asio::co_spawn(io, accept_bare(acceptor), asio::detached);
            std::vector<std::thread> pool;
            for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
            io.run();
            _exit(0);
        }
        close(ready[1]);
        if (read(ready[0], &port, sizeof port) != sizeof port) port = 0;
        close(ready[0]);
    }
    ~BareServer() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// One answer to GET target on a fresh connection, whole (the server closes after it).
std::string fetch_once(std::uint16_t port, const std::string& target) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
        if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            std::array<char, 4096> chunk{};
            for (ssize_t n; (n = read(fd, chunk.data(), chunk.size())) > 0;) out.append(chunk.data(), static_cast<std::size_t>(n));
        }
    }
    close(fd);
    return out;
}

// The answer with its date line's value left out.
std::string without_date(std::string answer) {
    const std::size_t at = answer.find("\r\ndate: ");
    if (at == std::string::npos) return answer;
    const std::size_t end = answer.find("\r\n", at + 2);
    return answer.erase(at + 8, end - (at + 8));
}

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// min, median and max of a row.
void print_row(const char* name, const std::vector<double>& v, const char* unit) {
    std::printf("  %-34s min %6.2f  median %6.2f  max %6.2f %s\n", name, *std::min_element(v.begin(), v.end()),
                median_of(v), *std::max_element(v.begin(), v.end()), unit);
}

}  // namespace

int main(int argc, char** argv) {
    std::string binary = KELVANORE_BINARY;
    std::vector<int> connection_counts{64, 256, 1024};
    int rounds = 7;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--connections" && i + 1 < argc) {
            connection_counts.clear();
            std::istringstream list(argv[++i]);
            for (std::string n; std::getline(list, n, ',');) connection_counts.push_back(std::stoi(n));
        } else if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::stoi(argv[++i]));
        } else {
            binary = arg;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    // A thousand connections and more: the soft limit of descriptors raised to the hard one, for
    // wrk and the bare server (the bridge raises its own).
    if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    const fs::path base = fs::temp_directory_path() / ("kv-bench-mock-" + std::to_string(getpid()));
    const fs::path root = base / "collection";
    generate(root);
    const fs::path script = base / "routes.lua";
    write_wrk_script(script);
    std::printf("collection: %d requests in %d folders, wrk over %d routes\n", request_count, folder_count,
                driven_routes);

    // The bare server is forked before this program starts any thread.
    BareServer bare_server;
    if (bare_server.port == 0) {
        std::fprintf(stderr, "the bare server did not start\n");
        return 1;
    }
    Bridge bridge(base / "home", binary);
    const auto started = bridge.call(1, "mock_start",
                                     {{"root", root.string()}, {"port", 0}, {"environment", nullptr},
                                      {"mode", "mock"}, {"record", false}});
    if (!started || !started->contains("ok")) {
        std::fprintf(stderr, "mock_start failed: %s\n", started ? started->dump().c_str() : "no reply");
        return 1;
    }
    const std::string url = (*started)["ok"]["url"];
    const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    constexpr int seconds = 2;
    const bool counted = perf_counts_syscalls();
    std::printf("bare Beast: %u io threads; wrk -t2 -d%ds, %d rounds at each count; %u CPUs usable; load %s\n",
                bare_server.threads, seconds, rounds, usable_cpus(), load_average().c_str());
    if (!counted) std::printf("(perf cannot count system calls here: no counted rounds)\n");

    // Route 0's x-item is "0", as the bare answer's: the two answers are then the same bytes.
    const std::string mock_bytes = without_date(fetch_once(port, route_target(0)));
    const std::string bare_bytes = without_date(fetch_once(bare_server.port, route_target(0)));
    if (mock_bytes != bare_bytes || mock_bytes.empty()) {
        std::fprintf(stderr, "the two servers answer differently:\n--- mock\n%s\n--- bare\n%s\n", mock_bytes.c_str(),
                     bare_bytes.c_str());
        return 1;
    }

    bool ok = true;
    const fs::path perf_out = base / "perf.csv";
    for (const int connections : connection_counts) {
        std::printf("\n%d connections\n", connections);
        // Warm-up: connections, caches and the event path of both, not counted.
        run_wrk(port, script, bridge.pid(), connections, 1);
        run_wrk(bare_server.port, script, bare_server.pid, connections, 1);
        std::vector<double> mock_cpu, bare_cpu, ratios, mock_switches, bare_switches;
        Figures mock, bare;
        for (int round = 1; round <= rounds && ok; ++round) {
            if (round % 2 == 1) {
                mock = run_wrk(port, script, bridge.pid(), connections, seconds);
                bare = run_wrk(bare_server.port, script, bare_server.pid, connections, seconds);
            } else {
                bare = run_wrk(bare_server.port, script, bare_server.pid, connections, seconds);
                mock = run_wrk(port, script, bridge.pid(), connections, seconds);
            }
            ok = mock.ok && bare.ok;
            if (!ok) break;
            std::printf("round %d: mock %7.0f req/s p99 %6.2f ms %5.2f us CPU/req %5.2f cs/req | bare %7.0f req/s"
                        " p99 %6.2f ms %5.2f us CPU/req %5.2f cs/req | ratio %.2f\n",
                        round, mock.requests_per_second, mock.p99_ms, mock.cpu_us_per_request,
                        mock.switches_per_request, bare.requests_per_second, bare.p99_ms, bare.cpu_us_per_request,
                        bare.switches_per_request, mock.cpu_us_per_request / bare.cpu_us_per_request);
            std::fflush(stdout);
            mock_cpu.push_back(mock.cpu_us_per_request);
            bare_cpu.push_back(bare.cpu_us_per_request);
            ratios.push_back(mock.cpu_us_per_request / bare.cpu_us_per_request);
            mock_switches.push_back(mock.switches_per_request);
            bare_switches.push_back(bare.switches_per_request);
        }
        if (!ok) break;
        std::printf("at %d connections (threads: mock %zu, bare %zu; load %s)\n", connections, mock.threads,
                    bare.threads, load_average().c_str());
        print_row("mock CPU per request", mock_cpu, "us");
        print_row("bare Beast CPU per request", bare_cpu, "us");
        print_row("CPU ratio (goal <= 1.00)", ratios, "");
        print_row("mock context switches per request", mock_switches, "");
        print_row("bare context switches per request", bare_switches, "");
        if (counted) {
            const Figures mock_counted = run_wrk(port, script, bridge.pid(), connections, seconds, perf_out);
            const Figures bare_counted = run_wrk(bare_server.port, script, bare_server.pid, connections, seconds, perf_out);
            std::printf("  system calls per request (perf stat): mock %.2f, bare %.2f; recvfrom finding nothing"
                        " (EAGAIN): mock %.2f, bare %.2f\n",
                        mock_counted.syscalls_per_request, bare_counted.syscalls_per_request,
                        mock_counted.eagain_reads_per_request, bare_counted.eagain_reads_per_request);
        }
        std::fflush(stdout);
    }
    std::printf("\n(%llu event lines drained; load %s)\n", static_cast<unsigned long long>(bridge.events()),
                load_average().c_str());
    std::error_code ec;
    fs::remove_all(base, ec);
    return ok ? 0 : 1;
}

}  // namespace kv::bench::mock_server
