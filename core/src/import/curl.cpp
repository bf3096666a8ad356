#include "import/curl.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/app_error.hpp"
#include "base/text.hpp"
#include "base/text_file.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"
#include "import/imported_collection.hpp"
#include "model/request_json.hpp"

namespace kv::import {

namespace {

// ---- option tables -------------------------------------------------------------------------

constexpr std::string_view short_value_letters = "AbCcDdEeFHKmoPQrTtUuwXxYyz";
constexpr std::string_view short_flag_letters = "#0123468:BGIJLMNORSVZafghijklnpqsv";

constexpr std::array<std::string_view, 141> long_value_options{
    "abstract-unix-socket", "alt-svc", "aws-sigv4", "cacert", "capath", "cert", "cert-type", "ciphers", "config",
    "connect-timeout", "connect-to", "continue-at", "cookie", "cookie-jar", "create-file-mode", "crlfile", "curves",
    "data", "data-ascii", "data-binary", "data-raw", "data-urlencode", "delegation", "dns-interface", "dns-ipv4-addr",
    "dns-ipv6-addr", "dns-servers", "doh-url", "dump-header", "ech", "egd-file", "engine", "etag-compare",
    "etag-save", "expect100-timeout", "form", "form-string", "ftp-account", "ftp-alternative-to-user",
    "ftp-method", "ftp-port", "ftp-ssl-ccc-mode", "happy-eyeballs-timeout-ms", "haproxy-clientip", "header",
    "hostpubmd5", "hostpubsha256", "hsts", "interface", "ip-tos", "ipfs-gateway", "json", "keepalive-time", "key",
    "key-type", "krb", "libcurl", "limit-rate", "local-port", "login-options", "mail-auth", "mail-from",
    "mail-rcpt", "max-filesize", "max-redirs", "max-time", "netrc-file", "noproxy", "oauth2-bearer", "output",
    "output-dir", "parallel-max", "pass", "pinnedpubkey", "preproxy", "proto", "proto-default", "proto-redir",
    "proxy", "proxy-cacert", "proxy-capath", "proxy-cert", "proxy-cert-type", "proxy-ciphers", "proxy-crlfile",
    "proxy-header", "proxy-key", "proxy-key-type", "proxy-pass", "proxy-pinnedpubkey", "proxy-service-name",
    "proxy-tls13-ciphers", "proxy-tlsauthtype", "proxy-tlspassword", "proxy-tlsuser", "proxy-user", "proxy1.0",
    "pubkey", "quote", "random-file", "range", "rate", "referer", "request", "request-target", "resolve", "retry",
    "retry-delay", "retry-max-time", "sasl-authzid", "service-name", "socks4", "socks4a", "socks5",
    "socks5-gssapi-service", "socks5-hostname", "speed-limit", "speed-time", "ssl-sessions", "stderr",
    "telnet-option", "tftp-blksize", "time-cond", "tls-max", "tls13-ciphers", "tlsauthtype", "tlspassword",
    "tlsuser", "trace", "trace-ascii", "trace-config", "unix-socket", "upload-file", "upload-flags", "url",
    "url-query", "user", "user-agent", "variable", "vlan-priority", "write-out"};

constexpr std::array<std::string_view, 125> long_flag_options{
    "anyauth", "append", "basic", "ca-native", "cert-status", "compressed", "compressed-ssh", "create-dirs", "crlf",
    "digest", "disable", "disable-eprt", "disable-epsv", "disallow-username-in-url", "doh-cert-status",
    "doh-insecure", "fail", "fail-early", "fail-with-body", "false-start", "form-escape", "ftp-create-dirs",
    "ftp-pasv", "ftp-pret", "ftp-skip-pasv-ip", "ftp-ssl-ccc", "ftp-ssl-control", "get", "globoff",
    "haproxy-protocol", "head", "help", "http0.9", "http1.0", "http1.1", "http2", "http2-prior-knowledge", "http3",
    "http3-only", "ignore-content-length", "include", "insecure", "ipv4", "ipv6", "junk-session-cookies",
    "list-only", "location", "location-trusted", "mail-rcpt-allowfails", "manual", "metalink", "mptcp", "negotiate",
    "netrc", "netrc-optional", "next", "no-alpn", "no-buffer", "no-clobber", "no-keepalive", "no-npn",
    "no-progress-meter", "no-sessionid", "ntlm", "ntlm-wb", "out-null", "parallel", "parallel-immediate",
    "path-as-is", "post301", "post302", "post303", "progress-bar", "proxy-anyauth", "proxy-basic",
    "proxy-ca-native", "proxy-digest", "proxy-http2", "proxy-insecure", "proxy-negotiate", "proxy-ntlm",
    "proxy-ssl-allow-beast", "proxy-ssl-auto-client-cert", "proxy-tlsv1", "proxytunnel", "raw",
    "remote-header-name", "remote-name", "remote-name-all", "remote-time", "remove-on-error", "retry-all-errors",
    "retry-connrefused", "sasl-ir", "show-error", "silent", "skip-existing", "socks5-basic", "socks5-gssapi",
    "socks5-gssapi-nec", "ssl", "ssl-allow-beast", "ssl-auto-client-cert", "ssl-no-revoke", "ssl-reqd",
    "ssl-revoke-best-effort", "sslv2", "sslv3", "styled-output", "suppress-connect-headers", "tcp-fastopen",
    "tcp-nodelay", "tftp-no-options", "tlsv1", "tlsv1.0", "tlsv1.1", "tlsv1.2", "tlsv1.3", "tr-encoding",
    "trace-ids", "trace-time", "use-ascii", "verbose", "version", "xattr"};

bool in_table(std::span<const std::string_view> table, std::string_view name) {
    return std::find(table.begin(), table.end(), name) != table.end();
}

bool is_long_value(std::string_view name) { return in_table(long_value_options, name); }
bool is_long_flag(std::string_view name) { return in_table(long_flag_options, name); }
bool is_short_value(char c) { return short_value_letters.find(c) != std::string_view::npos; }
bool is_short_flag(char c) { return short_flag_letters.find(c) != std::string_view::npos; }

base::AppError curl_error(std::string message) { return base::app_error_from_string("import_error", std::move(message)); }
base::AppError unterminated_quote() { return curl_error("unterminated quote in curl command"); }
base::AppError unsupported_flag(std::string_view flag) {
    return curl_error(fmt::format("unsupported curl flag '{}'", flag));
}

// ---- words ---------------------------------------------------------------------------------

// Windows line ends become plain line feeds; a command in the command prompt's form (a caret
// before a double quote or a line end) has its carets resolved. A backtick at the end of a line
// continues the line, as PowerShell reads it (in a POSIX shell it would open a command
// substitution that the line end leaves unterminated).
std::string prepare_lines(std::string_view text) {
    std::string s;
    s.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (text[i] == '`' && i + 1 < text.size() &&
            (text[i + 1] == '\n' || (text[i + 1] == '\r' && i + 2 < text.size() && text[i + 2] == '\n'))) {
            i += text[i + 1] == '\r' ? 2 : 1;
            s.push_back(' ');
            continue;
        }
        s.push_back(text[i]);
    }
    if (s.find("^\"") == std::string::npos && s.find("^\n") == std::string::npos) return s;
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '^') {
            out.push_back(s[i]);
            continue;
        }
        if (i + 1 >= s.size()) break;
        ++i;
        if (s[i] != '\n') out.push_back(s[i]);
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Up to `most` digits of base 8 or 16 from `s` at `i`; nothing when there is no digit.
std::optional<std::uint32_t> read_digits(std::string_view s, std::size_t& i, int radix, int most) {
    std::optional<std::uint32_t> value;
    for (int n = 0; n < most && i < s.size(); ++n, ++i) {
        const int d = radix == 8 ? (s[i] >= '0' && s[i] <= '7' ? s[i] - '0' : -1) : hex_digit(s[i]);
        if (d < 0) break;
        value = value.value_or(0) * static_cast<std::uint32_t>(radix) + static_cast<std::uint32_t>(d);
    }
    return value;
}

// The text of a $'...' string, between its quotes, as bash makes it: \a \b \e \E \f \n \r
// \t \v \\ \' \" \?, octal \NNN, \xHH, \uHHHH, \UHHHHHHHH and \cX (control-X); a backslash
// before any other character stays with it. A NUL ends the string: bash keeps nothing after it.
// Escapes that give bytes which are no UTF-8 text give one character per byte (U+0080 to U+00FF).
std::string ansi_c_text(std::string_view s) {
    std::string raw;
    std::size_t i = 0;
    auto put = [&raw](std::uint32_t byte) { raw.push_back(static_cast<char>(byte & 0xFF)); };
    while (i < s.size()) {
        if (s[i] != '\\' || i + 1 >= s.size()) {
            raw.push_back(s[i++]);
            continue;
        }
        const char e = s[i + 1];
        i += 2;
        std::optional<std::uint32_t> code;
        switch (e) {
            case 'a': put('\a'); break;
            case 'b': put('\b'); break;
            case 'e':
            case 'E': put(0x1b); break;
            case 'f': put('\f'); break;
            case 'n': put('\n'); break;
            case 'r': put('\r'); break;
            case 't': put('\t'); break;
            case 'v': put('\v'); break;
            case '\\':
            case '\'':
            case '"':
            case '?': put(static_cast<unsigned char>(e)); break;
            case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7':
                --i;
                code = read_digits(s, i, 8, 3);
                put(*code);
                break;
            case 'x':
                code = read_digits(s, i, 16, 2);
                if (code) put(*code);
                else raw += "\\x";
                break;
            case 'u':
            case 'U':
                code = read_digits(s, i, 16, e == 'u' ? 4 : 8);
                if (!code) {
                    raw.push_back('\\');
                    raw.push_back(e);
                } else if (*code == 0) {
                    put(0);
                } else {
                    const bool scalar = *code <= 0x10FFFF && (*code < 0xD800 || *code > 0xDFFF);
                    base::append_utf8(raw, scalar ? static_cast<char32_t>(*code) : U'\uFFFD');
                }
                break;
            case 'c':
                if (i >= s.size()) {
                    raw += "\\c";
                    break;
                }
                {
                    const auto x = static_cast<unsigned char>(s[i++]);
                    if (x == '\\' && i < s.size() && s[i] == '\\') ++i;
                    put(x == '?' ? 0x7F : ((x >= 'a' && x <= 'z' ? x - 32 : x) & 0x1F));
                }
                break;
            default:
                raw.push_back('\\');
                raw.push_back(e);
                break;
        }
        if (const std::size_t nul = raw.find('\0'); nul != std::string::npos) {
            raw.resize(nul);
            break;
        }
    }
    if (base::is_valid_utf8(raw)) return raw;
    std::string text;
    for (std::size_t k = 0; k < raw.size();) {
        const std::size_t len = base::utf8_sequence_length(raw, k);
        if (len > 0) {
            text.append(raw, k, len);
            k += len;
        } else {
            base::append_utf8(text, static_cast<unsigned char>(raw[k++]));
        }
    }
    return text;
}

bool is_space_at(std::string_view s, std::size_t i, std::size_t len) {
    return base::trim_unicode_space(s.substr(i, len)).empty();
}

// Cuts the first command of a text into its words as a POSIX shell does. Each quoting state has
// its reader: plain text (white space ends a word, a backslash escapes one character or continues
// the line), '...' (every byte as it is), "..." (a backslash escapes only $ ` " \ and a line
// feed) and $'...' (bash's ANSI-C escapes). A reader starts at the byte after its opening mark and
// leaves `at` after its closing one.
class CurlWordSplitter {
public:
    CurlWordSplitter(std::string_view text, bool* more_commands)
        : s_(prepare_lines(text)), more_commands_(more_commands) {
        if (more_commands_ != nullptr) *more_commands_ = false;
    }

    base::Result<std::vector<std::string>> split() {
        while (at_ < s_.size()) {
            const char c = s_[at_];
            if (c == '"' || c == '\'') {
                quoted_ = true;
                ++at_;
                const bool closed = c == '"' ? read_double_quoted() : read_single_quoted();
                if (!closed) return base::fail(unterminated_quote());
                continue;
            }
            if (c == '\\') {
                read_backslash();
                continue;
            }
            if (c == '$' && at_ + 1 < s_.size() && s_[at_ + 1] == '\'') {
                quoted_ = true;
                at_ += 2;
                if (!read_ansi_c()) return base::fail(unterminated_quote());
                continue;
            }
            if (c == '#' && word_.empty() && !quoted_) {
                skip_comment();
                continue;
            }
            if (command_ends_here()) break;
            read_plain_character();
        }
        end_word();
        return std::move(words_);
    }

private:
    // A word is stored when it has characters or was written with quotes: '' and "" are empty
    // arguments, as a shell passes them.
    void end_word() {
        if (!word_.empty() || quoted_) words_.push_back(std::move(word_));
        word_.clear();
        quoted_ = false;
    }

    // The rest of the text from `from` on is another command when it is more than white space.
    void stop_at(std::size_t from) {
        if (more_commands_ != nullptr) {
            *more_commands_ = !base::trim_unicode_space(std::string_view(s_).substr(from)).empty();
        }
    }

    // Everything up to the closing quote, as it is; false when no quote closes it.
    bool read_single_quoted() {
        const std::size_t close = s_.find('\'', at_);
        if (close == std::string::npos) return false;
        word_.append(s_, at_, close - at_);
        at_ = close + 1;
        return true;
    }

    // Up to the closing double quote; false when none closes it.
    bool read_double_quoted() {
        while (at_ < s_.size()) {
            const char c = s_[at_];
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c == '\\' && at_ + 1 < s_.size()) {
                const char next = s_[at_ + 1];
                // Inside double quotes a backslash escapes only these; before anything else
                // both characters stay.
                if (next == '\n') {
                } else if (next == '$' || next == '`' || next == '"' || next == '\\') {
                    word_.push_back(next);
                } else {
                    word_.push_back('\\');
                    word_.push_back(next);
                }
                at_ += 2;
                continue;
            }
            word_.push_back(c);
            ++at_;
        }
        return false;
    }

    // The string ends at the first single quote that no backslash escapes; false when none does.
    bool read_ansi_c() {
        std::size_t close = at_;
        while (close < s_.size() && s_[close] != '\'') close += s_[close] == '\\' ? 2 : 1;
        if (close >= s_.size()) return false;
        word_ += ansi_c_text(std::string_view(s_).substr(at_, close - at_));
        at_ = close + 1;
        return true;
    }

    // Outside quotes a backslash keeps the next character (all its bytes) as it is; before a
    // line feed it continues the line, and at the very end it is dropped.
    void read_backslash() {
        if (at_ + 1 >= s_.size()) {
            ++at_;
            return;
        }
        if (s_[at_ + 1] == '\n') {
            at_ += 2;
            return;
        }
        const std::size_t len = std::max<std::size_t>(1, base::decode_utf8(s_, at_ + 1).length);
        word_.append(s_, at_ + 1, len);
        at_ += 1 + len;
    }

    // A "#" that begins a word begins a comment up to the end of its line; a backslash at the
    // end of a comment continues nothing.
    void skip_comment() {
        const std::size_t eol = s_.find('\n', at_);
        at_ = eol == std::string::npos ? s_.size() : eol;
    }

    // True at ";", "|" or "&&", and at a line feed after which the next command begins.
    bool command_ends_here() {
        const char c = s_[at_];
        if (c == ';' || c == '|' || (c == '&' && at_ + 1 < s_.size() && s_[at_ + 1] == '&')) {
            stop_at(at_);
            return true;
        }
        if (c == '\n' && (!words_.empty() || !word_.empty() || quoted_)) {
            // Once the command has begun, a line that begins with curl is the next command;
            // line breaks before it are white space.
            std::size_t next = at_ + 1;
            while (next < s_.size() && (s_[next] == ' ' || s_[next] == '\t' || s_[next] == '\n')) ++next;
            const std::string_view rest = std::string_view(s_).substr(next);
            if (rest == "curl" || rest.starts_with("curl ") || rest.starts_with("curl\t") || rest.starts_with("curl\n")) {
                stop_at(next);
                return true;
            }
        }
        return false;
    }

    // One character outside quotes: white space (any Unicode space) ends the word, anything
    // else belongs to it.
    void read_plain_character() {
        const std::size_t len = std::max<std::size_t>(1, base::decode_utf8(s_, at_).length);
        if (is_space_at(s_, at_, len)) {
            end_word();
        } else {
            word_.append(s_, at_, len);
        }
        at_ += len;
    }

    const std::string s_;
    bool* const more_commands_;
    std::size_t at_ = 0;
    std::vector<std::string> words_;
    std::string word_;
    bool quoted_ = false;
};

}  // namespace

base::Result<std::vector<std::string>> split_curl_words(std::string_view text, bool* more_commands) {
    return CurlWordSplitter(text, more_commands).split();
}

std::vector<std::string> expand_option_words(std::vector<std::string> words) {
    std::vector<std::string> out;
    out.reserve(words.size());
    bool next_is_value = false;
    for (std::string& w : words) {
        if (next_is_value) {
            next_is_value = false;
            out.push_back(std::move(w));
            continue;
        }
        if (w.starts_with("--")) {
            next_is_value = is_long_value(std::string_view(w).substr(2));
            out.push_back(std::move(w));
            continue;
        }
        if (w.starts_with("-")) {
            // Characters, not bytes, make a cluster.
            std::vector<std::size_t> starts;
            for (std::size_t i = 1; i < w.size(); i += std::max<std::size_t>(1, base::decode_utf8(w, i).length)) {
                starts.push_back(i);
            }
            if (starts.size() >= 2) {
                for (std::size_t k = 0; k < starts.size(); ++k) {
                    const std::size_t at = starts[k];
                    const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : w.size();
                    out.push_back("-" + w.substr(at, end - at));
                    if (end - at == 1 && is_short_value(w[at])) {
                        if (end < w.size()) out.push_back(w.substr(end));
                        else next_is_value = true;
                        break;
                    }
                }
                continue;
            }
            if (starts.size() == 1) {
                next_is_value = w.size() == 2 && is_short_value(w[1]);
                out.push_back(std::move(w));
                continue;
            }
        }
        out.push_back(std::move(w));
    }
    return out;
}

namespace {

// ---- one segment ---------------------------------------------------------------------------

struct DataPart {
    std::string text;
    bool urlencoded = false;
    bool json = false;  // given with --json
};

struct CurlSegment {
    std::vector<std::string> urls;
    std::optional<model::Method> explicit_method;
    model::StringMap headers;
    // --url-query arguments as they go into the URL's query.
    std::vector<std::string> url_query;
    // -u's value, --oauth2-bearer's token, and the methods of --basic, --digest, --ntlm,
    // --negotiate and --anyauth (and their --no- forms): curl sends the credentials at once only
    // for Basic alone (or no method named) and the token only for Bearer alone.
    std::optional<std::string> user;
    std::optional<std::string> bearer;
    unsigned auth_methods = 0;
    bool aws_sigv4 = false;
    std::optional<std::string> user_agent;
    // The first option words that ask for HEAD and for a body: curl refuses the two together.
    std::string head_word;
    std::string body_word;
    // The first option words of each kind of request body: data (-d and its kin), a form (-F)
    // and an upload (-T); curl refuses any two kinds together, and an upload with HEAD.
    std::string data_word;
    std::string form_option_word;
    std::string upload_word;
    std::vector<DataPart> data_parts;
    std::vector<model::FormDataPart> form_parts;
    std::vector<std::string> cookies;
    std::vector<std::string> warnings;
    // Header names given as "Name:" (any letter case): curl then leaves out its own header.
    std::vector<std::string> removed_headers;
    // A data argument that names a file: it still makes the request send a body.
    bool data_from_file = false;
    // -g: the URLs are sent as written, without curl's globbing.
    bool globoff = false;
    bool get = false;
    bool head = false;
    bool upload = false;
    bool json = false;
};

std::string trimmed(std::string_view s) { return std::string(base::trim_unicode_space(s)); }

bool same_header_name(std::string_view a, std::string_view b) { return base::ascii_iequals(a, b); }

bool has_header(const CurlSegment& seg, std::string_view name) {
    for (const auto& [key, value] : seg.headers) {
        if (same_header_name(key, name)) return true;
    }
    for (const std::string& key : seg.removed_headers) {
        if (same_header_name(key, name)) return true;
    }
    return false;
}

// A header given again keeps every value in order, as one field: curl sends each of them.
void put_header(CurlSegment& seg, std::string name, std::string value) {
    auto [it, inserted] = seg.headers.try_emplace(std::move(name), value);
    if (inserted) return;
    it->second += same_header_name(it->first, "Cookie") ? "; " : ", ";
    it->second += value;
}

base::Status add_header(CurlSegment& seg, std::string_view value);

// The largest header file and the largest file of a form part read with "<" that an import reads.
constexpr std::size_t header_file_limit = std::size_t{1} << 20;
constexpr std::size_t form_file_limit = std::size_t{16} << 20;

// The text of a file that the command names, read as curl reads it when it runs: a relative path
// from the program's working folder. A file that cannot be read gives a note naming it.
std::optional<std::string> read_named_file(std::string_view path, std::size_t limit, std::string& failure) {
    if (path == "-") {
        failure = "standard input cannot be read at import";
        return std::nullopt;
    }
    auto text = base::read_utf8_file(std::filesystem::path(std::string(path)), limit);
    if (!text) {
        failure = text.error().message();
        return std::nullopt;
    }
    return std::move(*text);
}

// -H @file: one header per line, lines ended by a line feed or a carriage return, empty lines
// left out; a line that is no header is left out too, as curl leaves it out.
void add_header_file(CurlSegment& seg, std::string_view path) {
    std::string failure;
    const std::optional<std::string> text = read_named_file(path, header_file_limit, failure);
    if (!text) {
        seg.warnings.push_back(fmt::format("headers from file '{}' were not imported: {}", path, failure));
        return;
    }
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t end = rest.find_first_of("\r\n");
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const std::string header = trimmed(line);
        if (header.empty() || header.starts_with("@")) continue;
        if (header.find(':') == std::string::npos && !header.ends_with(";")) continue;
        (void)add_header(seg, header);
    }
}

base::Status add_header(CurlSegment& seg, std::string_view value) {
    const std::string text = trimmed(value);
    if (text.starts_with("@")) {
        add_header_file(seg, std::string_view(text).substr(1));
        return {};
    }
    const std::size_t colon = text.find(':');
    if (colon != std::string::npos) {
        std::string name = trimmed(std::string_view(text).substr(0, colon));
        std::string v = trimmed(std::string_view(text).substr(colon + 1));
        if (v.empty()) {
            seg.removed_headers.push_back(std::move(name));
            return {};
        }
        put_header(seg, std::move(name), std::move(v));
        return {};
    }
    if (text.ends_with(";")) {
        put_header(seg, trimmed(std::string_view(text).substr(0, text.size() - 1)), std::string());
        return {};
    }
    return base::fail(curl_error(fmt::format("invalid header '{}' (expected 'Name: value')", text)));
}

void add_data_arg(CurlSegment& seg, std::string text, bool urlencoded, bool check_file, bool json = false) {
    if (check_file) {
        const bool names_file = urlencoded ? (text.find('@') != std::string::npos && text.find('=') == std::string::npos)
                                           : text.starts_with("@");
        if (names_file) {
            seg.warnings.push_back(fmt::format("data from file '{}' is not supported; paste its content", text));
            seg.data_from_file = true;
            return;
        }
    }
    seg.data_parts.push_back(DataPart{std::move(text), urlencoded, json});
}

// One word of curl's form syntax from `s` at `i`, blanks around it left out: a text in double
// quotes (a backslash takes the next quote or backslash) up to its closing quote, or the text up
// to the next ";".
std::string form_word(std::string_view s, std::size_t& i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    const std::size_t start = i;
    if (i < s.size() && s[i] == '"') {
        std::size_t k = i + 1;
        std::string quoted;
        while (k < s.size() && s[k] != '"') {
            if (s[k] == '\\' && k + 1 < s.size() && (s[k + 1] == '"' || s[k + 1] == '\\')) ++k;
            quoted.push_back(s[k++]);
        }
        if (k < s.size()) {
            // What follows the closing quote up to the next ";" is left out, as curl does.
            i = s.find(';', k + 1);
            if (i == std::string_view::npos) i = s.size();
            return quoted;
        }
        i = start;
    }
    const std::size_t semi = s.find(';', i);
    const std::size_t stop = semi == std::string_view::npos ? s.size() : semi;
    std::string_view word = s.substr(i, stop - i);
    while (!word.empty() && (word.back() == ' ' || word.back() == '\t')) word.remove_suffix(1);
    i = stop;
    return std::string(word);
}

model::FormDataPart parse_form_arg(std::string_view arg, bool with_options, std::vector<std::string>& warnings) {
    const std::size_t eq = arg.find('=');
    model::FormDataPart part;
    part.name = trimmed(arg.substr(0, eq));
    const std::string_view content = eq == std::string_view::npos ? std::string_view() : arg.substr(eq + 1);
    if (!with_options) {
        part.value = std::string(content);
        return part;
    }
    std::size_t i = 0;
    while (i < content.size() && (content[i] == ' ' || content[i] == '\t')) ++i;
    const bool file = i < content.size() && (content[i] == '@' || content[i] == '<');
    const bool read_in = file && content[i] == '<';
    if (file) ++i;
    std::string value = form_word(content, i);
    std::optional<std::string> file_name;
    while (i < content.size()) {
        ++i;  // the ";"
        while (i < content.size() && (content[i] == ' ' || content[i] == '\t')) ++i;
        const std::string_view rest = content.substr(i);
        if (rest.starts_with("type=")) {
            i += 5;
            part.content_type = form_word(content, i);
        } else if (rest.starts_with("filename=")) {
            i += 9;
            file_name = form_word(content, i);
        } else {
            form_word(content, i);
        }
    }
    // A request's form part has no file name of its own: a file part is sent with the name of
    // its file, a text part with none. curl sends the given one for both, except for a part
    // read with "<", whose file name it leaves out.
    const std::string sent = file && !read_in ? std::filesystem::path(value).filename().string() : std::string();
    if (file_name && !read_in && !(file && *file_name == sent)) {
        warnings.push_back(fmt::format("the file name '{}' of form part '{}' is not kept: the part is sent {}", *file_name,
                                       part.name,
                                       sent.empty() ? std::string("without a file name")
                                                    : fmt::format("with the file name '{}'", sent)));
    }
    if (read_in) {
        // curl sends the file's content as a text part, without a file name.
        std::string failure;
        std::optional<std::string> content = read_named_file(value, form_file_limit, failure);
        if (!content) {
            warnings.push_back(fmt::format("form part '{}' was left empty: its content from file '{}' could not be read: {}",
                                           part.name, value, failure));
        }
        part.value = std::move(content).value_or(std::string());
        return part;
    }
    if (file) part.kind = model::FormDataKind::file;
    part.value = std::move(value);
    return part;
}

// RFC 3986 unreserved characters stay, a space becomes "+" (as curl writes it); every other byte
// is "%XX" in upper-case hexadecimal.
std::string percent_encode(std::string_view bytes) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

std::string urlencode_data_arg(std::string_view text) {
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) return percent_encode(text);
    if (eq == 0) return percent_encode(text.substr(1));
    return std::string(text.substr(0, eq + 1)) + percent_encode(text.substr(eq + 1));
}

// The data pieces of a segment as curl joins them into one body (or, with -G, one query): a
// --json piece follows the text before it directly, so that JSON given in pieces stays JSON; every
// other piece follows an "&", a --data-urlencode piece encoded.
std::string joined_data(const CurlSegment& seg) {
    std::string text;
    for (std::size_t k = 0; k < seg.data_parts.size(); ++k) {
        const DataPart& part = seg.data_parts[k];
        if (k > 0 && !part.json) text += '&';
        text += part.urlencoded ? urlencode_data_arg(part.text) : part.text;
    }
    return text;
}

void note_body_word(CurlSegment& seg, const std::string& word) {
    if (seg.body_word.empty()) seg.body_word = word;
    std::string& kind = word == "-F" || word == "--form" || word == "--form-string" ? seg.form_option_word : seg.data_word;
    if (kind.empty()) kind = word;
}

// curl's authentication methods, as bits of CurlSegment::auth_methods.
constexpr unsigned auth_basic = 1;
constexpr unsigned auth_digest = 2;
constexpr unsigned auth_ntlm = 4;
constexpr unsigned auth_negotiate = 8;
constexpr unsigned auth_bearer = 16;
constexpr unsigned auth_any = auth_basic | auth_digest | auth_ntlm | auth_negotiate | auth_bearer;

// The method bit of an option that names one (--no- forms included); 0 for any other option.
unsigned auth_method_flag(std::string_view word) {
    if (!word.starts_with("--")) return 0;
    word.remove_prefix(2);
    if (word.starts_with("no-")) word.remove_prefix(3);
    if (word == "basic") return auth_basic;
    if (word == "digest") return auth_digest;
    if (word == "ntlm" || word == "ntlm-wb") return auth_ntlm;
    if (word == "negotiate") return auth_negotiate;
    if (word == "anyauth") return auth_any;
    return 0;
}

// Options that change what curl sends, or where, that a request cannot carry: each gives a note
// naming the option (never its value, which may hold a proxy's credentials) and what is lost.
struct DroppedOption {
    std::string_view short_word;
    std::string_view long_word;
    std::string_view lost;
};
constexpr std::array<DroppedOption, 20> dropped_options{{
    {"", "--compressed", "the request does not ask for a compressed response (Accept-Encoding)"},
    {"-r", "--range", "the request sends no Range header"},
    {"-C", "--continue-at", "the request sends no Range header"},
    {"-z", "--time-cond", "the request sends no If-Modified-Since or If-Unmodified-Since header"},
    {"", "--tr-encoding", "the request sends no TE header"},
    {"", "--request-target", "the request's target is the path and query of its URL"},
    {"-0", "--http1.0", "the request is sent over HTTP/1.1"},
    {"-k", "--insecure", "the server's certificate is checked"},
    {"-x", "--proxy", "the request does not go through that proxy"},
    {"", "--preproxy", "the request does not go through that proxy"},
    {"", "--socks5", "the request does not go through that proxy"},
    {"", "--socks5-hostname", "the request does not go through that proxy"},
    {"", "--resolve", "the request goes to the address of its URL's host"},
    {"", "--connect-to", "the request goes to the address of its URL's host"},
    {"", "--unix-socket", "the request goes to the address of its URL's host"},
    {"-n", "--netrc", "no credentials are read from the .netrc file"},
    {"", "--netrc-optional", "no credentials are read from the .netrc file"},
    {"", "--netrc-file", "no credentials are read from the .netrc file"},
    {"-K", "--config", "the options in that file are not read"},
    {"-E", "--cert", "the request sends no client certificate"},
}};

// The --no- form of a flag takes its note back: "--compressed --no-compressed" asks for nothing.
void note_dropped_option(CurlSegment& seg, std::string_view word) {
    if (word.starts_with("--no-")) {
        const std::string flag = "--" + std::string(word.substr(5));
        for (const DroppedOption& d : dropped_options) {
            if (d.long_word != flag) continue;
            std::erase_if(seg.warnings, [&d](const std::string& w) {
                return w.starts_with(fmt::format("'{}' is not carried", d.long_word)) ||
                       (!d.short_word.empty() && w.starts_with(fmt::format("'{}' is not carried", d.short_word)));
            });
        }
        return;
    }
    for (const DroppedOption& d : dropped_options) {
        if (word != d.long_word && (d.short_word.empty() || word != d.short_word)) continue;
        std::string note = fmt::format("'{}' is not carried over: {}", word, d.lost);
        if (std::find(seg.warnings.begin(), seg.warnings.end(), note) == seg.warnings.end()) {
            seg.warnings.push_back(std::move(note));
        }
        return;
    }
}

base::Status read_segment(std::span<const std::string> words, CurlSegment& seg) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (!w.starts_with("-") || w == "-") {
            seg.urls.push_back(w);
            continue;
        }
        const bool long_form = w.starts_with("--");
        const bool takes_value = long_form ? is_long_value(std::string_view(w).substr(2))
                                           : (w.size() == 2 && is_short_value(w[1]));
        std::string value;
        if (takes_value) {
            if (i + 1 >= words.size()) return base::fail(curl_error(fmt::format("flag '{}' requires a value", w)));
            value = words[++i];
        }
        if (w == "-X" || w == "--request") {
            auto method = parse_import_method(value);
            if (!method) return base::fail(std::move(method.error()));
            seg.explicit_method = *method;
        } else if (w == "-H" || w == "--header") {
            if (auto r = add_header(seg, value); !r) return r;
        } else if (w == "-d" || w == "--data" || w == "--data-ascii" || w == "--data-binary") {
            note_body_word(seg, w);
            add_data_arg(seg, std::move(value), false, true);
        } else if (w == "--data-raw") {
            note_body_word(seg, w);
            add_data_arg(seg, std::move(value), false, false);
        } else if (w == "--data-urlencode") {
            note_body_word(seg, w);
            add_data_arg(seg, std::move(value), true, true);
        } else if (w == "--json") {
            note_body_word(seg, w);
            seg.json = true;
            add_data_arg(seg, std::move(value), false, true, true);
        } else if (w == "-F" || w == "--form") {
            note_body_word(seg, w);
            seg.form_parts.push_back(parse_form_arg(value, true, seg.warnings));
        } else if (w == "--form-string") {
            note_body_word(seg, w);
            seg.form_parts.push_back(parse_form_arg(value, false, seg.warnings));
        } else if (w == "-u" || w == "--user") {
            seg.user = std::move(value);
        } else if (w == "--oauth2-bearer") {
            seg.bearer = std::move(value);
            seg.auth_methods |= auth_bearer;
        } else if (const unsigned method = auth_method_flag(w); method != 0) {
            if (w == "--anyauth") seg.auth_methods = auth_any;
            else if (w == "--no-anyauth") {}
            else if (w.starts_with("--no-")) seg.auth_methods &= ~method;
            else seg.auth_methods |= method;
        } else if (w == "--aws-sigv4") {
            seg.aws_sigv4 = true;
        } else if (w == "-b" || w == "--cookie") {
            if (value.find('=') != std::string::npos) seg.cookies.push_back(std::move(value));
            else seg.warnings.push_back(fmt::format("cookie file '{}' was not imported", value));
        } else if (w == "-A" || w == "--user-agent") {
            seg.user_agent = std::move(value);
        } else if (w == "-e" || w == "--referer") {
            // ";auto" alone (curl's own Referer on redirects) and an empty value send none.
            std::string referer = trimmed(std::string_view(value).substr(0, value.find(';')));
            if (referer.empty()) seg.headers.erase("Referer");
            else seg.headers.insert_or_assign("Referer", std::move(referer));
        } else if (w == "--url-query") {
            // "+" gives the rest as it is; otherwise the value is encoded as --data-urlencode encodes it.
            seg.url_query.push_back(value.starts_with("+") ? value.substr(1) : urlencode_data_arg(value));
        } else if (w == "--url") {
            seg.urls.push_back(std::move(value));
        } else if (w == "-g" || w == "--globoff" || w == "--no-globoff") {
            seg.globoff = w != "--no-globoff";
        } else if (w == "-G" || w == "--get") {
            seg.get = true;
        } else if (w == "-I" || w == "--head") {
            seg.head = true;
            if (seg.head_word.empty()) seg.head_word = w;
        } else if (w == "-T" || w == "--upload-file") {
            seg.upload = true;
            if (seg.upload_word.empty()) seg.upload_word = w;
            seg.warnings.push_back(fmt::format("upload of '{}' (-T) is not supported; body left empty", value));
        } else if (long_form) {
            note_dropped_option(seg, w);
            const std::string_view name = std::string_view(w).substr(2);
            const bool known = takes_value || is_long_flag(name) || (name.starts_with("no-") && is_long_flag(name.substr(3)));
            if (!known) return base::fail(unsupported_flag(w));
        } else if (!(w.size() == 2 && (takes_value || is_short_flag(w[1])))) {
            return base::fail(unsupported_flag(w));
        } else {
            note_dropped_option(seg, w);
        }
    }
    return {};
}

// A URL without a scheme is read as curl reads it: as http.
std::string with_scheme(const std::string& url) {
    if (url.starts_with("{{")) return url;
    const std::size_t sep = url.find("://");
    if (sep != std::string::npos && sep > 0) {
        bool scheme = (url[0] >= 'a' && url[0] <= 'z') || (url[0] >= 'A' && url[0] <= 'Z');
        for (std::size_t k = 1; k < sep && scheme; ++k) {
            const char c = url[k];
            scheme = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                     c == '-' || c == '.';
        }
        if (scheme) return url;
    }
    return "http://" + url;
}

// The most addresses one URL's globbing pattern may give: each becomes a request of its own.
constexpr std::size_t glob_url_limit = 100;

bool is_ipv6_literal_at(std::string_view url, std::size_t open, std::size_t& close) {
    close = url.find(']', open);
    if (close == std::string_view::npos || close == open + 1) return false;
    const std::string_view inside = url.substr(open + 1, close - open - 1);
    const std::string_view address = inside.substr(0, inside.find('%'));
    if (address.find(':') == std::string_view::npos) return false;
    return std::all_of(address.begin(), address.end(), [](char c) {
        return hex_digit(c) >= 0 || c == ':' || c == '.';
    });
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The texts of one "[...]" range as curl makes them: letters "[a-z]" or numbers "[1-10]", each
// with an optional ":step"; numbers keep the width of a first number written with leading zeros.
std::optional<std::vector<std::string>> glob_range(std::string_view spec) {
    std::size_t step = 1;
    if (const std::size_t colon = spec.find(':'); colon != std::string_view::npos) {
        const std::string_view step_text = spec.substr(colon + 1);
        if (!all_digits(step_text) || step_text.size() > 9) return std::nullopt;
        step = std::stoul(std::string(step_text));
        if (step == 0) return std::nullopt;
        spec = spec.substr(0, colon);
    }
    const std::size_t dash = spec.find('-', 1);
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view from = spec.substr(0, dash);
    const std::string_view to = spec.substr(dash + 1);
    std::vector<std::string> out;
    auto is_letter = [](std::string_view t) {
        return t.size() == 1 && ((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z'));
    };
    if (is_letter(from) && is_letter(to)) {
        if (from[0] > to[0]) return std::nullopt;
        for (int c = from[0]; c <= to[0] && out.size() <= glob_url_limit; c += static_cast<int>(std::min<std::size_t>(step, 64))) {
            out.emplace_back(1, static_cast<char>(c));
        }
        return out;
    }
    if (!all_digits(from) || !all_digits(to) || from.size() > 18 || to.size() > 18) return std::nullopt;
    const unsigned long long first = std::stoull(std::string(from));
    const unsigned long long last = std::stoull(std::string(to));
    if (first > last) return std::nullopt;
    const std::size_t width = from.size() > 1 && from[0] == '0' ? from.size() : 0;
    for (unsigned long long n = first; n <= last && out.size() <= glob_url_limit; n += step) {
        out.push_back(fmt::format("{:0{}}", n, width));
        if (last - n < step) break;
    }
    return out;
}

// The addresses a URL stands for as curl expands its globbing pattern: "{a,b}" gives one address
// per text of the set, "[1-3]" and "[a-c]" one per step of the range, several patterns every
// combination, left to right; "[]", an IPv6 address in brackets and a bracket or brace escaped
// with a backslash are kept as they are. A pattern curl refuses is refused with its reason.
base::Result<std::vector<std::string>> expand_url_glob(const std::string& url) {
    std::vector<std::string> out{std::string()};
    auto refuse = [&url](std::string_view why) {
        return base::fail(curl_error(fmt::format("curl refuses the URL '{}': {}; add -g to send it as written", url, why)));
    };
    auto append = [&out](std::string_view text) {
        for (std::string& u : out) u += text;
    };
    auto multiply = [&out](const std::vector<std::string>& texts) {
        std::vector<std::string> next;
        next.reserve(out.size() * texts.size());
        for (const std::string& u : out) {
            for (const std::string& t : texts) next.push_back(u + t);
        }
        out = std::move(next);
    };
    std::size_t i = 0;
    while (i < url.size()) {
        const char c = url[i];
        if (c == '\\' && i + 1 < url.size() && std::string_view("{}[]").find(url[i + 1]) != std::string_view::npos) {
            append(std::string_view(url).substr(i + 1, 1));
            i += 2;
            continue;
        }
        if (c == '[') {
            std::size_t close = 0;
            if (i + 1 < url.size() && url[i + 1] == ']') {
                append("[]");
                i += 2;
                continue;
            }
            if (is_ipv6_literal_at(url, i, close)) {
                append(std::string_view(url).substr(i, close + 1 - i));
                i = close + 1;
                continue;
            }
            close = url.find(']', i);
            if (close == std::string::npos) return refuse("a '[' without its ']'");
            const auto texts = glob_range(std::string_view(url).substr(i + 1, close - i - 1));
            if (!texts) return refuse(fmt::format("'{}' is no range", url.substr(i, close + 1 - i)));
            if (texts->size() > glob_url_limit || out.size() * texts->size() > glob_url_limit) break;
            multiply(*texts);
            i = close + 1;
            continue;
        }
        if (c == '{') {
            std::vector<std::string> texts{std::string()};
            std::size_t k = i + 1;
            bool closed = false;
            while (k < url.size()) {
                const char d = url[k];
                if (d == '\\' && k + 1 < url.size()) {
                    texts.back().push_back(url[k + 1]);
                    k += 2;
                    continue;
                }
                if (d == '{' || d == '[') return refuse("a pattern inside a '{...}' set");
                if (d == '}') {
                    closed = true;
                    break;
                }
                if (d == ',') texts.emplace_back();
                else texts.back().push_back(d);
                ++k;
            }
            if (!closed) return refuse("a '{' without its '}'");
            if (texts.size() > glob_url_limit || out.size() * texts.size() > glob_url_limit) break;
            multiply(texts);
            i = k + 1;
            continue;
        }
        if (c == '}' || c == ']') return refuse(fmt::format("a '{}' that closes nothing", c));
        append(std::string_view(url).substr(i, 1));
        ++i;
    }
    if (out.size() > glob_url_limit || i < url.size()) {
        return base::fail(curl_error(fmt::format("the URL '{}' stands for more than {} addresses; add -g to send it as written",
                                                 url, glob_url_limit)));
    }
    return out;
}

// The query text that -G data and --url-query add, as curl adds it: the data first, joined as
// curl joins it (joined_data), then each --url-query piece after an "&".
std::string added_query(const CurlSegment& seg) {
    std::string query;
    auto add = [&query](std::string_view piece) {
        if (!query.empty()) query += '&';
        query += piece;
    };
    if (seg.get && !seg.data_parts.empty()) query = joined_data(seg);
    for (const std::string& piece : seg.url_query) add(piece);
    return query;
}

// The URL with `query` added to its own query (before its fragment), so that the request sends
// the query bytes curl sends: a request's params would be encoded once more.
std::string with_query(std::string url, std::string_view query) {
    if (query.empty()) return url;
    const std::size_t hash = url.find('#');
    const std::size_t end = hash == std::string::npos ? url.size() : hash;
    const std::size_t mark = url.find('?');
    std::string added;
    if (mark == std::string::npos || mark > end) added = "?";
    else if (mark + 1 < end) added = "&";
    added += query;
    url.insert(end, added);
    return url;
}

// A user name and password, as curl sends them.
using Credentials = std::pair<std::string, std::string>;

// -u's value: the user name up to its first colon, the password after it (empty without one).
std::optional<Credentials> option_credentials(const std::optional<std::string>& user) {
    if (!user) return std::nullopt;
    const std::size_t colon = user->find(':');
    return Credentials{user->substr(0, colon), colon == std::string::npos ? std::string() : user->substr(colon + 1)};
}

// A URL as written with its user information cut out, and that user information percent-decoded
// as curl decodes it: "https://u:p%40w@h/x" gives "https://h/x" and the credentials u and p@w. A
// URL without a scheme is read from its start, as curl reads it; a {{placeholder}} URL has none.
std::pair<std::string, std::optional<Credentials>> split_url_credentials(const std::string& url) {
    if (url.starts_with("{{")) return {url, std::nullopt};
    std::size_t start = 0;
    const std::size_t sep = url.find("://");
    if (sep != std::string::npos && with_scheme(url) == url) start = sep + 3;
    const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
    const std::size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start || at >= end) return {url, std::nullopt};
    const std::string_view info = std::string_view(url).substr(start, at - start);
    const std::size_t colon = info.find(':');
    Credentials credentials{base::percent_decode(info.substr(0, colon)),
                            colon == std::string_view::npos ? std::string() : base::percent_decode(info.substr(colon + 1))};
    return {url.substr(0, start) + url.substr(at + 1), std::move(credentials)};
}

// The request's auth from -u (or the URL's user information), --oauth2-bearer and the methods
// named; credentials that curl would send with a method a request does not have are left out,
// with a note, never sent as Basic.
std::optional<model::Auth> segment_auth(const CurlSegment& seg, const std::optional<Credentials>& user,
                                        std::vector<std::string>& warnings) {
    if (!user && !seg.bearer) return std::nullopt;
    std::string method;
    if (seg.aws_sigv4) {
        method = "AWS Signature Version 4 (--aws-sigv4)";
    } else if (seg.auth_methods == 0 || seg.auth_methods == auth_basic) {
        if (!user) return std::nullopt;
        // -u with a user name alone: curl asks for the password when it runs.
        if (seg.user && seg.user->find(':') == std::string::npos) {
            warnings.push_back(fmt::format("curl asks for the password of user '{}' when it runs; the request's "
                                           "password is empty",
                                           user->first));
        }
        return model::BasicAuth{user->first, user->second};
    } else if (seg.auth_methods == auth_bearer) {
        return model::BearerAuth{*seg.bearer};
    } else if (seg.auth_methods == auth_digest) {
        method = "Digest authentication (--digest)";
    } else if (seg.auth_methods == auth_ntlm) {
        method = "NTLM authentication (--ntlm)";
    } else if (seg.auth_methods == auth_negotiate) {
        method = "Negotiate authentication (--negotiate)";
    } else {
        method = "the authentication the server asks for (several methods named)";
    }
    const std::string what = user ? fmt::format("the credentials of user '{}'", user->first) : std::string("the bearer token");
    warnings.push_back(fmt::format("{} were not imported: curl sends them with {}, which a request here cannot do; "
                                   "the request has no auth",
                                   what, method));
    return std::nullopt;
}

// The most requests one pasted command makes, its URLs with the addresses of their patterns over
// all its --next segments: far above the few that a command is written for, and few enough that
// the collection made of them stays small (each request is a file of its own).
constexpr std::size_t max_curl_requests = 1000;

base::AppError too_many_requests() {
    return curl_error(fmt::format("the curl command makes more than {} requests (its URLs and the addresses of their "
                                  "patterns); import it in parts",
                                  max_curl_requests));
}

// The requests of one segment, appended to `out` (which holds those of the segments before it).
base::Status finish_segment(CurlSegment& seg, UsedPaths& used, std::vector<ImportedRequest>& out) {
    if (seg.urls.empty()) return base::fail(curl_error("curl command without URL"));
    const bool data = !seg.data_parts.empty() || seg.data_from_file;
    if (seg.head && ((data && !seg.get) || !seg.form_parts.empty())) {
        return base::fail(curl_error(fmt::format("curl refuses '{}' together with '{}': a request has one method, "
                                                 "HEAD or POST",
                                                 seg.head_word, seg.body_word)));
    }
    {
        std::vector<std::string_view> kinds;
        for (const std::string* word : {&seg.data_word, &seg.form_option_word, &seg.upload_word}) {
            if (!word->empty()) kinds.push_back(*word);
        }
        if (seg.head && !seg.upload_word.empty()) kinds.insert(kinds.begin(), seg.head_word);
        if (kinds.size() >= 2) {
            return base::fail(curl_error(fmt::format("curl refuses '{}' together with '{}': a request has one method and "
                                                     "one kind of body",
                                                     kinds[0], kinds[1])));
        }
    }
    model::Method method = model::Method::get;
    if (seg.explicit_method) method = *seg.explicit_method;
    else if (seg.head) method = model::Method::head;
    else if (seg.upload) method = model::Method::put;
    else if (data) method = seg.get ? model::Method::get : model::Method::post;
    else if (!seg.form_parts.empty() && !seg.get) method = model::Method::post;

    const std::string query = added_query(seg);
    // The auth note of each URL goes where the segment's notes stood when the auth was read.
    const std::size_t auth_note_at = seg.warnings.size();
    // -A's User-Agent, unless a header gives or removes it; an empty one sends none, as in curl.
    if (seg.user_agent && !seg.user_agent->empty() && !has_header(seg, "User-Agent")) {
        seg.headers.emplace("User-Agent", *seg.user_agent);
    }
    // The headers curl adds to a body of data, unless the command gives or removes them.
    const bool sends_data = seg.form_parts.empty() && !seg.get && (!seg.data_parts.empty() || seg.data_from_file);
    if (seg.json) {
        if (sends_data && !has_header(seg, "Content-Type")) seg.headers.try_emplace("Content-Type", "application/json");
        if (!has_header(seg, "Accept")) seg.headers.try_emplace("Accept", "application/json");
    } else if (sends_data && !has_header(seg, "Content-Type")) {
        seg.headers.try_emplace("Content-Type", "application/x-www-form-urlencoded");
    }
    // -b's cookies, joined with ";" as curl joins them; curl sends none of them when the command
    // gives a Cookie header (any letter case) of its own, or removes it.
    if (!seg.cookies.empty() && has_header(seg, "Cookie")) {
        seg.warnings.push_back("the cookies given with -b were not imported: curl does not send them beside the Cookie "
                               "header the command gives");
    } else if (!seg.cookies.empty()) {
        std::string joined;
        for (const std::string& c : seg.cookies) {
            if (!joined.empty()) joined += ";";
            joined += c;
        }
        seg.headers.emplace("Cookie", std::move(joined));
    }

    model::BodyMode body_mode = model::BodyMode::auto_;
    std::optional<base::Value> body;
    if (!seg.form_parts.empty()) {
        body_mode = model::BodyMode::formdata;
    } else if (!seg.data_parts.empty() && !seg.get) {
        body_mode = model::BodyMode::raw;
        body = base::Value(joined_data(seg));
    }

    std::vector<std::string> part_notes;
    for (const model::FormDataPart& part : seg.form_parts) {
        if (part.kind == model::FormDataKind::file && file_path_leaves_import(part.value)) {
            part_notes.push_back(file_part_outside_note(part.name, part.value));
        }
    }

    // The addresses curl sends to: each URL's globbing pattern expanded, unless -g is given or
    // the URL holds a {{placeholder}}, which is this program's and no pattern of curl's.
    std::vector<std::string> urls;
    for (const std::string& url : seg.urls) {
        if (seg.globoff || url.find("{{") != std::string::npos) {
            urls.push_back(url);
        } else {
            auto expanded = expand_url_glob(url);
            if (!expanded) return base::fail(std::move(expanded.error()));
            urls.insert(urls.end(), expanded->begin(), expanded->end());
        }
        if (out.size() + urls.size() > max_curl_requests) return base::fail(too_many_requests());
    }
    const std::optional<Credentials> option_user = option_credentials(seg.user);
    for (const std::string& written : urls) {
        // A URL's user information is sent as -u's value is (which wins over it), and is kept
        // out of the request's URL, name and file name.
        auto [url, url_user] = split_url_credentials(written);
        std::vector<std::string> warnings = seg.warnings;
        std::vector<std::string> auth_notes;
        const std::optional<model::Auth> auth = segment_auth(seg, option_user ? option_user : url_user, auth_notes);
        warnings.insert(warnings.begin() + static_cast<std::ptrdiff_t>(auth_note_at), auth_notes.begin(), auth_notes.end());
        warnings.insert(warnings.end(), part_notes.begin(), part_notes.end());
        std::string notes;
        for (const std::string& w : warnings) append_note_line(notes, w);
        model::Request request;
        request.name = fmt::format("{} {}", base::enum_name(method), url);
        request.notes = notes;
        request.method = method;
        request.url = with_query(with_scheme(url), query);
        request.headers = seg.headers;
        request.auth = auth;
        request.body = body;
        request.body_mode = body_mode;
        request.form_data = seg.form_parts;
        std::filesystem::path path = unique_request_path(used, "", request.name);
        out.push_back(ImportedRequest{std::move(path), std::move(request)});
    }
    return {};
}

}  // namespace

base::Result<ImportedCollection> import_curl(std::string_view text) {
    bool more_commands = false;
    auto split = split_curl_words(text, &more_commands);
    if (!split) return base::fail(std::move(split.error()));
    const std::vector<std::string> words = expand_option_words(std::move(*split));
    if (words.empty() || words.front() != "curl") {
        return base::fail(curl_error("curl command must start with 'curl'"));
    }
    ImportedCollection out;
    out.name = "curl-import";
    UsedPaths used;
    std::size_t start = 1;
    while (true) {
        std::size_t end = start;
        while (end < words.size() && words[end] != "--next" && words[end] != "-:") ++end;
        CurlSegment seg;
        const std::span<const std::string> segment(words.data() + start, end - start);
        if (auto r = read_segment(segment, seg); !r) return base::fail(std::move(r.error()));
        if (auto r = finish_segment(seg, used, out.requests); !r) return base::fail(std::move(r.error()));
        if (end >= words.size()) break;
        start = end + 1;
    }
    if (more_commands) {
        for (ImportedRequest& entry : out.requests) {
            append_note_line(entry.request.notes, "the text holds more than one command; only the first curl command was imported");
        }
    }
    return out;
}

}  // namespace kv::import
