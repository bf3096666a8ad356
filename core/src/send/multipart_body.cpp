#include "send/multipart_body.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "base/http_grammar.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace kv::send {

namespace {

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

std::string new_multipart_boundary() {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    return fmt::format("------------------------{:016x}{:08x}", random(), static_cast<std::uint32_t>(random()));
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

}  // namespace kv::send
