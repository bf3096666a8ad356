#pragma once
// An interactive `kelvanore --bridge` child: write request lines, read reply and event lines as
// they come. Header-only; shared by the test areas.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/program.hpp"

namespace kv::test {

class BridgeSession {
public:
    explicit BridgeSession(const Environment& env) {
        ChildCommand command({"--bridge"}, env);
        std::vector<std::string>& argv_text = command.argv_text;
        std::vector<char*>& argv = command.argv;
        std::vector<char*>& envp = command.envp;

        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        if (spawned != 0) throw std::runtime_error("cannot start " + argv_text[0]);
        in_ = in[1];
        out_ = out[0];
        signal(SIGPIPE, SIG_IGN);
    }
    ~BridgeSession() {
        if (in_ >= 0) close(in_);
        if (out_ >= 0) close(out_);
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    BridgeSession(const BridgeSession&) = delete;
    BridgeSession& operator=(const BridgeSession&) = delete;

    void send(int id, const std::string& command, const nlohmann::json& args) {
        send_text(id, command, args.dump());
    }

    // A request line whose arguments are the JSON text as written (members in its order).
    void send_text(int id, const std::string& command, const std::string& args_text) {
        const std::string line = "{\"id\":" + std::to_string(id) + ",\"cmd\":" + nlohmann::json(command).dump() +
                                 ",\"args\":" + args_text + "}\n";
        if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            throw std::runtime_error("cannot write to the bridge");
        }
    }

    // The read end of the program's standard output (to shrink the pipe, say).
    int output() const { return out_; }
    // The write end of the program's standard input, for input that is not a request line.
    int input() const { return in_; }
    pid_t pid() const { return pid_; }

    // The next output line, or nothing when none came before the time limit.
    std::optional<nlohmann::json> next_line(std::chrono::milliseconds limit) {
        auto line = next_text_line(limit);
        if (!line) return std::nullopt;
        return nlohmann::json::parse(*line);
    }

    // The next output line as the program wrote it.
    std::optional<std::string> next_text_line(std::chrono::milliseconds limit) {
        const auto give_up = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up -
                                                                                   std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    pid_t pid_ = 0;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// A `kelvanore --bridge` session in a fresh sandbox, with calls that wait for their own reply.
// Event lines met on the way are kept in `events`.
class BridgeClient {
public:
    explicit BridgeClient(Environment extra = {}) : env_(box_.env()) {
        for (auto& [k, v] : extra) env_[k] = v;
        session_.emplace(env_);
    }

    // The reply line of one call, {"ok": ...} or {"err": ...} without the id; {"timeout": cmd}
    // when no reply came within the limit.
    nlohmann::json call(const std::string& cmd, const nlohmann::json& args,
                        std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        const int id = ++next_;
        session_->send(id, cmd, args);
        for (;;) {
            auto line = session_->next_line(limit);
            if (!line) return nlohmann::json{{"timeout", cmd}};
            if (line->contains("event")) {
                events.push_back(std::move(*line));
                continue;
            }
            if (line->contains("id") && (*line)["id"] == id) {
                line->erase("id");
                return *line;
            }
        }
    }

    // The reply line of one call whose arguments are JSON text sent as written, as the program
    // wrote it (with its id); event lines met on the way are dropped.
    std::string call_text(const std::string& cmd, const std::string& args_text,
                          std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        const int id = ++next_;
        session_->send_text(id, cmd, args_text);
        const std::string head = "{\"id\":" + std::to_string(id) + ",";
        for (;;) {
            auto line = session_->next_text_line(limit);
            if (!line) return "timeout";
            if (line->starts_with(head)) return *line;
        }
    }

    // The payloads of the events of that name that came until `limit` passed without a line.
    std::vector<nlohmann::json> events_named(const std::string& name, std::chrono::milliseconds limit) {
        while (auto line = session_->next_line(limit)) {
            if (line->contains("event")) events.push_back(std::move(*line));
        }
        std::vector<nlohmann::json> out;
        for (const nlohmann::json& e : events) {
            if (e["event"] == name) out.push_back(e["payload"]);
        }
        return out;
    }

    const Sandbox& box() const { return box_; }

    std::vector<nlohmann::json> events;

private:
    Sandbox box_;
    Environment env_;
    std::optional<BridgeSession> session_;
    int next_ = 0;
};

}  // namespace kv::test
