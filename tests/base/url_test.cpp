// What the rest of the program takes from the URL module beyond the conformance data: host kinds
// and values, origins, the wire form, hosts parsed on their own, the form-urlencoded
// serializer, and hostile inputs.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/url.hpp"

using namespace kv::base;

TEST(Url, HostKindsAndValues) {
    struct Case {
        const char* input;
        HostKind kind;
        const char* host;
    };
    // The number forms all reach one address: 0x7f and 0177 are 127, a last part such as the 1 in
    // "127.1" fills the bytes that remain, and 2130706433 is 0x7F000001. A domain is lowercased
    // and percent-decoded, while the opaque host keeps its capital and its "%2F". For file URLs
    // "localhost" becomes the empty host.
    const Case cases[] = {
        {"http://EXAMPLE.com./x", HostKind::domain, "example.com."},
        {"http://0x7f.1/", HostKind::ipv4, "127.0.0.1"},
        {"http://2130706433/", HostKind::ipv4, "127.0.0.1"},
        {"http://0177.0.0.01/", HostKind::ipv4, "127.0.0.1"},
        {"http://127.1/", HostKind::ipv4, "127.0.0.1"},
        {"http://[0:0::1]/", HostKind::ipv6, "[::1]"},
        {"http://[::ffff:127.0.0.1]/", HostKind::ipv6, "[::ffff:7f00:1]"},
        {"http://B\xC3\xBC" "cher.example/", HostKind::domain, "xn--bcher-kva.example"},
        {"http://%65xample.com/", HostKind::domain, "example.com"},
        {"sc://Opaque%2Fhost/", HostKind::opaque, "Opaque%2Fhost"},
        {"file:///etc/hosts", HostKind::empty, ""},
        {"file://localhost/etc/hosts", HostKind::empty, ""},
    };
    for (const auto& c : cases) {
        const auto url = parse_url(c.input);
        ASSERT_TRUE(url.has_value()) << c.input;
        // An empty host is still a host: the file cases must pass here with kind empty, unlike the
        // mailto URL below, which has none.
        ASSERT_TRUE(url->host.has_value()) << c.input;
        EXPECT_EQ(url->host->kind, c.kind) << c.input;
        EXPECT_EQ(url->host->text, c.host) << c.input;
        EXPECT_EQ(url->hostname(), c.host) << c.input;
    }
    // The address is one number with the first part in the highest byte: 127 gives 0x7F000000, and
    // the last part adds 1.
    EXPECT_EQ(parse_url("http://0x7f.1/")->host->ipv4, 0x7F000001u);
    // Eight 16-bit pieces in written order, so "::1" has its 1 in the last one.
    const std::array<std::uint16_t, 8> loopback{0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(parse_url("http://[::1]/")->host->ipv6, loopback);
    EXPECT_FALSE(parse_url("mailto:someone@example.com")->host.has_value());
}

TEST(Url, RefusalsCarryAFixedText) {
    struct Case {
        const char* input;
        const char* text;
    };
    const Case cases[] = {
        {"openapi.yaml", "relative URL without a base"},
        {"127.0.0.1:8080/x", "relative URL without a base"},
        {"http://[::1/", "unclosed IPv6 address"},
        {"http://[1::2::3]/", "invalid IPv6 address"},
        {"http://256.0.0.1/", "invalid IPv4 address"},
        {"http://a b/", "forbidden code point in host"},
        {"http://example.com:65536/", "port out of range"},
        {"http://example.com:8o/", "invalid port"},
        {"http://user@/", "missing host"},
        {"http://xn--a.\xC3\x9F/", "invalid domain name"},
    };
    for (const auto& c : cases) {
        const auto url = parse_url(c.input);
        ASSERT_FALSE(url.has_value()) << c.input;
        // The text is compared whole, so a message that quoted the input would fail.
        EXPECT_EQ(url.error().text, c.text) << c.input;
    }
    // "localhost:8080/x" is a URL of scheme "localhost" with an opaque path, not a host.
    const auto odd = parse_url("localhost:8080/x");
    ASSERT_TRUE(odd.has_value());
    EXPECT_EQ(odd->scheme, "localhost");
    EXPECT_TRUE(odd->opaque_path);
}

// Bytes that are not UTF-8 count as U+FFFD, one per maximal invalid subpart, wherever they are.
TEST(Url, InvalidUtf8CountsAsReplacementCharacter) {
    // The length 19 is given because the text holds a NUL, at which a plain C string would end.
    // \xFF is one invalid subpart and the cut-off \xE2\x82 another, hence two replacements before
    // the "?".
    const auto url = parse_url(std::string("http://h/a\xFF\xE2\x82?b\xC0#\0\x80", 19));
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->href(), "http://h/a%EF%BF%BD%EF%BF%BD?b%EF%BF%BD#%00%EF%BF%BD");
    // In the host of a special scheme the replacement character is refused, whether the bad byte
    // is raw or percent-encoded. An opaque host takes it and writes it percent-encoded.
    EXPECT_FALSE(parse_url("http://\xFF/").has_value());
    EXPECT_FALSE(parse_url("http://%FF/").has_value());
    EXPECT_EQ(parse_url("sc://\xFF/")->hostname(), "%EF%BF%BD");
}

TEST(Url, ResolvingAndWireForms) {
    // Capitals in scheme and host are lowered, and 443 is dropped as the default port of https, so
    // port is empty below.
    const auto base = parse_url("HTTPS://Api.Example.com:443/v1/users?page=2#top");
    ASSERT_TRUE(base.has_value());
    EXPECT_EQ(base->href(), "https://api.example.com/v1/users?page=2#top");
    EXPECT_EQ(base->href_without_fragment(), "https://api.example.com/v1/users?page=2");
    EXPECT_FALSE(base->port.has_value());

    struct Case {
        const char* location;
        const char* href;
    };
    // Against /v1/users, "next" replaces the last segment and "../" also removes "v1". A lone
    // query keeps the path, and the empty reference keeps path and query but loses "#top".
    const Case cases[] = {
        {"/login", "https://api.example.com/login"},
        {"next", "https://api.example.com/v1/next"},
        {"../a b?q=1 2", "https://api.example.com/a%20b?q=1%202"},
        {"?page=3", "https://api.example.com/v1/users?page=3"},
        {"//other.example:8443/x", "https://other.example:8443/x"},
        {"http://plain.example/", "http://plain.example/"},
        {"", "https://api.example.com/v1/users?page=2"},
    };
    for (const auto& c : cases) {
        const auto url = parse_url(c.location, *base);
        ASSERT_TRUE(url.has_value()) << c.location;
        EXPECT_EQ(url->href(), c.href) << c.location;
    }
    EXPECT_EQ(parse_url("sc:x?y#z")->href_without_fragment(), "sc:x?y");
    EXPECT_EQ(parse_url("http://h#z")->href_without_fragment(), "http://h/");
    // An empty query is not the same as none: its "?" stays when the fragment goes.
    EXPECT_EQ(parse_url("http://h?#z")->href_without_fragment(), "http://h/?");
    // A base given as text that fails is the failure.
    EXPECT_FALSE(parse_url("x", std::optional<std::string_view>("not a url")).has_value());
}

TEST(Url, Origins) {
    // The result is used unchecked, so each text given to this helper must parse.
    auto origin = [](const char* text) { return parse_url(text)->origin(); };
    EXPECT_EQ(origin("https://Example.com:443/a").serialize(), "https://example.com");
    EXPECT_EQ(origin("http://example.com:8080/a").serialize(), "http://example.com:8080");
    EXPECT_EQ(origin("file:///x").serialize(), "null");
    // A blob URL takes the origin of the URL inside its path.
    EXPECT_EQ(origin("blob:https://example.com/uuid").serialize(), "https://example.com");

    EXPECT_TRUE(same_origin(origin("http://a.example/x"), origin("HTTP://A.example:80/y?z")));
    // Hosts are compared as parsed, so two spellings of one address match. The three refusals
    // below differ in scheme, port and host in turn.
    EXPECT_TRUE(same_origin(origin("http://0x7f.1/"), origin("http://127.0.0.1/")));
    EXPECT_FALSE(same_origin(origin("http://a.example/"), origin("https://a.example/")));
    EXPECT_FALSE(same_origin(origin("http://a.example/"), origin("http://a.example:8080/")));
    EXPECT_FALSE(same_origin(origin("http://a.example/"), origin("http://b.example/")));
    // An opaque origin matches no other, so even two parses of the same data URL are of different
    // origin.
    EXPECT_FALSE(same_origin(origin("data:text/plain,x"), origin("data:text/plain,x")));
}

TEST(Url, HostsOnTheirOwn) {
    EXPECT_EQ(parse_host("Example.COM")->text, "example.com");
    EXPECT_EQ(parse_host("0x7f.1")->kind, HostKind::ipv4);
    EXPECT_EQ(parse_host("[::1]")->kind, HostKind::ipv6);
    // The literal is split because a hex escape takes every hex digit that follows: unsplit, the
    // "c" of "cher" would become part of \xBC.
    EXPECT_EQ(parse_host("B\xC3\xBC" "cher.de")->text, "xn--bcher-kva.de");
    EXPECT_FALSE(parse_host("").has_value());
    EXPECT_FALSE(parse_host("a/b").has_value());
    // A host whose last part is a number is read as IPv4, and five parts are too many, so it does
    // not fall back to a domain.
    EXPECT_FALSE(parse_host("1.2.3.4.5").has_value());
    // With true the host is read as opaque and "%2F" stays as written. Otherwise it would be
    // decoded to "/", which a host may not hold.
    EXPECT_EQ(parse_host("a%2Fb", true)->text, "a%2Fb");
    // The label passes in a host that is ASCII throughout, though the same label beside a
    // non-ASCII one is refused above.
    EXPECT_EQ(parse_host("xn--a")->text, "xn--a");
    EXPECT_EQ(parse_host("M\xC3\x9CNCHEN.de")->text, "xn--mnchen-3ya.de");
    // A special scheme's default port is dropped; a non-special scheme has none to drop.
    EXPECT_EQ(parse_url("wss://h:443/")->href(), "wss://h/");
    // 443 is the default of wss but not of ws, so here it is kept.
    EXPECT_EQ(parse_url("ws://h:443/")->port, 443);
    EXPECT_EQ(parse_url("sc://h:443/")->href(), "sc://h:443/");
}

TEST(Url, FormUrlencodedAndPercentEncoding) {
    struct Case {
        std::string bytes;
        const char* encoded;
    };
    // A space becomes "+", so a real "+" has to be written "%2B" to stay distinct. The NUL case
    // gives its length, or the string would be empty.
    const std::vector<Case> cases = {
        {"az AZ 09", "az+AZ+09"},
        {"*-._", "*-._"},
        {"!'()~", "%21%27%28%29%7E"},
        {"a+b&c=d%e", "a%2Bb%26c%3Dd%25e"},
        {"\xC3\xA9\x01\x7F", "%C3%A9%01%7F"},
        {std::string("\0", 1), "%00"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(form_urlencoded_byte_serialize(c.bytes), c.encoded) << c.bytes;
    // A pair with empty name and value still writes its "=", which leaves "=" alone between two
    // "&".
    const std::vector<std::pair<std::string, std::string>> pairs = {{"q", "a b"}, {"", ""}, {"x&y", "1=2"}};
    EXPECT_EQ(form_urlencoded_serialize(pairs), "q=a+b&=&x%26y=1%3D2");

    std::string out;
    // The two sets differ both ways: special_query encodes the "'" and leaves "/" and "?",
    // component does the reverse.
    percent_encode("a b/?#'", PercentEncodeSet::special_query, out);
    EXPECT_EQ(out, "a%20b/?%23%27");
    out.clear();
    percent_encode("a b/?#'", PercentEncodeSet::component, out);
    EXPECT_EQ(out, "a%20b%2F%3F%23'");
    // Hex digits of either case are decoded; a "%" without two hex digits behind it stays as it
    // is.
    EXPECT_EQ(percent_decode("%41%4a%zz%4"), "AJ%zz%4");
}

// Inputs far longer than any real URL, shaped to hit the parser's rescans (authority with many
// "@", path with many dot segments, long hosts); each must parse or fail without trouble.
TEST(Url, HostileLongInputs) {
    const std::size_t n = 1 << 20;
    std::string many_at = "http://";
    for (std::size_t i = 0; i < n / 2; ++i) many_at += "a@";
    many_at += "host/";
    const auto a = parse_url(many_at);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->hostname(), "host");
    // The last "@" ends the credentials, so the username is n/2 times "a" with n/2 - 1 "@" between
    // them, each written "%40". That is one byte for the first "a" and four for each further
    // "%40a".
    EXPECT_EQ(a->username.size(), 1 + (n / 2 - 1) * 4);

    std::string dots = "http://h/";
    // A ".." at the root has nothing to remove, so any number of them leaves the path at "/".
    for (std::size_t i = 0; i < n / 3; ++i) dots += "../";
    dots += "x";
    EXPECT_EQ(parse_url(dots)->pathname(), "/x");

    std::string deep = "http://h";
    for (std::size_t i = 0; i < n / 2; ++i) deep += "/a";
    // Each "/a" is two bytes, and n/2 of them make n.
    EXPECT_EQ(parse_url(deep)->pathname().size(), n);

    EXPECT_FALSE(parse_url("http://[" + std::string(n, ':') + "]/").has_value());
    // All digits makes this an IPv4 number far beyond 32 bits, which must be refused and not wrap
    // round. The same length in letters is a domain and passes.
    EXPECT_FALSE(parse_url("http://" + std::string(n, '1') + "/").has_value());
    EXPECT_TRUE(parse_url("http://" + std::string(n, 'a') + "/").has_value());
    std::string wide = "http://";
    for (std::size_t i = 0; i < n / 8; ++i) wide += "\xC3\xA9";
    // ICU refuses a label past its Punycode length limit (far beyond DNS's 63 bytes).
    const auto w = parse_url(wide + "/");
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().text, "invalid domain name");
    // Each quote and backtick grows to three bytes when encoded, so the output is about three
    // times the input.
    EXPECT_TRUE(parse_url("http://h/?" + std::string(n, '"') + "#" + std::string(n, '`')).has_value());
    // Blanks around the URL are trimmed before parsing, however many there are.
    EXPECT_TRUE(parse_url(std::string(n, ' ') + "http://h/" + std::string(n, '\t')).has_value());
}
