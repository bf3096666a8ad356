/*
 * Finds a newer release of the program, downloads it, checks its signature and puts it in place of
 * the running executable. check_for_update asks the configured addresses in turn and turns the
 * first readable description into an AvailableUpdate, which the caller hands to
 * download_and_install with the same UpdaterSettings. Both go through fetch, which streams the
 * body into the sink of a Transfer; the sink enforces the size limits and can stop the transfer
 * with its own reason. A download is hashed while it is written to a staged file, and install_over
 * runs only after verify_minisign has accepted the digest. Staged files and folders are removed on
 * return, and the two remove_unused functions clear those of runs that were cut short.
 */
#include "app/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/app_error.hpp"
#include "base/json_text.hpp"
#include "base/staged_entry.hpp"
#include "http/curl_library.hpp"

namespace kv::app {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Limits both a fetched release description and the test settings file that updater_settings
// reads.
constexpr std::size_t max_description_bytes = 1024 * 1024;
// Compared with the announced length and with the running count, so a server that announces no
// length is held to it too.
constexpr std::uint64_t max_download_bytes = 512ull * 1024 * 1024;
// Covers the whole transfer of a description. A download has no such total limit, since a large
// file on a slow line may rightly take longer; it is stopped only when it stalls.
constexpr long description_timeout_seconds = 30;
// A download that moves less than a byte a second for this long has stalled.
constexpr long stall_seconds = 30;

// Decodes base64 that may be wrapped over lines. Other stray characters are left in, so that the
// decoder refuses them instead of skipping them. Callers must check the length of the result,
// since any well-formed text is accepted here.
std::expected<std::string, std::string> decode_base64(std::string_view text) {
    std::string clean;
    for (char c : text) {
        if (c != '\n' && c != '\r' && c != ' ') clean += c;
    }
    const auto not_base64 = [] { return std::unexpected(std::string("not base64")); };
    if (clean.size() % 4 != 0) return not_base64();
    // The decoder writes three bytes for each four characters, padding included, so the buffer
    // takes the full size first and is cut afterwards.
    std::string out(clean.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
    if (n < 0) return not_base64();
    std::size_t size = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts padding as zero bytes, which must come off again: "QUI=" returns 3
    // and ends in one '=', so 2 bytes remain, "AB". With "QQ==" both tests apply and 1 byte
    // remains.
    if (!clean.empty() && clean.back() == '=') --size;
    if (clean.size() > 1 && clean[clean.size() - 2] == '=') --size;
    out.resize(size);
    return out;
}

// Splits text at line feeds and drops a carriage return before each, so files with either line
// ending read the same. Empty lines in between are kept, because the minisign readers find their
// fields by line index; a final line feed adds no extra line.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::istringstream in{std::string(text)};
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// True only when the signature fits; a malformed key, a failed allocation and a wrong signature
// all give false, so callers need no separate error path.
bool ed25519_verify(std::string_view public_key, const unsigned char* message, std::size_t length,
                    std::string_view signature) {
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size());
    if (key == nullptr) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest argument is null because Ed25519 does its own hashing, and the message goes in
    // with one call because OpenSSL has no piecewise form for this key type.
    const bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                     message, length) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

// One libcurl transfer to a sink, HTTPS only on every hop, the peer and host verified.
struct Transfer {
    // Takes the next piece of the body and the announced length, if there is one. Returning false
    // stops the transfer.
    std::function<bool(const char*, std::size_t, std::optional<std::uint64_t>)> sink;
    // Borrowed from fetch, which sets it and frees the handle on return, so it may be used only
    // while the transfer runs.
    CURL* curl = nullptr;
    // Set by the sink before it returns false; fetch then reports it in place of libcurl's general
    // write error.
    std::string abort_reason;

    // Static because libcurl calls it through a plain C function pointer; the Transfer comes back
    // through the last argument.
    static std::size_t write(char* data, std::size_t size, std::size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        // Stays negative when the server announces no length, and the sink then gets an empty
        // total rather than 0.
        curl_off_t length = -1;
        curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        std::optional<std::uint64_t> total;
        if (length >= 0) total = static_cast<std::uint64_t>(length);
        // A return value other than the number of bytes offered makes libcurl end the transfer
        // with an error.
        if (!t->sink(data, size * count, total)) return 0;
        return size * count;
    }
};

// Runs one blocking transfer and returns when it has ended. The sink must be set beforehand. On
// failure it may already have received part of the body, so the caller must discard what it
// gathered.
std::expected<void, std::string> fetch(const std::string& url, const UpdaterSettings& settings, bool download,
                                       Transfer& transfer) {
    if (auto ready = http::curl_global_ready(); !ready) {
        return std::unexpected(ready.error().detail.value_or(ready.error().message));
    }
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return std::unexpected(std::string("cannot start a transfer"));
    transfer.curl = curl.get();
    char error[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Verified HTTPS for the address and every redirect.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 asks for the host name to match the certificate; the option above checks only
    // the chain of issuers.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (settings.root_ca) curl_easy_setopt(c, CURLOPT_CAINFO, settings.root_ca->c_str());
    // Turns a status of 400 or more into a failed transfer. Without it the server's error page
    // would reach the sink as if it were a description or a program.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    // The temporary string may die at the end of this line because libcurl copies string options.
    curl_easy_setopt(c, CURLOPT_USERAGENT, ("Kelvanore/" + settings.current_text).c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    if (download) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stall_seconds);
    } else {
        curl_easy_setopt(c, CURLOPT_TIMEOUT, description_timeout_seconds);
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    const CURLcode code = curl_easy_perform(c);
    if (code != CURLE_OK) {
        if (!transfer.abort_reason.empty()) return std::unexpected(transfer.abort_reason);
        // libcurl does not fill the error buffer for every code, so an empty one falls back to the
        // general text of the code.
        return std::unexpected(fmt::format("{}: {}", url, error[0] != 0 ? error : curl_easy_strerror(code)));
    }
    return {};
}

// Reads a release description and sets `newer` as soon as the versions are compared. When `newer`
// is false the returned update holds only the versions, so the caller must look at the flag before
// using the address or signature.
std::expected<AvailableUpdate, std::string> read_description(const std::string& text,
                                                             const UpdaterSettings& settings, bool& newer) {
    auto parsed = base::parse_json_value(text);
    if (!parsed) return std::unexpected("the release description is not JSON: " + parsed.error());
    const json& d = *parsed;
    if (!d.is_object()) return std::unexpected(std::string("the release description is not an object"));
    auto version = d.find("version");
    if (version == d.end() || !version->is_string()) return std::unexpected(std::string("the release description has no version"));
    std::string version_text = version->get<std::string>();
    // Release tags often carry a leading v, which is not part of a semantic version: "v1.4.0" is
    // read and later shown as "1.4.0".
    if (!version_text.empty() && version_text[0] == 'v') version_text.erase(0, 1);
    auto parsed_version = config::parse_semantic_version(version_text);
    if (!parsed_version) return std::unexpected(fmt::format("the release version {} is not a semantic version", version_text));
    AvailableUpdate update;
    update.version = version_text;
    update.current_version = settings.current_text;
    newer = config::compare_versions(*parsed_version, settings.current) > 0;
    // Leaving here means that a description of the current or an older release is accepted even
    // when it has no entry for this platform.
    if (!newer) return update;
    // Notes and date may be missing or null, but a value of another type, or a date that cannot be
    // read, refuses the whole description.
    if (auto notes = d.find("notes"); notes != d.end() && !notes->is_null()) {
        if (!notes->is_string()) return std::unexpected(std::string("the release notes are not text"));
        update.notes = notes->get<std::string>();
    }
    if (auto date = d.find("pub_date"); date != d.end() && !date->is_null()) {
        if (!date->is_string()) return std::unexpected(std::string("the release date is not text"));
        update.date = format_release_date(date->get<std::string>());
        if (!update.date) return std::unexpected(fmt::format("the release date {} is not RFC 3339", date->get<std::string>()));
    }
    auto platforms = d.find("platforms");
    if (platforms == d.end() || !platforms->is_object()) return std::unexpected(std::string("the release description has no platforms"));
    auto entry = platforms->find(update_target);
    if (entry == platforms->end() || !entry->is_object()) {
        return std::unexpected(fmt::format("the release has no entry for {}", update_target));
    }
    auto url = entry->find("url");
    auto signature = entry->find("signature");
    if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string()) {
        return std::unexpected(fmt::format("the release entry for {} needs a url and a signature", update_target));
    }
    update.url = url->get<std::string>();
    update.signature = signature->get<std::string>();
    // Refused here so that a wrong address shows up in the check and not only when the user starts
    // the download. The comparison is case sensitive.
    if (!update.url.starts_with("https://")) return std::unexpected(fmt::format("the release address {} is not https", update.url));
    return update;
}

std::string replace_target(std::string text) {
    const std::string placeholder = "{{target}}";
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at)) {
        text.replace(at, placeholder.size(), update_target);
        // Goes on behind the inserted text, so the loop ends even if that text held the
        // placeholder itself.
        at += update_target.size();
    }
    return text;
}

}  // namespace

// Takes the addresses, key and version from the built-in configuration, whose updater entry must
// be complete: a missing key or a value of the wrong type throws here instead of giving an error
// text. The data folder and the executable path are not set here, and download_and_install needs
// both.
std::expected<UpdaterSettings, std::string> updater_settings(const config::GeneratedContext& context,
                                                             bool test_commands) {
    UpdaterSettings s;
    const json& updater = context.plugins.at("updater");
    for (const json& e : updater.at("endpoints")) s.endpoints.push_back(e.get<std::string>());
    s.pubkey = updater.at("pubkey").get<std::string>();
    s.current = context.package.version;
    s.current_text = context.package.version_text;
    const char* file = std::getenv("KELVANORE_TEST_UPDATER");
    // Both the flag and a non-empty variable are needed, so the environment alone cannot change
    // the addresses or the key.
    if (test_commands && file != nullptr && *file != '\0') {
        std::ifstream in(file, std::ios::binary);
        // One byte above the limit makes an oversized file visible: a file of exactly the limit
        // reaches its end during the read and sets eof, while a longer one fills the buffer
        // without it and is refused below.
        std::string text(max_description_bytes + 1, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(in.gcount()));
        auto parsed = base::parse_json_value(text);
        if (!in.eof() || !parsed || !parsed->is_object()) {
            return std::unexpected(fmt::format("the test updater settings {} are not a JSON object", file));
        }
        const json& t = *parsed;
        // Cleared even when the test file names no addresses, so a test run never asks the
        // configured ones; check_for_update then reports that there is no address. A missing
        // pubkey, by contrast, keeps the configured key.
        s.endpoints.clear();
        if (auto e = t.find("endpoints"); e != t.end() && e->is_array()) {
            for (const json& v : *e) {
                if (v.is_string()) s.endpoints.push_back(v.get<std::string>());
            }
        }
        if (auto k = t.find("pubkey"); k != t.end() && k->is_string()) s.pubkey = k->get<std::string>();
        if (auto r = t.find("rootCaPath"); r != t.end() && r->is_string()) s.root_ca = r->get<std::string>();
    }
    return s;
}

// Checks an RFC 3339 time and writes it in the display form, with the hour unpadded, the fraction
// shortened and the offset given with seconds. "2024-05-01T09:30:00.250Z" becomes "2024-05-01
// 9:30:00.25 +00:00:00". The time is not converted to another zone.
std::optional<std::string> format_release_date(std::string_view t) {
    // Gives nothing when the text ends too early or a character is no digit, so a successful read
    // also proves that the text reaches that far.
    auto digits = [&t](std::size_t at, std::size_t n) -> std::optional<int> {
        if (at + n > t.size()) return std::nullopt;
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (t[i] < '0' || t[i] > '9') return std::nullopt;
            v = v * 10 + (t[i] - '0');
        }
        return v;
    };
    auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2), minute = digits(14, 2),
         second = digits(17, 2);
    // The order matters: the seconds end at index 18, so once they were read, the separators at
    // lower indexes can be looked at without a length check.
    if (!year || !month || !day || !hour || !minute || !second || t[4] != '-' || t[7] != '-' ||
        (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' || t[16] != ':') {
        return std::nullopt;
    }
    // A second of 60 is allowed for leap seconds.
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    std::size_t at = 19;
    std::string fraction;
    if (at < t.size() && t[at] == '.') {
        ++at;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9') fraction += t[at++];
        if (fraction.empty() || fraction.size() > 9) return std::nullopt;
    }
    // Filling up to nine digits and then stripping zeros gives one form for all inputs: "250" ends
    // as "25", and a missing fraction ends as "0", since the last digit is never stripped.
    fraction.resize(9, '0');
    while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
    char sign = '+';
    int off_h = 0, off_m = 0;
    if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) {
        ++at;
    } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
        sign = t[at];
        // An offset such as "+02:00" has its hours one place after the sign, the colon at three
        // and the minutes at four, six characters in all.
        auto h = digits(at + 1, 2), m = digits(at + 4, 2);
        if (!h || !m || at + 3 >= t.size() || t[at + 3] != ':' || *h > 23 || *m > 59) return std::nullopt;
        off_h = *h, off_m = *m;
        at += 6;
    } else {
        return std::nullopt;
    }
    // Text after the offset makes the date invalid.
    if (at != t.size()) return std::nullopt;
    return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:00", *year, *month, *day, *hour, *minute,
                       *second, fraction, sign, off_h, off_m);
}

// Check and install failures share this code and message; the detail tells them apart.
base::AppError update_error(std::string detail) {
    return base::app_error_with_detail("update_error", "could not check for updates", std::move(detail));
}

// Gives the text "null" when there is no update. The address and the signature are left out of the
// reply.
std::string update_info_json(const std::optional<AvailableUpdate>& update) {
    if (!update) return "null";
    json out = json::object();
    // A missing value becomes JSON null, so the keys are present in each reply. The replace
    // handler used below puts a substitute character for invalid UTF-8, where dump would otherwise
    // throw.
    auto text = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
    // Fixed key order: version, currentVersion, notes, date.
    return fmt::format("{{\"version\":{},\"currentVersion\":{},\"notes\":{},\"date\":{}}}",
                       json(update->version).dump(-1, ' ', false, json::error_handler_t::replace),
                       json(update->current_version).dump(-1, ' ', false, json::error_handler_t::replace),
                       text(update->notes).dump(-1, ' ', false, json::error_handler_t::replace),
                       text(update->date).dump(-1, ' ', false, json::error_handler_t::replace));
}

// Asks the addresses in order, and the first readable description decides, even if it offers
// nothing newer; later addresses serve only as a fallback for failures. An empty optional is a
// success without an update, while an error means that no address gave a usable answer.
base::Result<std::optional<AvailableUpdate>> check_for_update(const UpdaterSettings& settings) {
    if (settings.endpoints.empty()) return base::fail(update_error("no release-description address is configured"));
    std::vector<std::string> failures;
    for (const std::string& endpoint : settings.endpoints) {
        const std::string url = replace_target(endpoint);
        std::string body;
        // Body and transfer are made anew for each address, so a partial body or a stop reason of
        // a failed attempt cannot reach the next one.
        Transfer transfer;
        transfer.sink = [&body, &transfer](const char* data, std::size_t n, std::optional<std::uint64_t>) {
            // Tested before the append, so the body never grows past the limit.
            if (body.size() + n > max_description_bytes) {
                transfer.abort_reason = "the release description is over 1 MiB";
                return false;
            }
            body.append(data, n);
            return true;
        };
        if (auto fetched = fetch(url, settings, false, transfer); !fetched) {
            failures.push_back(fetched.error());
            continue;
        }
        bool newer = false;
        auto update = read_description(body, settings, newer);
        if (!update) {
            failures.push_back(fmt::format("{}: {}", url, update.error()));
            continue;
        }
        if (!newer) return std::optional<AvailableUpdate>{};
        return std::optional<AvailableUpdate>(std::move(*update));
    }
    std::string detail;
    for (const std::string& f : failures) detail += (detail.empty() ? "" : "; ") + f;
    return base::fail(update_error(std::move(detail)));
}

// The configured key is base64 of a whole key file, whose second line is base64 again, hence the
// two decodings.
std::expected<MinisignKey, std::string> read_minisign_key(std::string_view pubkey_base64) {
    auto file = decode_base64(pubkey_base64);
    if (!file) return std::unexpected(std::string("the update key is not base64"));
    const auto not_a_key = [] { return std::unexpected(std::string("the update key is not a minisign public key")); };
    const auto lines = lines_of(*file);
    if (lines.size() < 2) return not_a_key();
    auto raw = decode_base64(lines[1]);
    // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key itself, which the
    // substr calls below cut apart.
    if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return not_a_key();
    return MinisignKey{raw->substr(2, 8), raw->substr(10, 32)};
}

// Checks two signatures with the same key: one over the file's digest and one over the comment.
// `digest` must point to the 64 bytes of a BLAKE2b-512 hash. Unlike the configured key,
// `signature_text` is expected as plain lines, without an outer base64 layer.
std::expected<void, std::string> verify_minisign(const MinisignKey& key, std::string_view signature_text,
                                                 const unsigned char* digest) {
    const auto not_a_signature = [] {
        return std::unexpected(std::string("the signature is not a minisign signature"));
    };
    constexpr std::string_view comment_prefix = "trusted comment: ";
    const auto lines = lines_of(signature_text);
    if (lines.size() < 4 || !lines[2].starts_with(comment_prefix)) return not_a_signature();
    auto sig = decode_base64(lines[1]);
    // The 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
    if (!sig || sig->size() != 74) return not_a_signature();
    const std::string algorithm = sig->substr(0, 2);
    // The two marks differ only in the case of the second letter. "Ed" signs the file's own bytes,
    // which cannot be checked here because only the digest is at hand.
    if (algorithm == "Ed") return std::unexpected(std::string("legacy signatures (not prehashed) are refused"));
    if (algorithm != "ED") return std::unexpected(std::string("unknown signature algorithm"));
    // The key id only allows a clearer message; the proof is the signature check that follows.
    if (sig->substr(2, 8) != key.key_id) return std::unexpected(std::string("the signature is by another key"));
    const std::string signature = sig->substr(10, 64);
    if (!ed25519_verify(key.public_key, digest, 64, signature)) {
        return std::unexpected(std::string("the signature does not match the file"));
    }
    auto global = decode_base64(lines[3]);
    if (!global || global->size() != 64) return std::unexpected(std::string("the trusted comment has no signature"));
    const std::string comment = lines[2].substr(comment_prefix.size());
    // The second signature covers the first one together with the comment, which ties the comment
    // to this file: a comment copied from another release does not pass.
    const std::string signed_comment = signature + comment;
    if (!ed25519_verify(key.public_key, reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                        *global)) {
        return std::unexpected(std::string("the trusted comment's signature does not match"));
    }
    return {};
}

namespace {

using base::OwnedFd;

// Writes all bytes or returns false. A write may take only part of the data or be interrupted by a
// signal, and both cases go on with the rest.
bool write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w, n -= static_cast<std::size_t>(w);
    }
    return true;
}

// The detail of a failed write of a file in `folder`.
std::string cannot_write_in(const fs::path& folder) { return fmt::format("cannot write in {}", folder.string()); }

// The name of the folder that is made beside the executable to hold the copy before it is
// renamed over it, less the six letters or digits of the staged name.
std::string update_copy_prefix(const fs::path& executable) { return "." + executable.filename().string() + ".update-"; }

// Copies the verified file beside the executable with the executable's mode, flushes it, and
// renames it over the executable. On failure the copy is removed and the executable is untouched.
// The copy is made in a staged folder beside the executable, which carries the program's marker
// and is held under its lock until the copy is renamed, so that the start-up sweep of another
// running copy of the program leaves it alone; folders that installs cut short left are swept
// first. Files beside the program with a copy's name but no marked folder are not the program's.
std::expected<void, std::string> install_over(const fs::path& staged, const fs::path& executable) {
    // Read before anything is created, so a missing executable fails without leaving a trace, and
    // the mode is at hand for the copy.
    struct stat exe_stat{};
    if (::stat(executable.c_str(), &exe_stat) != 0) return std::unexpected(fmt::format("cannot read {}", executable.string()));
    const fs::path folder = executable.parent_path();
    remove_unused_update_copies(executable);
    auto created = base::create_staged(folder, update_copy_prefix(executable), base::StagedKind::folder);
    if (!created) return std::unexpected(cannot_write_in(folder));
    // Lying beside the executable keeps the copy on the same file system in the usual case, which
    // rename needs; the data folder may be on another one.
    const fs::path copy_folder = created->path;
    const std::string temp = (copy_folder / executable.filename()).native();
    // The folder never outlives this call: emptied of the marker and removed once the copy has
    // taken the program's place, removed with the copy on a failure.
    struct RemoveFolder {
        // Declared after `created` and before the descriptors, so on return the files close first,
        // then the folder goes while its entry still exists.
        const base::StagedEntry& entry;
        ~RemoveFolder() { (void)base::remove_staged_folder(entry); }
    } remove_folder{*created};
    // O_EXCL and O_NOFOLLOW make the open fail if something already stands at that name. The copy
    // stays private to the user, and not executable, until its content is complete.
    const OwnedFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.is_open()) return std::unexpected(cannot_write_in(folder));
    auto fail = [](std::string text) -> std::expected<void, std::string> { return std::unexpected(std::move(text)); };
    const OwnedFd in(::open(staged.c_str(), O_RDONLY | O_CLOEXEC));
    constexpr std::string_view unreadable = "cannot read the downloaded file";
    if (!in.is_open()) return fail(std::string(unreadable));
    std::vector<char> buffer(1 << 16);
    while (true) {
        const ssize_t r = ::read(in.get(), buffer.data(), buffer.size());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return fail(std::string(unreadable));
        if (r == 0) break;
        if (!write_all(out.get(), buffer.data(), static_cast<std::size_t>(r))) return fail(cannot_write_in(folder));
    }
    // fchmod is not narrowed by the umask as the mode given to open is; the mask drops the file
    // type bits of st_mode. The flush comes before the rename, so that after a power cut the
    // program's name does not lead to a half-written file.
    if (::fchmod(out.get(), exe_stat.st_mode & 07777) != 0 || ::fsync(out.get()) != 0) {
        return fail(cannot_write_in(folder));
    }
    // The switch happens in one step: the path leads to either the old program or the new one. A
    // process already running keeps the old file.
    if (::rename(temp.c_str(), executable.c_str()) != 0) return fail(fmt::format("cannot replace {}", executable.string()));
    const OwnedFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Flushes the folder entry, so the rename itself survives a power cut. The result is ignored
    // because the program has already been replaced.
    if (dir.is_open()) ::fsync(dir.get());
    return {};
}

// The staged download's name, less the six letters or digits that mkstemp puts in.
constexpr std::string_view staged_prefix = "kelvanore-update-";

}  // namespace

// The prefix and kind must stay the same as those download_and_install passes to create_staged, or
// leftovers would no longer be found.
void remove_unused_staged_downloads(const fs::path& folder) {
    base::remove_unused_staged(folder, staged_prefix, base::StagedKind::file);
}

void remove_unused_update_copies(const fs::path& executable) {
    // Without a file name the prefix would not belong to any program, so nothing is swept.
    if (executable.empty() || !executable.has_filename()) return;
    base::remove_unused_staged(executable.parent_path(), update_copy_prefix(executable), base::StagedKind::folder);
}

// Downloads, verifies and installs in that order, blocking until done; a failure at any step
// before the final rename leaves the executable as it was. `progress` is called from inside the
// transfer, on the calling thread. The new program takes effect at its next start.
base::Status download_and_install(const UpdaterSettings& settings, const AvailableUpdate& update,
                                  const ProgressFn& progress) {
    // Read first, so an unusable key fails before anything is downloaded.
    auto key = read_minisign_key(settings.pubkey);
    if (!key) return base::fail(update_error(key.error()));
    const fs::path folder = settings.data_dir / "updates";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return base::fail(update_error(fmt::format("cannot create {}: {}", folder.string(), ec.message())));
    // Held under its lock for as long as it is open, so that the start-up sweep of another
    // running copy of the program leaves it alone.
    auto created = base::create_staged(folder, staged_prefix, base::StagedKind::file);
    if (!created) return base::fail(update_error(cannot_write_in(folder)));
    // Moved out of `created` but still open, so the lock lasts until this function returns.
    const OwnedFd out = std::move(created->fd);
    const std::string staged = created->path.native();
    // The staged file never outlives this call, and is never run.
    struct Remove {
        // Declared after `out`, so it is destroyed first and the file is unlinked while its lock
        // is still held.
        std::string path;
        ~Remove() { ::unlink(path.c_str()); }
    } remove_staged{staged};

    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> hash(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    const auto cannot_hash = [] { return base::fail(update_error("cannot hash the download")); };
    if (!hash || EVP_DigestInit_ex(hash.get(), EVP_blake2b512(), nullptr) != 1) return cannot_hash();
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> announced;
    Transfer transfer;
    // Checks come before the write, so the staged file never exceeds the limit. For example, with
    // 100 bytes announced and 90 received, a piece of 20 is refused whole.
    transfer.sink = [&](const char* data, std::size_t n, std::optional<std::uint64_t> total) {
        // Kept for the check after the transfer that the full length arrived.
        announced = total;
        if ((total && *total > max_download_bytes) || downloaded + n > max_download_bytes) {
            transfer.abort_reason = "the download is over 512 MiB";
            return false;
        }
        if (total && downloaded + n > *total) {
            transfer.abort_reason = "the download is longer than announced";
            return false;
        }
        if (!write_all(out.get(), data, n)) {
            transfer.abort_reason = cannot_write_in(folder);
            return false;
        }
        // Hashing while the bytes pass through saves a second read of the file. It follows the
        // write, so digest, count and file cover the same bytes.
        EVP_DigestUpdate(hash.get(), data, n);
        downloaded += n;
        progress(downloaded, total);
        return true;
    };
    if (auto fetched = fetch(update.url, settings, true, transfer); !fetched) return base::fail(update_error(fetched.error()));
    // Skipped when no length was announced; a shortened file then fails at the signature.
    if (announced && downloaded != *announced) return base::fail(update_error("the download ended early"));
    if (::fsync(out.get()) != 0) return base::fail(update_error(cannot_write_in(folder)));
    unsigned char digest[64];
    unsigned int digest_size = 0;
    if (EVP_DigestFinal_ex(hash.get(), digest, &digest_size) != 1 || digest_size != 64) return cannot_hash();
    // The gate before the install: up to here the download is only data in the staged file.
    if (auto verified = verify_minisign(*key, update.signature, digest); !verified) {
        return base::fail(update_error(verified.error()));
    }
    if (auto installed = install_over(staged, settings.executable); !installed) {
        return base::fail(update_error(installed.error()));
    }
    return {};
}

}  // namespace kv::app
