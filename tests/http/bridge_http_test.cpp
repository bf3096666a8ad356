// The cookie commands and the text download through one `kelvanore --bridge` session each.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "support/bridge_session.hpp"
#include "support/http_servers.hpp"
#include "support/program.hpp"
#include "support/temp_folder.hpp"

namespace {

// Talks to the program from outside: a call goes in as JSON and its reply is compared whole with
// an "ok" or "err" object built by the helpers below. Within a cookie test the session is kept, so
// each step sees the cookies that earlier steps left, and the order of the calls matters. The
// download tests add a local server that picks its answer by the request path. The last of them
// writes all its requests in one go and then checks the raw output lines.
const kv::test::Environment test_commands{{"KELVANORE_TEST_COMMANDS", "1"}};

using nlohmann::json;
using namespace std::chrono_literals;

// The detail is part of the object even when it is null, so a reply that left the key out would
// not compare equal.
json err(const char* code, const char* message, json detail = nullptr) {
    return json{{"err", {{"code", code}, {"message", message}, {"detail", detail}}}};
}
json ok(json value) { return json{{"ok", value}}; }
// The input form of a cookie, with five fields; a cookie given as an array is measured against
// that number.
json cookie(std::string name, std::string path, bool secure = false, std::string value = "v") {
    return json{{"name", name}, {"value", value}, {"path", path}, {"secure", secure}, {"httpOnly", false}};
}
// The listed form adds the domain and the session mark, which is true here because the input has
// no field for an expiry.
json dto(std::string name, std::string domain, std::string path, bool secure = false, std::string value = "v") {
    return json{{"name", name},     {"value", value},   {"domain", domain}, {"path", path},
                {"secure", secure}, {"httpOnly", false}, {"session", true}};
}

TEST(CookieCommands, EdgeCasesInOneSession) {
    kv::test::BridgeClient b(test_commands);
    // The check order: the URL first, then name, value, path.
    EXPECT_EQ(b.call("cookie_set", {{"url", "not a url"}, {"cookie", cookie("bad name", "api")}})["err"]["message"],
              "enter an absolute HTTP or HTTPS URL to manage cookies");
    EXPECT_EQ(b.call("cookie_set", {{"url", "ftp://h.test/"}, {"cookie", cookie("bad name", "api")}}),
              err("invalid_url", "cookies require an HTTP or HTTPS URL"));
    // Name, value and path are all wrong here. Each of the next two calls puts one more of them
    // right, so that the following check is the one that answers.
    EXPECT_EQ(b.call("cookie_set", {{"url", "http://h.test/"}, {"cookie", cookie("bad name", "api", false, "a;b")}}),
              err("invalid_cookie", "cookie name contains invalid characters"));
    // C2 85 is U+0085, a control character beyond ASCII, so looking for low byte values alone
    // would not find it.
    EXPECT_EQ(b.call("cookie_set", {{"url", "http://h.test/"}, {"cookie", cookie("n", "api", false, "a\xc2\x85")}}),
              err("invalid_cookie", "cookie value contains invalid characters"));
    EXPECT_EQ(b.call("cookie_set", {{"url", "http://h.test/"}, {"cookie", cookie("n", "api")}}),
              err("invalid_cookie", "cookie path must start with '/'"));
    // The path does begin with a slash; a semicolon in it gets the same answer as a missing slash.
    EXPECT_EQ(b.call("cookie_set", {{"url", "http://h.test/"}, {"cookie", cookie("n", "/a;b")}}),
              err("invalid_cookie", "cookie path must start with '/'"));
    // The 9000 bytes pass the character checks, so the refusal comes from storing the cookie, and
    // the limit is told in the detail.
    EXPECT_EQ(b.call("cookie_set", {{"url", "http://h.test/"}, {"cookie", cookie("big", "/", false, std::string(9000, 'x'))}}),
              err("invalid_cookie", "cookie could not be stored", "cookie is longer than 8192 bytes"));
    // An array is read by position, and three elements fall short of the five fields. Arguments
    // that cannot be read give a plain string as the error, without code or detail.
    const json short_array = b.call("cookie_set", {{"url", "http://h.test/"}, {"cookie", json::array({"n", "v", "/"})}});
    EXPECT_EQ(short_array["err"],
              "invalid args `cookie` for command `cookie_set`: invalid length 3, expected struct CookieInput with 5 elements");
    EXPECT_EQ(b.call("cookies_get", {{"url", "mailto:x@y"}}), err("invalid_url", "cookies require an HTTP or HTTPS URL"));
    EXPECT_EQ(b.call("cookies_clear", {{"url", "/relative"}})["err"]["code"], "invalid_url");

    // Paths: "/", "/a", "/b", an empty value; a Secure one on an ordinary host.
    for (const char* path : {"/", "/a", "/b"}) {
        // One name at three paths makes three cookies; none replaces another.
        EXPECT_EQ(b.call("cookie_set", {{"url", "http://h.test/"}, {"cookie", cookie("p", path)}}), ok(nullptr));
    }
    EXPECT_EQ(b.call("cookie_set", {{"url", "http://h.test/"}, {"cookie", cookie("empty", "/", false, "")}}), ok(nullptr));
    EXPECT_EQ(b.call("cookie_set", {{"url", "http://h.test/"}, {"cookie", cookie("s", "/", true)}}), ok(nullptr));
    // The longer path comes first, and equal paths keep the order in which they were set. The
    // cookie for "/b" does not match, and the Secure one is held back over http.
    EXPECT_EQ(b.call("cookies_get", {{"url", "http://h.test/a/x"}}),
              ok(json::array({dto("p", "h.test", "/a"), dto("p", "h.test", "/"), dto("empty", "h.test", "/", false, "")})));
    // Over https the Secure cookie joins the list, while "/a" no longer matches the root path.
    EXPECT_EQ(b.call("cookies_get", {{"url", "https://h.test/"}}),
              ok(json::array({dto("p", "h.test", "/"), dto("empty", "h.test", "/", false, ""), dto("s", "h.test", "/", true)})));

    // Secure over http reaches loopback hosts only.
    EXPECT_EQ(b.call("cookie_set", {{"url", "http://127.3.4.5/"}, {"cookie", cookie("s", "/", true)}}), ok(nullptr));
    // The whole 127 block counts as loopback, not just 127.0.0.1.
    EXPECT_EQ(b.call("cookies_get", {{"url", "http://127.3.4.5/"}}), ok(json::array({dto("s", "127.3.4.5", "/", true)})));

    // Delete is byte for byte; a near miss removes nothing and still answers null.
    EXPECT_EQ(b.call("cookie_delete", {{"domain", "h.test"}, {"path", "/b "}, {"name", "p"}}), ok(nullptr));
    EXPECT_EQ(b.call("cookie_delete", {{"domain", "h.test"}, {"path", "/"}, {"name", "empty"}}), ok(nullptr));

    // Clear for /a removes what /a would send ("/" and "/a", not the Secure one over http) and keeps "/b".
    EXPECT_EQ(b.call("cookies_clear", {{"url", "http://h.test/a"}}), ok(nullptr));
    // The cookie at "/b" is still here, which also shows that the delete with the trailing space
    // in its path removed nothing.
    EXPECT_EQ(b.call("cookies_get", {{"url", "https://h.test/b"}}),
              ok(json::array({dto("p", "h.test", "/b"), dto("s", "h.test", "/", true)})));
}

TEST(CookieCommands, DifferentlyTypedAddressesListUnderTheParsedHost) {
    kv::test::BridgeClient b(test_commands);
    struct Case {
        const char* set_at;
        const char* host;
    };
    // In 0x7f.1 the last part fills the three remaining bytes; 2130706433 is 127 * 2^24 + 1; 0177
    // is octal for 127. All three are 127.0.0.1. Letters are lowered and the trailing dot stays,
    // so "example.com." is a host of its own.
    const Case cases[] = {
        {"http://0x7f.1/", "127.0.0.1"},
        {"http://2130706433/", "127.0.0.1"},
        {"http://0177.0.0.01/", "127.0.0.1"},
        {"HTTP://EXAMPLE.Com./", "example.com."},
        {"https://B\xc3\xbc" "cher.example/", "xn--bcher-kva.example"},
        {"http://[0:0::1]/", "[::1]"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Three cases end at the same host, so a name of its own keeps a case from passing on an
        // earlier case's cookie.
        const std::string name = "c" + std::to_string(n++);
        ASSERT_EQ(b.call("cookie_set", {{"url", c.set_at}, {"cookie", cookie(name, "/")}}), ok(nullptr)) << c.set_at;
        const json listed = b.call("cookies_get", {{"url", std::string("http://") + c.host + "/"}});
        ASSERT_TRUE(listed.contains("ok")) << listed;
        bool found = false;
        for (const json& d : listed["ok"]) found = found || (d["name"] == name && d["domain"] == c.host);
        EXPECT_TRUE(found) << c.set_at << " -> " << listed;
    }
}

TEST(FetchUrlText, ThroughTheProgram) {
    kv::test::TestServer server([](const kv::test::TestRequest& r) {
        kv::test::TestResponse res;
        const std::string& t = r.target;
        // "/hop/10" redirects ten times, down to "/hop/0", which answers "arrived".
        if (t.starts_with("/hop/")) {
            const int left = std::stoi(t.substr(5));
            if (left > 0) {
                res.status = 301;
                res.headers = {{"Location", "/hop/" + std::to_string(left - 1)}};
            } else {
                res.body = "arrived";
            }
        } else if (t == "/fail") {
            res.status = 500;
            res.body = "oops";
        } else if (t == "/odd") {
            // 599 has no standard reason phrase, which brings out the placeholder in the message
            // checked below.
            res.status = 599;
        } else if (t == "/empty") {
            res.status = 204;
        } else if (t == "/bytes") {
            // E2 82: one truncated sequence; C0 AF: two; FF: one; E9 (Latin-1 é): one.
            res.body = std::string("a\xe2\x82" "b\xc0\xaf" "c\xff" "d caf\xe9");
        }
        return res;
    });
    kv::test::TempFolder dir;
    // The stream is a temporary: it creates the file empty and closes it at once, before the
    // program is started with it as its certificate store.
    std::ofstream(dir.path() / "empty.pem");
    kv::test::BridgeClient b({{"KELVANORE_TEST_COMMANDS", "1"}, {"SSL_CERT_FILE", (dir.path() / "empty.pem").string()}});
    const auto fetch = [&](const std::string& url) { return b.call("test_fetch_url_text", {{"url", url}}); };

    // Ten redirects are followed; the eleventh ends the download, and the message names the
    // address first asked for, not the last hop.
    EXPECT_EQ(fetch(server.url("/hop/10")), ok("arrived"));
    const std::string eleven = server.url("/hop/11");
    const json failed = fetch(eleven);
    EXPECT_EQ(failed["err"]["code"], "download_failed");
    EXPECT_EQ(failed["err"]["message"], "cannot download " + eleven);
    EXPECT_EQ(fetch(server.url("/fail")), err("download_failed", (server.url("/fail") + " answered 500 Internal Server Error").c_str()));
    EXPECT_EQ(fetch(server.url("/odd")), err("download_failed", (server.url("/odd") + " answered 599 <unknown status code>").c_str()));
    EXPECT_EQ(fetch(server.url("/empty")), ok(""));
    EXPECT_EQ(fetch(server.url("/bytes")),
              ok("a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd" "c\xef\xbf\xbd" "d caf\xef\xbf\xbd"));
    // Schemes are matched without regard to case: "FTP" is recognised and refused, and "HTTPS"
    // below gets as far as the TLS set-up.
    EXPECT_EQ(fetch("FTP://h.test/x"), err("invalid_url", "only http and https URLs are supported"));
    EXPECT_EQ(fetch("openapi.yaml")["err"]["message"], "invalid URL");
    // The empty system store: https cannot go out, plain http (above) works.
    EXPECT_EQ(fetch("HTTPS://localhost:1/x"),
              err("download_failed", "cannot build HTTP client", "cannot build HTTP client; check the network and TLS settings"));
    const json refused = fetch("http://127.0.0.1:" + std::to_string(kv::test::closed_port()) + "/");
    EXPECT_EQ(refused["err"]["code"], "download_failed");
}

// Replies far longer than a pipe's buffer, written while other calls emit events and reply with
// short lines: every line arrives whole and exact, each call's events before its reply.
TEST(FetchUrlText, LongRepliesAmongEventsAndShortRepliesArriveWholeAndExact) {
    // About 1.5 MiB (3 * 2^19 bytes) that runs through all of ASCII, control characters included,
    // with quotes, backslashes and a two-byte letter mixed in, so that the JSON escaping is
    // exercised throughout.
    std::string text;
    for (int i = 0; text.size() < (3u << 19); ++i) {
        text += static_cast<char>(i % 128);
        if (i % 7 == 0) text += "caf\xc3\xa9 \"q\" \\ ";
    }
    // 65,535 and 65,536 lie on either side of 64 KiB. The request path is an index into this list,
    // so "/1" is answered with 70,000 bytes.
    const std::vector<std::size_t> sizes = {text.size(), 70'000, 65'535, 65'536, 10};
    kv::test::TestServer server([&](const kv::test::TestRequest& r) {
        kv::test::TestResponse res;
        res.body = text.substr(0, sizes.at(std::stoul(r.target.substr(1))));
        return res;
    });
    kv::test::Sandbox box;
    std::string input;
    int id = 0;
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        // Odd ids emit events and even ids download. The event name carries the id, which lets the
        // reader below tell whose event a line is.
        input += json{{"id", ++id}, {"cmd", "test_emit"}, {"args", {{"event", "test:" + std::to_string(id)}, {"count", 500}}}}.dump() + "\n";
        input += json{{"id", ++id}, {"cmd", "test_fetch_url_text"}, {"args", {{"url", server.url("/" + std::to_string(k))}}}}.dump() + "\n";
    }
    auto result = box.bridge(input, {{"KELVANORE_TEST_COMMANDS", "1"}});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::map<int, std::size_t> events;
    std::set<int> replied;
    std::istringstream out(result.out);
    for (std::string line; std::getline(out, line);) {
        const json value = json::parse(line);
        if (value.contains("event")) {
            const int from = std::stoi(value["event"].get<std::string>().substr(5));
            // An event that comes after its own call's reply fails here; events of other calls may
            // stand in between.
            ASSERT_FALSE(replied.contains(from)) << line;
            // The expected number starts at 0 for each call and moves on with each event, so a
            // lost, repeated or swapped event shows at once.
            ASSERT_EQ(value["payload"], json({{"n", events[from]++}}));
            continue;
        }
        const int from = value.at("id").get<int>();
        EXPECT_TRUE(replied.insert(from).second) << from;
        if (from % 2 == 1) {
            // The raw line is compared, not the parsed value, so the key order and the absence of
            // spaces count too.
            EXPECT_EQ(line, "{\"id\":" + std::to_string(from) + ",\"ok\":null}");
            EXPECT_EQ(events[from], 500u);
        } else {
            // A cut through a two-byte letter arrives as U+FFFD.
            const std::string expected = kv::base::lossy_utf8(text.substr(0, sizes[static_cast<std::size_t>(from / 2 - 1)]));
            // Id 4 belongs to index 4 / 2 - 1 = 1, the 70,000-byte text.
            EXPECT_EQ(line, "{\"id\":" + std::to_string(from) + ",\"ok\":" + json(expected).dump() + "}");
        }
    }
    EXPECT_EQ(replied.size(), 2 * sizes.size());
}

}  // namespace
