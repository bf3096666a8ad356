// Times the S3 road of sync against the loopback fake bucket: presigning one URL, the review of a
// 10,000-file workspace, and an apply that pushes 1,000 small new files beside boto3 putting the
// same files into the same fake bucket (Debian's python3-boto3, when /usr/bin/python3 has it;
// three runs each). Prints figures; run it under "taskset -c 0,1" for the two-core figures.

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
#include "remote/s3_signer.hpp"
#include "remote/s3_sync.hpp"
#include "vars/memory_secret_store.hpp"
#ifdef KELVANORE_BENCH_SERVERS
#include "support/fake_s3.hpp"
#endif

namespace fs = std::filesystem;
using namespace kv::remote;
using kv::settings::S3Remote;

namespace {

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// "min / median / max" of three or more runs, in seconds.
std::string spread(std::vector<double> runs) {
    std::sort(runs.begin(), runs.end());
    char text[96];
    std::snprintf(text, sizeof text, "min %.3f s, median %.3f s, max %.3f s", runs.front(), runs[runs.size() / 2],
                  runs.back());
    return text;
}

// boto3 putting every file below a folder under "team/", one request each, as a push of new
// files does: the client made, the files read and put. Prints the seconds that took.
constexpr const char* boto3_push = R"(import os, sys, time
import boto3
from botocore.config import Config
endpoint, root, secret = sys.argv[1:4]
start = time.perf_counter()
s3 = boto3.client("s3", endpoint_url=endpoint, aws_access_key_id="AKIDFAKE", aws_secret_access_key=secret,
                  region_name="auto", config=Config(signature_version="s3v4", s3={"addressing_style": "path"}))
for folder, _, names in os.walk(root):
    for name in sorted(names):
        if name.startswith("."):
            continue
        path = os.path.join(folder, name)
        with open(path, "rb") as f:
            s3.put_object(Bucket="bkt", Key="team/" + os.path.relpath(path, root), Body=f.read())
print(time.perf_counter() - start)
)";

template <class F>
double timed(F f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void presigning() {
    PresignRequest r;
    r.method = "PUT";
    r.scheme = "http";
    r.host = "127.0.0.1:9000";
    r.canonical_uri = "/bkt/team/col/f1/request-1.yaml";
    r.access_key_id = "AKIDFAKE";
    r.secret = "fake/Secret+Key=1";
    r.region = "auto";
    r.date_time = amz_date(std::chrono::system_clock::now());
    r.headers = {{"if-match", "\"0123456789abcdef0123456789abcdef\""}};
    constexpr int rounds = 100'000;
    std::size_t total = 0;
    const double s = timed([&] {
        for (int i = 0; i < rounds; ++i) total += presign_url(r).size();
    });
    std::printf("presign: %.2f us per URL (%d URLs, %zu bytes; target under 10 us)\n", s * 1e6 / rounds, rounds, total);
}

#ifdef KELVANORE_BENCH_SERVERS
S3Remote remote_for(const kv::test::FakeS3& fake) {
    S3Remote r;
    r.endpoint = fake.endpoint();
    r.region = "auto";
    r.bucket = "bkt";
    r.prefix = "team";
    r.access_key_id = "AKIDFAKE";
    r.secret_ref = "ref";
    r.path_style = true;
    return r;
}

template <class T>
T need(kv::base::Result<T> r, const char* what) {
    if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().message);
    return std::move(*r);
}

void review_and_push(const fs::path& base) {
    kv::test::FakeS3 fake;
    const kv::vars::MemorySecretStore secrets({{"ref", fake.options().secret}});
    const S3Remote remote = remote_for(fake);

    // A review of 10,000 files against a bucket whose manifest lists them all.
    const fs::path big = base / "big";
    write(big / "col/collection.yaml", "name: col\n");
    for (int i = 1; i < 10'000; ++i) {
        write(big / ("col/f" + std::to_string(i / 100) + "/r" + std::to_string(i) + ".yaml"), "v: " + std::to_string(i) + "\n");
    }
    const FileMap files = need(hash_local_files(big), "hash");
    fake.put("team/.kelvanore-manifest.json", *manifest_to_json(Manifest{1, files}));
    Preview p;
    const double review = timed([&] { p = need(s3_review(big, remote, secrets), "review"); });
    std::printf("review of %zu files: %.3f s (target under 1 s on 2 cores); %zu changes\n", files.size(), review,
                p.incoming.size() + p.outgoing.size() + p.conflicts.size());

    // An apply that pushes 1,000 small new files, beside boto3 putting the same files one by one
    // into the same fake bucket. Each run starts from an empty bucket and no sync state.
    const fs::path small = base / "small";
    write(small / "col/collection.yaml", "name: col\n");
    for (int i = 1; i < 1'000; ++i) write(small / ("col/r" + std::to_string(i) + ".yaml"), "v: " + std::to_string(i) + "\n");
    std::vector<double> ours, theirs;
    std::size_t pushed_files = 0, requests = 0, boto_requests = 0;
    for (int run = 0; run < 3; ++run) {
        fs::remove(small / ".kelvanore-sync.json");
        kv::test::FakeS3 empty;
        const kv::vars::MemorySecretStore empty_secrets({{"ref", empty.options().secret}});
        const S3Remote empty_remote = remote_for(empty);
        p = need(s3_review(small, empty_remote, empty_secrets), "review");
        empty.clear_calls();
        ApplyRequest request;
        request.push = true;
        SyncResultDto pushed;
        ours.push_back(timed([&] { pushed = need(s3_apply(small, empty_remote, empty_secrets, p, request), "apply"); }));
        pushed_files = pushed.pushed.size();
        requests = empty.calls().size();

        kv::test::FakeS3 other;
        const auto boto = run_program({"/usr/bin/python3", "-c", boto3_push, other.endpoint(), small.string(),
                                       other.options().secret},
                                      std::chrono::minutes(5));
        if (!boto || !boto->success) {
            std::printf("boto3 push: not run (%s)\n", boto ? boto->err.substr(0, 400).c_str() : "python3 did not finish");
            break;
        }
        theirs.push_back(std::stod(boto->out));
        boto_requests = other.calls().size();
    }
    std::printf("apply pushing %zu new files: %s; %zu requests (target under 5 s)\n", pushed_files,
                spread(ours).c_str(), requests);
    if (!theirs.empty()) {
        std::sort(ours.begin(), ours.end());
        std::sort(theirs.begin(), theirs.end());
        std::printf("boto3 putting the same files:  %s; %zu requests\n", spread(theirs).c_str(), boto_requests);
        std::printf("median ratio (ours / boto3): %.2f (target at most 1.00)\n", ours[1] / theirs[1]);
    }
}
#else
void review_and_push(const fs::path&) { std::printf("review and apply: need the test servers (tests off)\n"); }
#endif

}  // namespace

int main() {
    char pattern[] = "/tmp/kv-bench-s3-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const fs::path base = pattern;
    int code = 0;
    try {
        presigning();
        review_and_push(base);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_sync_s3: %s\n", e.what());
        code = 1;
    }
    std::error_code ec;
    fs::remove_all(base, ec);
    return code;
}
