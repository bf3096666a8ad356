// The cookie store: parsing, dates, domains, paths, expiry and the hooks of a client.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/url.hpp"
#include "http/cookie_jar.hpp"

namespace {

using kv::http::CookieJar;

kv::base::Url jar_url(std::string_view text) {
    auto u = kv::base::parse_url(text);
    EXPECT_TRUE(u) << text;
    return u.value_or(kv::base::Url{});
}

std::string header(const CookieJar& jar, std::string_view at) { return jar.header_for_url(jar_url(at)).value_or("<none>"); }

void store(CookieJar& jar, std::string_view at, std::vector<std::string> lines) { jar.store_response(lines, jar_url(at)); }

TEST(CookieStore, DomainAttributeRules) {
    struct Case {
        const char* set_at;
        const char* line;
        const char* ask_at;
        const char* expected;
    };
    const Case cases[] = {
        // Host-only: the exact host, not the names below it.
        {"http://example.com/", "a=1", "http://example.com/", "a=1"},
        {"http://example.com/", "a=1", "http://www.example.com/", "<none>"},
        // A Domain cookie reaches the names below the domain; a leading dot and case do not matter.
        {"http://www.example.com/", "a=1; Domain=.Example.COM", "http://api.example.com/", "a=1"},
        {"http://www.example.com/", "a=1; Domain=example.com", "http://example.com/", "a=1"},
        // A Domain the host does not lie below is refused.
        {"http://example.com/", "a=1; Domain=other.com", "http://other.com/", "<none>"},
        // No public-suffix list, but a Domain without an inner dot stands for a top-level domain
        // and is refused unless it is the request host itself.
        {"http://api.example.com/", "a=1; Domain=com", "http://other.com/", "<none>"},
        {"http://api.example.com/", "a=1; Domain=com", "http://api.example.com/", "<none>"},
        {"http://localhost/", "a=1; Domain=localhost", "http://localhost/", "a=1"},
        {"http://localhost/", "a=1; Domain=localhost", "http://x.localhost/", "<none>"},
        // IP hosts match exactly: no suffix match, and only the Domain text identical to the host.
        {"http://10.0.0.1/", "a=1; Domain=0.0.1", "http://10.0.0.1/", "<none>"},
        {"http://10.0.0.1/", "a=1; Domain=0xa.0.0.1", "http://10.0.0.1/", "<none>"},
        {"http://10.0.0.1/", "a=1", "http://0xa.0.0.1/", "a=1"},
        {"http://10.0.0.1/", "a=1", "http://010.0.0.1/", "<none>"},  // octal: 8.0.0.1
        // An empty Domain value is ignored (host-only).
        {"http://example.com/", "a=1; Domain=", "http://example.com/", "a=1"},
        // Lines without a name are refused.
        {"http://example.com/", "=1", "http://example.com/", "<none>"},
        {"http://example.com/", "novalue", "http://example.com/", "<none>"},
    };
    for (const Case& c : cases) {
        CookieJar jar;
        store(jar, c.set_at, {c.line});
        EXPECT_EQ(header(jar, c.ask_at), c.expected) << c.set_at << " " << c.line << " -> " << c.ask_at;
    }
}

// What the Domain attribute makes of a cookie set by an IP host: host-only, a domain cookie, or
// nothing at all. The attribute is compared as text, so another form of the same address is a
// domain that the host does not match.
TEST(CookieStore, DomainAttributeOfAnIpHost) {
    struct Case {
        const char* line;
        const char* expected;  // "host-only", "domain" or "<none>"
    };
    const Case cases[] = {
        {"a=1; Domain=.", "host-only"},  // empty once the dot is gone: ignored
        {"a=1; Domain=127.0.0.1; Domain=.", "host-only"},  // the last Domain counts
        {"a=1; Domain=127.0.0.1", "domain"},
        {"a=1; Domain=.127.0.0.1", "domain"},
        {"a=1; Domain=0x7f.1", "<none>"},
        {"a=1; Domain=127.1", "<none>"},
        {"a=1; Domain=2130706433", "<none>"},
        {"a=1; Domain=0.1", "<none>"},
    };
    const auto now = kv::http::CookieClock::now();
    for (const Case& c : cases) {
        kv::http::CookieStore store;
        static_cast<void>(store.store(c.line, jar_url("http://127.0.0.1/"), now));
        const auto found = store.matching(jar_url("http://127.0.0.1/"), now);
        const std::string got = found.empty()        ? "<none>"
                                : found[0]->host_only ? "host-only"
                                                      : "domain";
        EXPECT_EQ(got, c.expected) << c.line;
        if (!found.empty()) {
            EXPECT_EQ(found[0]->domain, "127.0.0.1") << c.line;
        }
    }
}

TEST(CookieStore, PathRulesAndDefaultPath) {
    CookieJar jar;
    store(jar, "http://h.test/docs/page", {"d=1"});            // default path /docs
    store(jar, "http://h.test/", {"r=1; Path=/"});
    store(jar, "http://h.test/", {"x=1; Path=/docs/x"});
    store(jar, "http://h.test/", {"bad=1; Path=relative"});    // not "/...": default path "/"
    EXPECT_EQ(header(jar, "http://h.test/docs"), "d=1; r=1; bad=1");
    EXPECT_EQ(header(jar, "http://h.test/docs/x/y"), "x=1; d=1; r=1; bad=1");
    EXPECT_EQ(header(jar, "http://h.test/docsx"), "r=1; bad=1");
    EXPECT_EQ(header(jar, "http://h.test/"), "r=1; bad=1");
}

TEST(CookieStore, ExpiryMaxAgeOverExpiresAndRemoval) {
    CookieJar jar;
    const kv::base::Url at = jar_url("http://h.test/");
    const std::vector<std::string> lines{
        "past=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT",
        "future=1; Expires=Fri, 31 Dec 9999 23:59:59 GMT",
        "twodigit=1; expires=Wed, 09-Jun-38 10:18:14 GMT",
        "maxwins=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=3600",
        "maxzero=1; Max-Age=0; Expires=Fri, 31 Dec 9999 23:59:59 GMT",
        "badmax=1; Max-Age=12a",
        "baddate=1; Expires=Feb 30 2030 10:00:00",
    };
    jar.store_response(lines, at);
    const auto listed = jar.list(at);
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& c : listed) got.emplace_back(c.name, c.session);
    const std::vector<std::pair<std::string, bool>> expected{
        {"future", false}, {"twodigit", false}, {"maxwins", false}, {"badmax", true}, {"baddate", true}};
    EXPECT_EQ(got, expected);

    // The same (domain, path, name) replaces; an expiry in the past removes.
    store(jar, "http://h.test/", {"future=2"});
    store(jar, "http://h.test/", {"maxwins=; Max-Age=-1"});
    EXPECT_EQ(header(jar, "http://h.test/"), "future=2; twodigit=1; badmax=1; baddate=1");
}

TEST(CookieStore, SecureGoesToHttpsAndLoopbackHostsOnly) {
    struct Case {
        const char* host;
        bool loopback;
    };
    const Case cases[] = {{"localhost", true}, {"api.localhost", true}, {"127.0.0.1", true}, {"127.1.2.3", true},
                          {"[::1]", true},     {"example.com", false},  {"128.0.0.1", false}, {"localhost.com", false}};
    for (const Case& c : cases) {
        CookieJar jar;
        const std::string http = std::string("http://") + c.host + "/";
        const std::string https = std::string("https://") + c.host + "/";
        store(jar, http, {"s=1; Secure", "p=1"});
        EXPECT_EQ(header(jar, https), "s=1; p=1") << c.host;
        EXPECT_EQ(header(jar, http), c.loopback ? "s=1; p=1" : "p=1") << c.host;
    }
}

TEST(CookieStore, HookSkipsValuesOutsideVisibleAscii) {
    CookieJar jar;
    store(jar, "http://h.test/", {"a=caf\xc3\xa9", "b=1\x7f", "c=tab\there", "d=ok"});
    EXPECT_EQ(header(jar, "http://h.test/"), "c=tab\there; d=ok");
}

TEST(CookieStore, OverlongLinesAreRefusedAndTheStoreIsBounded) {
    kv::http::CookieStore store;
    const auto now = kv::http::CookieClock::now();
    const kv::base::Url at = jar_url("http://h.test/");
    EXPECT_FALSE(store.store("a=" + std::string(9000, 'x'), at, now));
    for (std::size_t i = 0; i < kv::http::CookieStore::max_cookies + 5; ++i) {
        ASSERT_TRUE(store.store("n" + std::to_string(i) + "=1", at, now));
    }
    EXPECT_EQ(store.size(), kv::http::CookieStore::max_cookies);
    const auto kept = store.matching(at, now);
    EXPECT_EQ(kept.back()->name, "n" + std::to_string(kv::http::CookieStore::max_cookies + 4));
    EXPECT_EQ(kept.front()->name, "n5") << "the oldest give way";
}

}  // namespace
