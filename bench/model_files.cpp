// Writes a temporary folder of typical request files, reads and parses them back, and prints
// the files per second of each direction.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "model/request.hpp"
#include "typical_request.hpp"

namespace kv::bench::model_files {

namespace fs = std::filesystem;
using namespace kv::model;

using kv::bench::typical_request;

namespace {

// Measured on the monotonic clock, so a change of the system time during a run cannot distort a
// figure.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// The first argument sets the number of files; std::stoi throws if it does not start with a
// number. The exit status is 0 only if the read pass counts as many good files as were asked for.
int main(int argc, char** argv) {
    const int count = argc > 1 ? std::stoi(argv[1]) : 10'000;
    const fs::path dir = fs::temp_directory_path() / ("kv-bench-model-files-" + std::to_string(::getpid()));
    // Files left in a folder of the same name would be picked up by the read loop and upset its
    // count.
    fs::remove_all(dir);
    fs::create_directories(dir);

    std::size_t bytes = 0;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        // Building the request is inside the timed span, hence the "build + write" label.
        auto text = request_to_yaml(typical_request(i));
        if (!text) {
            std::fprintf(stderr, "write failed: %s\n", text.error().c_str());
            return 1;
        }
        bytes += text->size();
        // The temporary stream closes at the end of this statement, so flushing each file is timed
        // too.
        std::ofstream(dir / ("request-" + std::to_string(i) + ".yaml"), std::ios::binary) << *text;
    }
    const double write_s = seconds_since(start);

    start = std::chrono::steady_clock::now();
    std::size_t parsed = 0;
    // Declared outside the loop so that its buffer can be reused from file to file.
    std::string content;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        auto r = request_from_yaml(content);
        if (!r) {
            std::fprintf(stderr, "%s: %s\n", entry.path().c_str(), r.error().c_str());
            return 1;
        }
        // Adds 1 or 0: a file that parses but does not hold two examples lowers both the rate and
        // the final count.
        parsed += r->examples.size() == 2;
    }
    const double read_s = seconds_since(start);
    fs::remove_all(dir);

    // Integer division drops the fraction: 1,000 bytes over 3 files prints 333.
    std::printf("files: %d, average size: %zu bytes\n", count, bytes / static_cast<std::size_t>(count));
    std::printf("build + write:  %8.0f files/s (%.3f s)\n", count / write_s, write_s);
    std::printf("read + parse:   %8.0f files/s (%.3f s)\n", static_cast<double>(parsed) / read_s, read_s);
    return parsed == static_cast<std::size_t>(count) ? 0 : 1;
}

}  // namespace kv::bench::model_files
