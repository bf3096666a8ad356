#include "script/script_hosts.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/app_error.hpp"
#include "base/owned_fd.hpp"
#include "script/host_frames.hpp"
#include "script/script_stop.hpp"

extern char** environ;

namespace kv::script {

namespace {

constexpr std::string_view host_died = "the script engine stopped unexpectedly";
// How long a stopped host may take to answer before it is killed.
constexpr auto stop_grace = std::chrono::milliseconds(500);

// Sends the parts in order, in as few calls as the socket takes them (one for a small run), with
// the descriptor `passed` (when not -1) attached to the first bytes.
bool send_parts(int fd, std::vector<std::string_view> parts, int passed = -1) {
    std::vector<iovec> vectors;
    vectors.reserve(parts.size());
    for (std::string_view part : parts) {
        if (!part.empty()) vectors.push_back({const_cast<char*>(part.data()), part.size()});
    }
    std::size_t first = 0;
    while (first < vectors.size()) {
        msghdr message{};
        message.msg_iov = vectors.data() + first;
        message.msg_iovlen = std::min<std::size_t>(vectors.size() - first, IOV_MAX);
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        if (passed >= 0) {
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(header), &passed, sizeof(int));
        }
        // MSG_NOSIGNAL: a host that died turns into an error here, not a SIGPIPE for the program.
        ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        passed = -1;
        auto sent = static_cast<std::size_t>(n);
        while (first < vectors.size() && sent >= vectors[first].iov_len) sent -= vectors[first++].iov_len;
        if (sent > 0) {
            vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + sent;
            vectors[first].iov_len -= sent;
        }
    }
    return true;
}

// One field at the front of `buffer`: its bytes and the length it takes, or nullopt while
// incomplete; a malformed length gives an empty field of length 0 in `bad`.
struct Parsed {
    std::string_view field;
    std::size_t used = 0;
};
std::optional<Parsed> parse_field(std::string_view buffer, std::size_t from, bool& bad) {
    std::size_t length = 0;
    std::size_t i = from;
    for (;; ++i) {
        if (i >= buffer.size()) return std::nullopt;
        char c = buffer[i];
        if (c == '\n') break;
        if (c < '0' || c > '9' || i - from >= 10) {
            bad = true;
            return std::nullopt;
        }
        length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    if (i == from || length > (std::size_t{1} << 30)) {
        bad = true;
        return std::nullopt;
    }
    if (buffer.size() - (i + 1) < length) return std::nullopt;
    return Parsed{buffer.substr(i + 1, length), i + 1 + length - from};
}

// The host's environment: the program's, where the C heap is told to back its large blocks with
// huge pages. A run's input, and the engine's strings made from it, can be tens of megabytes,
// and the first write to each 4 KiB page of fresh memory costs more than the work on its bytes.
// A one-line script on a 30 MB response (bench_request_send large): 4,600 page faults in the host
// with this, 27,700 without; the host's CPU 580 against 1,600 ms (medians, taskset -c 2,3).
std::vector<std::string> host_environment() {
    constexpr std::string_view tunables = "GLIBC_TUNABLES=";
    constexpr std::string_view huge_pages = "glibc.malloc.hugetlb=1";
    std::vector<std::string> out;
    bool tuned = false;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        if (entry.starts_with(tunables)) {
            tuned = true;
            // Settings of the user's own stay; the heap's page setting is added unless given.
            if (entry.find("glibc.malloc.hugetlb=") == std::string::npos) {
                if (entry.size() > tunables.size()) entry += ':';
                entry += huge_pages;
            }
        }
        out.push_back(std::move(entry));
    }
    if (!tuned) out.push_back(std::string(tunables) + std::string(huge_pages));
    return out;
}

}  // namespace

std::optional<SealedText> SealedText::of(std::string_view text) {
    SealedText sealed;
    sealed.fd = base::OwnedFd(::memfd_create("kelvanore-body", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!sealed.fd.is_open()) return std::nullopt;
    for (std::string_view left = text; !left.empty();) {
        ssize_t n = ::write(sealed.fd.get(), left.data(), left.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    // Sealed, the host may map it knowing that its bytes and size stay as they are.
    if (::fcntl(sealed.fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) return std::nullopt;
    sealed.size = text.size();
    for (std::size_t at = text.find('\xe2'); at != std::string_view::npos; at = text.find('\xe2', at + 1)) {
        if (at + 2 < text.size() && text[at + 1] == '\x80' && (text[at + 2] == '\xa8' || text[at + 2] == '\xa9')) ++sealed.lines;
    }
    return sealed;
}

base::AppError script_error_for_phase(std::string_view phase, std::string_view message) {
    return base::app_error_from_string("script_error", fmt::format("{}: {}", phase, message));
}

std::filesystem::path default_host_program() {
    if (const char* named = std::getenv("KELVANORE_SCRIPT_HOST"); named != nullptr && *named != '\0') return named;
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    auto beside = (error ? std::filesystem::path{} : self.parent_path()) / "kelvanore-script-host";
#ifdef KELVANORE_BUILT_SCRIPT_HOST
    // Test and bench programs of a build tree find the host where the build put it.
    if (!std::filesystem::exists(beside, error)) return KELVANORE_BUILT_SCRIPT_HOST;
#endif
    return beside;
}

ScriptHosts& ScriptHosts::shared() {
    static ScriptHosts hosts(default_host_program());
    return hosts;
}

// One host process and the program's end of its socket (the host's stdin and stdout).
struct ScriptHosts::Host {
    pid_t pid = -1;
    base::OwnedFd fd;
    long runs = 0;        // requests sent, as the host counts them
    std::string pending;  // reply bytes read and not yet used
    // Guarded by the pool's mutex: whether a thread holds the host, when it was last taken, and
    // the keys of the scripts it ran last (the host keeps as many prepared), the latest last.
    bool busy = false;
    std::uint64_t last_use = 0;
    std::vector<std::size_t> recent;
    static constexpr std::size_t max_recent = 64;

    void ran(std::size_t key) {
        std::erase(recent, key);
        recent.push_back(key);
        if (recent.size() > max_recent) recent.erase(recent.begin());
    }

    // Closing the socket ends an idle host; one still running a script is killed after a short
    // grace, so that the program never waits on a script at exit.
    ~Host() {
        fd.reset();
        if (pid <= 0) return;
        for (int i = 0; i < 20 && !ended(); ++i) ::usleep(10'000);
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }

    // Whether the process has ended (it is then reaped).
    bool ended() {
        if (pid <= 0) return true;
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            pid = -1;
            return true;
        }
        return false;
    }

    // Starts a host; nullptr when the socket or the process cannot be made.
    static std::unique_ptr<Host> start(const std::filesystem::path& program) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
        auto host = std::make_unique<Host>();
        host->fd = base::OwnedFd(fds[0]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        // The host blocks its stop signal itself; it starts with an empty mask and default actions.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
        std::string path = program.string();
        char* argv[] = {path.data(), nullptr};
        std::vector<std::string> environment = host_environment();
        std::vector<char*> envp;
        for (std::string& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        int spawned = ::posix_spawn(&host->pid, path.c_str(), &actions, &attributes, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(fds[1]);
        if (spawned != 0) {
            host->pid = -1;
            return nullptr;
        }
        return host;
    }

    void interrupt() {
        sigval value{};
        value.sival_int = static_cast<int>(runs);
        ::sigqueue(pid, SIGUSR1, value);
    }

    // The reply; nullopt when the host died or was killed. A stopped run that the host still
    // answered leaves the host usable.
    std::optional<EngineReply> run(const EnginePieces& pieces, const ScriptStop* stop) {
        // Each field goes out as its length line and then its bytes as they are, so that a large
        // input is not copied into one message first.
        ++runs;
        const std::string input_length =
            std::to_string(pieces.input.size() + pieces.input_body.size() + pieces.input_after.size()) + '\n';
        const std::string body = pieces.body_fd >= 0 ? fmt::format("{} {}", pieces.body_size, pieces.body_lines) : std::string();
        const std::string lengths[] = {std::to_string(pieces.prelude.size()) + '\n', std::to_string(pieces.head.size()) + '\n',
                                       std::to_string(pieces.script.size()) + '\n', std::to_string(pieces.tail.size()) + '\n',
                                       std::to_string(body.size()) + '\n'};
        if (!send_parts(fd.get(),
                        {input_length, pieces.input, pieces.input_body, pieces.input_after, lengths[0], pieces.prelude,
                         lengths[1], pieces.head, lengths[2], pieces.script, lengths[3], pieces.tail, lengths[4], body},
                        pieces.body_fd)) {
            return std::nullopt;
        }
        pending.clear();
        bool interrupted = false;
        std::chrono::steady_clock::time_point kill_at{};
        char chunk[65536];
        for (;;) {
            bool bad = false;
            if (auto kind = parse_field(pending, 0, bad)) {
                if (auto text = parse_field(pending, kind->used, bad)) {
                    EngineReply reply{kind->field == reply_completion, std::string(text->field),
                                      kind->field == reply_stopped || interrupted};
                    pending.clear();
                    return reply;
                }
            }
            if (bad) return std::nullopt;
            pollfd fds[2] = {{fd.get(), POLLIN, 0}, {stop != nullptr ? stop->wait_fd() : -1, POLLIN, 0}};
            int timeout = -1;
            if (interrupted) {
                fds[1].fd = -1;
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kill_at - std::chrono::steady_clock::now());
                timeout = static_cast<int>(std::max<long long>(0, left.count()));
            }
            int ready = ::poll(fds, 2, timeout);
            if (ready < 0 && errno != EINTR) return std::nullopt;
            if (!interrupted && stop != nullptr && stop->stopped()) {
                interrupted = true;
                kill_at = std::chrono::steady_clock::now() + stop_grace;
                interrupt();
                continue;
            }
            if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return std::nullopt;
                pending.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            if (interrupted && std::chrono::steady_clock::now() >= kill_at) {
                ::kill(pid, SIGKILL);
                return std::nullopt;
            }
        }
    }
};

// Starts every host of a pool from one thread of its own, which lives as long as the pool: a
// host's parent-death signal comes when the thread that started it ends, and a host started by
// a thread that ends before the pool would die under another thread's run.
class ScriptHosts::Launcher {
public:
    explicit Launcher(std::filesystem::path program) : program_(std::move(program)) {}
    ~Launcher() {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    // A new host, started by the launcher's thread; nullptr when it could not be started.
    std::unique_ptr<Host> start() {
        std::packaged_task<std::unique_ptr<Host>()> task([this] { return Host::start(program_); });
        auto started = task.get_future();
        {
            std::lock_guard lock(mutex_);
            if (!thread_.joinable()) thread_ = std::thread([this] { serve(); });
            tasks_.push_back(std::move(task));
        }
        wake_.notify_one();
        return started.get();
    }

private:
    void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return ending_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    std::filesystem::path program_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<std::unique_ptr<Host>()>> tasks_;
    bool ending_ = false;
    std::thread thread_;
};

ScriptHosts::ScriptHosts(std::filesystem::path host_program)
    : program_(std::move(host_program)), launcher_(std::make_unique<Launcher>(program_)) {}

// The hosts end first, then the launcher's thread.
ScriptHosts::~ScriptHosts() { hosts_.clear(); }

ScriptHosts::Host* ScriptHosts::take_idle(std::size_t key, std::vector<std::unique_ptr<Host>>& ended) {
    Host* best = nullptr;
    bool best_has = false;
    for (auto it = hosts_.begin(); it != hosts_.end();) {
        Host& host = **it;
        if (host.busy) {
            ++it;
            continue;
        }
        if (host.ended()) {
            ended.push_back(std::move(*it));
            it = hosts_.erase(it);
            continue;
        }
        const bool has = std::find(host.recent.begin(), host.recent.end(), key) != host.recent.end();
        if (best == nullptr || (has && !best_has) || (has == best_has && host.last_use > best->last_use)) {
            best = &host;
            best_has = has;
        }
        ++it;
    }
    if (best != nullptr) {
        best->busy = true;
        best->last_use = ++runs_;
    }
    return best;
}

base::Result<EngineReply> ScriptHosts::run(std::string_view label, const EnginePieces& pieces, const ScriptStop* stop) {
    if (stop != nullptr && stop->stopped()) return EngineReply{false, {}, true};
    // The key of what a host prepares of a run: the script with the source around it.
    const std::hash<std::string_view> hash;
    const std::size_t key = hash(pieces.script) ^ (hash(pieces.head) * 31) ^ (hash(pieces.tail) * 1009);
    Host* host = nullptr;
    std::vector<std::unique_ptr<Host>> ended;
    {
        std::lock_guard lock(mutex_);
        host = take_idle(key, ended);
    }
    ended.clear();
    if (host == nullptr) {
        auto started = launcher_->start();
        if (!started) return base::fail(script_error_for_phase(label, "cannot start the script engine"));
        host = started.get();
        host->busy = true;
        std::lock_guard lock(mutex_);
        host->last_use = ++runs_;
        hosts_.push_back(std::move(started));
    }
    auto reply = host->run(pieces, stop);
    if (reply) {
        std::lock_guard lock(mutex_);
        host->ran(key);
        host->busy = false;
        return std::move(*reply);
    }
    // The host died or was killed: drop it (which reaps it), so that a later run starts a new one.
    std::unique_ptr<Host> dead;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(hosts_.begin(), hosts_.end(), [&](const auto& h) { return h.get() == host; });
        if (it != hosts_.end()) {
            dead = std::move(*it);
            hosts_.erase(it);
        }
    }
    if (dead && dead->pid > 0) ::kill(dead->pid, SIGKILL);
    dead.reset();
    if (stop != nullptr && stop->stopped()) return EngineReply{false, {}, true};
    throw ScriptHostDied(std::string(host_died));
}

std::vector<pid_t> ScriptHosts::host_pids() const {
    std::lock_guard lock(mutex_);
    std::vector<pid_t> pids;
    for (const auto& host : hosts_) pids.push_back(host->pid);
    return pids;
}

}  // namespace kv::script
