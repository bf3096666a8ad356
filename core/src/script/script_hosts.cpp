#include "script/script_hosts.hpp"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/app_error.hpp"
#include "script/host_frames.hpp"

extern char** environ;

namespace kv::script {

namespace {

constexpr std::string_view host_died = "EnginePanic: the script engine stopped unexpectedly";

base::AppError engine_panic(std::string_view label, std::string_view text) {
    return base::app_error_from_string("script_error", fmt::format("{}: {}", label, text));
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL: a host that died turns into an error here, not a SIGPIPE for the program.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::filesystem::path default_host_program() {
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return (error ? std::filesystem::path{} : self.parent_path()) / "kelvanore-script-host";
}

// One host process and the program's end of its socket (the host's stdin and stdout).
struct ScriptHosts::Host {
    pid_t pid = -1;
    int fd = -1;
    std::FILE* replies = nullptr;  // a buffered reader over a duplicate of fd

    ~Host() {
        if (replies != nullptr) std::fclose(replies);
        if (fd >= 0) ::close(fd);
        if (pid > 0) {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }

    // Starts a host; nullptr when the socket or the process cannot be made.
    static std::unique_ptr<Host> start(const std::filesystem::path& program) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
        auto host = std::make_unique<Host>();
        host->fd = fds[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        std::string path = program.string();
        char* argv[] = {path.data(), nullptr};
        int spawned = ::posix_spawn(&host->pid, path.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (spawned != 0) {
            host->pid = -1;
            return nullptr;
        }
        int reader = ::fcntl(host->fd, F_DUPFD_CLOEXEC, 0);
        if (reader < 0 || (host->replies = ::fdopen(reader, "r")) == nullptr) {
            if (reader >= 0) ::close(reader);
            ::kill(host->pid, SIGKILL);
            return nullptr;
        }
        return host;
    }

    std::optional<EngineReply> run(std::string_view label, std::string_view input, std::string_view script) {
        std::string request;
        append_field(request, label);
        append_field(request, input);
        append_field(request, script);
        if (!send_all(fd, request)) return std::nullopt;
        auto kind = read_field(replies);
        if (!kind) return std::nullopt;
        auto text = read_field(replies);
        if (!text) return std::nullopt;
        return EngineReply{*kind == reply_completion, std::move(*text)};
    }
};

ScriptHosts::ScriptHosts(std::filesystem::path host_program) : program_(std::move(host_program)) {}

ScriptHosts::~ScriptHosts() = default;

base::Result<EngineReply> ScriptHosts::run(std::string_view label, std::string_view input,
                                           std::string_view script) {
    const auto thread = std::this_thread::get_id();
    Host* host = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (auto it = hosts_.find(thread); it != hosts_.end()) host = it->second.get();
    }
    if (host == nullptr) {
        auto started = Host::start(program_);
        if (!started) return base::fail(engine_panic(label, "cannot start the script engine"));
        host = started.get();
        std::lock_guard lock(mutex_);
        hosts_[thread] = std::move(started);
    }
    if (auto reply = host->run(label, input, script)) return std::move(*reply);
    // The host died: drop it (which reaps it), so that the thread's next run starts a new one.
    std::unique_ptr<Host> dead;
    {
        std::lock_guard lock(mutex_);
        if (auto it = hosts_.find(thread); it != hosts_.end()) {
            dead = std::move(it->second);
            hosts_.erase(it);
        }
    }
    if (dead && dead->pid > 0) ::kill(dead->pid, SIGKILL);
    return base::fail(engine_panic(label, host_died));
}

std::vector<pid_t> ScriptHosts::host_pids() const {
    std::lock_guard lock(mutex_);
    std::vector<pid_t> pids;
    for (const auto& [thread, host] : hosts_) pids.push_back(host->pid);
    return pids;
}

}  // namespace kv::script
