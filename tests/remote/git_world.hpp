#pragma once
// Real git repositories for the sync tests: a bare "origin" and another machine's clone that
// pushes to it, in a temporary folder. Authors, dates and the configuration git may read come
// from the environment set here, never from the machine's own settings.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "remote/git_runner.hpp"
#include "support/temp_folder.hpp"

namespace kv::test {

// Keeps git away from the user's and the system's configuration, once per test program.
inline void isolate_git() {
    static const bool done = [] {
        static TempFolder home;
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        ::setenv("GIT_AUTHOR_NAME", "Other Person", 1);
        ::setenv("GIT_AUTHOR_EMAIL", "other@example.com", 1);
        ::setenv("GIT_COMMITTER_NAME", "Other Person", 1);
        ::setenv("GIT_COMMITTER_EMAIL", "other@example.com", 1);
        ::setenv("GIT_AUTHOR_DATE", "2024-05-01T10:00:00+02:00", 1);
        ::setenv("GIT_COMMITTER_DATE", "2024-05-01T10:00:00+02:00", 1);
        ::setenv("USER", "tester", 1);
        return true;
    }();
    static_cast<void>(done);
}

// Runs git in a folder; throws with git's error text when it fails.
inline std::string git(const std::filesystem::path& dir, std::vector<std::string> args) {
    std::vector<std::string> argv{"git", "-C", dir.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = remote::run_program(argv, std::chrono::seconds(60), {{"GIT_LITERAL_PATHSPECS", "1"}});
    if (!r || !r->success) {
        throw std::runtime_error("git failed: " + (r ? r->err : std::string("cannot start")));
    }
    return r->out;
}

inline std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

struct GitWorld {
    TempFolder tmp;
    std::filesystem::path bare = tmp / "origin.git";
    std::filesystem::path other = tmp / "other";

    GitWorld() {
        isolate_git();
        git(tmp.path(), {"init", "-q", "--bare", "-b", "main", bare.string()});
        git(tmp.path(), {"clone", "-q", bare.string(), other.string()});
        git(other, {"checkout", "-q", "-b", "main"});
    }
    // Writes files on the other machine, commits everything and pushes.
    void push(const std::vector<std::pair<std::string, std::string>>& files, const std::string& message = "change") {
        catch_up();
        for (const auto& [path, text] : files) tmp.write(other / path, text);
        commit_and_push(message);
    }
    void remove_and_push(const std::string& path) {
        catch_up();
        std::filesystem::remove(other / path);
        commit_and_push("remove");
    }
    void commit_and_push(const std::string& message) {
        git(other, {"add", "-A"});
        git(other, {"commit", "-q", "-m", message});
        git(other, {"push", "-q", "origin", "main"});
    }
    // Takes what others pushed (nothing to take from an empty origin).
    void catch_up() {
        static_cast<void>(remote::run_program({"git", "-C", other.string(), "pull", "-q", "--ff-only", "origin", "main"},
                                              std::chrono::seconds(60)));
    }
    std::string remote_head() const { return trimmed(git(bare, {"rev-parse", "main"})); }
    std::string remote_file(const std::string& path) const { return git(bare, {"show", "main:" + path}); }
};

// Puts a folder first on PATH (or alone on it) for the life of the object.
class PathFirst {
public:
    explicit PathFirst(const std::filesystem::path& folder, bool alone = false) {
        const char* old = std::getenv("PATH");
        old_ = old ? old : "";
        const std::string path = alone ? folder.string() : folder.string() + ":" + old_;
        ::setenv("PATH", path.c_str(), 1);
    }
    ~PathFirst() { ::setenv("PATH", old_.c_str(), 1); }
    PathFirst(const PathFirst&) = delete;
    PathFirst& operator=(const PathFirst&) = delete;

private:
    std::string old_;
};

// A "git" shell script in `bin`, for what real git cannot show on demand.
inline void fake_git(const TempFolder& bin, const std::string& script) {
    const std::filesystem::path file = bin.write("git", "#!/bin/sh\n" + script);
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

// A workspace's own identity for the commits that apply makes.
inline void set_identity(const std::filesystem::path& repo) {
    git(repo, {"config", "user.name", "Me"});
    git(repo, {"config", "user.email", "me@example.com"});
}

}  // namespace kv::test
