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
#include "base/text_file.hpp"
#include "base/url.hpp"
#include "import/curl_glob.hpp"
#include "import/imported_collection.hpp"
#include "model/request_json.hpp"

namespace kv::import {

namespace {

base::AppError curl_error(std::string message) { return base::app_error_from_string("import_error", std::move(message)); }
base::AppError unsupported_flag(std::string_view flag) {
    return curl_error(fmt::format("unsupported curl flag '{}'", flag));
}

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

// A body option (-d and its kin, --json, -F, --form-string, -T) with its value read into the
// segment; false for any other option.
bool read_body_option(CurlSegment& seg, const std::string& w, std::string& value) {
    if (w == "-d" || w == "--data" || w == "--data-ascii" || w == "--data-binary") {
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
    } else if (w == "-T" || w == "--upload-file") {
        seg.upload = true;
        if (seg.upload_word.empty()) seg.upload_word = w;
        seg.warnings.push_back(fmt::format("upload of '{}' (-T) is not supported; body left empty", value));
    } else {
        return false;
    }
    return true;
}

// An auth option (-u, --oauth2-bearer, a method's option or its --no- form, --aws-sigv4) read
// into the segment; false for any other option.
bool read_auth_option(CurlSegment& seg, const std::string& w, std::string& value) {
    if (w == "-u" || w == "--user") {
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
    } else {
        return false;
    }
    return true;
}

base::Status read_segment(std::span<const std::string> words, CurlSegment& seg) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (!w.starts_with("-") || w == "-") {
            seg.urls.push_back(w);
            continue;
        }
        const CurlOption option = curl_option(w);
        std::string value;
        if (option == CurlOption::value) {
            if (i + 1 >= words.size()) return base::fail(curl_error(fmt::format("flag '{}' requires a value", w)));
            value = words[++i];
        }
        if (read_body_option(seg, w, value) || read_auth_option(seg, w, value)) continue;
        if (w == "-X" || w == "--request") {
            auto method = parse_import_method(value);
            if (!method) return base::fail(std::move(method.error()));
            seg.explicit_method = *method;
        } else if (w == "-H" || w == "--header") {
            if (auto r = add_header(seg, value); !r) return r;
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
        } else if (option == CurlOption::unknown) {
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

// curl's refusals of options that ask for two methods or two kinds of body at once.
base::Status check_one_method_and_body(const CurlSegment& seg) {
    const bool data = !seg.data_parts.empty() || seg.data_from_file;
    if (seg.head && ((data && !seg.get) || !seg.form_parts.empty())) {
        return base::fail(curl_error(fmt::format("curl refuses '{}' together with '{}': a request has one method, "
                                                 "HEAD or POST",
                                                 seg.head_word, seg.body_word)));
    }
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
    return {};
}

// The method curl sends: -X's, else the one the other options imply.
model::Method segment_method(const CurlSegment& seg) {
    const bool data = !seg.data_parts.empty() || seg.data_from_file;
    if (seg.explicit_method) return *seg.explicit_method;
    if (seg.head) return model::Method::head;
    if (seg.upload) return model::Method::put;
    if (data) return seg.get ? model::Method::get : model::Method::post;
    if (!seg.form_parts.empty() && !seg.get) return model::Method::post;
    return model::Method::get;
}

// The headers curl adds of its own accord, unless the command gives or removes them: -A's
// User-Agent (an empty one sends none, as in curl), the Content-Type of a body of data and
// --json's Accept, and -b's cookies.
void add_implied_headers(CurlSegment& seg) {
    if (seg.user_agent && !seg.user_agent->empty() && !has_header(seg, "User-Agent")) {
        seg.headers.emplace("User-Agent", *seg.user_agent);
    }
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
}

// The addresses curl sends to: each URL's globbing pattern expanded, unless -g is given or the
// URL holds a {{placeholder}}, which is this program's and no pattern of curl's. `made` requests
// come before them.
base::Result<std::vector<std::string>> segment_urls(const CurlSegment& seg, std::size_t made) {
    std::vector<std::string> urls;
    for (const std::string& url : seg.urls) {
        if (seg.globoff || url.find("{{") != std::string::npos) {
            urls.push_back(url);
        } else {
            auto expanded = expand_url_glob(url);
            if (!expanded) return base::fail(std::move(expanded.error()));
            urls.insert(urls.end(), expanded->begin(), expanded->end());
        }
        if (made + urls.size() > max_curl_requests) return base::fail(too_many_requests());
    }
    return urls;
}

// The requests of one segment, appended to `out` (which holds those of the segments before it).
base::Status finish_segment(CurlSegment& seg, UsedPaths& used, std::vector<ImportedRequest>& out) {
    if (seg.urls.empty()) return base::fail(curl_error("curl command without URL"));
    if (auto r = check_one_method_and_body(seg); !r) return r;
    const model::Method method = segment_method(seg);
    const std::string query = added_query(seg);
    // The auth note of each URL goes where the segment's notes stood when the auth was read.
    const std::size_t auth_note_at = seg.warnings.size();
    add_implied_headers(seg);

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

    auto urls = segment_urls(seg, out.size());
    if (!urls) return base::fail(std::move(urls.error()));
    const std::optional<Credentials> option_user = option_credentials(seg.user);
    for (const std::string& written : *urls) {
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