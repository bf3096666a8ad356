// Times the S3 road of sync against the loopback fake bucket: presigning one URL, the review of a
// 10,000-file workspace, and an apply that pushes 1,000 small new files beside boto3 putting the
// same files into the same fake bucket (Debian's python3-boto3, when /usr/bin/python3 has it;
// three runs each). Prints figures; run it under "taskset -c 0,1" for the two-core figures. With
// the argument "presign" only the presigning and signature rows run.

#include <stdlib.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "remote/git_runner.hpp"
#include "remote/s3_signer.hpp"
#include "remote/s3_sync.hpp"
#include "vars/memory_secret_store.hpp"
#ifdef KELVANORE_BENCH_SERVERS
#include "support/fake_s3.hpp"
#endif

namespace kv::bench::sync_s3 {

namespace fs = std::filesystem;
using namespace kv::remote;
using kv::settings::S3Remote;

namespace {

#ifdef KELVANORE_BENCH_SERVERS
// The review and apply rows' helpers (those rows need the test servers).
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
#endif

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

// The signature as sigv4_signature makes it, with one EVP context kept by each thread or made
// for each digest in place of the signer's context per signature (the digest fetched once, as
// the signer does), or with OpenSSL's one-shot call for every digest: the plain forms its
// context per signature is timed against.
enum class PlainDigest { context_per_signature, context_per_thread, context_per_digest, one_shot };

struct PlainHasher {
    PlainDigest form;
    EVP_MD_CTX* ctx;  // the signature's context, for context_per_signature
};

using PlainContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

std::string plain_sha256(const PlainHasher& h, std::string_view a, std::string_view b = {}) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (h.form == PlainDigest::one_shot) {
        std::string joined;
        joined.reserve(a.size() + b.size());
        joined.append(a).append(b);
        EVP_Digest(joined.data(), joined.size(), out, &length, EVP_sha256(), nullptr);
    } else {
        static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        thread_local const PlainContext kept(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        const PlainContext own(h.form == PlainDigest::context_per_digest ? EVP_MD_CTX_new() : nullptr,
                               &EVP_MD_CTX_free);
        EVP_MD_CTX* ctx = own ? own.get() : h.form == PlainDigest::context_per_thread ? kept.get() : h.ctx;
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, a.data(), a.size());
        EVP_DigestUpdate(ctx, b.data(), b.size());
        EVP_DigestFinal_ex(ctx, out, &length);
    }
    return std::string(reinterpret_cast<const char*>(out), length);
}

std::string plain_hmac(const PlainHasher& ctx, std::string_view key, std::string_view data) {
    constexpr std::size_t block = 64;
    std::string k = key.size() > block ? plain_sha256(ctx, key) : std::string(key);
    k.resize(block, '\0');
    std::string inner(block, '\0');
    std::string outer(block, '\0');
    for (std::size_t i = 0; i < block; ++i) {
        inner[i] = static_cast<char>(k[i] ^ 0x36);
        outer[i] = static_cast<char>(k[i] ^ 0x5c);
    }
    std::string out = plain_sha256(ctx, outer, plain_sha256(ctx, inner, data));
    std::fill(k.begin(), k.end(), '\0');
    std::fill(inner.begin(), inner.end(), '\0');
    std::fill(outer.begin(), outer.end(), '\0');
    return out;
}

std::string plain_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0x0f]);
    }
    return out;
}

std::string plain_signature(PlainDigest form, std::string_view secret, std::string_view date_time,
                            std::string_view region, std::string_view canonical) {
    const PlainContext owned(form == PlainDigest::context_per_signature ? EVP_MD_CTX_new() : nullptr,
                             &EVP_MD_CTX_free);
    const PlainHasher ctx{form, owned.get()};
    const std::string_view date = date_time.substr(0, 8);
    std::string scope;
    scope.append(date).append("/").append(region).append("/s3/aws4_request");
    std::string to_sign = "AWS4-HMAC-SHA256\n";
    to_sign.append(date_time).push_back('\n');
    to_sign.append(scope).push_back('\n');
    to_sign += plain_hex(plain_sha256(ctx, canonical));
    std::string key = "AWS4";
    key.append(secret);
    std::string k = plain_hmac(ctx, key, date);
    k = plain_hmac(ctx, k, region);
    k = plain_hmac(ctx, k, "s3");
    k = plain_hmac(ctx, k, "aws4_request");
    std::fill(key.begin(), key.end(), '\0');
    std::string signature = plain_hex(plain_hmac(ctx, k, to_sign));
    std::fill(k.begin(), k.end(), '\0');
    return signature;
}

// "min / median / max" of microseconds per call.
std::string spread_us(std::vector<double> runs) {
    std::sort(runs.begin(), runs.end());
    char text[96];
    std::snprintf(text, sizeof text, "min %.2f us, median %.2f us, max %.2f us", runs.front(), runs[runs.size() / 2],
                  runs.back());
    return text;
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

    // The signature alone, the signer's context per signature beside the plain forms: nine rounds,
    // the forms taking turns first, each checked to give the signer's signature.
    const std::string canonical = canonical_request(r.method, r.canonical_uri, "X-Amz-Algorithm=AWS4-HMAC-SHA256",
                                                    {{"host", r.host}}, unsigned_payload);
    const std::string expected = sigv4_signature(r.secret, r.date_time, r.region, canonical);
    for (const PlainDigest form :
         {PlainDigest::context_per_signature, PlainDigest::context_per_thread, PlainDigest::context_per_digest,
          PlainDigest::one_shot}) {
        if (plain_signature(form, r.secret, r.date_time, r.region, canonical) != expected) {
            throw std::runtime_error("a plain signature differs from the signer's");
        }
    }
    constexpr int signatures = 50'000;
    const std::function<std::string()> forms[] = {
        [&] { return sigv4_signature(r.secret, r.date_time, r.region, canonical); },
        [&] { return plain_signature(PlainDigest::context_per_thread, r.secret, r.date_time, r.region, canonical); },
        [&] { return plain_signature(PlainDigest::context_per_digest, r.secret, r.date_time, r.region, canonical); },
        [&] { return plain_signature(PlainDigest::one_shot, r.secret, r.date_time, r.region, canonical); },
    };
    std::vector<double> runs[4];
    for (int round = 0; round < 9; ++round) {
        for (int k = 0; k < 4; ++k) {
            const int f = (k + round) % 4;
            runs[f].push_back(timed([&] {
                for (int i = 0; i < signatures; ++i) total += forms[f]().size();
            }) * 1e6 / signatures);
        }
    }
    std::printf("signature, the signer (an EVP context per signature): %s\n", spread_us(runs[0]).c_str());
    std::printf("signature, an EVP context kept by the thread:        %s\n", spread_us(runs[1]).c_str());
    std::printf("signature, a fresh EVP context per digest:           %s\n", spread_us(runs[2]).c_str());
    std::printf("signature, one-shot EVP_Digest per digest:           %s\n", spread_us(runs[3]).c_str());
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

int main(int argc, char** argv) {
    const bool signing_only = argc > 1 && std::string_view(argv[1]) == "presign";
    char pattern[] = "/tmp/kv-bench-s3-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const fs::path base = pattern;
    int code = 0;
    try {
        presigning();
        if (!signing_only) review_and_push(base);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_sync_s3: %s\n", e.what());
        code = 1;
    }
    std::error_code ec;
    fs::remove_all(base, ec);
    return code;
}

}  // namespace kv::bench::sync_s3
