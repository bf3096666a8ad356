// Figures of the desktop shell's own work: one permission decision, serving the script bundle,
// verifying a 100 MB update (streamed BLAKE2b-512 and the minisign checks) with its memory
// growth, and the start of `kelvanore invoke settings_get` (which never loads GTK or WebKit).

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/updater.hpp"
#include "config/generated_context.hpp"
#include "config/permissions.hpp"
#include "shell/page_files.hpp"

namespace kv::bench::desktop_shell {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

long peak_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string b64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string ed25519_sign(EVP_PKEY* key, const std::string& message) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t size = 64;
    std::string sig(64, '\0');
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &size,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return sig;
}

void bench_decide() {
    const auto grants = kv::config::build_page_grants();
    const kv::config::AccessAuthority authority(grants.access);
    const kv::config::CallerOrigin local{true, ""};
    const char* names[] = {"plugin:window|close", "plugin:event|listen", "plugin:window|minimize", "settings_get",
                           "plugin:dialog|open", "plugin:updater|check", "plugin:app|version", "request_send"};
    const int rounds = 2'000'000;
    int allowed = 0;
    const auto t = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        allowed += authority.decide(names[i & 7], "main", "main", local) != kv::config::Decision::refused;
    }
    const double ns = ms_since(t) * 1e6 / rounds;
    std::printf("decide (with the authority's lock): %.1f ns per call (goal < 100 ns) [%d allowed]\n", ns, allowed);
}

void bench_serving() {
    // The embedded front end's largest script, and a bundle of the page's size (688 KB of script).
    const auto& table = kv::config::embedded_front_end();
    const kv::config::EmbeddedFile* largest = nullptr;
    for (const auto& f : table.files) {
        if (f.path.ends_with(".js") && (!largest || f.plain_size > largest->plain_size)) largest = &f;
    }
    std::string script;
    while (script.size() < 688'000) {
        script += "export function handler" + std::to_string(script.size()) +
                  "(state, action) { if (action.type === 'request/save') { return { ...state, saving: true }; } "
                  "return state; }\n";
    }
    std::size_t size = BrotliEncoderMaxCompressedSize(script.size());
    std::string packed(size, '\0');
    BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, script.size(),
                          reinterpret_cast<const std::uint8_t*>(script.data()), &size,
                          reinterpret_cast<std::uint8_t*>(packed.data()));
    packed.resize(size);
    kv::config::FrontEndTable big;
    big.files.push_back({"/assets/index.js", packed, script.size()});
    big.files.push_back({"/index.html", table.find("/index.html")->compressed, table.find("/index.html")->plain_size});

    auto time_serving = [](const kv::config::FrontEndTable& t, std::string_view path) {
        std::vector<double> times;
        for (int i = 0; i < 50; ++i) {
            const auto start = Clock::now();
            auto served = kv::shell::serve_front_end(t, path, "default-src 'self'");
            times.push_back(ms_since(start));
            if (!served) std::abort();
        }
        return median(times);
    };
    if (largest) {
        std::printf("serving the embedded %.*s (%zu bytes): median %.3f ms\n", static_cast<int>(largest->path.size()),
                    largest->path.data(), largest->plain_size, time_serving(table, largest->path));
    }
    std::printf("serving a %zu-byte script bundle (%zu stored): median %.3f ms (goal < 3 ms)\n", script.size(), packed.size(),
                time_serving(big, "/assets/index.js"));
}

void bench_verify() {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(kctx);
    EVP_PKEY_keygen(kctx, &key);
    EVP_PKEY_CTX_free(kctx);
    std::string pk(32, '\0');
    std::size_t pk_size = 32;
    EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pk.data()), &pk_size);
    std::string id(8, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(id.data()), 8);
    const std::string pubkey = b64("untrusted comment: bench key\n" + b64("Ed" + id + pk) + "\n");

    // 100 MB in 64 KiB chunks, as the download hands them over.
    const std::size_t total = 100'000'000;
    std::string chunk(64 * 1024, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(chunk.data()), static_cast<int>(chunk.size()));
    // The signature is over the digest of exactly this stream.
    auto digest_of_stream = [&] {
        std::string digest(64, '\0');
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_blake2b512(), nullptr);
        for (std::size_t done = 0; done < total; done += chunk.size()) {
            EVP_DigestUpdate(ctx, chunk.data(), std::min(chunk.size(), total - done));
        }
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(digest.data()), &n);
        EVP_MD_CTX_free(ctx);
        return digest;
    };
    const std::string expected = digest_of_stream();
    const std::string sig = ed25519_sign(key, expected);
    const std::string comment = "timestamp:0\tfile:kelvanore";
    const std::string global = ed25519_sign(key, sig + comment);
    const std::string signature_text = "untrusted comment: signature\n" + b64("ED" + id + sig) + "\ntrusted comment: " + comment +
                                       "\n" + b64(global) + "\n";

    const long rss_before = peak_rss_kib();
    const auto start = Clock::now();
    const std::string digest = digest_of_stream();
    auto parsed = kv::app::read_minisign_key(pubkey);
    auto verified = parsed ? kv::app::verify_minisign(*parsed, signature_text,
                                                       reinterpret_cast<const unsigned char*>(digest.data()))
                           : std::expected<void, std::string>(std::unexpected(parsed.error()));
    const double ms = ms_since(start);
    const long rss_after = peak_rss_kib();
    std::printf("verifying 100 MB: %.1f ms, %.0f MB/s (goal >= 500 MB/s), %s; peak RSS growth %ld KiB (goal < 16 MiB)\n", ms,
                total / 1e6 / (ms / 1e3), verified ? "verified" : verified.error().c_str(), rss_after - rss_before);
    EVP_PKEY_free(key);
}

// `kelvanore invoke settings_get` in fresh folders, started 20 times: the program as built, and
// the same executable alone in a folder without the window module (a build without GTK/WebKit).
void bench_invoke() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return;
    self[n] = '\0';
    const fs::path program = fs::path(self).parent_path().parent_path() / "desktop" / "kelvanore";
    if (!fs::exists(program)) {
        std::printf("invoke: %s not found\n", program.c_str());
        return;
    }
    const fs::path temp = fs::temp_directory_path() / ("kv-bench-shell-" + std::to_string(getpid()));
    fs::create_directories(temp / "alone");
    fs::copy_file(program, temp / "alone" / "kelvanore", fs::copy_options::overwrite_existing);
    auto time_invoke = [&temp](const fs::path& exe) {
        std::vector<double> times;
        const std::string command = "env -i HOME=" + (temp / "home").string() + " XDG_CONFIG_HOME=" +
                                    (temp / "config").string() + " XDG_DATA_HOME=" + (temp / "data").string() + " " +
                                    exe.string() + " invoke settings_get >/dev/null";
        for (int i = 0; i < 21; ++i) {
            const auto start = Clock::now();
            if (std::system(command.c_str()) != 0) return -1.0;
            if (i > 0) times.push_back(ms_since(start));
        }
        return median(times);
    };
    const double built = time_invoke(program);
    const double alone = time_invoke(temp / "alone" / "kelvanore");
    const std::string ldd = "ldd " + program.string() + " | grep -c -E 'gtk|webkit' >/dev/null";
    const bool links_gtk = std::system(ldd.c_str()) == 0;
    std::printf("invoke settings_get: median %.1f ms as built, %.1f ms without the window module "
                "(goal < 200 ms, within 20 ms); links GTK/WebKit: %s\n",
                built, alone, links_gtk ? "yes" : "no");
    fs::remove_all(temp);
}

}  // namespace

int main(int, char**) {
    bench_decide();
    bench_serving();
    bench_verify();
    bench_invoke();
    return 0;
}

}  // namespace kv::bench::desktop_shell
