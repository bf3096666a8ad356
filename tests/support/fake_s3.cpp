/*
 * Answers S3 object requests from maps in memory, and only when their SigV4 signature holds. A
 * request goes through handle, which rebuilds the canonical query, has one of two checkers
 * recompute the signature, works out the key, records the call, runs the test's hook and
 * intercept, and then reads or changes the store. The test's own methods share the objects, ETags,
 * calls and callbacks with it under one mutex. That mutex is free while the callbacks run, so they
 * may use the fake themselves.
 */
#include "support/fake_s3.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

namespace kv::test {

namespace {

// Changes ASCII letters only, whatever the locale, which is enough for comparing header names.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Lower-case digits, high half first: the byte 175 gives "af". Signatures are compared as text, so
// the case matters.
std::string hex(const unsigned char* data, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

// The digest as hex text, the form in which SigV4 puts hashes into the texts it signs.
std::string sha256(std::string_view bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_sha256(), nullptr);
    return hex(out, n);
}

// Returns the raw 32 bytes, not hex, because each result serves as the key of the next step in
// signing_key.
std::string hmac(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &n);
    return std::string(reinterpret_cast<const char*>(out), n);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Turns "%2F" into a slash (2 * 16 + 15 = 47). A percent sign without two hex digits after it is
// kept as it stands, and a plus sign stays a plus.
std::string decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// S3's URI encoding, written here apart from the client's so that the two check each other.
std::string encode(std::string_view bytes, bool keep_slash) {
    // With keep_slash, as for paths, "a b/c" gives "a%20b/c"; without it, as for query names and
    // values, "a%20b%2Fc". SigV4 wants upper-case digits here, unlike in its hashes.
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that bytes above 127 are valid input for isalnum and give a digit index from 0
    // to 15 when shifted.
    for (unsigned char c : bytes) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/')) {
            out.push_back(static_cast<char>(c));
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

// Gives at least one part: an empty text yields one empty string, and a separator at the end
// yields an empty last part. Callers therefore check the number or the form of the parts.
std::vector<std::string> split(std::string_view text, char by) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(by, start);
        out.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

TestResponse error(int status, std::string_view code) {
    return {status, {{"Content-Type", "application/xml"}},
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + std::string(code) + "</Code></Error>"};
}

// The name must be given in lower case, since only the stored names are lowered. The first match
// wins. A missing header and an empty one both give an empty string; has_header tells them apart.
std::string header_of(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
    for (const auto& [n, v] : headers) {
        if (lower(n) == name) return v;
    }
    return {};
}

bool has_header(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == name; });
}

// The signing key of SigV4 for a date and region.
std::string signing_key(const std::string& secret, const std::string& date, const std::string& region) {
    // Each step is keyed with the raw result of the one before, so the order of date, region,
    // service and closing word is part of the key. The date is the eight digits alone, without the
    // time.
    std::string key = hmac("AWS4" + secret, date);
    key = hmac(key, region);
    key = hmac(key, "s3");
    return hmac(key, "aws4_request");
}

// A header value as SigV4 signs it: no spaces at either end, inner runs made one.
std::string canonical_value(std::string_view value) {
    std::string out;
    // A gap is only remembered here and written before the next visible character, so spaces at
    // the end vanish. Those at the start never count, because the output is still empty.
    bool space = false;
    for (char c : value) {
        if (c == ' ' || c == '\t') {
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

// A request signed in its "authorization" header, as the SDKs sign them (the payload's hash in
// "x-amz-content-sha256"): nothing when the signature holds, else the answer.
std::optional<TestResponse> check_header_signature(const FakeS3::Options& options, const TestRequest& request,
                                                   const std::string& raw_path, const std::string& canonical_query) {
    const std::string authorization = header_of(request.headers, "authorization");
    std::map<std::string, std::string> parts;
    // After the scheme name come name=value parts separated by commas. Trimming removes the space
    // that may follow a comma, and cutting at the first equals sign keeps later ones in the value.
    for (std::string part : split(authorization.substr(authorization.find(' ') + 1), ',')) {
        part = canonical_value(part);
        const std::size_t eq = part.find('=');
        if (eq != std::string::npos) parts[part.substr(0, eq)] = part.substr(eq + 1);
    }
    const std::string date_time = header_of(request.headers, "x-amz-date");
    const std::vector<std::string> credential = split(parts["Credential"], '/');
    // The credential reads key id/date/region/s3/aws4_request. Its size is tested before its parts
    // are read, so a missing credential, which splits into one empty part, is refused without
    // reading past the end. The timestamp has 16 characters, and its first eight must be the
    // credential's date.
    if (date_time.size() != 16 || credential.size() != 5 || credential[0] != options.access_key_id ||
        credential[1] != date_time.substr(0, 8) || credential[2] != options.region || credential[3] != "s3" ||
        credential[4] != "aws4_request") {
        return error(403, "AuthorizationHeaderMalformed");
    }
    const std::string payload = header_of(request.headers, "x-amz-content-sha256");
    // The signature covers only the hash the client states, so this comparison is what ties it to
    // the body received.
    if (payload != "UNSIGNED-PAYLOAD" && payload != sha256(request.body)) return error(400, "XAmzContentSHA256Mismatch");
    const std::string signed_names = parts["SignedHeaders"];
    // Decoding and encoding again gives the path one spelling, however the client escaped it:
    // "/a%7eb" and "/a~b" both become "/a~b".
    std::string canonical = request.method + "\n" + encode(decode(raw_path), true) + "\n" + canonical_query + "\n";
    // Headers are added in the order the client lists them, which is also the order in the list of
    // names below. One that is listed but absent counts as empty.
    for (const std::string& name : split(signed_names, ';')) {
        canonical += name + ":" + canonical_value(header_of(request.headers, name)) + "\n";
    }
    canonical += "\n" + signed_names + "\n" + payload;
    const std::string scope = credential[1] + "/" + credential[2] + "/s3/aws4_request";
    const std::string to_sign = "AWS4-HMAC-SHA256\n" + date_time + "\n" + scope + "\n" + sha256(canonical);
    const std::string mac = hmac(signing_key(options.secret, credential[1], credential[2]), to_sign);
    if (hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size()) != parts["Signature"]) {
        return error(403, "SignatureDoesNotMatch");
    }
    return std::nullopt;
}

// A presigned request (the signature and its inputs in the query, the payload unsigned, the
// conditions among the signed headers): nothing when the signature holds, else the answer.
std::optional<TestResponse> check_presigned(const FakeS3::Options& options, const TestRequest& request,
                                            const std::string& raw_path, const std::map<std::string, std::string>& params,
                                            const std::string& canonical_query) {
    // A missing parameter reads as empty and so fails the comparisons below.
    const auto param = [&](const std::string& name) {
        auto it = params.find(name);
        return it == params.end() ? std::string() : it->second;
    };
    const std::string date_time = param("X-Amz-Date");
    const std::vector<std::string> credential = split(param("X-Amz-Credential"), '/');
    // The lifetime must be exactly the text "300". As in the header form, the credential's size is
    // tested before its parts.
    if (param("X-Amz-Algorithm") != "AWS4-HMAC-SHA256" || param("X-Amz-Expires") != "300" || date_time.size() != 16 ||
        credential.size() != 5 || credential[0] != options.access_key_id || credential[1] != date_time.substr(0, 8) ||
        credential[2] != options.region || credential[3] != "s3" || credential[4] != "aws4_request") {
        return error(403, "AuthorizationQueryParametersError");
    }
    const std::string signed_names = param("X-Amz-SignedHeaders");
    const std::vector<std::string> names = split(signed_names, ';');
    if (std::find(names.begin(), names.end(), "host") == names.end()) return error(403, "AccessDenied");
    // A condition that is sent must also be signed, so a client that adds one after signing gets a
    // 403 here rather than an answer that hides the mistake.
    for (const char* condition : {"if-match", "if-none-match"}) {
        if (has_header(request.headers, condition) && std::find(names.begin(), names.end(), condition) == names.end()) {
            return error(403, "AccessDenied");
        }
    }
    std::string canonical = request.method + "\n" + encode(decode(raw_path), true) + "\n" + canonical_query + "\n";
    for (const std::string& name : names) canonical += name + ":" + header_of(request.headers, name) + "\n";
    // The first line break closes the header block with an empty line. The fixed word stands where
    // the header form has the payload's hash, so the body plays no part in this signature.
    canonical += "\n" + signed_names + "\nUNSIGNED-PAYLOAD";
    const std::string scope = credential[1] + "/" + credential[2] + "/s3/aws4_request";
    const std::string to_sign = "AWS4-HMAC-SHA256\n" + date_time + "\n" + scope + "\n" + sha256(canonical);
    const std::string mac = hmac(signing_key(options.secret, credential[1], credential[2]), to_sign);
    if (hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size()) != param("X-Amz-Signature")) {
        return error(403, "SignatureDoesNotMatch");
    }
    return std::nullopt;
}

}  // namespace

// Lowers the name first, as header_of needs, so a test may write it in any case.
std::string S3Call::header(std::string_view name) const { return header_of(headers, lower(name)); }

FakeS3::FakeS3() : FakeS3(Options{}) {}

FakeS3::FakeS3(Options options) : options_(std::move(options)) {
    // Created in the constructor's body, when the options and the other members are ready, because
    // the handler uses them through this.
    server_ = std::make_unique<TestServer>([this](const TestRequest& r) { return handle(r); });
}

// The server goes first, while the members its handler uses still exist.
FakeS3::~FakeS3() { server_.reset(); }

std::uint16_t FakeS3::port() const { return server_->port(); }

// The host decides the addressing: the bucket's name followed by ".localhost" makes handle take
// the whole path as the key, while any other host needs the bucket first in the path.
std::string FakeS3::endpoint(std::string_view host) const {
    return "http://" + std::string(host) + ":" + std::to_string(port());
}

// Returns a copy made under the lock, so later requests do not change what the test holds.
std::optional<std::string> FakeS3::object(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(key);
    if (it == objects_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> FakeS3::etag(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = etags_.find(key);
    if (it == etags_.end()) return std::nullopt;
    return it->second;
}

// Stores directly, with no signature, recorded call or write count. The ETag is the first 32 hex
// digits of the hash, in quotes, so equal bytes get equal ETags. It is computed before the bytes
// are moved away.
void FakeS3::put(const std::string& key, std::string bytes) {
    std::lock_guard lock(mutex_);
    etags_[key] = "\"" + sha256(bytes).substr(0, 32) + "\"";
    objects_[key] = std::move(bytes);
}

void FakeS3::erase(const std::string& key) {
    std::lock_guard lock(mutex_);
    objects_.erase(key);
    // Both maps must hold the same keys: handle takes the ETag of a stored object for granted.
    etags_.erase(key);
}

std::map<std::string, std::string> FakeS3::objects() const {
    std::lock_guard lock(mutex_);
    return objects_;
}

std::vector<S3Call> FakeS3::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void FakeS3::clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

// Replaces the former intercept; an empty function removes it. A request that has already taken
// its copy still uses the old one.
void FakeS3::intercept(Intercept intercept) {
    std::lock_guard lock(mutex_);
    intercept_ = std::move(intercept);
}

void FakeS3::on_call(std::function<void(const S3Call&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

TestResponse FakeS3::handle(const TestRequest& request) {
    const std::size_t q = request.target.find('?');
    const std::string raw_path = request.target.substr(0, q);
    const std::string query = q == std::string::npos ? std::string() : request.target.substr(q + 1);
    std::map<std::string, std::string> params;
    // An empty query splits into one empty part, which has no equals sign and is skipped. When a
    // name is repeated, the last value stays.
    for (const std::string& pair : split(query, '&')) {
        const std::size_t eq = pair.find('=');
        if (eq == std::string::npos) continue;
        params[decode(pair.substr(0, eq))] = decode(pair.substr(eq + 1));
    }
    std::string canonical_query;
    // The map's order supplies the sorting SigV4 asks for: "b=2&a=x%20y" becomes "a=x%20y&b=2".
    // The signature is left out because it cannot cover itself.
    for (const auto& [name, value] : params) {
        if (name == "X-Amz-Signature") continue;
        if (!canonical_query.empty()) canonical_query += '&';
        canonical_query += encode(name, false) + "=" + encode(value, false);
    }
    // A request signed in its header (an SDK's), or a presigned one (this program's).
    const auto refused = header_of(request.headers, "authorization").starts_with("AWS4-HMAC-SHA256 ")
                             ? check_header_signature(options_, request, raw_path, canonical_query)
                             : check_presigned(options_, request, raw_path, params, canonical_query);
    // A refused request ends here, before it is recorded, so calls() lists only those whose
    // signature held.
    if (refused) return *refused;

    // The bucket and the key.
    S3Call call;
    call.method = request.method;
    call.host = header_of(request.headers, "host");
    call.headers = request.headers;
    call.target = request.target;
    const std::string path = decode(raw_path);
    const std::string host_name = call.host.substr(0, call.host.rfind(':'));
    if (host_name == options_.bucket + ".localhost") {
        call.virtual_host = true;
        call.key = path.substr(1);
    } else {
        // For "/bucket/a/b" the second slash is at 7, so the bucket is the six characters from 1
        // and the key is "a/b". A path with no second slash names no key and gets the 404.
        const std::size_t slash = path.find('/', 1);
        const std::string bucket = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
        if (bucket != options_.bucket || slash == std::string::npos) return error(404, "NoSuchBucket");
        call.key = path.substr(slash + 1);
    }
    Intercept intercept;
    std::function<void(const S3Call&)> hook;
    {
        // The callbacks are copied so that they can run after the lock is released; a hook that
        // calls put or calls() takes the same mutex.
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        intercept = intercept_;
        hook = hook_;
    }
    // Runs before the object is looked up, so a change the hook makes is seen by this very
    // request. A test can use that to make a precondition fail in between.
    if (hook) hook(call);
    if (intercept) {
        // An answer from the intercept replaces the normal one, and the code below does not touch
        // the store; an empty result lets the request go on.
        if (auto answer = intercept(call)) return *answer;
    }

    std::lock_guard lock(mutex_);
    auto found = objects_.find(call.key);
    const bool exists = found != objects_.end();
    const std::string current = exists ? etags_[call.key] : std::string();
    const std::string if_match = header_of(request.headers, "if-match");
    // Presence is tested apart from the value, so an empty If-Match still counts as a condition
    // and matches no stored ETag.
    const bool conditional_match = has_header(request.headers, "if-match");
    const bool conditional_none = has_header(request.headers, "if-none-match");
    if (request.method == "GET" || request.method == "HEAD") {
        if (!exists) return error(404, "NoSuchKey");
        return {200, {{"ETag", current}}, request.method == "GET" ? found->second : std::string()};
    }
    if (request.method == "PUT" || request.method == "DELETE") {
        // If-Match fails for a missing object as well as for another ETag. If-None-Match is
        // accepted only as "*" and only while the key is free, which makes a PUT create without
        // overwriting.
        if (conditional_match && (!exists || if_match != current)) return error(412, "PreconditionFailed");
        if (conditional_none && (header_of(request.headers, "if-none-match") != "*" || exists)) {
            return error(412, "PreconditionFailed");
        }
        // Deleting a missing key also gives 204, unless a failed If-Match stopped it above.
        if (request.method == "DELETE") {
            objects_.erase(call.key);
            etags_.erase(call.key);
            return {204, {}, {}};
        }
        // Made in the same way as in put, so an object has the same ETag whichever way its bytes
        // arrived.
        const std::string etag = "\"" + sha256(request.body).substr(0, 32) + "\"";
        objects_[call.key] = request.body;
        etags_[call.key] = etag;
        // Counts PUT requests that stored something; deletions, failed conditions and intercepted
        // calls do not reach it.
        ++writes_;
        return {200, {{"ETag", etag}}, {}};
    }
    return error(405, "MethodNotAllowed");
}

}  // namespace kv::test
