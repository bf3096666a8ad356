// The basic URL parser: a state machine over the input, one function per state. The states share
// one cursor: a state steps it back to give the same code point to the next state, or forward
// over a run of bytes that it takes at once. Nothing recurses, and the cursor goes back over a
// stretch of the input at most once (the scheme state starting over without a scheme, the
// authority read again as a host), so the cost is linear in the input.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "base/url.hpp"
#include "base/url_host.hpp"
#include "base/url_percent.hpp"
#include "base/url_syntax.hpp"
#include "base/utf8.hpp"

namespace kv::base {

namespace url_detail {

namespace {

// Builds a Url from text, optionally against a base URL. parse_url calls basic_parse, which cleans
// the text with preprocess and lets BasicParser::run feed it to the state functions until the end
// of input has been handled. The states work on shared fields: they collect text in `buffer`,
// write finished parts into `url`, and choose the next state. `kind` and `special` follow the
// scheme and decide, among other things, whether a backslash counts as a slash, so the scheme must
// be set before any later part is read. The first error a state returns ends the parse.
constexpr UrlError err_port{"invalid port"};
constexpr UrlError err_port_range{"port out of range"};
constexpr UrlError err_no_base{"relative URL without a base"};

// Each value needs its case in read(); a state without one would skip its input without an error.
enum class State : std::uint8_t {
    scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative,
    relative_slash, special_authority_slashes, special_authority_ignore_slashes, authority, host,
    port, file, file_slash, file_host, path_start, path, opaque_path, query, fragment
};

// Both "C:" and "C|" count in the input; path_state rewrites the second form before it is stored.
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
// The form found in a stored path, where shorten_path and file_slash_state look for it.
bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}
// The pair must end the text or be followed by a byte that ends a path segment: "C:" and "C:/x"
// match, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    const char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// An encoded dot counts as a dot, so that "%2e" cannot keep a segment that "." would remove.
bool is_single_dot(std::string_view s) {
    return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] == 'e' || s[2] == 'E'));
}
bool is_double_dot(std::string_view s) {
    auto dot = [](std::string_view p) {
        return p == "." || (p.size() == 3 && p[0] == '%' && p[1] == '2' && (p[2] == 'e' || p[2] == 'E'));
    };
    // The length settles which spellings are possible: 2 for "..", 4 for one plain and one encoded
    // dot in either order, 6 for two encoded ones.
    switch (s.size()) {
        case 2: return s == "..";
        case 4: return (s[0] == '.' && dot(s.substr(1))) || (dot(s.substr(0, 3)) && s[3] == '.');
        case 6: return dot(s.substr(0, 3)) && dot(s.substr(3));
        default: return false;
    }
}

// Expects a path that is empty or starts with "/". "/C:/x" gives "C:", from index 1 up to the
// slash at 3. The view points into `path` and must not outlive it.
std::string_view first_segment(const std::string& path) {
    if (path.empty()) return {};
    const std::size_t next = path.find('/', 1);
    return std::string_view(path).substr(1, next == std::string::npos ? std::string::npos : next - 1);
}

// Cuts the last segment together with its slash: "/a/b" becomes "/a", and "/a" becomes empty. A
// path that is not empty must contain a "/", which holds for paths built by path_state.
void shorten_path(Url& url, SchemeKind kind) {
    if (url.path.empty()) return;
    const std::size_t last = url.path.rfind('/');
    // For a file URL a path that is just a drive letter, such as "/C:", is kept, so ".." cannot
    // climb above the drive.
    if (kind == SchemeKind::file && last == 0 && is_normalized_windows_drive_letter(std::string_view(url.path).substr(1)))
        return;
    url.path.resize(last);
}

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

// Trims leading and trailing C0 controls and spaces and removes ASCII tabs and newlines; the
// text is copied only when something must be removed from its inside or it is not valid UTF-8.
std::string_view preprocess(std::string_view text, std::string& storage) {
    // The returned view points into `text` or into `storage`, so the caller must keep both alive
    // while it is used.
    std::size_t b = 0, e = text.size();
    while (b < e && is_c0_or_space(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && is_c0_or_space(static_cast<unsigned char>(text[e - 1]))) --e;
    text = text.substr(b, e - b);
    bool needs_copy = false, non_ascii = false;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\t' || c == '\n' || c == '\r') needs_copy = true;
        if (c >= 0x80) non_ascii = true;
    }
    if (needs_copy) {
        storage.reserve(text.size());
        for (char c : text) {
            if (c != '\t' && c != '\n' && c != '\r') storage += c;
        }
        text = storage;
    }
    // This looks at the text after the removal above, since that is what the states will read.
    if (non_ascii && !is_valid_utf8(text)) {
        storage = lossy_utf8(text);
        text = storage;
    }
    return text;
}

// What a state gives back: nothing, to read on, or the refusal that ends the parse.
using Step = std::expected<void, UrlError>;

// One parse: the input, the URL as built so far, and the state machine's variables.
struct BasicParser {
    // Keeps views and a pointer, not copies: the input and the base must outlive the parser.
    // Without a base, base_kind is `other`.
    BasicParser(std::string_view input, const Url* base_url)
        : in(input),
          n(static_cast<std::ptrdiff_t>(input.size())),
          base(base_url),
          base_kind(base_url ? scheme_kind(base_url->scheme) : SchemeKind::other) {}

    const std::string_view in;
    // Signed, like `p`, because the cursor may stand at -1 before the loop moves it to the first
    // byte.
    const std::ptrdiff_t n;
    const Url* const base;
    const SchemeKind base_kind;

    Url url;
    SchemeKind kind = SchemeKind::other;
    // True for every scheme kind but `other`; set_scheme keeps it in step with `kind`.
    bool special = false;
    State state = State::scheme_start;
    // Text gathered by the current state. A state that uses it leaves it empty for the next one,
    // except where file_host_state hands a drive letter to path_state.
    std::string buffer;
    // The two flags about credentials are never reset, so a parser object serves for one run.
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    // The index of the code point being read; at n, the end of input (read as -1).
    std::ptrdiff_t p = 0;

    UrlResult<Url> run() {
        // The increment follows every state, so a state that does --p makes the next one see the
        // same code point, and one that takes a run leaves `p` on its last byte. At the end of
        // input a step back makes -1 come round again, which lets the next state finish its part.
        for (p = 0;; ++p) {
            const int c = p < n ? static_cast<unsigned char>(in[static_cast<std::size_t>(p)]) : -1;
            if (const Step step = read(c); !step) return std::unexpected(step.error());
            // The end of input was seen by a state that did not step back to it: done.
            if (p >= n) break;
        }
        return std::move(url);
    }

    // Every state is inlined here (always_inline): left to the compiler, the path and authority
    // states become calls, and a parse runs about 10% more instructions (2,280 against 2,100 per
    // input of the URL conformance data, 5,020 against 4,560 per typical http(s) URL).
    // bench_url_parse (two cores, the builds with and without the attribute taking turns):
    // 155-160 ns against 168-190 ns per input of the conformance data, 288-300 ns against
    // 301-340 ns per typical http(s) URL; it prints the instruction counts where the kernel lets
    // a process read the processor's counters.
    Step read(int c) {
        switch (state) {
            case State::scheme_start: return scheme_start_state(c);
            case State::scheme: return scheme_state(c);
            case State::no_scheme: return no_scheme_state(c);
            case State::special_relative_or_authority: return special_relative_or_authority_state(c);
            case State::path_or_authority: return path_or_authority_state(c);
            case State::relative: return relative_state(c);
            case State::relative_slash: return relative_slash_state(c);
            case State::special_authority_slashes: return special_authority_slashes_state(c);
            case State::special_authority_ignore_slashes: return special_authority_ignore_slashes_state(c);
            case State::authority: return authority_state(c);
            case State::host: return host_state(c);
            case State::port: return port_state(c);
            case State::file: return file_state(c);
            case State::file_slash: return file_slash_state(c);
            case State::file_host: return file_host_state(c);
            case State::path_start: return path_start_state(c);
            case State::path: return path_state(c);
            case State::opaque_path: return opaque_path_state(c);
            case State::query: return query_state(c);
            case State::fragment: return fragment_state(c);
        }
        return {};
    }

    // Taken by value so that the buffer can be moved in while a base's scheme is copied.
    void set_scheme(std::string s) {
        url.scheme = std::move(s);
        kind = scheme_kind(url.scheme);
        special = kind != SchemeKind::other;
    }
    // Whether the code point after the one being read is `c`.
    bool remaining_starts_with(char c) const { return p + 1 < n && in[static_cast<std::size_t>(p + 1)] == c; }
    // The input from the code point being read on.
    std::string_view from_here() const { return p < n ? in.substr(static_cast<std::size_t>(p)) : std::string_view(); }

    // The scheme, or the lack of one.
    [[gnu::always_inline]] Step scheme_start_state(int c) {
        if (is_alpha(c)) {
            buffer += lower(static_cast<char>(c));
            state = State::scheme;
        } else {
            state = State::no_scheme;
            // The first byte is read again as part of a relative reference. Empty input comes this
            // way too, with -1.
            --p;
        }
        return {};
    }

    [[gnu::always_inline]] Step scheme_state(int c) {
        if (is_alnum(c) || c == '+' || c == '-' || c == '.') {
            buffer += lower(static_cast<char>(c));
        } else if (c == ':') {
            set_scheme(std::move(buffer));
            // A moved-from string has no guaranteed content, and the next state relies on an empty
            // buffer.
            buffer.clear();
            if (kind == SchemeKind::file) {
                state = State::file;
            } else if (special && base && base->scheme == url.scheme) {
                state = State::special_relative_or_authority;
            } else if (special) {
                state = State::special_authority_slashes;
            } else if (remaining_starts_with('/')) {
                state = State::path_or_authority;
                // Steps over the slash that was just looked at, so the next state sees the byte
                // after it.
                ++p;
            } else {
                // No slash follows the colon, as in "mailto:x", so the rest is one opaque string
                // without segments.
                url.opaque_path = true;
                state = State::opaque_path;
            }
        } else {
            buffer.clear();
            state = State::no_scheme;
            // No scheme after all: the increment in run() takes the cursor to 0 and the whole
            // input is read again. The letters gathered so far had to be dropped first.
            p = -1;
        }
        return {};
    }

    [[gnu::always_inline]] Step no_scheme_state(int c) {
        // A base with an opaque path has no segments to resolve against, so it accepts nothing but
        // a fragment. Past this line `base` is not null.
        if (!base || (base->opaque_path && c != '#')) return std::unexpected(err_no_base);
        if (base->opaque_path && c == '#') {
            set_scheme(base->scheme);
            url.path = base->path;
            url.opaque_path = true;
            url.query = base->query;
            // An empty fragment is still present, which sets "x#" apart from "x". It must also
            // exist before fragment_state, which dereferences it; the same goes for the query.
            url.fragment.emplace();
            state = State::fragment;
        } else if (base_kind != SchemeKind::file) {
            state = State::relative;
            --p;
        } else {
            // A file base has its own state because drive letters change how the path is resolved.
            state = State::file;
            --p;
        }
        return {};
    }

    // Relative references, and the slashes before an authority.
    [[gnu::always_inline]] Step special_relative_or_authority_state(int c) {
        if (c == '/' && remaining_starts_with('/')) {
            state = State::special_authority_ignore_slashes;
            ++p;
        } else {
            state = State::relative;
            --p;
        }
        return {};
    }

    [[gnu::always_inline]] Step path_or_authority_state(int c) {
        // The first slash is already consumed, so this is the second one. In "a:/b" the "b" is
        // given back and becomes the first segment.
        if (c == '/') {
            state = State::authority;
        } else {
            state = State::path;
            --p;
        }
        return {};
    }

    [[gnu::always_inline]] Step relative_state(int c) {
        // `base` is used without a check: both ways into this state, from no_scheme and from
        // special_relative_or_authority, require one.
        set_scheme(base->scheme);
        if (c == '/' || (special && c == '\\')) {
            state = State::relative_slash;
        } else {
            // The base's fragment is not copied, so an empty reference yields the base without it.
            url.username = base->username;
            url.password = base->password;
            url.host = base->host;
            url.port = base->port;
            url.path = base->path;
            url.query = base->query;
            if (c == '?') {
                url.query.emplace();
                state = State::query;
            } else if (c == '#') {
                url.fragment.emplace();
                state = State::fragment;
            } else if (c != -1) {
                // The reference has a path of its own: the base's query goes, and so does its last
                // segment. With the base path "/a/b", "c" gives "/a" and then "/a/c".
                url.query.reset();
                shorten_path(url, kind);
                state = State::path;
                --p;
            }
        }
        return {};
    }

    [[gnu::always_inline]] Step relative_slash_state(int c) {
        // Two slashes keep only the scheme of the base; the authority is read from the input.
        if (special && (c == '/' || c == '\\')) {
            state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
            state = State::authority;
        } else {
            // Only the authority is inherited. The path stays empty, so "/x" replaces the whole
            // path of the base.
            url.username = base->username;
            url.password = base->password;
            url.host = base->host;
            url.port = base->port;
            state = State::path;
            --p;
        }
        return {};
    }

    [[gnu::always_inline]] Step special_authority_slashes_state(int c) {
        // Both branches lead to the same state and differ only in the cursor: two slashes are
        // skipped, and anything else is given back. A special URL with one slash or none is thus
        // accepted.
        if (c == '/' && remaining_starts_with('/')) {
            state = State::special_authority_ignore_slashes;
            ++p;
        } else {
            state = State::special_authority_ignore_slashes;
            --p;
        }
        return {};
    }

    [[gnu::always_inline]] Step special_authority_ignore_slashes_state(int c) {
        if (c != '/' && c != '\\') {
            state = State::authority;
            --p;
        }
        return {};
    }

    // The authority: credentials, host and port.
    [[gnu::always_inline]] Step authority_state(int c) {
        if (c == '@') {
            // The "@" seen before turns out to belong to the credentials, so it is put back in
            // encoded form: "a@b@h" gives the user name "a%40b" and the host "h".
            if (at_sign_seen) buffer.insert(0, "%40");
            at_sign_seen = true;
            // The buffer is percent-encoded into the credentials and emptied, so every
            // byte is encoded once whatever the number of "@".
            std::size_t start = 0;
            // Only the first ":" separates the user name from the password. Once it has been seen,
            // later colons and later parts all go to the password.
            if (!password_token_seen) {
                const std::size_t colon = buffer.find(':');
                const std::string_view user =
                    std::string_view(buffer).substr(0, colon == std::string::npos ? buffer.size() : colon);
                encode_into(url.username, user, PercentEncodeSet::userinfo);
                if (colon == std::string::npos) {
                    // With no colon, nothing is left over for the password.
                    start = buffer.size();
                } else {
                    password_token_seen = true;
                    start = colon + 1;
                }
            }
            encode_into(url.password, std::string_view(buffer).substr(start), PercentEncodeSet::userinfo);
            buffer.clear();
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
            if (at_sign_seen && buffer.empty()) return std::unexpected(err_host_missing);
            p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
            buffer.clear();
            state = State::host;
        } else {
            // Copy the run up to the next byte that ends or splits the authority.
            std::ptrdiff_t q = p + 1;
            while (q < n) {
                const char d = in[static_cast<std::size_t>(q)];
                // A backslash stops the run even if the URL is not special. In that case the next
                // call takes it as ordinary text, as the run starts one past the byte being read.
                if (d == '@' || d == '/' || d == '?' || d == '#' || d == '\\') break;
                ++q;
            }
            buffer.append(in.data() + p, static_cast<std::size_t>(q - p));
            p = q - 1;
        }
        return {};
    }

    [[gnu::always_inline]] Step host_state(int c) {
        // Inside brackets a colon is part of an IPv6 address, not the start of a port.
        if (c == ':' && !inside_brackets) {
            // A port needs a host before it, special scheme or not.
            if (buffer.empty()) return std::unexpected(err_host_missing);
            auto h = host_parse(buffer, !special);
            if (!h) return std::unexpected(h.error());
            url.host = std::move(*h);
            buffer.clear();
            state = State::port;
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
            // The byte that ends the host is given back, as path_start_state decides by it.
            --p;
            if (special && buffer.empty()) return std::unexpected(err_host_missing);
            auto h = host_parse(buffer, !special);
            if (!h) return std::unexpected(h.error());
            url.host = std::move(*h);
            buffer.clear();
            state = State::path_start;
        } else {
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer += static_cast<char>(c);
        }
        return {};
    }

    [[gnu::always_inline]] Step port_state(int c) {
        if (is_digit(c)) {
            buffer += static_cast<char>(c);
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
            // A colon without digits is accepted and leaves the port unset.
            if (!buffer.empty()) {
                std::uint32_t port = 0;
                for (char d : buffer) {
                    port = port * 10 + static_cast<std::uint32_t>(d - '0');
                    // Checked after each digit, so the number stops growing long before 32 bits
                    // could overflow, however many digits follow. Leading zeros do no harm.
                    if (port > 65535) return std::unexpected(err_port_range);
                }
                const auto dp = default_port_of(kind);
                if (dp && *dp == port) {
                    url.port.reset();
                } else {
                    url.port = static_cast<std::uint16_t>(port);
                }
                buffer.clear();
            }
            state = State::path_start;
            --p;
        } else {
            return std::unexpected(err_port);
        }
        return {};
    }

    // file: URLs, their host and their drive letters.
    [[gnu::always_inline]] Step file_state(int c) {
        // The scheme is set again because a relative reference arrives from no_scheme_state
        // without one.
        set_scheme("file");
        // A file URL has a host even when none is written: the empty host, unless the base or
        // file_host_state supplies another.
        url.host.emplace();
        if (c == '/' || c == '\\') {
            state = State::file_slash;
        } else if (base && base_kind == SchemeKind::file) {
            url.host = base->host;
            url.path = base->path;
            url.query = base->query;
            if (c == '?') {
                url.query.emplace();
                state = State::query;
            } else if (c == '#') {
                url.fragment.emplace();
                state = State::fragment;
            } else if (c != -1) {
                url.query.reset();
                // A reference with its own drive letter, such as "C:/x", shares nothing with the
                // base's path, which is dropped whole instead of losing one segment.
                if (!starts_with_windows_drive_letter(from_here())) {
                    shorten_path(url, kind);
                } else {
                    url.path.clear();
                }
                state = State::path;
                --p;
            }
        } else {
            state = State::path;
            --p;
        }
        return {};
    }

    [[gnu::always_inline]] Step file_slash_state(int c) {
        if (c == '/' || c == '\\') {
            // Two slashes announce a host, which then takes the place of the base's.
            state = State::file_host;
        } else {
            if (base && base_kind == SchemeKind::file) {
                url.host = base->host;
                // "/x" against the base path "/C:/a" stays on the drive and gives "/C:/x". A drive
                // letter in the reference itself takes precedence.
                if (!starts_with_windows_drive_letter(from_here())) {
                    const std::string_view first = first_segment(base->path);
                    if (is_normalized_windows_drive_letter(first)) {
                        url.path += '/';
                        url.path += first;
                    }
                }
            }
            state = State::path;
            --p;
        }
        return {};
    }

    [[gnu::always_inline]] Step file_host_state(int c) {
        if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
            // Done before the cases below, since each of them passes the ending byte on to the
            // next state.
            --p;
            if (is_windows_drive_letter(buffer)) {
                // The buffer stays and becomes the path's first segment.
                state = State::path;
            } else if (buffer.empty()) {
                url.host.emplace();
                state = State::path_start;
            } else {
                // There is no port state for file URLs: a ":" outside brackets stays in the
                // buffer, and host_parse refuses it.
                auto h = host_parse(buffer, false);
                if (!h) return std::unexpected(h.error());
                if (h->kind == HostKind::domain && h->text == "localhost") h.emplace();
                url.host = std::move(*h);
                buffer.clear();
                state = State::path_start;
            }
        } else {
            buffer += static_cast<char>(c);
        }
        return {};
    }

    // The path (a list or opaque), the query and the fragment.
    [[gnu::always_inline]] Step path_start_state(int c) {
        if (special) {
            state = State::path;
            if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
            url.query.emplace();
            state = State::query;
        } else if (c == '#') {
            url.fragment.emplace();
            state = State::fragment;
        } else if (c != -1) {
            state = State::path;
            // The slash is consumed because path_state writes one before each segment itself; any
            // other byte is given back as the start of the segment.
            if (c != '/') --p;
        }
        return {};
    }

    [[gnu::always_inline]] Step path_state(int c) {
        if (c == -1 || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
            const bool slash = c == '/' || (special && c == '\\');
            if (is_double_dot(buffer)) {
                shorten_path(url, kind);
                // A final ".." leaves a directory: "/a/b/.." becomes "/a/". When a slash follows,
                // the next segment brings its own, so "/a/b/../c" becomes "/a/c".
                if (!slash) url.path += '/';
            } else if (is_single_dot(buffer)) {
                if (!slash) url.path += '/';
            } else {
                // Only the first segment can be a drive letter; "C|" is stored as "C:", the form
                // that shorten_path recognizes.
                if (kind == SchemeKind::file && url.path.empty() && is_windows_drive_letter(buffer))
                    buffer[1] = ':';
                url.path += '/';
                url.path += buffer;
            }
            buffer.clear();
            if (c == '?') {
                url.query.emplace();
                state = State::query;
            } else if (c == '#') {
                url.fragment.emplace();
                state = State::fragment;
            }
        } else {
            // Encode the run up to the next byte that ends the segment.
            std::ptrdiff_t q = p + 1;
            while (q < n) {
                const char d = in[static_cast<std::size_t>(q)];
                // The run ends only where the segment does, so the tests for dots and drive
                // letters see the complete segment in the buffer.
                if (d == '/' || d == '?' || d == '#' || (special && d == '\\')) break;
                ++q;
            }
            encode_into(buffer, in.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(q - p)),
                        PercentEncodeSet::path);
            p = q - 1;
        }
        return {};
    }

    [[gnu::always_inline]] Step opaque_path_state(int c) {
        if (c == '?') {
            url.query.emplace();
            state = State::query;
        } else if (c == '#') {
            url.fragment.emplace();
            state = State::fragment;
        } else if (c == ' ') {
            // A space before "?" or "#" is encoded so that it cannot be lost as trailing.
            if (remaining_starts_with('?') || remaining_starts_with('#')) {
                url.path += "%20";
            } else {
                // Other spaces are kept. In "a:x  ?q" the first space is followed by a space and
                // stays, while the second is followed by "?" and becomes "%20".
                url.path += ' ';
            }
        } else if (c != -1) {
            std::ptrdiff_t q = p + 1;
            while (q < n) {
                const char d = in[static_cast<std::size_t>(q)];
                // The run stops at a space too, so that every space gets the look-ahead above.
                if (d == '?' || d == '#' || d == ' ') break;
                ++q;
            }
            encode_into(url.path, in.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(q - p)),
                        PercentEncodeSet::c0_control);
            p = q - 1;
        }
        return {};
    }

    [[gnu::always_inline]] Step query_state(int c) {
        if (c == '#') {
            url.fragment.emplace();
            state = State::fragment;
        } else if (c != -1) {
            std::ptrdiff_t q = p + 1;
            while (q < n && in[static_cast<std::size_t>(q)] != '#') ++q;
            // Only "#" ends a query, so a further "?" is part of it. Special URLs use a different
            // encode set.
            encode_into(*url.query, in.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(q - p)),
                        special ? PercentEncodeSet::special_query : PercentEncodeSet::query);
            p = q - 1;
        }
        return {};
    }

    [[gnu::always_inline]] Step fragment_state(int c) {
        if (c != -1) {
            // Nothing ends a fragment but the end of input, so the rest is taken at once, any
            // further "#" included.
            encode_into(*url.fragment, in.substr(static_cast<std::size_t>(p)), PercentEncodeSet::fragment);
            // The loop moves on to `n` and calls this state once more with -1, which ends the
            // parse.
            p = n - 1;
        }
        return {};
    }
};

UrlResult<Url> basic_parse(std::string_view text, const Url* base) {
    // Declared before the parser and kept until run() returns, as the parser's input may point
    // into it.
    std::string storage;
    BasicParser parser(preprocess(text, storage), base);
    return parser.run();
}

}  // namespace

}  // namespace url_detail

UrlResult<Url> parse_url(std::string_view text) { return url_detail::basic_parse(text, nullptr); }
UrlResult<Url> parse_url(std::string_view text, const Url& base) { return url_detail::basic_parse(text, &base); }

UrlResult<Url> parse_url(std::string_view text, std::optional<std::string_view> base) {
    if (!base) return url_detail::basic_parse(text, nullptr);
    auto b = url_detail::basic_parse(*base, nullptr);
    // A base that fails to parse refuses the whole call, even if the text is an absolute URL that
    // would not need it.
    if (!b) return b;
    // The parser only reads the base through this pointer during the call, so a local one is
    // enough.
    return url_detail::basic_parse(text, &*b);
}

}  // namespace kv::base
