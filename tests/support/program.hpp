/*
 * Starts a child with an environment built from scratch, feeds it standard input and collects what
 * it prints. ChildCommand turns arguments and variables into the null-ended pointer arrays that
 * posix_spawn takes; run_program connects three pipes, moves the data in one poll loop, then reaps
 * the child and works out its exit code. Sandbox puts a temporary folder tree around this: its
 * invoke and bridge merge the caller's variables over the sandbox's own and hand the result to
 * run_program. The folder tree lives exactly as long as the Sandbox object, so paths taken from it
 * must not outlive it.
 */
#pragma once
// Runs the kelvanore program as a child process with a chosen environment and standard input,
// and gives its exit code and both outputs. Header-only; shared by the test areas.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace kv::test {

struct ProgramResult {
    // Stays -1 unless the child exited by itself, so a child ended by a signal can be told from
    // one that returned 0 to 255.
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Environment of a child: name to value; a variable mapped to nullopt is left out.
using Environment = std::map<std::string, std::optional<std::string>>;

// The argument and environment vectors of a kelvanore child: the program, then `args`; PATH and
// the sanitizers' options from this process (a child built with a sanitizer then runs with the
// test's suppressions and settings), then `env`. The char* vectors point into the texts, so keep
// the object.
struct ChildCommand {
    std::vector<std::string> argv_text;
    std::vector<std::string> env_text;
    std::vector<char*> argv;
    std::vector<char*> envp;

    ChildCommand(const std::vector<std::string>& args, const Environment& env) : argv_text{KELVANORE_BINARY} {
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) env_text.push_back(std::string(name) + "=" + value);
        }
        // A name mapped to nullopt adds nothing here, but it does not take back a variable copied
        // by the loop above.
        for (const auto& [name, value] : env) {
            if (value) env_text.push_back(name + "=" + *value);
        }
        // Pointers are taken only once both text vectors are complete: a later push_back could
        // move the strings and leave these dangling. Whoever changes the texts afterwards must
        // rebuild the pointer vector too.
        for (std::string& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    // A copied object's pointers would still lead into the texts of the source.
    ChildCommand(const ChildCommand&) = delete;
    ChildCommand& operator=(const ChildCommand&) = delete;
};

inline ProgramResult run_program(const std::vector<std::string>& args, const Environment& env,
                                 const std::string& input = "") {
    ChildCommand command(args, env);
    std::vector<std::string>& argv_text = command.argv_text;
    std::vector<char*>& argv = command.argv;
    std::vector<char*>& envp = command.envp;

    int in[2], out[2], err[2];
    // Close-on-exec keeps the child from inheriting the pipe ends themselves; the copies that dup2
    // makes on 0, 1 and 2 lack the flag and survive. Otherwise the child would hold the write end
    // of its own standard input and never see it end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop the child's ends, or its own open write ends would keep the reads below
    // from ever reaching end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (spawned != 0) throw std::runtime_error("cannot start " + argv_text[0]);

    // Feed standard input while reading both outputs, so that no pipe fills up.
    ProgramResult result;
    std::size_t written = 0;
    int in_fd = in[1];
    // With nothing to send, the child sees end of file on its first read.
    if (input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int open_outputs = 2;
    std::array<char, 4096> buffer;
    // Without this, writing to a child that has already closed its input would end the test
    // process; now write returns -1 and the input is closed. The setting holds for the whole
    // process and is not restored.
    signal(SIGPIPE, SIG_IGN);
    while (open_outputs > 0 || in_fd >= 0) {
        // Rebuilt on each round, since a finished descriptor is set to -1 and must drop out of the
        // set.
        std::vector<pollfd> fds;
        if (out[0] >= 0) fds.push_back({out[0], POLLIN, 0});
        if (err[0] >= 0) fds.push_back({err[0], POLLIN, 0});
        if (in_fd >= 0) fds.push_back({in_fd, POLLOUT, 0});
        // The timeout of 1000 ms lets the time limit be checked even when the child is silent.
        if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
        if (std::chrono::steady_clock::now() > give_up) {
            kill(pid, SIGKILL);  // a hung child fails the test instead of hanging it
            break;
        }
        for (const pollfd& p : fds) {
            if (p.revents == 0) continue;
            if (p.fd == in_fd) {
                const ssize_t n = write(in_fd, input.data() + written, input.size() - written);
                if (n > 0) written += static_cast<std::size_t>(n);
                if (n < 0 || written == input.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            const ssize_t n = read(p.fd, buffer.data(), buffer.size());
            if (n > 0) {
                (p.fd == out[0] ? result.out : result.err).append(buffer.data(), static_cast<std::size_t>(n));
            } else {
                // Zero bytes means end of file. When standard output ends first, open_outputs goes
                // from 2 to 1 and the loop goes on for standard error.
                close(p.fd);
                (p.fd == out[0] ? out[0] : err[0]) = -1;
                --open_outputs;
            }
        }
    }
    if (in_fd >= 0) close(in_fd);
    if (out[0] >= 0) close(out[0]);
    if (err[0] >= 0) close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // An exit with 3 gives 3; the SIGKILL sent at the time limit gives -1.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A file that cannot be opened gives "", the same as an empty one.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces earlier content. The temporary stream closes at the end of its statement, so the text
// is written out before the return.
inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A fresh folder with home/, config/ and data/ inside, and the environment that points the
// program at them.
class Sandbox {
public:
    Sandbox() {
        std::random_device random;
        // Process id and random number together keep test processes that run in parallel out of
        // each other's folders.
        root_ = std::filesystem::temp_directory_path() /
                ("kv-sandbox-" + std::to_string(getpid()) + "-" + std::to_string(random()));
        std::filesystem::create_directories(home());
        std::filesystem::create_directories(config_base());
        std::filesystem::create_directories(data_base());
    }
    ~Sandbox() {
        // The error_code overload reports a failed removal without throwing, which a destructor
        // must not do.
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path config_base() const { return root_ / "config"; }
    std::filesystem::path data_base() const { return root_ / "data"; }
    // The constructor makes only the base folder, so this one is absent until the program or a
    // test creates it.
    std::filesystem::path config_dir() const { return config_base() / "com.kelvanore.desktop"; }
    std::filesystem::path data_dir() const { return data_base() / "com.kelvanore.desktop"; }
    std::filesystem::path settings_file() const { return config_dir() / "settings.json"; }
    std::filesystem::path default_root() const { return home() / "kelvanore-collections"; }

    Environment env() const {
        return {{"HOME", home().string()},
                {"XDG_CONFIG_HOME", config_base().string()},
                {"XDG_DATA_HOME", data_base().string()}};
    }

    ProgramResult invoke(const std::string& command, const std::string& args_json = "",
                         Environment extra = {}) const {
        Environment e = env();
        // Entries of `extra` win over the sandbox's; mapping HOME to nullopt runs the child
        // without HOME.
        for (auto& [name, value] : extra) e[name] = value;
        std::vector<std::string> args{"invoke", command};
        // Empty `args_json` leaves the argument out altogether instead of passing an empty one.
        if (!args_json.empty()) args.push_back(args_json);
        return run_program(args, e);
    }

    ProgramResult bridge(const std::string& input, Environment extra = {}) const {
        Environment e = env();
        for (auto& [name, value] : extra) e[name] = value;
        return run_program({"--bridge"}, e, input);
    }

private:
    std::filesystem::path root_;
};

}  // namespace kv::test
