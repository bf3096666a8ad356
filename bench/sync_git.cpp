// Times the git road of sync on a local bare remote: the review and the status of workspaces of
// 1,000 and 10,000 synced files, and an apply that pulls 100 and 1,000 changed files beside a
// plain "git pull" of the same change, the two taken in turn, on quiet cores and with every core
// outside this process's own kept busy (min / median / max of several rounds). Prints figures;
// run it under "taskset -c 0,1" for the two-core figures. "pulls" runs the pull rows alone, "pulls 100"
// those of 100 files.

#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "remote/git_runner.hpp"
#include "remote/git_sync.hpp"

namespace kv::bench::sync_git {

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

}

// Threads that keep busy every processor outside this process's own set, while they live.
class OtherCoresBusy {
public:
    OtherCoresBusy() {
        cpu_set_t mine;
        CPU_ZERO(&mine);
        if (::sched_getaffinity(0, sizeof mine, &mine) != 0) return;
        const unsigned count = std::thread::hardware_concurrency();
        for (unsigned cpu = 0; cpu < count && cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &mine)) continue;
            threads_.emplace_back([this, cpu] {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(cpu, &one);
                ::sched_setaffinity(0, sizeof one, &one);
                volatile unsigned long spin = 0;
                while (!stop_.load(std::memory_order_relaxed)) spin = spin + 1;
            });
        }
    }
    ~OtherCoresBusy() {
        stop_ = true;
        for (std::thread& t : threads_) t.join();
    }
    std::size_t size() const { return threads_.size(); }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// An apply that pulls `files` changed files, beside "git pull" of the same change: each round
// starts two fresh clones at the seed commit with the change already fetched by neither, reviews
// the first (not timed), then times the apply and the pull in turn.
void pulls(const fs::path& base, int files, bool loaded) {
    const std::string tag = std::to_string(files) + (loaded ? "-loaded" : "-quiet");
    const fs::path bare = base / ("pull-origin-" + tag + ".git");
    const fs::path other = base / ("pull-other-" + tag);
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
    const std::string seed = git_out(other, {"rev-parse", "HEAD"});
    for (int i = 1; i < files; ++i) {
        write(other / ("col/f" + std::to_string(i / 100) + "/r" + std::to_string(i) + ".yaml"), "v: 2\n");
    }
    write(other / "col/collection.yaml", "name: col2\n");
    git(other, {"commit", "-q", "-am", "change all"});

    std::optional<OtherCoresBusy> busy;
    if (loaded) busy.emplace();
    std::vector<double> applies, plain_pulls;
    std::size_t pulled = 0;
    constexpr int rounds = 7;
    for (int round = 0; round < rounds; ++round) {
        const fs::path mine = base / ("apply-" + tag + "-" + std::to_string(round));
        const fs::path plain = base / ("pull-" + tag + "-" + std::to_string(round));
        git(other, {"push", "-q", "-f", "origin", seed + ":main"});
        for (const fs::path& dir : {mine, plain}) {
            git(base, {"clone", "-q", bare.string(), dir.string()});
            git(dir, {"config", "user.name", "Bench"});
            git(dir, {"config", "user.email", "bench@example.com"});
        }
        git(other, {"push", "-q", "-f", "origin", "main"});
        // Both fetch the change before they are timed: the review fetches it for the apply.
        git(plain, {"fetch", "-q"});
        auto p = git_review(mine);
        if (!p) throw std::runtime_error(p.error().message);
        const auto apply = [&] {
            applies.push_back(timed([&] {
                auto r = git_apply(mine, *p, ApplyRequest{false, {}, {}});
                if (!r) throw std::runtime_error(r.error().message);
                pulled = r->pulled.size();
            }));
        };
        const auto pull = [&] { plain_pulls.push_back(timed([&] { git(plain, {"pull", "-q", "--ff-only"}); })); };
        // Taken in turn: which goes first changes every round.
        if (round % 2 == 0) {
            apply();
            pull();
        } else {
            pull();
            apply();
        }
        std::error_code ignored;
        fs::remove_all(mine, ignored);
        fs::remove_all(plain, ignored);
    }
    // Each round's apply over its own pull, the two taken one right after the other: a load
    // that comes and goes over the rounds moves both alike.
    std::vector<double> paired;
    for (std::size_t i = 0; i < applies.size(); ++i) paired.push_back(applies[i] / plain_pulls[i]);
    std::sort(paired.begin(), paired.end());
    std::sort(applies.begin(), applies.end());
    std::sort(plain_pulls.begin(), plain_pulls.end());
    std::printf("%s cores (%zu others busy), %zu changed files:\n", loaded ? "loaded" : "quiet",
                busy ? busy->size() : std::size_t{0}, pulled);
    std::printf("  sync_apply pulling: %s\n", spread(applies).c_str());
    std::printf("  plain git pull:     %s\n", spread(plain_pulls).c_str());
    std::printf("  median ratio %.2f, median of the rounds' ratios %.2f\n",
                applies[applies.size() / 2] / plain_pulls[plain_pulls.size() / 2], paired[paired.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
    // "pulls" runs the pull rows only; "pulls 100" only those of 100 files.
    const bool pulls_only = argc > 1 && std::string_view(argv[1]) == "pulls";
    const int only_files = argc > 2 ? std::atoi(argv[2]) : 0;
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
        if (!pulls_only) {
            run(base, 1000);
            run(base, 10000);
        }
        for (int files : {100, 1000}) {
            if (only_files != 0 && files != only_files) continue;
            pulls(base, files, false);
            pulls(base, files, true);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        rc = 1;
    }
    std::error_code ignored;
    fs::remove_all(base, ignored);
    return rc;
}

}  // namespace kv::bench::sync_git
