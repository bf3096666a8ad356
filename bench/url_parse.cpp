// The URL parser's figures: every input of the URL conformance data (urltestdata.json, each
// against its base, the bases parsed ahead) and a set of typical http(s) URLs of API requests.
// Nine rounds of each; prints nanoseconds per parse, min / median / max, and the instructions
// per parse counted by the processor (user space only; "not counted" where perf events are shut).
// The data is read from shared/testdata/wpt-url beside the checkout or one of the folders above
// it, or from the folder given as the argument. Run it under `taskset -c 0,1`.

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/url.hpp"

namespace kv::bench::url_parse {

namespace fs = std::filesystem;

namespace {

struct UrlBenchCase {
    std::string input;
    std::optional<kv::base::Url> base;
};

std::optional<fs::path> url_data_folder(int argc, char** argv) {
    if (argc > 1) return fs::path(argv[1]);
    for (fs::path dir = fs::path(KELVANORE_SOURCE_DIR); !dir.empty(); dir = dir.parent_path()) {
        const fs::path candidate = dir / "shared" / "testdata" / "wpt-url";
        std::error_code ec;
        if (fs::is_regular_file(candidate / "urltestdata.json", ec)) return candidate;
        if (dir == dir.parent_path()) break;
    }
    return std::nullopt;
}

std::vector<UrlBenchCase> conformance_cases(const fs::path& folder) {
    std::ifstream in(folder / "urltestdata.json", std::ios::binary);
    const auto data = nlohmann::json::parse(in);
    std::vector<UrlBenchCase> cases;
    for (const auto& entry : data) {
        if (!entry.is_object()) continue;
        UrlBenchCase c;
        c.input = entry.at("input").get<std::string>();
        if (entry.contains("base") && entry.at("base").is_string()) {
            auto base = kv::base::parse_url(entry.at("base").get<std::string>());
            if (!base) continue;  // a case of a failing base times the base, not the input
            c.base = std::move(*base);
        }
        cases.push_back(std::move(c));
    }
    return cases;
}

std::vector<UrlBenchCase> typical_cases() {
    std::vector<UrlBenchCase> cases;
    for (const char* url : {
             "https://api.example.com/v1/items/42",
             "https://api.example.com/v1/items?include=tags&limit=10&offset=20",
             "http://localhost:8080/health",
             "http://127.0.0.1:3000/api/users/7/orders?status=open",
             "https://user:secret@staging.example.org:8443/a/b/c/d?x=1#section-2",
             "https://search.example.net/q?text=caf%C3%A9+au+lait&lang=fr",
             "https://www.example.com/",
             "https://cdn.example.com/assets/2026/12/report-final.v3.pdf",
         }) {
        cases.push_back({url, std::nullopt});
    }
    return cases;
}

// Counts the instructions this thread runs in user space, when the kernel lets it.
class UrlInstructionCounter {
public:
    UrlInstructionCounter() {
        perf_event_attr attr{};
        attr.type = PERF_TYPE_HARDWARE;
        attr.size = sizeof attr;
        attr.config = PERF_COUNT_HW_INSTRUCTIONS;
        attr.disabled = 1;
        attr.exclude_kernel = 1;
        attr.exclude_hv = 1;
        fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
    }
    ~UrlInstructionCounter() {
        if (fd_ >= 0) close(fd_);
    }
    UrlInstructionCounter(const UrlInstructionCounter&) = delete;
    UrlInstructionCounter& operator=(const UrlInstructionCounter&) = delete;

    bool works() const { return fd_ >= 0; }
    void start() {
        ioctl(fd_, PERF_EVENT_IOC_RESET, 0);
        ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
    }
    std::uint64_t stop() {
        ioctl(fd_, PERF_EVENT_IOC_DISABLE, 0);
        std::uint64_t count = 0;
        if (read(fd_, &count, sizeof count) != sizeof count) return 0;
        return count;
    }

private:
    int fd_ = -1;
};

std::size_t parse_all(const std::vector<UrlBenchCase>& cases) {
    std::size_t ok = 0;
    for (const auto& c : cases) {
        const auto url = c.base ? kv::base::parse_url(c.input, *c.base) : kv::base::parse_url(c.input);
        ok += url.has_value() ? 1 : 0;
    }
    return ok;
}

void url_rows(const char* name, const std::vector<UrlBenchCase>& cases, int passes) {
    parse_all(cases);  // warm: ICU and the caches load on the first international host
    std::vector<double> ns;
    std::size_t ok = 0;
    for (int round = 0; round < 9; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int p = 0; p < passes; ++p) ok = parse_all(cases);
        const double total = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        ns.push_back(total / (static_cast<double>(passes) * static_cast<double>(cases.size())));
    }
    std::sort(ns.begin(), ns.end());
    UrlInstructionCounter counter;
    std::string instructions = "not counted";
    if (counter.works()) {
        counter.start();
        for (int p = 0; p < passes; ++p) parse_all(cases);
        const std::uint64_t n = counter.stop();
        instructions = std::to_string(n / (static_cast<std::uint64_t>(passes) * cases.size())) + " instructions";
    }
    std::printf("%s (%zu inputs, %zu parse): min %.0f ns, median %.0f ns, max %.0f ns per parse; %s per parse\n", name,
                cases.size(), ok, ns.front(), ns[ns.size() / 2], ns.back(), instructions.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const auto folder = url_data_folder(argc, argv);
    if (folder) {
        url_rows("conformance data", conformance_cases(*folder), 50);
    } else {
        std::printf("conformance data: shared/testdata/wpt-url not found above %s\n", KELVANORE_SOURCE_DIR);
    }
    url_rows("typical http(s) URLs", typical_cases(), 20'000);
    return 0;
}

}  // namespace kv::bench::url_parse
