/*
 * Keeps cookies in memory after the rules of RFC 6265 and serves them to the client and the cookie
 * commands. A Set-Cookie line is parsed into a ParsedCookie, checked against the request URL and
 * put into the CookieStore, which replaces, deletes or evicts entries as needed. CookieStore
 * itself does no locking; CookieJar wraps it with a mutex, shared for reading and exclusive for
 * changes. The free functions at the end check text from the commands before it reaches the jar.
 */
#include "http/cookie_jar.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>

#include "base/app_error.hpp"
#include "base/http_grammar.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace kv::http {

namespace {

using base::fail;

bool is_ws(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_ws(std::string_view s) {
    while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
    return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ---- cookie dates (RFC 6265 section 5.1.1) ----------------------------------------------------

bool is_date_delimiter(unsigned char c) {
    // The colon (0x3A) is left out, so "08:49:37" stays one token, while the hyphen is a delimiter
    // and "06-Nov-94" falls into three.
    return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
}

// 1*2DIGIT (or 2*4DIGIT for years) at the start of the token, followed by a non-digit or the end.
std::optional<int> leading_number(std::string_view token, std::size_t min_digits, std::size_t max_digits,
                                  std::size_t* used = nullptr) {
    std::size_t n = 0;
    while (n < token.size() && is_digit(token[n])) ++n;
    // The whole run of digits is counted before the limit is applied, so "1994" is refused as a
    // day of at most two digits instead of being read as 19. Callers pass a limit of 4 or less,
    // which also keeps the value far from overflow.
    if (n < min_digits || n > max_digits) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < n; ++i) value = value * 10 + (token[i] - '0');
    if (used) *used = n;
    return value;
}

// hms-time: three 1*2DIGIT fields separated by ":", then anything that starts with a non-digit.
bool read_time(std::string_view token, int& h, int& m, int& s) {
    // For "08:49:37" the position moves 0, 3, 6 and the fields become 8, 49 and 37; "08:49" fails
    // for want of a second colon. The outputs are written only on success. Ranges are left to the
    // caller, so 99:99:99 passes here.
    std::array<int, 3> fields{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        std::size_t used = 0;
        auto v = leading_number(token.substr(at), 1, 2, &used);
        if (!v) return false;
        fields[i] = *v;
        at += used;
        if (i < 2) {
            if (at >= token.size() || token[at] != ':') return false;
            ++at;
        }
    }
    h = fields[0];
    m = fields[1];
    s = fields[2];
    return true;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Counts years from March, so that a leap day falls at the end of its year; January and
    // February belong to the year before. For 1970-01-01: y = 1969, era = 4, yoe = 369, doy = 306,
    // doe = 135080, and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // The -3 is converted to unsigned and wraps, but the sum wraps back: March gives 0, December
    // 9, January 10 and February 11.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Seconds since 1970 of a cookie date, or nothing when the text is no cookie date.
std::optional<std::int64_t> parse_cookie_date(std::string_view text) {
    static constexpr std::array<std::string_view, 12> months{"jan", "feb", "mar", "apr", "may", "jun",
                                                             "jul", "aug", "sep", "oct", "nov", "dec"};
    // Each token goes to the first field that is still open and fits, tried in the order time,
    // day, month, year. In "Sun, 06 Nov 1994 08:49:37 GMT", "Sun" and "GMT" fit nothing and are
    // passed over, and the rest gives 784111777. The order matters: a two-digit number is a day
    // first, and a year only once the day is found.
    bool found_time = false, found_day = false, found_month = false, found_year = false;
    int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_date_delimiter(static_cast<unsigned char>(text[i]))) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_date_delimiter(static_cast<unsigned char>(text[i]))) ++i;
        const std::string_view token = text.substr(start, i - start);
        // Delimiters at the end of the text leave an empty last token.
        if (token.empty()) continue;
        int h = 0, m = 0, s = 0;
        if (!found_time && read_time(token, h, m, s)) {
            found_time = true;
            hour = h;
            minute = m;
            second = s;
            continue;
        }
        if (!found_day) {
            if (auto v = leading_number(token, 1, 2)) {
                found_day = true;
                day = *v;
                continue;
            }
        }
        if (!found_month && token.size() >= 3) {
            bool matched = false;
            for (std::size_t k = 0; k < months.size(); ++k) {
                // Only the first three letters count, so "November" is read like "Nov".
                if (base::ascii_iequals(token.substr(0, 3), months[k])) {
                    found_month = true;
                    month = static_cast<int>(k) + 1;
                    matched = true;
                    break;
                }
            }
            if (matched) continue;
        }
        if (!found_year) {
            if (auto v = leading_number(token, 2, 4)) {
                found_year = true;
                year = *v;
                continue;
            }
        }
    }
    // Two-digit years: 94 becomes 1994 and 25 becomes 2025. A year that was never found is 0 and
    // becomes 2000 here, but the found_year check below still refuses the date.
    if (year >= 70 && year <= 99) year += 1900;
    if (year >= 0 && year <= 69) year += 2000;
    if (!found_time || !found_day || !found_month || !found_year) return std::nullopt;
    if (day < 1 || day > 31 || year < 1601 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    static constexpr std::array<int, 12> month_days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is 1 to 12 at this point, since only a match in the table sets it, so the index
    // stays in range.
    const int last = month == 2 && leap(year) ? 29 : month_days[static_cast<std::size_t>(month - 1)];
    if (day > last) return std::nullopt;
    // The day count is 64-bit, so the multiplication does not overflow for distant years.
    return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
           minute * 60 + second;
}

std::int64_t seconds_of(CookieClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// ---- matching (RFC 6265 sections 5.1.3 and 5.1.4) ---------------------------------------------

bool is_ip(const base::Host& host) { return host.kind == base::HostKind::ipv4 || host.kind == base::HostKind::ipv6; }

// For the domain "example.com", the host "a.example.com" matches but "badexample.com" does not,
// because the character before the suffix must be a dot. An IP address matches only itself. Both
// texts must already be in lower case.
bool domain_match(std::string_view host, bool host_is_ip, std::string_view domain) {
    if (host == domain) return true;
    if (host_is_ip || domain.empty() || host.size() <= domain.size()) return false;
    return host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

// The path up to, but without, its last slash: "/docs/list" gives "/docs", and "/list" gives "/".
std::string default_path(std::string_view uri_path) {
    if (uri_path.empty() || uri_path.front() != '/') return "/";
    const std::size_t last = uri_path.rfind('/');
    if (last == 0) return "/";
    return std::string(uri_path.substr(0, last));
}

bool path_match(std::string_view request_path, std::string_view cookie_path) {
    if (request_path == cookie_path) return true;
    if (!request_path.starts_with(cookie_path)) return false;
    // A prefix counts only at a segment border: "/docs" covers "/docs/a" but not "/docs2". The
    // index is in range, because a request path that starts with the cookie path and differs from
    // it must be longer.
    return cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/';
}

std::string request_path_of(const base::Url& url) {
    std::string path = url.pathname();
    if (path.empty()) path.push_back('/');
    return path;
}

bool secure_allowed(const base::Url& url) {
    // Plain http to a loopback host counts as secure enough, so Secure cookies work with a local
    // server.
    return url.scheme == "https" || (url.host && is_loopback_host(*url.host));
}

// ---- Set-Cookie parsing (RFC 6265 section 5.2) ------------------------------------------------

struct ParsedCookie {
    std::string name;
    std::string value;
    std::optional<std::string> domain;
    std::optional<std::string> path;
    // Absolute, in seconds since 1970, whereas max_age counts from the moment of storing. Both may
    // be set; store() decides which one holds.
    std::optional<std::int64_t> expires;
    std::optional<std::int64_t> max_age;
    bool secure = false;
    bool http_only = false;
};

std::expected<ParsedCookie, std::string> parse_set_cookie(std::string_view line) {
    ParsedCookie cookie;
    const std::size_t semi = line.find(';');
    const std::string_view pair = line.substr(0, semi);
    // Only the first "=" separates, so "a=b=c" is the name "a" with the value "b=c". An empty
    // value is accepted, an empty name is not.
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return std::unexpected("cookie has no name=value pair");
    cookie.name = std::string(trim_ws(pair.substr(0, eq)));
    cookie.value = std::string(trim_ws(pair.substr(eq + 1)));
    if (cookie.name.empty()) return std::unexpected("cookie name is empty");
    std::string_view rest = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
    // Attributes are read left to right and a later one replaces an earlier one of the same name.
    // Unknown and empty ones match no branch and are passed over.
    while (!rest.empty()) {
        const std::size_t next = rest.find(';');
        const std::string_view av = rest.substr(0, next);
        rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
        const std::size_t av_eq = av.find('=');
        const std::string_view key = trim_ws(av.substr(0, av_eq));
        const std::string_view value = av_eq == std::string_view::npos ? std::string_view() : trim_ws(av.substr(av_eq + 1));
        if (base::ascii_iequals(key, "expires")) {
            // A date that cannot be read is ignored and leaves an earlier Expires in place.
            if (auto t = parse_cookie_date(value)) cookie.expires = *t;
        } else if (base::ascii_iequals(key, "max-age")) {
            // A malformed Max-Age is skipped as if absent, so Expires can still apply.
            if (value.empty() || !(is_digit(value[0]) || value[0] == '-')) continue;
            const bool negative = value[0] == '-';
            const std::string_view digits = negative ? value.substr(1) : value;
            if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) continue;
            // Saturates: any delta beyond a few hundred years means "never" all the same.
            std::int64_t delta = 0;
            for (char d : digits) {
                // Digits stop being added above 100,000,000,000, so the result stays under about
                // 1.1 trillion and adding the current time to it cannot overflow.
                if (delta > 100'000'000'000LL) break;
                delta = delta * 10 + (d - '0');
            }
            cookie.max_age = negative ? -delta : delta;
        } else if (base::ascii_iequals(key, "domain")) {
            // An empty value is passed over; "." stands for an empty domain, which a later
            // Domain attribute still replaces and which the store reads as none.
            if (value.empty()) continue;
            std::string_view domain = value;
            if (domain.front() == '.') domain.remove_prefix(1);
            std::string lowered;
            for (char c : domain) lowered.push_back(base::ascii_lower(c));
            cookie.domain = std::move(lowered);
        } else if (base::ascii_iequals(key, "path")) {
            if (value.empty() || value.front() != '/') {
                // A later Path that is empty or relative also cancels an earlier good one; store()
                // then falls back to the default path of the URL.
                cookie.path.reset();
            } else {
                cookie.path = std::string(value);
            }
        } else if (base::ascii_iequals(key, "secure")) {
            cookie.secure = true;
        } else if (base::ascii_iequals(key, "httponly")) {
            cookie.http_only = true;
        }
    }
    return cookie;
}

// No ";", no code point below U+0020 and none of U+007F to U+009F.
bool clean_cookie_text(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        // Goes by code points, not bytes: the continuation bytes of ordinary UTF-8 text lie partly
        // in 0x80 to 0x9F and would be refused if tested one by one.
        const base::CodePoint cp = base::decode_utf8(text, i);
        if (cp.value == U';' || cp.value < 0x20 || (cp.value >= 0x7F && cp.value <= 0x9F)) return false;
        i += cp.length;
    }
    return true;
}

}  // namespace

bool is_loopback_host(const base::Host& host) {
    switch (host.kind) {
        case base::HostKind::domain:
            return host.text == "localhost" || host.text.ends_with(".localhost");
        case base::HostKind::ipv4:
            return (host.ipv4 >> 24) == 127;
        case base::HostKind::ipv6:
            return host.ipv6 == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
        case base::HostKind::opaque:
        case base::HostKind::empty: break;
    }
    return false;
}

// ---- the store --------------------------------------------------------------------------------

std::expected<void, std::string> CookieStore::store(std::string_view line, const base::Url& url,
                                                    CookieClock::time_point now) {
    // Checked before any parsing. The message spells out the limit, so the two have to change
    // together.
    if (line.size() > max_line_bytes) return std::unexpected("cookie is longer than 8192 bytes");
    if (!url.host || url.host->text.empty()) return std::unexpected("the URL has no host");
    auto parsed = parse_set_cookie(line);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const std::string& host = url.host->text;
    const bool host_ip = is_ip(*url.host);
    const std::int64_t now_s = seconds_of(now);

    StoredCookie cookie;
    cookie.name = std::move(parsed->name);
    cookie.value = std::move(parsed->value);
    if (parsed->max_age) {
        // Max-Age wins over Expires; zero or less means "expired now".
        if (*parsed->max_age <= 0) {
            // The smallest value lies before any clock reading, so the cookie counts as expired
            // below and deletes a stored one. With neither Max-Age nor Expires, expiry stays empty
            // and the cookie does not expire.
            cookie.expiry = std::numeric_limits<std::int64_t>::min();
        } else {
            cookie.expiry = now_s + *parsed->max_age;
        }
    } else if (parsed->expires) {
        cookie.expiry = *parsed->expires;
    }

    // A Domain attribute that is empty once its leading dot is gone leaves the cookie host-only.
    std::string domain;
    if (parsed->domain && !parsed->domain->empty()) {
        // A name in the host parser's form (IDNA and case as for URLs). An address is compared as
        // the text it was given in: an IP host matches only its own identical text, so "127.1"
        // or "2130706433" is a domain that 127.0.0.1 does not match.
        auto canonical = base::parse_host(*parsed->domain);
        if (!canonical) return std::unexpected("the Domain attribute is not a host");
        domain = is_ip(*canonical) ? *parsed->domain : canonical->text;
        // Without a public-suffix list: a Domain without an inner dot stands for a whole
        // top-level domain unless it is the request host itself.
        if (canonical->kind == base::HostKind::domain && domain.find('.') == std::string::npos) {
            // From "example.com", a Domain of "com" is refused. From "localhost", a Domain of
            // "localhost" is accepted, but the cookie becomes host-only and does not reach
            // "a.localhost".
            if (domain != host) return std::unexpected("the Domain attribute names a top-level domain");
            domain.clear();
        }
    }
    if (!domain.empty()) {
        // A host can set cookies for itself or a parent domain only: "a.example.com" may name
        // "example.com", but not "b.example.com".
        if (!domain_match(host, host_ip, domain)) return std::unexpected("the Domain attribute does not match the host");
        cookie.host_only = false;
        cookie.domain = std::move(domain);
    } else {
        cookie.host_only = true;
        // The host is kept even for a host-only cookie, because matching(), remove() and the
        // replacement check below all compare this field.
        cookie.domain = host;
    }
    cookie.path = parsed->path ? std::move(*parsed->path) : default_path(url.pathname());
    cookie.secure = parsed->secure;
    cookie.http_only = parsed->http_only;

    // A cookie whose expiry equals the current second is already expired; matching() uses the same
    // comparison.
    const bool expired = cookie.expiry && *cookie.expiry <= now_s;
    auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const StoredCookie& c) {
        // Name, domain and path together identify a cookie. host_only is not part of this, so a
        // host-only cookie and a domain cookie with the same three replace each other.
        return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
    });
    if (same != cookies_.end()) {
        if (expired) {
            // This is how a server deletes a cookie: it sends it again with a time in the past.
            cookies_.erase(same);
        } else {
            // The new cookie takes over both the creation number and the slot of the old one, so
            // the vector stays in creation order, which eviction and matching() rely on.
            cookie.creation = same->creation;
            *same = std::move(cookie);
        }
        return {};
    }
    // An expired cookie with nothing to replace is dropped here, before it could push out a live
    // one.
    if (expired) return {};
    cookie.creation = next_creation_++;
    cookies_.push_back(std::move(cookie));
    if (cookies_.size() > max_cookies) {
        // Expired cookies go first, then the oldest.
        std::erase_if(cookies_, [now_s](const StoredCookie& c) { return c.expiry && *c.expiry <= now_s; });
        // One insertion can exceed the limit by one at most, so removing the front entry, the
        // oldest, is enough.
        if (cookies_.size() > max_cookies) cookies_.erase(cookies_.begin());
    }
    return {};
}

// The result points into cookies_, so it is valid only until the store next changes. Callers hold
// the jar's lock for as long as they use it.
std::vector<const StoredCookie*> CookieStore::matching(const base::Url& url, CookieClock::time_point now) const {
    std::vector<const StoredCookie*> out;
    if (!url.host) return out;
    const std::string& host = url.host->text;
    const bool host_ip = is_ip(*url.host);
    const std::string path = request_path_of(url);
    const bool secure_ok = secure_allowed(url);
    const std::int64_t now_s = seconds_of(now);
    for (const StoredCookie& c : cookies_) {
        if (c.expiry && *c.expiry <= now_s) continue;
        // A host-only cookie needs the identical host; others also match subdomains.
        if (c.host_only ? host != c.domain : !domain_match(host, host_ip, c.domain)) continue;
        if (!path_match(path, c.path)) continue;
        if (c.secure && !secure_ok) continue;
        out.push_back(&c);
    }
    // The vector is in creation order; a stable sort by path length keeps it within each length.
    std::stable_sort(out.begin(), out.end(),
                     [](const StoredCookie* a, const StoredCookie* b) { return a->path.size() > b->path.size(); });
    return out;
}

bool CookieStore::remove(std::string_view domain, std::string_view path, std::string_view name) {
    // Compares exact text: the domain must be given as stored, in lower case and without a leading
    // dot.
    return std::erase_if(cookies_, [&](const StoredCookie& c) {
               return c.domain == domain && c.path == path && c.name == name;
           }) > 0;
}

// ---- the jar ----------------------------------------------------------------------------------

void CookieJar::store_response(std::span<const std::string> set_cookie_values, const base::Url& request_url) {
    // Responses without cookies return before the exclusive lock is taken, so they do not hold up
    // readers.
    if (set_cookie_values.empty()) return;
    const auto now = CookieClock::now();
    // One lock and one time for the whole response, so readers see either none or all of its
    // cookies.
    std::unique_lock lock(mutex_);
    for (const std::string& value : set_cookie_values) {
        if (!base::is_ascii_field_value(value)) continue;
        // A refused line is skipped; nothing reaches the send.
        static_cast<void>(store_.store(value, request_url, now));
    }
}

std::optional<std::string> CookieJar::header_for_url(const base::Url& url) const {
    std::string header;
    {
        std::shared_lock lock(mutex_);
        for (const StoredCookie* c : store_.matching(url, CookieClock::now())) {
            if (!header.empty()) header += "; ";
            header += c->name;
            header += '=';
            header += c->value;
        }
    }
    // No value rather than an empty one, so that send() adds no Cookie header at all.
    if (header.empty()) return std::nullopt;
    if (!base::is_field_value(header)) return std::nullopt;
    return header;
}

base::Status CookieJar::set_cookie(const base::Url& url, const CookieInput& cookie) {
    // Written as a Set-Cookie line, for example "sid=1; Path=/; Secure", so that it passes the
    // same parser and rules as a server's cookie. A ";" in a field would be read as the start of
    // an attribute, so set_cookie_for_url checks the fields first. Without an expiry or Domain,
    // the result is a host-only session cookie.
    std::string line = cookie.name + "=" + cookie.value + "; Path=" + cookie.path;
    if (cookie.secure) line += "; Secure";
    if (cookie.http_only) line += "; HttpOnly";
    std::unique_lock lock(mutex_);
    auto stored = store_.store(line, url, CookieClock::now());
    if (!stored) {
        return fail(base::app_error_with_detail("invalid_cookie", "cookie could not be stored", std::move(stored.error())));
    }
    return {};
}

std::vector<CookieDto> CookieJar::list(const base::Url& url) const {
    std::vector<CookieDto> out;
    std::shared_lock lock(mutex_);
    for (const StoredCookie* c : store_.matching(url, CookieClock::now())) {
        // Copied while the lock is held, since the pointers mean nothing after it. The last field
        // is true for a session cookie, one without an expiry.
        out.push_back(CookieDto{c->name, c->value, c->domain, c->path, c->secure, c->http_only, !c->expiry});
    }
    return out;
}

void CookieJar::remove(std::string_view domain, std::string_view path, std::string_view name) {
    std::unique_lock lock(mutex_);
    store_.remove(domain, path, name);
}

// Removes the cookies that would be sent to this URL, not all those of its host: clearing "/"
// leaves a cookie for "/docs" in place.
void CookieJar::clear(const base::Url& url) {
    std::unique_lock lock(mutex_);
    struct Key {
        std::string domain, path, name;
    };
    std::vector<Key> keys;
    // The keys are copied first, because each removal shifts the vector and would leave the
    // pointers from matching() wrong. The exclusive lock covers both steps.
    for (const StoredCookie* c : store_.matching(url, CookieClock::now())) keys.push_back({c->domain, c->path, c->name});
    for (const Key& k : keys) store_.remove(k.domain, k.path, k.name);
}

// ---- the operations of the commands -----------------------------------------------------------

base::Result<base::Url> cookie_url(std::string_view text) {
    // Parsed without a base URL, so a relative address fails here.
    auto url = base::parse_url(text);
    if (!url) {
        return fail(base::app_error_with_detail("invalid_url", "enter an absolute HTTP or HTTPS URL to manage cookies",
                                                std::string(url.error().text)));
    }
    if (url->scheme != "http" && url->scheme != "https") {
        return fail(base::app_error_new("invalid_url", "cookies require an HTTP or HTTPS URL"));
    }
    return std::move(*url);
}

base::Status set_cookie_for_url(CookieJar& jar, std::string_view url_text, const CookieInput& cookie) {
    auto url = cookie_url(url_text);
    if (!url) return fail(std::move(url.error()));
    // A token holds no "=", ";" or blank, so the name comes back unchanged when the jar parses the
    // line it builds.
    if (!base::is_token(cookie.name)) {
        return fail(base::app_error_new("invalid_cookie", "cookie name contains invalid characters"));
    }
    if (!clean_cookie_text(cookie.value)) {
        return fail(base::app_error_new("invalid_cookie", "cookie value contains invalid characters"));
    }
    // The parser would quietly replace a path without a leading slash by the default one; refusing
    // it here tells the user instead.
    if (cookie.path.empty() || cookie.path.front() != '/' || !clean_cookie_text(cookie.path)) {
        return fail(base::app_error_new("invalid_cookie", "cookie path must start with '/'"));
    }
    return jar.set_cookie(*url, cookie);
}

base::Result<std::vector<CookieDto>> list_cookies_for_url(const CookieJar& jar, std::string_view url_text) {
    auto url = cookie_url(url_text);
    if (!url) return fail(std::move(url.error()));
    return jar.list(*url);
}

base::Status delete_cookie(CookieJar& jar, std::string_view domain, std::string_view path, std::string_view name) {
    // Deleting a cookie that does not exist also succeeds, so the call can be repeated.
    jar.remove(domain, path, name);
    return {};
}

base::Status clear_cookies_for_url(CookieJar& jar, std::string_view url_text) {
    auto url = cookie_url(url_text);
    if (!url) return fail(std::move(url.error()));
    jar.clear(*url);
    return {};
}

}  // namespace kv::http
