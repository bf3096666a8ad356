#pragma once
// A `kelvanore --bridge` child for the benches, with its own sandbox folders. Reply lines are
// read in large pieces and cost as little as the reader can make them, so that the figures are
// the program's: reads go into the free room of the buffer without filling it first, a line
// that ends the buffer is taken over without a copy, and taken lines are dropped from the front
// only now and then. Event lines are skipped.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/system.hpp"

class BridgeChild {
public:
    // `extra_env` holds NAME=value entries beside HOME, the XDG folders and PATH.
    BridgeChild(const std::string& program, const std::filesystem::path& sandbox, std::vector<std::string> extra_env = {}) {
        for (const char* sub : {"home", "config", "data"}) std::filesystem::create_directories(sandbox / sub);
        std::vector<std::string> env_text{"HOME=" + (sandbox / "home").string(),
                                          "XDG_CONFIG_HOME=" + (sandbox / "config").string(),
                                          "XDG_DATA_HOME=" + (sandbox / "data").string()};
        if (const char* path = std::getenv("PATH")) env_text.push_back(std::string("PATH=") + path);
        for (std::string& e : extra_env) env_text.push_back(std::move(e));
        std::vector<char*> envp;
        for (std::string& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string binary = program;
        std::string flag = "--bridge";
        char* argv[] = {binary.data(), flag.data(), nullptr};
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        if (spawned != 0) throw std::runtime_error("cannot start " + program);
        in_ = in[1];
        out_ = out[0];
        ::signal(SIGPIPE, SIG_IGN);
    }
    BridgeChild(const BridgeChild&) = delete;
    BridgeChild& operator=(const BridgeChild&) = delete;
    ~BridgeChild() {
        ::close(in_);
        // End of input: the program finishes its calls and exits.
        std::string rest;
        while (read_line(rest)) {
        }
        ::close(out_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    // Writes one request line (ending in a line feed) and returns the next reply line: nothing
    // when the line could not be written, an empty text when the program ended first.
    std::optional<std::string> call_line(const std::string& line) {
        if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return std::nullopt;
        std::string reply;
        while (read_line(reply)) {
            if (!reply.starts_with("{\"event\"")) return reply;
        }
        return std::string();
    }

    // Writes request lines without reading anything.
    bool send_lines(std::string_view lines) {
        while (!lines.empty()) {
            const ssize_t n = ::write(in_, lines.data(), lines.size());
            if (n <= 0) return false;
            lines.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // The next reply line; nothing when the program ended first.
    std::optional<std::string> next_reply() {
        std::string reply;
        while (read_line(reply)) {
            if (!reply.starts_with("{\"event\"")) return reply;
        }
        return std::nullopt;
    }

    pid_t pid() const { return pid_; }

private:
    bool read_line(std::string& line) {
        for (;;) {
            if (const auto end = buffer_.find('\n', scanned_); end != std::string::npos) {
                if (begin_ == 0 && end + 1 == buffer_.size()) {
                    buffer_.pop_back();
                    line.swap(buffer_);
                    buffer_.clear();
                } else {
                    line.assign(buffer_, begin_, end - begin_);
                    begin_ = end + 1;
                }
                scanned_ = begin_;
                return true;
            }
            scanned_ = buffer_.size();
            if (begin_ > 0 && begin_ >= buffer_.size() / 2) {
                buffer_.erase(0, begin_);
                scanned_ -= begin_;
                begin_ = 0;
            }
            constexpr std::size_t chunk = std::size_t{1} << 20;
            const std::size_t at = buffer_.size();
            if (buffer_.capacity() < at + chunk) grow(std::max(2 * buffer_.capacity(), at + chunk));
            ssize_t n = 0;
            buffer_.resize_and_overwrite(at + chunk, [&](char* data, std::size_t) {
                n = ::read(out_, data + at, chunk);
                return at + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
            });
            if (n <= 0) return false;
        }
    }

    // Moves the buffer to one of `room` bytes whose whole 2 MiB pages are marked for huge pages
    // (as the program marks its own large buffers) before anything is copied into it: a reply of
    // tens of megabytes would otherwise cost the reader a page fault per 4 KiB, as much as the
    // program spends writing it.
    void grow(std::size_t room) {
        std::string bigger;
        bigger.reserve(room);
        kv::base::prefer_huge_pages(bigger.data(), bigger.capacity());
        bigger.append(buffer_);
        buffer_.swap(bigger);
    }

    pid_t pid_ = 0;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::size_t begin_ = 0;    // where the lines not yet taken start
    std::size_t scanned_ = 0;  // up to where the buffer holds no line feed
};
