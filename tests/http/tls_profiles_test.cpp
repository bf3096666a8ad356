// Profile domains in normal form, which profile a URL gets, and the two client caches, against
// an HTTPS server that asks for a client certificate.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "base/app_error.hpp"
#include "base/runtime.hpp"
#include "http/tls_profiles.hpp"
#include "support/http_servers.hpp"
#include "support/temp_folder.hpp"

namespace {

using kv::http::ClientCacheCell;
using kv::http::SettingsCell;
using kv::settings::TlsProfile;

// The full text is compared, so a change to the wording in the validator has to be made here too.
constexpr std::string_view refused = "enter a domain such as api.example.com or *.example.com";

// Inputs fall into three groups: accepted and normalised, refused with the sample message, and
// refused by the URL parser with another message under the same code.
TEST(TlsDomain, NormalFormAndRefusals) {
    struct Case {
        std::string_view input;
        std::optional<std::string_view> normal;  // absent: refused with the sample message
    };
    const Case cases[] = {
        {"api.example.com", "api.example.com"},
        {"  *.Example.COM \u3000", "*.example.com"},
        {"API.Example.com", "api.example.com"},
        {"127.0.0.1", "127.0.0.1"},
        {"0x7f.1", "127.0.0.1"},
        {"b\xC3\xBC" "cher.de", "xn--bcher-kva.de"},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"*.", std::nullopt},
        {"example.com:8443", std::nullopt},
        {"example.com/path", std::nullopt},
        {"user@example.com", std::nullopt},
        {"a?b", std::nullopt},
        {"a#b", std::nullopt},
        {".example.com", std::nullopt},
        {"example.com.", std::nullopt},
        {"*..example.com", std::nullopt},
        {"[::1]", std::nullopt},
        {"::1", std::nullopt},
    };
    // The ASSERT lines end the whole test at the first wrong outcome, because the lines after them
    // read the value or the error, and just one of the two exists.
    for (const Case& c : cases) {
        auto got = kv::http::validate_tls_domain(c.input);
        if (c.normal) {
            ASSERT_TRUE(got) << c.input << ": " << kv::base::app_error_debug(got.error());
            EXPECT_EQ(*got, *c.normal) << c.input;
        } else {
            ASSERT_FALSE(got) << c.input << " gave " << *got;
            EXPECT_EQ(got.error().code, "invalid_tls_domain");
            EXPECT_EQ(got.error().message, refused) << c.input;
            EXPECT_FALSE(got.error().detail);
        }
    }
    // A host the URL parser refuses: the parser's text is the detail.
    auto bad = kv::http::validate_tls_domain("exa mple.com");
    // The space inside the host gets past the checks that give the sample message, so the refusal
    // carries a different message and a detail.
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, "invalid_tls_domain");
    EXPECT_EQ(bad.error().message, "invalid TLS domain");
    EXPECT_TRUE(bad.error().detail);
}

// The tag ends up in both file paths, so certificate_path tells which profile was picked even when
// two share a domain. The paths are made up; choosing a profile does not need the files.
TlsProfile profile(std::string domain, std::string tag = "") {
    return TlsProfile{std::move(domain), "/c" + tag, "/k" + tag, std::nullopt};
}

TEST(TlsProfileForUrl, ExactBeatsWildcardLongerSuffixWinsLaterOfEqualWins) {
    SettingsCell settings;
    // The two *.example.com entries differ just in their tag, and the later one, w2, has to win.
    // The lock is held for this one statement, so the lookups below can take it again.
    settings.lock()->tls_profiles = {profile("*.example.com", "w"), profile("api.example.com", "exact"),
                                     profile("*.eu.example.com", "eu"), profile("*.example.com", "w2"),
                                     profile("127.0.0.1", "ip")};
    struct Case {
        std::string_view url;
        std::optional<std::string_view> certificate;
    };
    // x.eu.example.com fits both wildcards and gets the longer suffix, eu. eu.example.com has no
    // label in front of that suffix, so it falls back to *.example.com. A wildcard spans several
    // labels (a.b) but covers neither the bare domain nor badexample.com, where no dot precedes
    // the suffix. Port and letter case don't matter, and plain http gets no profile.
    const Case cases[] = {
        {"https://api.example.com/x", "/cexact"},
        {"https://API.EXAMPLE.com:8443/x", "/cexact"},
        {"https://other.example.com", "/cw2"},
        {"https://a.b.example.com", "/cw2"},
        {"https://x.eu.example.com", "/ceu"},
        {"https://eu.example.com", "/cw2"},
        {"https://example.com", std::nullopt},
        {"https://badexample.com", std::nullopt},
        {"http://api.example.com", std::nullopt},
        {"https://127.0.0.1:9/", "/cip"},
    };
    for (const Case& c : cases) {
        // The result has two layers: the outer one fails for a bad URL, the inner one is empty
        // when no profile fits.
        auto got = kv::http::tls_profile_for_url(settings, c.url);
        ASSERT_TRUE(got) << c.url;
        if (c.certificate) {
            ASSERT_TRUE(*got) << c.url;
            EXPECT_EQ((*got)->certificate_path, *c.certificate) << c.url;
        } else {
            EXPECT_FALSE(*got) << c.url << " got " << (*got)->certificate_path;
        }
    }
    auto bad = kv::http::tls_profile_for_url(settings, "not a url");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, "invalid_url");
    EXPECT_EQ(bad.error().message, "request URL is invalid");
    EXPECT_TRUE(bad.error().detail);
}

TEST(TlsProfileEdit, ReplacesOneDomainAndKeepsTheListSorted) {
    kv::settings::AppSettings s;
    // a.com starts out twice. Putting a.com with tag 3 replaces both entries, so three remain
    // after c.com is added: a.com, b.com, c.com.
    s.tls_profiles = {profile("b.com"), profile("a.com", "1"), profile("a.com", "2")};
    kv::http::put_tls_profile(s, profile("c.com"));
    kv::http::put_tls_profile(s, profile("a.com", "3"));
    ASSERT_EQ(s.tls_profiles.size(), 3u);
    EXPECT_EQ(s.tls_profiles[0].certificate_path, "/c3");
    EXPECT_EQ(s.tls_profiles[1].domain, "b.com");
    EXPECT_EQ(s.tls_profiles[2].domain, "c.com");
    kv::http::remove_tls_profile(s, "b.com");
    // Removing a domain that is not in the list changes nothing.
    kv::http::remove_tls_profile(s, "nothing.com");
    ASSERT_EQ(s.tls_profiles.size(), 2u);
    EXPECT_EQ(s.tls_profiles[1].domain, "c.com");
}

class TlsClients : public ::testing::Test {
protected:
    // Function statics are destroyed in reverse order, so curl's global state is set up before the
    // runtime and outlives it.
    static kv::base::Runtime& runtime() {
        static kv::http::CurlGlobal curl;
        static kv::base::Runtime rt(2, 2);
        return rt;
    }
    // The first call to runtime() starts curl, so it comes before a client is made. A fatal
    // failure here keeps the test body from running.
    void SetUp() override {
        runtime();
        auto made = kv::http::new_default_client();
        ASSERT_TRUE(made);
        default_client = *made;
    }
    // Declared first and so destroyed last: the certificate files outlive the clients built from
    // them.
    kv::test::TempFolder folder;
    SettingsCell settings;
    ClientCacheCell cache;
    // Kept apart from cache because a proxy client for the same profile is set up differently, for
    // example without a cookie jar.
    ClientCacheCell proxy_cache;
    kv::http::SharedClient default_client;
};

TEST_F(TlsClients, ProfileClientsAreBuiltOnceAndMissingFilesCacheNothing) {
    kv::test::TestPki pki(folder.path());
    TlsProfile p{"localhost", pki.client_cert.string(), pki.client_key.string(), pki.ca.string()};
    settings.lock()->tls_profiles = {p};

    auto plain = kv::http::cached_client_for_url(settings, cache, default_client, "http://localhost/x");
    ASSERT_TRUE(plain);
    // Without a matching profile the default client itself comes back.
    EXPECT_EQ(*plain, default_client);

    auto first = kv::http::cached_client_for_url(settings, cache, default_client, "https://localhost/x");
    // Case, port and path differ from the first URL, yet the same profile applies, so the cached
    // client is returned.
    auto second = kv::http::cached_client_for_url(settings, cache, default_client, "https://LOCALHOST:1/y");
    ASSERT_TRUE(first) << kv::base::app_error_debug(first.error());
    ASSERT_TRUE(second);
    EXPECT_EQ(*first, *second);
    EXPECT_NE(*first, default_client);
    // Cookies are shared between the profile's client and the default one.
    EXPECT_EQ((*first)->cookie_jar(), default_client->cookie_jar());
    EXPECT_EQ(cache.lock()->count(kv::http::tls_cache_key(p)), 1u);

    // Proxy clients: one per profile, one under the empty key for everything else.
    auto through = kv::http::cached_proxy_client_for_url(settings, proxy_cache, "https://localhost/");
    auto bare = kv::http::cached_proxy_client_for_url(settings, proxy_cache, "http://localhost/");
    auto bare2 = kv::http::cached_proxy_client_for_url(settings, proxy_cache, "https://elsewhere.test/");
    ASSERT_TRUE(through && bare && bare2);
    EXPECT_NE(*through, *bare);
    EXPECT_EQ(*bare, *bare2);
    EXPECT_FALSE((*bare)->follows_redirects());
    EXPECT_FALSE((*through)->cookie_jar());
    // Three lookups leave two entries, because bare and bare2 share one.
    EXPECT_EQ(proxy_cache.lock()->size(), 2u);

    // A profile whose key file is gone fails every send and leaves nothing behind.
    cache.lock()->clear();
    // With the cache emptied first, the next lookup has to build the client again and so needs the
    // key file.
    std::filesystem::remove(pki.client_key);
    // The second round shows that the first failure was not stored: it runs into the same error
    // again.
    for (int round = 0; round < 2; ++round) {
        auto gone = kv::http::cached_client_for_url(settings, cache, default_client, "https://localhost/");
        ASSERT_FALSE(gone);
        EXPECT_EQ(gone.error().code, "io_error");
        EXPECT_EQ(gone.error().message, "cannot access " + pki.client_key.string());
    }
    EXPECT_TRUE(cache.lock()->empty());
}

}  // namespace
