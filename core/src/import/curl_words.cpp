#include "import/curl_words.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/app_error.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace kv::import {

namespace {

// curl's options: the letters and names of those that take the next word as their value, and of
// those that take none.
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

base::AppError unterminated_quote() {
    return base::app_error_from_string("import_error", "unterminated quote in curl command");
}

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

// The escape at `i` of a $'...' string (a backslash and the character after it) as bash reads
// it, its bytes appended to `raw` and `i` moved past it: \a \b \e \E \f \n \r \t \v \\ \' \" \?,
// octal \NNN, \xHH, \uHHHH, \UHHHHHHHH and \cX (control-X); a backslash before any other
// character stays with it.
void read_ansi_c_escape(std::string_view s, std::size_t& i, std::string& raw) {
    auto put = [&raw](std::uint32_t byte) { raw.push_back(static_cast<char>(byte & 0xFF)); };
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
}

// Bytes as text: UTF-8 as it is, and where they are no UTF-8 text, each byte outside a valid
// sequence as one character (U+0080 to U+00FF).
std::string bytes_as_text(std::string raw) {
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

// The text of a $'...' string, between its quotes, as bash makes it (read_ansi_c_escape). A NUL
// ends the string: bash keeps nothing after it. Escapes that give bytes which are no UTF-8 text
// give one character per byte.
std::string ansi_c_text(std::string_view s) {
    std::string raw;
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] != '\\' || i + 1 >= s.size()) {
            raw.push_back(s[i++]);
            continue;
        }
        read_ansi_c_escape(s, i, raw);
        if (const std::size_t nul = raw.find('\0'); nul != std::string::npos) {
            raw.resize(nul);
            break;
        }
    }
    return bytes_as_text(std::move(raw));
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

CurlOption curl_option(std::string_view word) {
    if (word.starts_with("--")) {
        const std::string_view name = word.substr(2);
        if (is_long_value(name)) return CurlOption::value;
        const bool flag = is_long_flag(name) || (name.starts_with("no-") && is_long_flag(name.substr(3)));
        return flag ? CurlOption::flag : CurlOption::unknown;
    }
    if (word.size() != 2 || word[0] != '-') return CurlOption::unknown;
    if (is_short_value(word[1])) return CurlOption::value;
    return is_short_flag(word[1]) ? CurlOption::flag : CurlOption::unknown;
}

}  // namespace kv::import
