#include "import/curl.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/app_error.hpp"
#include "base/text.hpp"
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
// before a double quote or a line end) has its carets resolved.
std::string prepare_lines(std::string_view text) {
    std::string s;
    s.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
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

bool is_space_at(std::string_view s, std::size_t i, std::size_t len) {
    return base::trim_unicode_space(s.substr(i, len)).empty();
}

}  // namespace

base::Result<std::vector<std::string>> split_curl_words(std::string_view text, bool* more_commands) {
    const std::string s = prepare_lines(text);
    if (more_commands != nullptr) *more_commands = false;
    // The end of the first command: the rest of the text is another command.
    auto stop_here = [&](std::size_t at) {
        if (more_commands != nullptr) *more_commands = !base::trim_unicode_space(std::string_view(s).substr(at)).empty();
    };
    std::vector<std::string> words;
    std::string word;
    // A word is stored when it has characters or was written with quotes: '' and "" are empty
    // arguments, as a shell passes them.
    bool quoted = false;
    bool in_single = false;
    bool in_double = false;
    auto end_word = [&] {
        if (!word.empty() || quoted) words.push_back(std::move(word));
        word.clear();
        quoted = false;
    };
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (in_single) {
            if (c == '\'') in_single = false;
            else word.push_back(c);
            ++i;
            continue;
        }
        if (in_double) {
            if (c == '"') {
                in_double = false;
                ++i;
            } else if (c == '\\' && i + 1 < s.size()) {
                const char next = s[i + 1];
                // Inside double quotes a backslash escapes only these; before anything else
                // both characters stay.
                if (next == '\n') {
                } else if (next == '$' || next == '`' || next == '"' || next == '\\') {
                    word.push_back(next);
                } else {
                    word.push_back('\\');
                    word.push_back(next);
                }
                i += 2;
            } else {
                word.push_back(c);
                ++i;
            }
            continue;
        }
        if (c == '"') {
            in_double = true;
            quoted = true;
            ++i;
            continue;
        }
        if (c == '\'') {
            in_single = true;
            quoted = true;
            ++i;
            continue;
        }
        if (c == '\\') {
            if (i + 1 >= s.size()) {
                ++i;
                continue;
            }
            if (s[i + 1] == '\n') {
                i += 2;
                continue;
            }
            const std::size_t len = std::max<std::size_t>(1, base::decode_utf8(s, i + 1).length);
            word.append(s, i + 1, len);
            i += 1 + len;
            continue;
        }
        if (c == '$' && i + 1 < s.size() && s[i + 1] == '\'') {
            quoted = true;
            i += 2;
            bool closed = false;
            while (i < s.size()) {
                const char a = s[i];
                if (a == '\'') {
                    closed = true;
                    ++i;
                    break;
                }
                if (a != '\\') {
                    word.push_back(a);
                    ++i;
                    continue;
                }
                if (i + 1 >= s.size()) {
                    ++i;
                    break;
                }
                const char e = s[i + 1];
                i += 2;
                switch (e) {
                    case '0': word.push_back('\0'); break;
                    case 'a': word.push_back('\a'); break;
                    case 'b': word.push_back('\b'); break;
                    case 'e':
                    case 'E': word.push_back('\x1b'); break;
                    case 'f': word.push_back('\f'); break;
                    case 'n': word.push_back('\n'); break;
                    case 'r': word.push_back('\r'); break;
                    case 't': word.push_back('\t'); break;
                    case 'v': word.push_back('\v'); break;
                    case 'x': {
                        int value = -1;
                        if (i < s.size() && hex_digit(s[i]) >= 0) {
                            value = hex_digit(s[i++]);
                            if (i < s.size() && hex_digit(s[i]) >= 0) value = value * 16 + hex_digit(s[i++]);
                        }
                        if (value < 0) word.append("\\x");
                        else base::append_utf8(word, static_cast<char32_t>(value));
                        break;
                    }
                    default: {
                        // Any other character, a multi-byte one included, is taken as it is.
                        const std::size_t len = std::max<std::size_t>(1, base::decode_utf8(s, i - 1).length);
                        word.append(s, i - 1, len);
                        i += len - 1;
                        break;
                    }
                }
            }
            if (!closed) return base::fail(unterminated_quote());
            continue;
        }
        if (c == '#' && word.empty() && !quoted) {
            // A "#" that begins a word begins a comment up to the end of its line; a backslash
            // at the end of a comment continues nothing.
            const std::size_t eol = s.find('\n', i);
            i = eol == std::string::npos ? s.size() : eol;
            continue;
        }
        if (c == ';' || c == '|' || (c == '&' && i + 1 < s.size() && s[i + 1] == '&')) {
            stop_here(i);
            break;
        }
        if (c == '\n' && (!words.empty() || !word.empty() || quoted)) {
            // Once the command has begun, a line that begins with curl is the next command;
            // line breaks before it are white space.
            std::size_t next = i + 1;
            while (next < s.size() && (s[next] == ' ' || s[next] == '\t' || s[next] == '\n')) ++next;
            const std::string_view rest = std::string_view(s).substr(next);
            if (rest == "curl" || rest.starts_with("curl ") || rest.starts_with("curl\t") || rest.starts_with("curl\n")) {
                stop_here(next);
                break;
            }
        }
        const std::size_t len = std::max<std::size_t>(1, base::decode_utf8(s, i).length);
        if (is_space_at(s, i, len)) {
            end_word();
        } else {
            word.append(s, i, len);
        }
        i += len;
    }
    if (in_single || in_double) return base::fail(unterminated_quote());
    end_word();
    return words;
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
};

struct CurlSegment {
    std::vector<std::string> urls;
    std::optional<model::Method> explicit_method;
    model::StringMap headers;
    model::StringMap params;
    std::optional<model::Auth> auth;
    std::vector<DataPart> data_parts;
    std::vector<model::FormDataPart> form_parts;
    std::vector<std::string> cookies;
    std::vector<std::string> warnings;
    // Header names given as "Name:" (any letter case): curl then leaves out its own header.
    std::vector<std::string> removed_headers;
    // A data argument that names a file: it still makes the request send a body.
    bool data_from_file = false;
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

base::Status add_header(CurlSegment& seg, std::string_view value) {
    const std::string text = trimmed(value);
    if (text.starts_with("@")) return {};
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

void add_data_arg(CurlSegment& seg, std::string text, bool urlencoded, bool check_file) {
    if (check_file) {
        const bool names_file = urlencoded ? (text.find('@') != std::string::npos && text.find('=') == std::string::npos)
                                           : text.starts_with("@");
        if (names_file) {
            seg.warnings.push_back(fmt::format("data from file '{}' is not supported; paste its content", text));
            seg.data_from_file = true;
            return;
        }
    }
    seg.data_parts.push_back(DataPart{std::move(text), urlencoded});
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

void put_pair(model::StringMap& map, std::string_view piece) {
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) map.insert_or_assign(std::string(piece), std::string());
    else map.insert_or_assign(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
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
            add_data_arg(seg, std::move(value), false, true);
        } else if (w == "--data-raw") {
            add_data_arg(seg, std::move(value), false, false);
        } else if (w == "--data-urlencode") {
            add_data_arg(seg, std::move(value), true, true);
        } else if (w == "--json") {
            seg.json = true;
            add_data_arg(seg, std::move(value), false, true);
        } else if (w == "-F" || w == "--form") {
            seg.form_parts.push_back(parse_form_arg(value, true, seg.warnings));
        } else if (w == "--form-string") {
            seg.form_parts.push_back(parse_form_arg(value, false, seg.warnings));
        } else if (w == "-u" || w == "--user") {
            const std::size_t colon = value.find(':');
            seg.auth = model::BasicAuth{value.substr(0, colon),
                                        colon == std::string::npos ? std::string() : value.substr(colon + 1)};
        } else if (w == "--oauth2-bearer") {
            seg.auth = model::BearerAuth{std::move(value)};
        } else if (w == "-b" || w == "--cookie") {
            if (value.find('=') != std::string::npos) seg.cookies.push_back(std::move(value));
            else seg.warnings.push_back(fmt::format("cookie file '{}' was not imported", value));
        } else if (w == "-A" || w == "--user-agent") {
            seg.headers.insert_or_assign("User-Agent", std::move(value));
        } else if (w == "-e" || w == "--referer") {
            seg.headers.insert_or_assign("Referer", trimmed(std::string_view(value).substr(0, value.find(';'))));
        } else if (w == "--url-query") {
            std::string_view q = value;
            if (q.starts_with("+")) q.remove_prefix(1);
            put_pair(seg.params, q);
        } else if (w == "--url") {
            seg.urls.push_back(std::move(value));
        } else if (w == "-G" || w == "--get") {
            seg.get = true;
        } else if (w == "-I" || w == "--head") {
            seg.head = true;
        } else if (w == "-T" || w == "--upload-file") {
            seg.upload = true;
            seg.warnings.push_back(fmt::format("upload of '{}' (-T) is not supported; body left empty", value));
        } else if (long_form) {
            const std::string_view name = std::string_view(w).substr(2);
            const bool known = takes_value || is_long_flag(name) || (name.starts_with("no-") && is_long_flag(name.substr(3)));
            if (!known) return base::fail(unsupported_flag(w));
        } else if (!(w.size() == 2 && (takes_value || is_short_flag(w[1])))) {
            return base::fail(unsupported_flag(w));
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

base::Status finish_segment(CurlSegment& seg, UsedPaths& used, std::vector<ImportedRequest>& out) {
    if (seg.urls.empty()) return base::fail(curl_error("curl command without URL"));
    model::Method method = model::Method::get;
    if (seg.explicit_method) method = *seg.explicit_method;
    else if (seg.head) method = model::Method::head;
    else if (seg.upload) method = model::Method::put;
    else if (!seg.data_parts.empty() || seg.data_from_file) method = seg.get ? model::Method::get : model::Method::post;
    else if (!seg.form_parts.empty() && !seg.get) method = model::Method::post;

    if (seg.get) {
        for (const DataPart& part : seg.data_parts) {
            if (part.urlencoded) {
                put_pair(seg.params, part.text);
                continue;
            }
            std::string_view rest = part.text;
            while (true) {
                const std::size_t amp = rest.find('&');
                put_pair(seg.params, rest.substr(0, amp));
                if (amp == std::string_view::npos) break;
                rest = rest.substr(amp + 1);
            }
        }
    }
    // The headers curl adds to a body of data, unless the command gives or removes them.
    const bool sends_data = seg.form_parts.empty() && !seg.get && (!seg.data_parts.empty() || seg.data_from_file);
    if (seg.json) {
        if (sends_data && !has_header(seg, "Content-Type")) seg.headers.try_emplace("Content-Type", "application/json");
        if (!has_header(seg, "Accept")) seg.headers.try_emplace("Accept", "application/json");
    } else if (sends_data && !has_header(seg, "Content-Type")) {
        seg.headers.try_emplace("Content-Type", "application/x-www-form-urlencoded");
    }
    if (!seg.cookies.empty()) {
        std::string joined;
        for (const std::string& c : seg.cookies) {
            if (!joined.empty()) joined += "; ";
            joined += c;
        }
        auto it = seg.headers.find("Cookie");
        if (it != seg.headers.end()) it->second += "; " + joined;
        else seg.headers.emplace("Cookie", std::move(joined));
    }

    model::BodyMode body_mode = model::BodyMode::auto_;
    std::optional<base::Value> body;
    if (!seg.form_parts.empty()) {
        body_mode = model::BodyMode::formdata;
    } else if (!seg.data_parts.empty() && !seg.get) {
        body_mode = model::BodyMode::raw;
        std::string text;
        for (std::size_t k = 0; k < seg.data_parts.size(); ++k) {
            if (k > 0) text += '&';
            const DataPart& part = seg.data_parts[k];
            text += part.urlencoded ? urlencode_data_arg(part.text) : part.text;
        }
        body = base::Value(std::move(text));
    }

    std::string notes;
    for (const std::string& w : seg.warnings) append_note_line(notes, w);
    for (const model::FormDataPart& part : seg.form_parts) {
        if (part.kind == model::FormDataKind::file && file_path_leaves_import(part.value)) {
            append_note_line(notes, file_part_outside_note(part.name, part.value));
        }
    }

    for (const std::string& url : seg.urls) {
        model::Request request;
        request.name = fmt::format("{} {}", base::enum_name(method), url);
        request.notes = notes;
        request.method = method;
        request.url = with_scheme(url);
        request.headers = seg.headers;
        request.auth = seg.auth;
        request.params = seg.params;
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
