// Times collection_open on generated collections of 10,000 and 100,000 typical requests in
// nested folders: opening each the way the command does (load the folder, write the compact
// reply), the process's peak memory, and the memory still held after 12 open rounds. Each figure
// is taken in a fresh process (this program run again with --open), three times: min/median/max.
//
//   bench_collection_open [--dir FOLDER] [--old OTHER_BENCH]
//
// --dir keeps the generated collections there between runs (they take a while to write).
// --old runs another build of this program beside this one on the same collections and compares
// its reply bytes with ours.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "model/collection.hpp"
#include "model/collection_dto.hpp"
#include "model/request_files.hpp"
#include "typical_request.hpp"
#if __has_include("base/system.hpp")
#include "base/system.hpp"
#define KV_BENCH_HAS_SYSTEM 1
#endif

namespace fs = std::filesystem;
using namespace kv::model;

using kv::bench::typical_request;

namespace {

// root/area-<a>/group-<g>/order-<i>.yaml: 20 areas of 10 groups each. Written plainly (no
// temporary file and fsync per file), which is what makes 100,000 files quick to set up.
bool generate(const fs::path& root, int count) {
    const fs::path done = root / ".generated";
    if (fs::exists(done)) return true;
    fs::remove_all(root);
    fs::create_directories(root);
    if (!create_collection_files(root, "Bench")) return false;
    for (int i = 0; i < count; ++i) {
        const fs::path path = root / ("area-" + std::to_string(i % 20)) / ("group-" + std::to_string(i / 20 % 10)) /
                              ("order-" + std::to_string(i) + ".yaml");
        if (i < 200) fs::create_directories(path.parent_path());
        auto text = request_to_yaml(typical_request(i));
        if (!text) return false;
        std::ofstream out(path, std::ios::binary);
        out << *text;
        if (!out) return false;
    }
    std::ofstream(done) << count;
    return true;
}

long current_rss_kib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The child: opens `root` `rounds` times; prints "<seconds of the first> <peak KiB> <idle KiB>".
int open_rounds(const fs::path& root, int rounds, const char* reply_file) {
#ifdef KV_BENCH_HAS_SYSTEM
    kv::base::bound_malloc_arenas();  // as the program does at start
#endif
    double first = 0;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        auto dto = load_collection_dto(root);
        if (!dto) {
            std::fprintf(stderr, "load failed: %s\n", dto.error().message.c_str());
            return 1;
        }
        auto reply = collection_dto_reply(std::move(*dto));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!reply) {
            std::fprintf(stderr, "reply failed: %s\n", reply.error().c_str());
            return 1;
        }
        if (round == 0) {
            first = seconds;
            if (reply_file) std::ofstream(reply_file, std::ios::binary) << *reply;
        }
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%.4f %ld %ld\n", first, usage.ru_maxrss, current_rss_kib());
    return 0;
}

struct Figures {
    double seconds = 0;
    double peak_mb = 0;
    double idle_mb = 0;
};

bool run_child(const std::string& program, const fs::path& root, int rounds, const std::string& reply_file,
               Figures& out) {
    std::string command = "'" + program + "' --open '" + root.string() + "' " + std::to_string(rounds);
    if (!reply_file.empty()) command += " '" + reply_file + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return false;
    double seconds = 0;
    long peak = 0, idle = 0;
    const int got = std::fscanf(pipe, "%lf %ld %ld", &seconds, &peak, &idle);
    if (::pclose(pipe) != 0 || got != 3) return false;
    out = {seconds, static_cast<double>(peak) / 1024.0, static_cast<double>(idle) / 1024.0};
    return true;
}

std::string three(std::vector<double> v, const char* format) {
    std::sort(v.begin(), v.end());
    char buf[128];
    std::snprintf(buf, sizeof buf, format, v[0], v[v.size() / 2], v.back());
    return buf;
}

bool same_bytes(const std::string& a, const std::string& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(fa), {}) == std::string(std::istreambuf_iterator<char>(fb), {});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "--open") == 0) {
        return open_rounds(argv[2], std::atoi(argv[3]), argc >= 5 ? argv[4] : nullptr);
    }
    fs::path base = fs::temp_directory_path() / ("kv-bench-collection-open-" + std::to_string(::getpid()));
    bool keep = false;
    std::string old;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--dir") == 0) {
            base = argv[i + 1];
            keep = true;
        } else if (std::strcmp(argv[i], "--old") == 0) {
            old = argv[i + 1];
        }
    }
    const std::string self = fs::canonical("/proc/self/exe").string();
    std::printf("collection_open; three fresh processes each, min / median / max\n");
    int status = 0;
    for (const int count : {10'000, 100'000}) {
        const fs::path root = base / std::to_string(count);
        if (!generate(root, count)) {
            std::fprintf(stderr, "cannot generate %d requests in %s\n", count, root.c_str());
            status = 1;
            break;
        }
        for (const std::string& program : {self, old}) {
            if (program.empty()) continue;
            std::vector<double> seconds, peak;
            const std::string reply = (base / ("reply-" + std::to_string(count) + (program == self ? "-new" : "-old"))).string();
            for (int run = 0; run < 3; ++run) {
                Figures f;
                if (!run_child(program, root, 1, run == 0 ? reply : std::string(), f)) {
                    status = 1;
                    break;
                }
                seconds.push_back(f.seconds);
                peak.push_back(f.peak_mb);
            }
            if (seconds.size() != 3) break;
            std::printf("%s open %6d requests: %s s, peak memory %s MB\n", program == self ? "this" : "old ", count,
                        three(seconds, "%.3f / %.3f / %.3f").c_str(), three(peak, "%.0f / %.0f / %.0f").c_str());
            if (count == 10'000) {
                std::vector<double> idle;
                for (int run = 0; run < 3; ++run) {
                    Figures f;
                    if (!run_child(program, root, 12, {}, f)) break;
                    idle.push_back(f.idle_mb);
                }
                if (idle.size() == 3) {
                    std::printf("%s idle memory after 12 opens of %d: %s MB\n", program == self ? "this" : "old ", count,
                                three(idle, "%.0f / %.0f / %.0f").c_str());
                }
            }
        }
        if (!old.empty()) {
            const std::string a = (base / ("reply-" + std::to_string(count) + "-new")).string();
            const std::string b = (base / ("reply-" + std::to_string(count) + "-old")).string();
            std::printf("reply bytes of %d requests %s the old build's\n", count, same_bytes(a, b) ? "equal" : "DIFFER FROM");
            if (!same_bytes(a, b)) status = 1;
        }
    }
    if (!keep) fs::remove_all(base);
    return status;
}
