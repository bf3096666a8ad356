#include "send/send_request.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "base/app_error.hpp"
#include "base/http_grammar.hpp"
#include "base/json_text.hpp"
#include "base/json_write.hpp"
#include "base/read_messages.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "http/transport_error.hpp"

namespace kv::send {

using base::fail;
using base::Value;

namespace {

constexpr std::string_view invalid_request_text = "invalid request URL or header";

std::string method_name(model::Method m) {
    switch (m) {
        case model::Method::get: return "GET";
        case model::Method::post: return "POST";
        case model::Method::put: return "PUT";
        case model::Method::patch: return "PATCH";
        case model::Method::delete_: return "DELETE";
        case model::Method::head: return "HEAD";
        case model::Method::options: return "OPTIONS";
    }
    return "GET";
}

bool has_content_type_header(const vars::ResolvedRequest& r) {
    for (const auto& [name, value] : r.headers) {
        if (base::ascii_iequals(name, "content-type")) return true;
    }
    return false;
}

base::AppError http_error(std::string message) { return base::app_error_from_string("http_error", std::move(message)); }
base::AppError http_error(std::string message, std::string detail) {
    return base::app_error_from_parts("http_error", std::move(message), std::move(detail));
}

// ---- JSON of structured values ---------------------------------------------------------------

// A structured value as a parsed JSON value, whose objects keep their members sorted; mapping
// keys as base::scalar_key_text gives them.
std::expected<nlohmann::json, std::string> to_sorted_json(const Value& v, std::size_t level) {
    if (level > base::value_max_nesting) return std::unexpected(std::string("recursion limit exceeded"));
    using J = nlohmann::json;
    using Out = std::expected<J, std::string>;
    return std::visit(
        [&](const auto& x) -> Out {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, Value::Null>) {
                return J(nullptr);
            } else if constexpr (std::is_same_v<X, double>) {
                return std::isfinite(x) ? J(x) : J(nullptr);
            } else if constexpr (std::is_same_v<X, bool> || std::is_same_v<X, std::uint64_t> ||
                                 std::is_same_v<X, std::int64_t> || std::is_same_v<X, std::string>) {
                return J(x);
            } else if constexpr (std::is_same_v<X, base::ValueList>) {
                J out = J::array();
                for (const Value& e : x) {
                    auto item = to_sorted_json(e, level + 1);
                    if (!item) return item;
                    out.push_back(std::move(*item));
                }
                return out;
            } else if constexpr (std::is_same_v<X, base::ValueMap>) {
                J out = J::object();
                for (const auto& [k, e] : x) {
                    auto text = base::scalar_key_text(k);
                    if (!text) return std::unexpected(std::move(text.error()));
                    auto item = to_sorted_json(e, level + 1);
                    if (!item) return item;
                    out[*text] = std::move(*item);
                }
                return out;
            } else {
                auto item = to_sorted_json(*x.value, level + 1);
                if (!item) return item;
                J out = J::object();
                out["!" + x.tag] = std::move(*item);
                return out;
            }
        },
        v.v);
}

const Value& untagged(const Value& v) {
    const Value* at = &v;
    while (at->is<base::Tagged>()) at = at->as<base::Tagged>().value.get();
    return *at;
}

const Value* member(const base::ValueMap& map, std::string_view key) {
    for (const auto& [k, v] : map) {
        if (k.is<std::string>() && k.as<std::string>() == key) return &v;
    }
    return nullptr;
}

// ---- multipart ---------------------------------------------------------------------------------

// Quotes in names and file names, and line breaks, are percent-escaped so that no part header
// can be broken out of.
void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        if (c == '"') out += "%22";
        else if (c == '\r') out += "%0D";
        else if (c == '\n') out += "%0A";
        else out += c;
    }
    out += '"';
}

std::string new_boundary() {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    return fmt::format("------------------------{:016x}{:08x}", random(), static_cast<std::uint32_t>(random()));
}

// The most bytes one file read takes.
constexpr std::size_t file_read_size = std::size_t{64} << 10;
// File reads held ready ahead of what was sent.
constexpr std::size_t reads_ahead = 2;

// An encoded multipart form (RFC 7578) as it is sent: runs of text (boundaries, part headers,
// text values) and the files of file parts between them, each file read up to the size it had
// when it was opened. The client's thread only copies bytes that are there: the files are read
// by jobs on the `reads` executor, one at a time and at most `reads_ahead` of 64 KiB ahead of
// what was sent, and a read that finds the next file bytes not read yet answers `pending` and
// wakes the transfer when the job has them.
class MultipartBody final : public http::BodySource {
public:
    MultipartBody(const std::vector<FormPart>& parts, const std::string& boundary, base::Runtime::Executor reads)
        : state_(std::make_shared<State>(std::move(reads))) {
        std::string text;
        for (const FormPart& p : parts) {
            text += "--";
            text += boundary;
            text += "\r\nContent-Disposition: form-data; name=";
            append_quoted(text, p.name);
            if (p.file_name) {
                text += "; filename=";
                append_quoted(text, *p.file_name);
            }
            text += "\r\n";
            if (p.content_type) {
                text += "Content-Type: ";
                text += *p.content_type;
                text += "\r\n";
            }
            text += "\r\n";
            if (p.file) {
                add_text(std::move(text));
                text.clear();
                state_->pieces.push_back(Piece{{}, p.file, p.file->size});
                size_ += p.file->size;
            } else {
                text += p.content;
            }
            text += "\r\n";
        }
        text += "--";
        text += boundary;
        text += "--\r\n";
        add_text(std::move(text));
    }

    ~MultipartBody() override { set_wake({}); }

    std::optional<std::uint64_t> size() const override { return size_; }

    bool seek(std::uint64_t offset) override {
        if (offset > size_) return false;
        State& s = *state_;
        std::lock_guard lock(s.mutex);
        s.forget_reads();
        s.at = Position{};
        while (s.at.piece < s.pieces.size() && offset >= s.pieces[s.at.piece].size) {
            offset -= s.pieces[s.at.piece].size;
            ++s.at.piece;
        }
        s.at.within = offset;
        s.next_read = s.at;
        State::read_ahead(state_);
        return true;
    }

    std::optional<std::size_t> read(char* out, std::size_t capacity) override {
        State& s = *state_;
        std::lock_guard lock(s.mutex);
        std::size_t written = 0;
        while (written < capacity && s.at.piece < s.pieces.size()) {
            const Piece& p = s.pieces[s.at.piece];
            if (s.at.within >= p.size) {
                // An empty file, or the end of a piece.
                s.at = Position{s.at.piece + 1, 0};
                continue;
            }
            if (!p.file) {
                const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity - written, p.size - s.at.within));
                std::memcpy(out + written, p.text.data() + s.at.within, want);
                written += want;
                s.at.within += want;
                continue;
            }
            // The reads come back in file order, so the oldest one holds the bytes at `at`.
            if (s.ready.empty()) {
                if (written > 0) break;
                s.waiting = true;
                State::read_ahead(state_);
                return pending;
            }
            FileRead& r = s.ready.front();
            // A file that shrank or fails since it was opened ends the send.
            if (r.failed) return std::nullopt;
            const std::size_t want = std::min(capacity - written, r.bytes.size() - r.sent);
            std::memcpy(out + written, r.bytes.data() + r.sent, want);
            written += want;
            r.sent += want;
            s.at.within += want;
            if (r.sent == r.bytes.size()) s.ready.pop_front();
        }
        State::read_ahead(state_);
        return written;
    }

    void set_wake(std::function<void()> wake) override {
        std::function<void()> old;
        std::lock_guard lock(state_->mutex);
        old.swap(state_->wake);
        state_->wake = std::move(wake);
        if (state_->wake) {
            State::read_ahead(state_);
        } else {
            // Nothing reads on: reads under way are thrown away when they come back.
            state_->forget_reads();
        }
    }

private:
    struct Piece {
        std::string text;
        std::shared_ptr<const PartFile> file;
        std::uint64_t size = 0;
    };

    struct Position {
        std::size_t piece = 0;
        std::uint64_t within = 0;
    };

    struct FileRead {
        std::string bytes;
        std::size_t sent = 0;
        bool failed = false;
    };

    // What the sending side and the read jobs share, under `mutex`.
    struct State {
        explicit State(base::Runtime::Executor e) : reads(std::move(e)) {}

        base::Runtime::Executor reads;
        std::vector<Piece> pieces;  // fixed once the body is built
        std::mutex mutex;
        Position at;         // the next byte to send
        Position next_read;  // where the next file read starts
        std::deque<FileRead> ready;
        // Counts the seeks and stops, so that a read that comes back after one is thrown away.
        std::uint64_t generation = 0;
        bool reading = false;
        bool waiting = false;
        std::function<void()> wake;

        void forget_reads() {
            ++generation;
            ready.clear();
            reading = false;
            waiting = false;
        }

        // Starts the next file read when none is under way, a transfer reads, and fewer than
        // `reads_ahead` are waiting to be sent. Called with the mutex held.
        static void read_ahead(const std::shared_ptr<State>& self) {
            State& s = *self;
            if (s.reading || !s.wake || s.ready.size() >= reads_ahead) return;
            while (s.next_read.piece < s.pieces.size() &&
                   (!s.pieces[s.next_read.piece].file || s.next_read.within >= s.pieces[s.next_read.piece].size)) {
                s.next_read = Position{s.next_read.piece + 1, 0};
            }
            if (s.next_read.piece == s.pieces.size()) return;
            const Piece& p = s.pieces[s.next_read.piece];
            const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(file_read_size, p.size - s.next_read.within));
            s.reading = true;
            boost::asio::post(s.reads, [self, file = p.file, from = s.next_read.within, length, generation = s.generation] {
                FileRead r = read_file_piece(*file, from, length);
                std::function<void()> wake;
                {
                    std::lock_guard lock(self->mutex);
                    if (generation != self->generation) return;
                    self->reading = false;
                    self->next_read.within += length;
                    self->ready.push_back(std::move(r));
                    read_ahead(self);
                    if (self->waiting) {
                        self->waiting = false;
                        wake = self->wake;
                    }
                }
                if (wake) wake();
            });
        }
    };

    // `length` bytes of the file from `from`, or a failed read when the file now ends before them
    // or cannot be read. Blocking: runs on the read executor only.
    static FileRead read_file_piece(const PartFile& file, std::uint64_t from, std::size_t length) {
        FileRead r;
        r.bytes.resize(length);
        std::size_t got = 0;
        while (got < length) {
            const ssize_t n = ::pread(file.fd, r.bytes.data() + got, length - got, static_cast<off_t>(from + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                r.failed = true;
                r.bytes.clear();
                return r;
            }
            got += static_cast<std::size_t>(n);
        }
        return r;
    }

    void add_text(std::string text) {
        if (text.empty()) return;
        size_ += text.size();
        const std::uint64_t n = text.size();
        state_->pieces.push_back(Piece{std::move(text), nullptr, n});
    }

    std::shared_ptr<State> state_;
    std::uint64_t size_ = 0;
};

struct MimeEntry {
    std::string_view extension;
    std::string_view type;
};

// Common extensions, sorted by extension.
constexpr std::array<MimeEntry, 74> mime_table{{
    {"7z", "application/x-7z-compressed"}, {"aac", "audio/aac"}, {"avi", "video/x-msvideo"},
    {"avif", "image/avif"}, {"bin", "application/octet-stream"}, {"bmp", "image/bmp"},
    {"bz2", "application/x-bzip2"}, {"c", "text/x-c"}, {"css", "text/css"}, {"csv", "text/csv"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"eot", "application/vnd.ms-fontobject"}, {"epub", "application/epub+zip"}, {"flac", "audio/flac"},
    {"gif", "image/gif"}, {"gz", "application/gzip"}, {"heic", "image/heic"}, {"htm", "text/html"},
    {"html", "text/html"}, {"ico", "image/x-icon"}, {"ics", "text/calendar"}, {"jar", "application/java-archive"},
    {"jpeg", "image/jpeg"}, {"jpg", "image/jpeg"}, {"js", "application/javascript"}, {"json", "application/json"},
    {"jsonld", "application/ld+json"}, {"m4a", "audio/mp4"}, {"md", "text/markdown"}, {"mid", "audio/midi"},
    {"mjs", "application/javascript"}, {"mkv", "video/x-matroska"}, {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"}, {"mp4", "video/mp4"}, {"mpeg", "video/mpeg"}, {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"}, {"odt", "application/vnd.oasis.opendocument.text"},
    {"oga", "audio/ogg"}, {"ogg", "audio/ogg"}, {"ogv", "video/ogg"}, {"otf", "font/otf"}, {"pdf", "application/pdf"},
    {"php", "application/x-httpd-php"}, {"png", "image/png"}, {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"rar", "application/vnd.rar"}, {"rtf", "application/rtf"}, {"sh", "application/x-sh"}, {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"}, {"tif", "image/tiff"}, {"tiff", "image/tiff"}, {"toml", "application/toml"},
    {"ts", "video/mp2t"}, {"ttf", "font/ttf"}, {"txt", "text/plain"}, {"wasm", "application/wasm"},
    {"wav", "audio/wav"}, {"weba", "audio/webm"}, {"webm", "video/webm"}, {"webp", "image/webp"},
    {"woff", "font/woff"}, {"woff2", "font/woff2"}, {"xhtml", "application/xhtml+xml"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}, {"xml", "text/xml"},
    {"yaml", "text/x-yaml"}, {"yml", "text/x-yaml"}, {"zip", "application/zip"},
}};

static_assert(std::is_sorted(mime_table.begin(), mime_table.end(),
                             [](const MimeEntry& a, const MimeEntry& b) { return a.extension < b.extension; }));

}  // namespace

// ---- multipart files ---------------------------------------------------------------------------

PartFile::~PartFile() {
    if (fd >= 0) ::close(fd);
}

// Opens the file with O_NONBLOCK, so that the open does not wait for a pipe's writer.
std::expected<std::shared_ptr<const PartFile>, std::string> open_part_file(const std::filesystem::path& path) {
    auto file = std::make_shared<PartFile>();
    file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (file->fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    struct stat status {};
    if (::fstat(file->fd, &status) != 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    if (S_ISDIR(status.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory).message());
    if (!S_ISREG(status.st_mode)) return std::unexpected(std::string("not a regular file"));
    file->size = static_cast<std::uint64_t>(status.st_size);
    return file;
}

std::shared_ptr<http::BodySource> multipart_body(const std::vector<FormPart>& parts, const std::string& boundary,
                                           base::Runtime::Executor reads) {
    return std::make_shared<MultipartBody>(parts, boundary, std::move(reads));
}

// ---- builder -----------------------------------------------------------------------------------

RequestBuilder::RequestBuilder(std::string method, std::string_view url) {
    request_.method = std::move(method);
    auto parsed = base::parse_url(url);
    if (!parsed || !parsed->host) {
        error_ = std::string(invalid_request_text);
        return;
    }
    request_.url = std::move(*parsed);
}

void RequestBuilder::add_request_header(std::string_view name, std::string_view value) {
    if (error_) return;
    if (!base::is_field_name(name) || !base::is_field_value(value)) {
        error_ = std::string(invalid_request_text);
        return;
    }
    request_.headers.push_back(http::Header{base::ascii_lower(name), std::string(value)});
}

void RequestBuilder::append_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
    if (error_) return;
    // The fragment is a field of its own in the parsed URL, so it stays aside by itself.
    std::string query = request_.url.query.value_or("");
    for (const auto& [name, value] : pairs) {
        if (!query.empty()) query += '&';
        base::form_urlencoded_byte_serialize(name, query);
        query += '=';
        base::form_urlencoded_byte_serialize(value, query);
    }
    if (query.empty()) request_.url.query.reset();
    else request_.url.query = std::move(query);
}

void RequestBuilder::set_request_body(std::string bytes) {
    if (error_) return;
    request_.body_source.reset();
    request_.body = std::move(bytes);
}

void RequestBuilder::set_request_body(std::shared_ptr<http::BodySource> source) {
    if (error_) return;
    request_.body.reset();
    request_.body_source = std::move(source);
}

std::expected<http::OutgoingRequest, http::TransportError> RequestBuilder::finish() && {
    if (!error_ && request_.url.scheme != "http" && request_.url.scheme != "https") {
        error_ = std::string(invalid_request_text);
    }
    if (error_) {
        http::TransportError e;
        e.kind = http::TransportKind::building;
        e.causes.push_back({*error_, std::nullopt});
        return std::unexpected(std::move(e));
    }
    return std::move(request_);
}

// ---- pieces ------------------------------------------------------------------------------------

std::string base64_encode(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const auto n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::expected<std::string, std::string> strict_json_text(const Value& value) {
    base::JsonWriter w;
    base::write_json_scalar_keys(w, value);
    return std::move(w).finish();
}

std::string_view mime_type_for_file_name(std::string_view file_name) {
    const std::size_t dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
    const std::string extension = base::ascii_lower(file_name.substr(dot + 1));
    if (!base::is_valid_utf8(extension)) return "application/octet-stream";
    auto it = std::lower_bound(mime_table.begin(), mime_table.end(), extension,
                               [](const MimeEntry& e, const std::string& x) { return e.extension < x; });
    if (it == mime_table.end() || it->extension != extension) return "application/octet-stream";
    return it->type;
}

bool is_mime_type(std::string_view text) {
    const std::size_t semicolon = text.find(';');
    std::string_view essence = base::trim_unicode_space(text.substr(0, semicolon));
    const std::size_t slash = essence.find('/');
    if (slash == std::string_view::npos || !base::is_token(essence.substr(0, slash)) ||
        !base::is_token(essence.substr(slash + 1))) {
        return false;
    }
    if (semicolon == std::string_view::npos) return true;
    std::string_view rest = text.substr(semicolon + 1);
    while (true) {
        const std::size_t next = rest.find(';');
        std::string_view param = base::trim_unicode_space(rest.substr(0, next));
        const std::size_t eq = param.find('=');
        if (eq == std::string_view::npos || !base::is_token(param.substr(0, eq))) return false;
        std::string_view value = param.substr(eq + 1);
        const bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"' &&
                            base::is_field_value(value);
        if (!quoted && !base::is_token(value)) return false;
        if (next == std::string_view::npos) return true;
        rest = rest.substr(next + 1);
    }
}

base::Result<std::string> graphql_payload(const vars::ResolvedRequest& request) {
    const auto needs_query = [&] { return http_error(fmt::format("GraphQL body of '{}' needs a query", request.name)); };
    if (!request.body) return fail(needs_query());
    const Value& body = untagged(*request.body);
    if (!body.is<base::ValueMap>()) return fail(needs_query());
    const base::ValueMap& map = body.as<base::ValueMap>();
    const Value* query = member(map, "query");
    if (query == nullptr) return fail(needs_query());
    const Value& query_text = untagged(*query);
    if (!query_text.is<std::string>() || base::is_blank(query_text.as<std::string>())) return fail(needs_query());

    std::optional<nlohmann::json> variables;
    if (const Value* given = member(map, "variables"); given != nullptr && !given->is_null()) {
        if (given->is<std::string>()) {
            const std::string& text = given->as<std::string>();
            if (!base::is_blank(text)) {
                auto parsed = base::parse_json_value(text);
                if (!parsed) {
                    return fail(http_error(fmt::format("GraphQL variables of '{}' are not valid JSON", request.name),
                                           std::move(parsed.error())));
                }
                variables = std::move(*parsed);
            }
        } else {
            auto converted = to_sorted_json(*given, 0);
            if (!converted) {
                return fail(http_error(fmt::format("cannot serialize GraphQL variables of '{}'", request.name),
                                       std::move(converted.error())));
            }
            variables = std::move(*converted);
        }
    }
    base::JsonWriter w;
    w.begin_object();
    w.member("query", query_text.as<std::string>());
    if (variables) {
        w.key("variables");
        base::write_json(w, *variables);
    }
    w.end_object();
    auto text = std::move(w).finish();
    if (!text) {
        return fail(http_error(fmt::format("cannot serialize GraphQL variables of '{}'", request.name),
                               std::move(text.error())));
    }
    return std::move(*text);
}

std::vector<std::pair<std::string, std::string>> group_response_headers(const std::vector<http::Header>& headers) {
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(headers.size());
    std::vector<std::string> names;  // the distinct lower-case names in order of first arrival
    std::vector<std::vector<std::string>> values;
    for (const http::Header& h : headers) {
        std::string name = base::ascii_lower(h.name);
        const bool text = base::is_ascii_field_value(h.value);
        auto it = std::find(names.begin(), names.end(), name);
        const std::size_t at = static_cast<std::size_t>(it - names.begin());
        if (it == names.end()) {
            names.push_back(std::move(name));
            values.emplace_back();
        }
        values[at].push_back(text ? h.value : std::string());
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        for (std::string& v : values[i]) out.emplace_back(names[i], std::move(v));
    }
    return out;
}

// ---- the exchange ------------------------------------------------------------------------------

base::Task<base::Result<SendOutcome>> execute_request(base::Runtime& runtime, http::SharedClient client,
                                                      const vars::ResolvedRequest& request,
                                                      std::filesystem::path files_root) {
    const auto started = std::chrono::steady_clock::now();
    RequestBuilder builder(method_name(request.method), request.url);
    const bool formdata = request.body_mode == model::BodyMode::formdata;
    for (const auto& [name, value] : request.headers) {
        if (formdata && base::ascii_iequals(name, "content-type")) continue;
        builder.add_request_header(name, value);
    }
    {
        std::vector<std::pair<std::string, std::string>> params(request.params.begin(), request.params.end());
        builder.append_query(params);
    }
    if (request.auth && !builder.failed()) {
        std::visit(
            [&](const auto& auth) {
                using A = std::decay_t<decltype(auth)>;
                if constexpr (std::is_same_v<A, model::BasicAuth>) {
                    builder.add_request_header("authorization",
                                               "Basic " + base64_encode(auth.username + ":" + auth.password));
                } else if constexpr (std::is_same_v<A, model::BearerAuth>) {
                    builder.add_request_header("authorization", "Bearer " + auth.token);
                } else {
                    if (auth.in == model::ApiKeyLocation::header) builder.add_request_header(auth.key, auth.value);
                    else builder.append_query({{auth.key, auth.value}});
                }
            },
            *request.auth);
    }

    // The body: its failures end the operation before any building error is reported.
    const bool own_content_type = has_content_type_header(request);
    switch (request.body_mode) {
        case model::BodyMode::auto_:
        case model::BodyMode::raw: {
            if (!request.body) break;
            if (request.body->is<std::string>()) {
                builder.set_request_body(request.body->as<std::string>());
                break;
            }
            auto json = strict_json_text(*request.body);
            if (!json) {
                co_return fail(http_error(fmt::format("cannot serialize body of '{}' to JSON", request.name),
                                          std::move(json.error())));
            }
            if (!own_content_type) builder.set_content_type("application/json");
            builder.set_request_body(std::move(*json));
            break;
        }
        case model::BodyMode::urlencoded: {
            std::string text;
            bool first = true;
            for (const model::FormDataPart& part : request.form_data) {
                if (!std::exchange(first, false)) text += '&';
                base::form_urlencoded_byte_serialize(part.name, text);
                text += '=';
                base::form_urlencoded_byte_serialize(part.value, text);
            }
            if (!own_content_type) builder.set_content_type("application/x-www-form-urlencoded");
            builder.set_request_body(std::move(text));
            break;
        }
        case model::BodyMode::formdata: {
            std::vector<FormPart> parts;
            for (const model::FormDataPart& part : request.form_data) {
                FormPart out;
                out.name = part.name;
                if (part.kind == model::FormDataKind::file) {
                    std::filesystem::path path(part.value);
                    if (path.is_relative()) path = files_root / path;
                    auto job = [path] { return open_part_file(path); };
                    base::JobLimits limits;
                    auto opened = co_await runtime.run_blocking(base::Work::file, std::move(job), std::move(limits));
                    if (opened.end == base::JobEnd::cancelled) co_return fail(http_error("request cancelled"));
                    if (opened.end != base::JobEnd::done) {
                        co_return fail(http_error(fmt::format("cannot read multipart file for '{}'", part.name),
                                                  std::move(opened.failure)));
                    }
                    if (!*opened.value) {
                        co_return fail(http_error(fmt::format("cannot read multipart file for '{}'", part.name),
                                                  std::move(opened.value->error())));
                    }
                    out.file = std::move(**opened.value);
                    const std::filesystem::path file_name = std::filesystem::path(part.value).filename();
                    if (!file_name.empty()) out.file_name = base::lossy_utf8(file_name.string());
                    out.content_type = std::string(mime_type_for_file_name(out.file_name.value_or("")));
                } else {
                    out.content = part.value;
                }
                if (part.content_type) {
                    if (!is_mime_type(*part.content_type)) {
                        co_return fail(http_error(fmt::format("invalid multipart content type for '{}'", part.name),
                                                  "builder error"));
                    }
                    out.content_type = *part.content_type;
                }
                parts.push_back(std::move(out));
            }
            const std::string boundary = new_boundary();
            builder.set_content_type("multipart/form-data; boundary=" + boundary);
            builder.set_request_body(multipart_body(parts, boundary, runtime.executor(base::Work::file)));
            break;
        }
        case model::BodyMode::graphql: {
            auto payload = graphql_payload(request);
            if (!payload) co_return fail(std::move(payload.error()));
            if (!own_content_type) builder.set_content_type("application/json");
            builder.set_request_body(std::move(*payload));
            break;
        }
    }

    SendOutcome outcome;
    auto outgoing = std::move(builder).finish();
    if (!outgoing) {
        outcome.error = http::describe_send_error(outgoing.error());
        outcome.elapsed = std::chrono::steady_clock::now() - started;
        co_return outcome;
    }
    auto exchange = client->send(std::move(*outgoing));
    http::SendResult sent = co_await std::move(exchange);
    if (!sent) {
        if (sent.error().head_complete) {
            co_return fail(http_error(fmt::format("cannot read response body of '{}'", request.name),
                                      http::describe_send_error(sent.error())));
        }
        outcome.error = http::describe_send_error(sent.error());
        outcome.elapsed = std::chrono::steady_clock::now() - started;
        co_return outcome;
    }
    outcome.status = static_cast<std::uint16_t>(sent->status);
    outcome.headers = group_response_headers(sent->headers);
    outcome.body = std::move(sent->body);
    outcome.elapsed = std::chrono::steady_clock::now() - started;
    co_return outcome;
}

}  // namespace kv::send
