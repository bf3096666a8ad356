/*
 * Talks to an S3 bucket over presigned URLs: builds a client from the workspace configuration,
 * reads, probes, writes and deletes objects, and keeps the remote manifest on top of these. A call
 * goes through s3_send, which signs the URL and hands it to S3Http; that runs the libcurl transfer
 * and follows redirects, and s3_send turns the outcome into an answer or an application error.
 * s3_client_for_workspace must build the client first, since it fills in the host, path and keys
 * that signing needs. Writers pass an etag from an earlier read as a condition, so a concurrent
 * change shows up as a stale remote. The sync status at the end uses the local state file and
 * folder, not the client.
 */
#include "remote/s3_client.hpp"

#include <curl/curl.h>

#include <algorithm>

#include "base/app_error.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"
#include "http/curl_library.hpp"
#include "http/status_text.hpp"
#include "remote/s3_signer.hpp"

namespace kv::remote {

using base::fail;
using base::Result;
using base::Status;
using Headers = std::vector<std::pair<std::string, std::string>>;

namespace {

// Error texts kept for the answer of a status that is not 2xx: enough for the server's error
// document, never an unbounded read.
constexpr std::size_t max_error_body_bytes = 64 * 1024;
// Counts the header lines of one exchange together, interim heads included. Going past it fails
// the request, unlike an overlong body, which is only cut.
constexpr std::size_t max_header_bytes = 64 * 1024;

// The front loses spaces and tabs only, while the back also loses CR and LF, because libcurl hands
// over each header line with its line ending.
std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// Removes every occurrence of `what` from `text`.
void erase_all(std::string& text, std::string_view what) {
    // An empty search text matches at every position and erases nothing, so the loop below would
    // never end.
    if (what.empty()) return;
    // The search resumes at the cut itself, since the rest of the text has moved up to that index.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

}  // namespace

// ---- the HTTP exchange ---------------------------------------------------------------------

struct S3Response {
    long status = 0;
    // Names are in lower case, values are trimmed, and the order is that of arrival. Only the last
    // response head is kept.
    Headers headers;
    std::string body;
    // The body went past the limit of its kind and the rest was not read.
    bool body_cut = false;
};

// A transport failure. An HTTP error status is not one of these: it arrives as an S3Response with
// its status.
struct S3Failure {
    CURLcode code = CURLE_OK;
    std::string text;
};

// One libcurl easy handle, kept for the client's life so that its requests reuse connections.
class S3Http {
public:
    // curl_easy_init may return null. The constructor cannot report that, so ready() must be
    // checked before the first send.
    explicit S3Http(S3Options options) : options_(options), handle_(curl_easy_init()) {}
    ~S3Http() {
        if (handle_ != nullptr) curl_easy_cleanup(handle_);
    }
    // The handle has one owner; a copy would clean it up a second time.
    S3Http(const S3Http&) = delete;
    S3Http& operator=(const S3Http&) = delete;

    bool ready() const { return handle_ != nullptr; }

    // Sends one request and follows redirects that stay on the same scheme, host and port (at
    // most s3_max_redirects); any other redirect is the answer.
    std::expected<S3Response, S3Failure> send(std::string method, std::string url,
                                              const std::optional<std::pair<std::string, std::string>>& condition,
                                              std::string_view body) {
        // `hop` is the number of redirects followed so far, so a limit of N allows up to N + 1
        // requests. The condition header goes out again on each of them.
        for (int hop = 0;; ++hop) {
            auto response = perform(method, url, condition, body);
            if (!response) return response;
            const long s = response->status;
            // At the limit the redirect response itself is returned, and s3_send reports its 3xx
            // status as an error.
            if ((s != 301 && s != 302 && s != 303 && s != 307 && s != 308) || hop >= s3_max_redirects) return response;
            auto next = same_origin_target(url, *response);
            if (!next) return response;
            // The target is used as the server gave it, without being signed again.
            url = std::move(*next);
            // A 303 asks for the result to be fetched with GET, so method and body are replaced.
            // The other redirect codes repeat the request with the same method and body.
            if (s == 303 && method != "HEAD") {
                method = "GET";
                body = {};
            }
        }
    }

private:
    // What the two libcurl callbacks fill during one transfer. It lives on the stack of perform,
    // which passes its address as the callbacks' user pointer.
    struct Exchange {
        S3Response response;
        std::size_t header_bytes = 0;
        std::size_t body_limit = 0;
    };

    // libcurl calls this once per complete header line. Returning anything but the line's size
    // aborts the transfer with a write error; as body_cut is still false then, perform reports it
    // as a failure.
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
        auto* x = static_cast<Exchange*>(user);
        const std::size_t n = size * count;
        const std::string_view line(data, n);
        x->header_bytes += n;
        if (x->header_bytes > max_header_bytes) return 0;
        if (line.starts_with("HTTP/")) {
            // A new response head (after an interim answer): start over.
            x->response.headers.clear();
            return n;
        }
        const std::size_t colon = line.find(':');
        // Skips lines without a colon, such as the blank line that ends the head; returning `n`
        // lets the transfer go on.
        if (colon == std::string_view::npos) return n;
        // The lower-case name is what same_origin_target compares with. The line `ETag: "abc"` is
        // stored as the name `etag` and the value `"abc"`, quotes included.
        x->response.headers.emplace_back(base::ascii_lower(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
        return n;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
        auto* x = static_cast<Exchange*>(user);
        const std::size_t n = size * count;
        std::string& body = x->response.body;
        // Fills the body exactly up to the limit. With a limit of 10 and 8 bytes held, a chunk of
        // 5 adds 2 and marks the body as cut; a body of exactly 10 is not cut. The size never
        // passes the limit, so the subtraction below cannot wrap.
        if (body.size() + n > x->body_limit) {
            body.append(data, x->body_limit - body.size());
            x->response.body_cut = true;
            return 0;  // ends the transfer
        }
        body.append(data, n);
        return n;
    }

    // Runs one transfer without following redirects. An HTTP answer of any status is a response;
    // only a libcurl error becomes an S3Failure.
    std::expected<S3Response, S3Failure> perform(const std::string& method, const std::string& url,
                                                 const std::optional<std::pair<std::string, std::string>>& condition,
                                                 std::string_view body) {
        CURL* e = handle_;
        curl_easy_reset(e);  // options only: connections stay open for the next request
        Exchange x;
        x.body_limit = s3_max_body_bytes;
        // The handle keeps pointers to this buffer and to `x` after the function returns. The
        // reset at the start of the next call drops them before another transfer can use them.
        char error_text[CURL_ERROR_SIZE] = {0};
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        // Keeps libcurl from using signals for its timeouts, which programs with several threads
        // need.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        // Redirects are left to send(), which checks the target before it goes there.
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        // Without this libcurl would collapse "/./" and "/../" in the path, and the path sent
        // would no longer be the one that was signed.
        curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
        // The limit covers one whole transfer, so each redirect hop starts with a fresh allowance.
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.request_limit.count()));
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &S3Http::on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &S3Http::on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
        // No header but the condition: libcurl's own Expect, Accept and Content-Type are removed.
        curl_slist* list = nullptr;
        // In libcurl a header name with a colon and no value removes that header instead of
        // sending it empty.
        list = curl_slist_append(list, "Expect:");
        list = curl_slist_append(list, "Accept:");
        list = curl_slist_append(list, "Content-Type:");
        std::string condition_line;
        if (condition) {
            condition_line = condition->first + ": " + condition->second;
            list = curl_slist_append(list, condition_line.c_str());
        }
        // libcurl keeps only the pointer to the list, so it may be freed only after the transfer.
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
        if (method == "HEAD") {
            // Tells libcurl to expect no body; with just a custom method name it would wait for
            // the bytes that Content-Length announces.
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else if (method == "GET") {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else if (method == "PUT") {
            // libcurl does not copy these bytes, so `body` must stay valid until the transfer
            // ends. The size is given explicitly because the content may hold zero bytes.
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            // The transfer is set up as a POST from memory, and only the method name on the
            // request line is replaced.
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PUT");
        } else {
            // Methods such as DELETE travel as a GET without a body under another name.
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        CURLcode code = curl_easy_perform(e);
        curl_slist_free_all(list);
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        x.response.status = status;
        // on_body stops an overlong body by returning 0, which libcurl reports as a write error.
        // That stop was intended, so the response is kept with its status and body_cut tells the
        // caller.
        if (code == CURLE_WRITE_ERROR && x.response.body_cut) code = CURLE_OK;
        if (code != CURLE_OK) {
            // libcurl does not fill the buffer for every error; its general text for the code
            // stands in then.
            std::string text = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code));
            return std::unexpected(S3Failure{code, std::move(text)});
        }
        return std::move(x.response);
    }

    // The next address of a redirect when it keeps scheme, host and port; else nothing.
    static std::optional<std::string> same_origin_target(const std::string& url, const S3Response& response) {
        // The first Location header counts.
        std::optional<std::string> location;
        for (const auto& [name, value] : response.headers) {
            if (name == "location") {
                location = value;
                break;
            }
        }
        if (!location) return std::nullopt;
        auto from = base::parse_url(url);
        if (!from) return std::nullopt;
        // Location may be relative, so it is resolved against the current address: "/b/k2" keeps
        // scheme, host and port.
        auto to = base::parse_url(*location, *from);
        if (!to) return std::nullopt;
        // The body and condition are not sent on to a scheme, host or port other than the one the
        // request went to.
        if (to->scheme != from->scheme || to->host != from->host || to->port != from->port) return std::nullopt;
        return to->href_without_fragment();
    }

    S3Options options_;
    CURL* handle_ = nullptr;
};

// The move operations and the destructor are defined here because S3Http is complete at this
// point, which owning and destroying it requires.
S3Client::S3Client() = default;
S3Client::S3Client(S3Client&&) noexcept = default;
S3Client& S3Client::operator=(S3Client&&) noexcept = default;
S3Client::~S3Client() { std::fill(secret.begin(), secret.end(), '\0'); }

// ---- the client ----------------------------------------------------------------------------

namespace {

base::AppError bucket_configuration(std::string detail) {
    return base::app_error_with_detail("sync_not_configured", "invalid S3 bucket configuration", std::move(detail));
}

// A bucket name must stay one path segment and one host label group: nothing that would move
// the requests elsewhere in the URL ("/", "?", "#", "\", "%", ".", "..") or leave it empty.
bool bucket_fits_url(std::string_view bucket) {
    if (bucket.empty() || bucket == "." || bucket == "..") return false;
    return bucket.find_first_of("/?#\\%") == std::string_view::npos;
}

}  // namespace

// Checks the configuration before any network use: the kind of remote, the secret, the endpoint,
// then the bucket. No request is sent, so wrong credentials or a missing bucket only show at the
// first one.
Result<S3Client> s3_client_for_workspace(const settings::RemoteConfig& config, const vars::SecretStore& secrets,
                                         S3Options options) {
    const auto* s3 = std::get_if<settings::S3Remote>(&config);
    if (s3 == nullptr) return fail(base::app_error_new("sync_not_configured", "not an S3 workspace"));
    auto secret = secrets.get(s3->secret_ref);
    if (!secret) return fail(std::move(secret.error()));
    // A missing entry and an empty one count the same, since neither can sign a request.
    if (!*secret || (*secret)->empty()) {
        return fail(base::app_error_new(
            "sync_auth", "the S3 secret access key is missing from the keychain; configure sync again"));
    }
    std::string endpoint = s3->endpoint;
    // Joining a relative address replaces everything after the last slash. For bucket "b", the
    // path "/store" would become "/b/", while "/store/" becomes "/store/b/".
    if (endpoint.empty() || endpoint.back() != '/') endpoint.push_back('/');
    auto url = base::parse_url(endpoint);
    if (!url) {
        return fail(base::app_error_with_detail("sync_not_configured", "invalid S3 endpoint", std::string(url.error().text)));
    }
    if (!url->host) return fail(bucket_configuration("Url is missing the `host`"));
    if (url->scheme != "http" && url->scheme != "https") return fail(bucket_configuration("unsupported Url scheme"));
    if (!bucket_fits_url(s3->bucket)) return fail(bucket_configuration("the bucket name is not a valid name"));
    base::Url bucket_url;
    if (s3->path_style) {
        // Path style puts the bucket after the endpoint's own path, with a closing slash so that
        // object keys can follow.
        auto joined = base::parse_url(s3->bucket + "/", *url);
        if (!joined) return fail(bucket_configuration(std::string(joined.error().text)));
        bucket_url = std::move(*joined);
    } else {
        // The other style puts the bucket in front of the host name: bucket "b" on host "h" gives
        // "b.h". The result is parsed again as a host, because the joined name may be invalid even
        // if both parts were fine. Scheme, port and path stay those of the endpoint.
        auto host = base::parse_host(s3->bucket + "." + url->host->text);
        if (!host) return fail(bucket_configuration(std::string(host.error().text)));
        bucket_url = *url;
        bucket_url.host = std::move(*host);
    }

    const auto no_client = [](std::string detail) {
        return fail(base::app_error_with_detail("sync_error", "cannot build HTTP client", std::move(detail)));
    };
    // libcurl's global setup has to succeed before S3Http creates its easy handle.
    if (auto curl = http::curl_global_ready(); !curl) {
        return no_client(curl.error().detail.value_or(curl.error().message));
    }
    S3Client client;
    client.http = std::make_unique<S3Http>(options);
    if (!client.http->ready()) return no_client("curl_easy_init failed");
    client.scheme = bucket_url.scheme;
    client.host = bucket_url.host_port();
    // Decoding first avoids encoding twice: "%20" becomes a space and then "%20" again, not
    // "%2520".
    client.base_path = s3_uri_encode(base::percent_decode(bucket_url.pathname()), true);
    // s3_send appends the encoded object key directly, so the base path must end in a slash.
    if (client.base_path.empty() || client.base_path.back() != '/') client.base_path.push_back('/');
    client.bucket = s3->bucket;
    client.region = s3->region;
    client.access_key_id = s3->access_key_id;
    client.secret = std::move(**secret);
    // Outer slashes go, inner ones stay: "/a/b/" becomes "a/b", and "/" becomes empty.
    // s3_object_key relies on this to put exactly one slash before the name.
    std::string_view prefix = s3->prefix;
    while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    client.prefix = std::string(prefix);
    return client;
}

std::string s3_object_key(const S3Client& client, std::string_view name) {
    if (client.prefix.empty()) return std::string(name);
    return client.prefix + "/" + std::string(name);
}

// Returns the value unchanged, quotes included, since it is sent back as it is in an if-match
// header. The first etag decides: if it holds anything but tabs and printable ASCII, there is
// none.
std::optional<std::string> response_etag(const Headers& headers) {
    for (const auto& [name, value] : headers) {
        if (base::ascii_lower(name) != "etag") continue;
        for (unsigned char c : value) {
            if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
        }
        return value;
    }
    return std::nullopt;
}

// ---- requests ------------------------------------------------------------------------------

namespace {

// The standard HTTP preconditions: if-match lets a write through only while the object still has
// this etag, and if-none-match with "*" only while no object exists. `always` sends no header.
std::optional<std::pair<std::string, std::string>> condition_header(const PutCondition& condition) {
    switch (condition.kind) {
        case PutCondition::Kind::if_match: return std::make_pair(std::string("if-match"), condition.etag);
        case PutCondition::Kind::if_none_match: return std::make_pair(std::string("if-none-match"), std::string("*"));
        case PutCondition::Kind::always: break;
    }
    return std::nullopt;
}

// Covers failures where no connection was made or the time ran out. Other libcurl errors, such as
// a failed TLS handshake, are reported as a plain sync error.
bool is_offline(CURLcode code) {
    return code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY ||
           code == CURLE_COULDNT_CONNECT || code == CURLE_OPERATION_TIMEDOUT;
}

// Presigns and sends one request, and maps its outcome: a failed transport, 401/403 and 412
// are errors; 2xx and 404 are answers; any other status is "S3 returned {status}".
Result<S3Response> s3_send(S3Client& client, std::string_view method, std::string_view name,
                           const PutCondition& condition, std::string_view body) {
    // The same header is signed and sent; if the two differed, the server would compute another
    // signature and refuse the request.
    const auto header = condition_header(condition);
    PresignRequest request;
    request.method = std::string(method);
    request.scheme = client.scheme;
    request.host = client.host;
    request.canonical_uri = client.base_path + s3_uri_encode(s3_object_key(client, name), true);
    request.access_key_id = client.access_key_id;
    request.secret = client.secret;
    request.region = client.region;
    // The signature is tied to this time and to presign_lifetime_seconds, so each call signs a new
    // URL.
    request.date_time = amz_date(std::chrono::system_clock::now());
    request.expires = presign_lifetime_seconds;
    if (header) request.headers.push_back(*header);
    std::string url = presign_url(request);
    std::fill(request.secret.begin(), request.secret.end(), '\0');

    auto sent = client.http->send(std::string(method), url, header, body);
    if (!sent) {
        // No address with its signature reaches the user: the URL, its path and its query go.
        std::string detail = std::move(sent.error().text);
        // The whole URL goes first, because it would no longer match once one of its parts had
        // been cut out; the query and the path are then erased where they stand alone. Without a
        // "?", `q + 1` wraps to 0 and both parts are the whole URL.
        erase_all(detail, url);
        const std::size_t q = url.find('?');
        erase_all(detail, std::string_view(url).substr(q + 1));
        erase_all(detail, std::string_view(url).substr(0, q));
        const std::string_view code = is_offline(sent.error().code) ? "sync_offline" : "sync_error";
        return fail(base::app_error_with_detail(code, "cannot reach the S3 endpoint", std::move(detail)));
    }
    S3Response& response = *sent;
    const long status = response.status;
    if (status == 401 || status == 403) return fail(base::app_error_new("sync_auth", "S3 rejected the credentials"));
    // 412 means that the condition did not hold: the object changed, or came into being, after the
    // caller's last read.
    if (status == 412) return fail(stale_remote());
    // A 404 is passed on because its meaning depends on the caller: an absent object for a read,
    // an error for a write.
    if (status == 404 || (status >= 200 && status <= 299)) return std::move(response);
    std::string text = base::lossy_utf8(
        std::string_view(response.body).substr(0, std::min(response.body.size(), max_error_body_bytes)));
    return fail(base::app_error_with_detail("sync_error", "S3 returned " + http::status_line_text(static_cast<int>(status)),
                                            std::move(text)));
}

// Takes at most the first 65536 bytes. The cut may fall inside a character, which the lossy
// conversion tolerates.
std::string body_text(const S3Response& response) {
    return base::lossy_utf8(
        std::string_view(response.body).substr(0, std::min(response.body.size(), max_error_body_bytes)));
}

// s3_send lets a 404 through as an answer; this makes it an error, so that no caller takes it for
// a finished write.
Result<S3Response> s3_write_not_found(S3Response response) {
    if (response.status != 404) return response;
    return fail(base::app_error_with_detail("sync_error", "S3 returned 404 for a write; check the bucket name",
                                            body_text(response)));
}

}  // namespace

// An absent object is a success that holds nothing. A 404 whose body names NoSuchBucket is an
// error instead, or a mistyped bucket would look like an empty remote.
Result<std::optional<S3Object>> s3_get_object(S3Client& client, std::string_view name) {
    auto response = s3_send(client, "GET", name, PutCondition::always(), {});
    if (!response) return fail(std::move(response.error()));
    if (response->status == 404) {
        std::string text = body_text(*response);
        if (text.find("NoSuchBucket") != std::string::npos) {
            return fail(base::app_error_with_detail(
                "sync_not_configured", "S3 bucket not found; check endpoint, bucket and region", std::move(text)));
        }
        return std::optional<S3Object>();
    }
    // A cut body is refused, since the caller could not tell it from the complete object.
    if (response->body_cut) {
        return fail(base::app_error_with_detail("sync_error", "cannot read S3 object",
                                                "the object is larger than " + std::to_string(s3_max_body_bytes) +
                                                    " bytes"));
    }
    return std::optional<S3Object>(S3Object{std::move(response->body), response_etag(response->headers)});
}

// A HEAD answer carries no error document, so a missing bucket cannot be told from a missing
// object here: both give false.
Result<bool> s3_object_exists(S3Client& client, std::string_view name) {
    auto response = s3_send(client, "HEAD", name, PutCondition::always(), {});
    if (!response) return fail(std::move(response.error()));
    return response->status != 404;
}

// The new etag, or nothing when the server sent none that can be used; the write has succeeded in
// both cases.
Result<std::optional<std::string>> s3_put_object(S3Client& client, std::string_view name, std::string_view bytes,
                                                 const PutCondition& condition) {
    auto response = s3_send(client, "PUT", name, condition, bytes);
    if (!response) return fail(std::move(response.error()));
    auto written = s3_write_not_found(std::move(*response));
    if (!written) return fail(std::move(written.error()));
    return response_etag(written->headers);
}

Status s3_delete_object(S3Client& client, std::string_view name, const PutCondition& condition) {
    auto response = s3_send(client, "DELETE", name, condition, {});
    if (!response) return fail(std::move(response.error()));
    auto written = s3_write_not_found(std::move(*response));
    if (!written) return fail(std::move(written.error()));
    return {};
}

Result<ManifestRead> s3_read_manifest(S3Client& client) {
    auto object = s3_get_object(client, manifest_name);
    if (!object) return fail(std::move(object.error()));
    // Nothing stored yet reads as an empty manifest without an etag, which makes the next
    // s3_write_manifest create it rather than replace one.
    if (!*object) return ManifestRead{Manifest{1, {}}, std::nullopt, {}};
    std::vector<std::string> dropped;
    auto manifest = read_manifest_text((*object)->bytes, &dropped);
    if (!manifest) {
        return fail(base::app_error_with_detail("sync_error", "invalid remote manifest", std::move(manifest.error())));
    }
    return ManifestRead{std::move(*manifest), std::move((*object)->etag), std::move(dropped)};
}

// `read_etag` must come from the read that this manifest was built on; a newer one would hide the
// changes made in between.
Result<std::optional<std::string>> s3_write_manifest(S3Client& client, Manifest manifest,
                                                     const std::optional<std::string>& read_etag) {
    // Set before serializing, so that the comparison with the manifest read back sees the same
    // version.
    manifest.version = 1;
    const auto unserializable = [](std::string detail) {
        return fail(base::app_error_with_detail("sync_error", "cannot serialize manifest", std::move(detail)));
    };
    auto bytes = manifest_to_json(manifest);
    if (!bytes) return unserializable(std::move(bytes.error()));
    // What goes into the bucket must read back as the same manifest.
    auto back = read_manifest_text(*bytes);
    if (!back || *back != manifest) return unserializable(back ? "the manifest does not read back" : back.error());
    // If two clients both read "no manifest", the first one creates it and the second gets a 412,
    // reported as a stale remote, instead of overwriting it.
    const PutCondition condition = read_etag ? PutCondition::if_match(*read_etag) : PutCondition::if_none_match();
    auto etag = s3_put_object(client, manifest_name, *bytes, condition);
    if (!etag) return fail(std::move(etag.error()));
    // Without an etag in the answer, the manifest is read again to get one for the next
    // conditional write. The result can still be nothing if that answer has none either.
    if (*etag) return etag;
    auto again = s3_read_manifest(client);
    if (!again) return fail(std::move(again.error()));
    return std::move(again->etag);
}

// Works offline: the pending count comes from comparing the folder with the state file, while
// incoming and conflicts are the numbers stored there earlier.
Result<SyncStatusDto> s3_sync_status(const std::filesystem::path& root) {
    auto state = read_sync_state(root);
    if (!state) return fail(std::move(state.error()));
    PathSet links;
    auto local = hash_local_files(root, &links);
    if (!local) return fail(std::move(local.error()));
    const PathHashes mine = file_hashes(*local);
    // Files at or below a link are not synced, so they are not pending deletions.
    const PathHashes base = file_hashes(without_left_out(root, state->files, links));
    // Each path counts at most once: the first loop takes new and changed files, the second
    // deleted ones. With a base of a:1, b:2, d:5 and local files a:1, b:3, c:4, the first finds b
    // and c, the second d, so 3 are pending.
    std::uint64_t pending = 0;
    for (const auto& [path, hash] : mine) {
        auto it = base.find(path);
        if (it == base.end() || it->second != hash) ++pending;
    }
    for (const auto& [path, hash] : base) {
        if (!mine.contains(path)) ++pending;
    }
    SyncStatusDto out;
    out.pending_local = pending;
    out.incoming = state->incoming;
    out.conflicts = state->conflicts;
    out.last_check = state->last_check;
    out.last_sync = state->synced_at;
    return out;
}

}  // namespace kv::remote
