// Times the git road of sync on a local bare remote: the review and the status of workspaces of
// 1,000 and 10,000 synced files, and an apply that pulls 1,000 changed files beside a plain
// "git pull" of the same change (three runs each). Prints figures; run it under
// "taskset -c 0,1" for the two-core figures.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "remote/git_runner.hpp"
#include "remote/git_sync.hpp"

namespace fs = std::filesystem;
using namespace kv::remote;

namespace {

void git(const fs::path& dir, std::vector<std::string> args) {
    std::vector<std::string> argv{"git", "-C", dir.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_program(argv, std::chrono::minutes(5));
    if (!r || !r->success) throw std::runtime_error("git failed: " + (r ? r->err : std::string("cannot start")));
}

std::string git_out(const fs::path& dir, std::vector<std::string> args) {
    std::vector<std::string> argv{"git", "-C", dir.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_program(argv, std::chrono::minutes(5));
    if (!r || !r->success) throw std::runtime_error("git failed: " + (r ? r->err : std::string("cannot start")));
    while (!r->out.empty() && (r->out.back() == '\n' || r->out.back() == '\r')) r->out.pop_back();
    return r->out;
}

// "min / median / max" of three or more runs, in seconds.
std::string spread(std::vector<double> runs) {
    std::sort(runs.begin(), runs.end());
    char text[96];
    std::snprintf(text, sizeof text, "min %.3f s, median %.3f s, max %.3f s", runs.front(), runs[runs.size() / 2],
                  runs.back());
    return text;
}

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class F>
double timed(F f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return seconds_since(start);
}

void run(const fs::path& base, int files) {
    const fs::path bare = base / ("origin-" + std::to_string(files) + ".git");
    const fs::path other = base / ("other-" + std::to_string(files));
    const fs::path ws = base / ("ws-" + std::to_string(files));
    git(base, {"init", "-q", "--bare", "-b", "main", bare.string()});
    git(base, {"init", "-q", "-b", "main", other.string()});
    git(other, {"remote", "add", "origin", bare.string()});
    write(other / "col/collection.yaml", "name: col\n");
    for (int i = 1; i < files; ++i) {
        write(other / ("col/f" + std::to_string(i / 100) + "/r" + std::to_string(i) + ".yaml"), "v: 1\n");
    }
    git(other, {"add", "-A"});
    git(other, {"commit", "-q", "-m", "seed"});
    git(other, {"push", "-q", "origin", "main"});
    git(base, {"clone", "-q", bare.string(), ws.string()});
    git(ws, {"config", "user.name", "Bench"});
    git(ws, {"config", "user.email", "bench@example.com"});

    Preview preview;
    const double review = timed([&] {
        auto p = git_review(ws);
        if (!p) throw std::runtime_error(p.error().message);
        preview = std::move(*p);
    });
    const double status = timed([&] {
        if (auto s = git_sync_status(ws); !s) throw std::runtime_error(s.error().message);
    });
    std::printf("%6d synced files: sync_preview %.3f s, sync_status %.3f s\n", files, review, status);

    if (files != 1000) return;
    const std::string seed = git_out(other, {"rev-parse", "HEAD"});
    for (int i = 1; i < files; ++i) {
        write(other / ("col/f" + std::to_string(i / 100) + "/r" + std::to_string(i) + ".yaml"), "v: 2\n");
    }
    write(other / "col/collection.yaml", "name: col2\n");
    git(other, {"commit", "-q", "-am", "change all"});
    git(other, {"push", "-q", "origin", "main"});

    // Each run starts two fresh clones at the seed commit, the change already fetched: one
    // pulls through sync_apply, the other with plain "git pull".
    std::vector<double> applies, pulls;
    std::size_t pulled = 0;
    for (int round = 0; round < 3; ++round) {
        const fs::path mine = base / ("apply-" + std::to_string(round));
        const fs::path plain = base / ("pull-" + std::to_string(round));
        for (const fs::path& dir : {mine, plain}) {
            git(base, {"clone", "-q", bare.string(), dir.string()});
            git(dir, {"reset", "-q", "--hard", seed});
            git(dir, {"config", "user.name", "Bench"});
            git(dir, {"config", "user.email", "bench@example.com"});
        }
        auto p = git_review(mine);
        if (!p) throw std::runtime_error(p.error().message);
        applies.push_back(timed([&] {
            auto r = git_apply(mine, *p, ApplyRequest{false, {}, {}});
            if (!r) throw std::runtime_error(r.error().message);
            pulled = r->pulled.size();
        }));
        pulls.push_back(timed([&] { git(plain, {"pull", "-q", "--ff-only"}); }));
    }
    std::printf("sync_apply pulling %zu changed files: %s\n", pulled, spread(applies).c_str());
    std::printf("plain git pull of the same change:  %s\n", spread(pulls).c_str());
}

}  // namespace

int main() {
    std::string pattern = (fs::temp_directory_path() / "kv-bench-sync-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    const fs::path base(pattern);
    ::setenv("HOME", pattern.c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_AUTHOR_NAME", "Bench", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "bench@example.com", 1);
    ::setenv("GIT_COMMITTER_NAME", "Bench", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "bench@example.com", 1);
    int rc = 0;
    try {
        run(base, 1000);
        run(base, 10000);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        rc = 1;
    }
    std::error_code ignored;
    fs::remove_all(base, ignored);
    return rc;
}
