// Times the S3 road of sync against the loopback fake bucket: presigning one URL, the review of a
// 10,000-file workspace, and an apply that pushes 1,000 small files. Prints figures.

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "remote/s3_signer.hpp"
#include "remote/s3_sync.hpp"
#include "vars/memory_secret_store.hpp"
#ifdef KELVANORE_BENCH_SERVERS
#include "support/fake_s3.hpp"
#endif

namespace fs = std::filesystem;
using namespace kv::remote;

namespace {

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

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

    // An apply that pushes 1,000 small new files.
    const fs::path small = base / "small";
    write(small / "col/collection.yaml", "name: col\n");
    for (int i = 1; i < 1'000; ++i) write(small / ("col/r" + std::to_string(i) + ".yaml"), "v: " + std::to_string(i) + "\n");
    kv::test::FakeS3 empty;
    const kv::vars::MemorySecretStore empty_secrets({{"ref", empty.options().secret}});
    const S3Remote empty_remote = remote_for(empty);
    p = need(s3_review(small, empty_remote, empty_secrets), "review");
    ApplyRequest request;
    request.push = true;
    SyncResultDto pushed;
    const double apply = timed([&] { pushed = need(s3_apply(small, empty_remote, empty_secrets, p, request), "apply"); });
    std::printf("apply pushing %zu files: %.3f s (target under 5 s), %zu requests\n", pushed.pushed.size(), apply,
                empty.calls().size());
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
