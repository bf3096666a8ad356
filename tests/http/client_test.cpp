// The HTTP client against servers on 127.0.0.1: cookies on every hop, redirects, failures in
// words, trusted roots, client identities, proxies, abandoned waits, raw response heads.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/app_error.hpp"
#include "base/runtime.hpp"
#include "http/client.hpp"
#include "support/http_servers.hpp"
#include "support/temp_folder.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace std::chrono_literals;
using kv::http::ClientOptions;
using kv::http::OutgoingRequest;
using kv::http::SendResult;
using kv::http::SharedClient;
using kv::test::TestRequest;
using kv::test::TestResponse;
using kv::test::TestServer;

// Sends real requests to small local servers and compares the response, or the failure put into
// words. send() runs an exchange on one shared runtime and blocks until it ends; described() turns
// the result into a text. client_with() gives a client that follows redirects and has a fresh
// cookie jar, proxy_client() one without a jar that hands redirects back. Curl's set-up is
// declared before the runtime, so it is also torn down after it. Tests that need environment
// variables set them through a scoped object before they build the client.
kv::base::Runtime& client_runtime() {
    // As the program does at start, before any other thread runs.
    static kv::http::CurlGlobal curl;
    static kv::base::Runtime rt(2, 2);
    return rt;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A text that does
// not parse is reported and gives an empty URL.
kv::base::Url url(std::string_view text) {
    auto u = kv::base::parse_url(text);
    EXPECT_TRUE(u) << text;
    return u.value_or(kv::base::Url{});
}

// The coroutine reaches the request and the result through the lambda's captures. Both the lambda
// and these locals have to live until the task ends, which holds because block_on waits for it
// within the same statement. The optional gives the result a place before there is one.
SendResult send(const SharedClient& client, OutgoingRequest request) {
    std::optional<SendResult> out;
    client_runtime().block_on([&]() -> kv::base::Task<void> {
        auto exchange = client->send(std::move(request));
        out.emplace(co_await std::move(exchange));
    }());
    return std::move(*out);
}

SendResult get(const SharedClient& client, std::string_view at) {
    OutgoingRequest r;
    r.url = url(at);
    return send(client, std::move(r));
}

// A success turns into a fixed word, so a test that expects a failure text fails with a readable
// difference instead of reading an error that is not there.
std::string described(const SendResult& r) { return r ? "<response>" : kv::http::describe_send_error(r.error()); }

// A failed build is reported with its error and gives a null client. The jar is new for each call,
// so no cookies pass from one client to another.
SharedClient client_with(ClientOptions options = {}) {
    auto c = kv::http::build_client_with_jar(options, std::make_shared<kv::http::CookieJar>());
    EXPECT_TRUE(c) << (c ? "" : kv::base::app_error_debug(c.error()));
    return c ? *c : nullptr;
}

SharedClient proxy_client(ClientOptions options = {}) {
    auto c = kv::http::build_proxy_client(options);
    EXPECT_TRUE(c);
    return c ? *c : nullptr;
}

// Tests with a stalled server set a short limit, as the default of 30 seconds would hold up the
// run.
ClientOptions with_timeout(std::chrono::milliseconds limit) {
    ClientOptions o;
    o.timeout = limit;
    return o;
}

// Sets an environment variable for the life of the object.
class EnvVar {
public:
    // getenv points into the environment itself, so the old value is copied before setenv replaces
    // it. The name is kept as a bare pointer and has to outlive the object; the tests pass
    // literals.
    EnvVar(const char* name, const std::string& value) : name_(name) {
        if (const char* old = getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    // A variable that did not exist before is removed again, since one set to an empty text is not
    // the same as none.
    ~EnvVar() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// An expected text is the error's category, a colon and the sentence. This one serves both a
// server that sends nothing and one that stops within the body.
const char* const closed_early =
    "request: The server closed the connection before the response was complete. Check the server, network and "
    "TLS/mTLS settings.";
// The general sentence, expected here for one redirect too many.
const char* const other = "request: The request could not be completed. Check the server, network and TLS/mTLS settings.";

// ---- construction -----------------------------------------------------------------------------

TEST(HttpClient, DefaultAndPassThroughClients) {
    auto jar = std::make_shared<kv::http::CookieJar>();
    auto c = kv::http::build_client_with_jar({}, jar);
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)->time_limit(), 30s);
    EXPECT_EQ((*c)->cookie_jar(), jar);
    EXPECT_TRUE((*c)->follows_redirects());
    // The second client takes the jar of the first. The pointers are compared, because a copy with
    // equal contents would drift apart with the next cookie.
    auto shared = kv::http::build_client_with_shared_jar({}, **c);
    ASSERT_TRUE(shared);
    EXPECT_EQ((*shared)->cookie_jar(), jar);
    SharedClient pass = proxy_client();
    EXPECT_EQ(pass->cookie_jar(), nullptr);
    EXPECT_FALSE(pass->follows_redirects());
}

TEST(HttpClient, ConfigurationFailures) {
    kv::test::TempFolder dir;
    kv::test::TestPki pki(dir.path() / "pki");
    // The stream is a temporary and closes at the end of its statement, so the contents are on
    // disk before the path is handed out.
    const auto write = [&](const char* name, const std::string& text) {
        std::ofstream(dir.path() / name, std::ios::binary) << text;
        return dir.path() / name;
    };
    std::ifstream key_in(pki.client_key);
    const std::string key_text((std::istreambuf_iterator<char>(key_in)), std::istreambuf_iterator<char>());
    const auto key_only = write("key-only.pem", key_text);
    const auto empty = write("empty.pem", "");
    // The markers are those of a certificate but the text between them does not decode. That is
    // why it counts as an invalid bundle, while the key alone and the empty file count as bundles
    // without certificates.
    const auto broken = write("broken.pem", "-----BEGIN CERTIFICATE-----\nnot base64 !!\n-----END CERTIFICATE-----\n");
    const auto missing = dir.path() / "missing.pem";

    struct Case {
        ClientOptions options;
        const char* code;
        std::string message;
    };
    std::vector<Case> cases;
    {
        ClientOptions o;
        o.client_pem = pki.client_cert;
        o.certificate_and_key = kv::http::CertificateAndKey{pki.client_cert, pki.client_key};
        o.root_ca = missing;  // never read: the exclusive choice is checked first
        cases.push_back({o, "http_config_error", "configure either a combined client PEM or separate certificate and key"});
    }
    {
        ClientOptions o;
        o.root_ca = key_only;
        // The case takes a copy of the options, so changing o for the next case leaves this one as
        // it is.
        cases.push_back({o, "http_config_error", "root certificate bundle contains no certificates"});
        o.root_ca = empty;
        cases.push_back({o, "http_config_error", "root certificate bundle contains no certificates"});
        o.root_ca = broken;
        cases.push_back({o, "http_config_error", "invalid root certificate bundle"});
        o.root_ca = missing;
        cases.push_back({o, "io_error", "cannot access " + missing.string()});
    }
    {
        ClientOptions o;
        o.certificate_and_key = kv::http::CertificateAndKey{pki.client_cert, missing};
        cases.push_back({o, "io_error", "cannot access " + missing.string()});
        // Both paths name the certificate, so the pair holds no private key.
        o.certificate_and_key = kv::http::CertificateAndKey{pki.client_cert, pki.client_cert};
        cases.push_back({o, "http_config_error", "invalid client certificate or private key"});
        // The pair has to go first: with both forms set, the exclusive choice would be reported
        // instead of the incomplete PEM.
        o.certificate_and_key.reset();
        o.client_pem = key_only;
        cases.push_back({o, "http_config_error", "invalid client certificate or private key"});
    }
    {
        ClientOptions o;
        // The bracket of the IPv6 address is never closed, so this does not parse. The ftp address
        // below parses, but its scheme is not one for a proxy.
        o.proxy = "http://[::1";
        cases.push_back({o, "http_config_error", "invalid proxy url"});
        o.proxy = "ftp://proxy.test:21";
        cases.push_back({o, "http_config_error", "invalid proxy url"});
    }
    for (const Case& c : cases) {
        auto built = kv::http::build_client_with_jar(c.options, nullptr);
        ASSERT_FALSE(built) << c.message;
        EXPECT_EQ(built.error().code, c.code);
        EXPECT_EQ(built.error().message, c.message);
        // Both builders must refuse the same settings in the same words.
        auto pass = kv::http::build_proxy_client(c.options);
        ASSERT_FALSE(pass);
        EXPECT_EQ(pass.error().message, c.message);
    }
    // A proxy address without a scheme is read as http.
    ClientOptions o;
    o.proxy = "127.0.0.1:3128";
    EXPECT_TRUE(kv::http::build_http_client(o));
}

// ---- cookies ----------------------------------------------------------------------------------

TEST(HttpClient, CookiesOnEveryHopAndOwnCookieHeader) {
    // The login answer sets cookies and redirects; any other path answers with the Cookie header
    // it received, so the body shows what the client sent.
    TestServer server([](const TestRequest& r) {
        TestResponse res;
        if (r.target == "/login") {
            res.status = 302;
            // The second value holds bytes beyond ASCII. The body checked below names the session
            // cookie alone, so this one is not sent back.
            res.headers = {{"Set-Cookie", "session=abc; Path=/"}, {"Set-Cookie", "bad=caf\xc3\xa9"}, {"Location", "/home"}};
        } else {
            res.body = "cookie=" + r.header("cookie");
        }
        return res;
    });
    SharedClient client = client_with();
    auto first = get(client, server.url("/login"));
    ASSERT_TRUE(first) << described(first);
    EXPECT_EQ(first->body, "cookie=session=abc") << "the hop after the one that set it carries it";
    // The result carries the address of the last hop, not the one asked for.
    EXPECT_EQ(first->url.pathname(), "/home");

    OutgoingRequest own;
    own.url = url(server.url("/x"));
    // The jar still holds the session cookie for this host, so an answer with mine=1 alone shows
    // that the two are not merged.
    own.headers = {{"Cookie", "mine=1"}};
    auto second = send(client, own);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "cookie=mine=1") << "a request with its own Cookie header gets none from the jar";

    auto pass = get(proxy_client(), server.url("/x"));
    ASSERT_TRUE(pass);
    EXPECT_EQ(pass->body, "cookie=");
}

// ---- redirects --------------------------------------------------------------------------------

TEST(HttpClient, RedirectRules) {
    TestServer server([](const TestRequest& r) {
        TestResponse res;
        const std::string& t = r.target;
        // "/chain/10" takes ten redirects to reach "/chain/0", which answers 200.
        if (t.starts_with("/chain/")) {
            const int left = std::stoi(t.substr(7));
            if (left > 0) {
                res.status = 302;
                res.headers = {{"Location", "/chain/" + std::to_string(left - 1)}};
            }
            return res;
        }
        if (t == "/see-other") return TestResponse{303, {{"Location", "/echo"}}, "", {}};
        if (t == "/temporary") return TestResponse{307, {{"Location", "/echo"}}, "", {}};
        if (t == "/ftp") return TestResponse{301, {{"Location", "ftp://files.test/x"}}, "moved", {}};
        if (t == "/no-location") return TestResponse{302, {}, "", {}};
        // The rest of the target is a full address, so a test can have the server redirect to
        // wherever it names.
        if (t.starts_with("/to-host/")) return TestResponse{302, {{"Location", t.substr(9)}}, "", {}};
        // Puts the method, the body and three headers into one line, so a single comparison shows
        // what survived the redirect. An empty body leaves two spaces after the method, as in "GET
        // auth=".
        res.body = r.method + " " + r.body + " auth=" + r.header("authorization") + " cookie=" + r.header("cookie") +
                   " type=" + r.header("content-type");
        return res;
    });
    SharedClient client = client_with(with_timeout(5000ms));

    auto ten = get(client, server.url("/chain/10"));
    ASSERT_TRUE(ten) << described(ten);
    EXPECT_EQ(ten->status, 200);
    // The eleventh redirect is a failure of the whole exchange; the last 302 is not handed back as
    // a response.
    auto eleven = get(client, server.url("/chain/11"));
    ASSERT_FALSE(eleven);
    EXPECT_EQ(described(eleven), other);
    auto pass = get(proxy_client(), server.url("/chain/1"));
    ASSERT_TRUE(pass);
    EXPECT_EQ(pass->status, 302) << "a pass-through client returns the 3xx unchanged";

    OutgoingRequest post;
    post.method = "POST";
    post.body = "payload";
    post.headers = {{"Content-Type", "text/plain"}};
    // A 303 turns the POST into a GET, and the body goes together with the Content-Type that
    // described it.
    post.url = url(server.url("/see-other"));
    auto see_other = send(client, post);
    ASSERT_TRUE(see_other);
    EXPECT_EQ(see_other->body, "GET  auth= cookie= type=");
    // A 307 repeats the request as it was, with method, body and type. The request can be used
    // again because send() takes its own copy.
    post.url = url(server.url("/temporary"));
    auto temporary = send(client, post);
    ASSERT_TRUE(temporary);
    EXPECT_EQ(temporary->body, "POST payload auth= cookie= type=text/plain");

    // A 3xx without a usable http(s) Location is the final response.
    auto ftp = get(client, server.url("/ftp"));
    ASSERT_TRUE(ftp);
    EXPECT_EQ(ftp->status, 301);
    EXPECT_EQ(ftp->body, "moved");
    auto none = get(client, server.url("/no-location"));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 302);

    // Credentials and the request's own Cookie stay within the origin.
    OutgoingRequest secret;
    secret.headers = {{"Authorization", "Bearer t"}, {"Cookie", "c=1"}};
    // The redirect leads back to the same scheme, host and port, so both headers go along.
    secret.url = url(server.url("/to-host/" + server.url("/echo")));
    auto same = send(client, secret);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->body, "GET  auth=Bearer t cookie=c=1 type=");
    // "localhost" reaches the same server on the same port, but the host in the address differs.
    // That alone makes it another origin and drops both headers.
    secret.url = url(server.url("/to-host/" + server.url("/echo", "localhost")));
    auto cross = send(client, secret);
    ASSERT_TRUE(cross);
    EXPECT_EQ(cross->body, "GET  auth= cookie= type=");
}

// ---- failures in words ------------------------------------------------------------------------

TEST(HttpClient, TransportFailuresInWords) {
    using kv::test::RawServer;
    // The short limit is for the two stalled servers below; the other cases end by themselves.
    SharedClient client = client_with(with_timeout(400ms));

    auto refused = get(client, "http://127.0.0.1:" + std::to_string(kv::test::closed_port()) + "/");
    ASSERT_FALSE(refused);
    EXPECT_EQ(described(refused), "connect: The connection was refused. Check the API address, port and whether the server is running.");

    // This server takes the connection and sends nothing, so the time runs out before there is a
    // head.
    RawServer stall("", RawServer::After::stall);
    auto timeout = get(client, stall.url());
    ASSERT_FALSE(timeout);
    EXPECT_EQ(described(timeout), "timeout: The server did not respond in time. Check its availability and your network.");
    EXPECT_FALSE(timeout.error().head_complete);

    RawServer empty("", RawServer::After::close);
    auto nothing = get(client, empty.url());
    ASSERT_FALSE(nothing);
    EXPECT_EQ(described(nothing), closed_early);

    // The head promises 100 bytes and ten follow before the connection closes.
    RawServer cut("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten..", RawServer::After::close);
    auto partial = get(client, cut.url());
    ASSERT_FALSE(partial);
    EXPECT_TRUE(partial.error().head_complete) << "the head arrived; the body did not";
    // The words are the same as for the server that sent nothing; the kind and head_complete tell
    // the two apart.
    EXPECT_EQ(partial.error().kind, kv::http::TransportKind::body);
    EXPECT_EQ(described(partial), closed_early);

    // Here the time runs out after the head has arrived, and the failure still counts as a
    // timeout.
    RawServer slow_body("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nbegun", RawServer::After::stall);
    auto stalled = get(client, slow_body.url());
    ASSERT_FALSE(stalled);
    EXPECT_TRUE(stalled.error().head_complete);
    EXPECT_EQ(kv::http::send_error_category(stalled.error()), "timeout");

    RawServer garbage("\x16\x03 this is not HTTP at all\r\n\r\n", RawServer::After::close);
    auto broken = get(client, garbage.url());
    ASSERT_FALSE(broken);
    EXPECT_EQ(kv::http::send_error_category(broken.error()), "request");

    OutgoingRequest injected;
    injected.url = url(empty.url());
    // A line break within a value would begin another header line on the wire, so the request is
    // refused as invalid.
    injected.headers = {{"X-Test", "a\r\nHost: evil"}};
    auto invalid = send(client, injected);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(described(invalid), "request: The request URL or headers are invalid. Check the request configuration.");
    // The headers are emptied so that the space in the method is all that is left to refuse.
    injected.headers.clear();
    injected.method = "GET /x";
    EXPECT_EQ(described(send(client, injected)), "request: The request URL or headers are invalid. Check the request configuration.");
}

// ---- roots and identities ---------------------------------------------------------------------

struct Pki {
    // The folder has to be declared before the certificates: members are set up in this order, and
    // the folder is removed last.
    kv::test::TempFolder dir;
    kv::test::TestPki pki{dir.path() / "pki"};
};

TEST(HttpClient, TrustedRootsAreAddedToTheSystemOnes) {
    Pki p;
    // Without a third TLS value the server asks for no client certificate; the identity test
    // passes a CA there.
    TestServer server([](const TestRequest&) { return TestResponse{200, {}, "secret", {}}; },
                      kv::test::TlsSetup{p.pki.server_cert_pem, p.pki.server_key_pem, std::nullopt});
    const char* not_verified =
        "connect: The TLS certificate could not be verified. Check the server certificate, trusted CA and mTLS profile.";
    EXPECT_EQ(described(get(client_with(), server.url("/", "localhost"))), not_verified);
    // Hides the expected text of the same name for the rest of this test.
    ClientOptions other;
    other.root_ca = p.pki.other_ca;
    // A root that did not sign the server's certificate changes nothing; adding one does not
    // switch the check off.
    EXPECT_EQ(described(get(client_with(other), server.url("/", "localhost"))), not_verified);

    ClientOptions ours;
    ours.root_ca = p.pki.ca;
    SharedClient trusted = client_with(ours);
    EXPECT_TRUE(trusted->check_url(url("https://localhost/")));
    for (const char* host : {"localhost", "127.0.0.1"}) {
        auto ok = get(trusted, server.url("/", host));
        ASSERT_TRUE(ok) << host << ": " << described(ok);
        EXPECT_EQ(ok->body, "secret");
    }
}

TEST(HttpClient, ClientIdentities) {
    Pki p;
    TestServer server([](const TestRequest&) { return TestResponse{200, {}, "hello", {}}; },
                      kv::test::TlsSetup{p.pki.server_cert_pem, p.pki.server_key_pem, p.pki.ca_pem});
    const std::string at = server.url("/", "localhost");
    // Each client gets the CA that signed the server, so the failures below come from the client's
    // identity and not from the server's.
    const auto options = [&](std::optional<kv::http::CertificateAndKey> pair, std::optional<std::filesystem::path> pem) {
        ClientOptions o;
        o.root_ca = p.pki.ca;
        o.certificate_and_key = std::move(pair);
        o.client_pem = std::move(pem);
        return o;
    };
    // A missing certificate and one from an unrelated CA are told in the same words.
    const char* client_cert =
        "request: The server requires or rejected a client certificate. Check the mTLS profile for this API domain.";
    EXPECT_EQ(described(get(client_with(options(std::nullopt, std::nullopt)), at)), client_cert);
    EXPECT_EQ(described(get(client_with(options(kv::http::CertificateAndKey{p.pki.other_client_cert, p.pki.other_client_key},
                                                std::nullopt)),
                            at)),
              client_cert)
        << "a certificate from an unrelated CA";

    // A certificate file without a final line feed, and one PEM holding key then certificate.
    std::ifstream cert_in(p.pki.client_cert), key_in(p.pki.client_key);
    std::string cert((std::istreambuf_iterator<char>(cert_in)), {});
    // The key keeps its final line feed, so in the combined file the certificate starts on a line
    // of its own.
    const std::string key((std::istreambuf_iterator<char>(key_in)), {});
    while (cert.back() == '\n') cert.pop_back();
    std::ofstream(p.dir.path() / "no-lf.pem") << cert;
    // The certificate gets its line feed back here, so the key standing before the certificate is
    // what this file tries out.
    std::ofstream(p.dir.path() / "combined.pem") << key << cert << "\n";

    // The second entry swaps the two paths and is accepted all the same: the files are told apart
    // by what they hold, not by the field they are given in. The third uses the same certificate
    // with another key file.
    const std::vector<ClientOptions> accepted{
        options(kv::http::CertificateAndKey{p.pki.client_cert, p.pki.client_key}, std::nullopt),
        options(kv::http::CertificateAndKey{p.pki.client_key, p.pki.client_cert}, std::nullopt),
        options(kv::http::CertificateAndKey{p.dir.path() / "no-lf.pem", p.pki.client_key_ec}, std::nullopt),
        options(std::nullopt, p.dir.path() / "combined.pem"),
    };
    for (const ClientOptions& o : accepted) {
        auto ok = get(client_with(o), at);
        ASSERT_TRUE(ok) << described(ok);
        EXPECT_EQ(ok->body, "hello");
    }
}

TEST(HttpClient, MissingSystemStoreLeavesPlainHttpWorking) {
    kv::test::TempFolder dir;
    std::ofstream(dir.path() / "empty.pem");
    TestServer server([](const TestRequest&) { return TestResponse{200, {}, "plain", {}}; });
    SharedClient client;
    {
        // The variable is set just while the client is built. The checks below run after it has
        // been put back, so they show that the client keeps the outcome of its own set-up.
        EnvVar store("SSL_CERT_FILE", (dir.path() / "empty.pem").string());
        auto built = kv::http::new_default_client();
        ASSERT_TRUE(built) << "start-up must not stop";
        client = *built;
    }
    // Building the client succeeded, so the missing store comes to light here, when an https
    // address is asked about, and not at start-up.
    auto check = client->check_url(url("https://localhost/"));
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error(), kv::base::app_error_new("http_config_error", "cannot build HTTP client; check the network and TLS settings"));
    EXPECT_TRUE(client->check_url(url("http://localhost/")));
    auto plain = get(client, server.url());
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->body, "plain");

    Pki p;
    // A working TLS server, so that its count of zero connections can only mean that the client
    // did not try.
    TestServer tls([](const TestRequest&) { return TestResponse{}; },
                   kv::test::TlsSetup{p.pki.server_cert_pem, p.pki.server_key_pem, std::nullopt});
    auto refused = get(client, tls.url("/", "localhost"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, kv::http::TransportKind::building);
    EXPECT_EQ(tls.connections(), 0u) << "it fails before connecting";
}

// ---- proxies ----------------------------------------------------------------------------------

TEST(HttpClient, ProxyRules) {
    // One proxy serves all three blocks, so its count runs on: two requests after the first, three
    // after the second, and still three at the end. The blocks also end the life of their
    // variables before the next client is built.
    kv::test::TestProxy proxy;
    TestServer server([](const TestRequest& r) { return TestResponse{200, {}, "via " + r.target, {}}; });
    Pki p;
    TestServer tls([](const TestRequest&) { return TestResponse{200, {}, "tunnelled", {}}; },
                   kv::test::TlsSetup{p.pki.server_cert_pem, p.pki.server_key_pem, std::nullopt});
    const std::string plain_url = server.url("/a?b=1");
    // For https the proxy is asked to open a tunnel and is told the host and port alone, without
    // scheme or path.
    const std::string authority = "127.0.0.1:" + std::to_string(tls.port());
    {
        // The system settings: HTTP_PROXY for http, HTTPS_PROXY for https, NO_PROXY bypasses.
        EnvVar http("HTTP_PROXY", proxy.url());
        // One variable is in capitals and the other in small letters, so both spellings have to be
        // read.
        EnvVar https("https_proxy", proxy.url());
        // The entries are parted by a comma and a space, and ".localhost" with its leading dot has
        // to cover "localhost" itself as well.
        EnvVar none("NO_PROXY", "example.test, .localhost");
        ClientOptions o;
        // TLS runs through the tunnel to the server itself, so the client still needs the CA that
        // signed the server's certificate.
        o.root_ca = p.pki.ca;
        SharedClient client = client_with(o);
        auto through = get(client, plain_url);
        ASSERT_TRUE(through) << described(through);
        // The proxy was given the full address, while the server behind it sees the path and
        // query.
        EXPECT_EQ(through->body, "via /a?b=1");
        auto tunnelled = get(client, tls.url("/"));
        ASSERT_TRUE(tunnelled) << described(tunnelled);
        EXPECT_EQ(tunnelled->body, "tunnelled");
        const std::vector<std::string> expected{"GET " + plain_url, "CONNECT " + authority};
        EXPECT_EQ(proxy.seen(), expected);
        // The host is the one that NO_PROXY covers, so the count of two must not move.
        auto direct = get(client, server.url("/d", "localhost"));
        ASSERT_TRUE(direct);
        EXPECT_EQ(proxy.seen().size(), 2u) << "NO_PROXY names localhost";
    }
    {
        // An explicit proxy takes every request, NO_PROXY notwithstanding.
        EnvVar none("no_proxy", "*");
        ClientOptions o;
        o.proxy = "127.0.0.1:" + std::to_string(proxy.port());
        auto via = get(client_with(o), plain_url);
        ASSERT_TRUE(via) << described(via);
        EXPECT_EQ(proxy.seen().size(), 3u);
    }
    {
        // Without variables, nothing goes through the proxy.
        auto direct = get(client_with(), plain_url);
        ASSERT_TRUE(direct);
        EXPECT_EQ(proxy.seen().size(), 3u);
    }
}

// ---- the exchange itself ----------------------------------------------------------------------

TEST(HttpClient, MethodsHeadersAndRawHead) {
    TestServer server([](const TestRequest& r) {
        TestResponse res;
        res.headers = {{"Set-Cookie", "a"}, {"Content-Type", "text/plain"}, {"Set-Cookie", "b"}, {"X-Bytes", "caf\xc3\xa9"}};
        res.body = r.method + " " + r.target + " accept=" + (r.has_header("accept") ? r.header("accept") : "<none>") +
                   " ua=" + (r.has_header("user-agent") ? "yes" : "no") + " empty=" +
                   (r.has_header("x-empty") ? "[" + r.header("x-empty") + "]" : "<none>");
        return res;
    });
    SharedClient client = proxy_client();
    OutgoingRequest r;
    // A method outside the common ones has to go out as it is written.
    r.method = "PURGE";
    r.url = url(server.url("/x"));
    // Set on the parsed URL directly, so that no parser can resolve the dots. path_as_given then
    // has to keep the client from doing it, and the server echoes "/a/../b".
    r.url.path = "/a/../b";
    r.path_as_given = true;
    // Curl reads a header line with nothing after the colon as a wish to remove that header, so an
    // empty value needs its own handling to be sent at all.
    r.headers = {{"X-Empty", ""}};
    auto purge = send(client, r);
    ASSERT_TRUE(purge) << described(purge);
    // The client adds an Accept header of its own but no User-Agent.
    EXPECT_EQ(purge->body, "PURGE /a/../b accept=*/* ua=no empty=[]");
    // In the order the server wrote them (Beast puts fields of one name together), raw bytes kept.
    const std::vector<kv::http::Header> expected{
        {"Set-Cookie", "a"}, {"Set-Cookie", "b"}, {"Content-Type", "text/plain"}, {"X-Bytes", "caf\xc3\xa9"}};
    std::vector<kv::http::Header> got = purge->headers;
    // The server adds Content-Length by itself. It is taken out because the comparison is about
    // the headers set above.
    std::erase_if(got, [](const kv::http::Header& h) { return h.name == "Content-Length"; });
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(purge->raw_head.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(purge->raw_head.ends_with("\r\n\r\n"));
    // The two bytes of the letter must come through as they were sent, neither replaced nor
    // decoded.
    EXPECT_NE(purge->raw_head.find("X-Bytes: caf\xc3\xa9\r\n"), std::string::npos);

    // With bare headers even the default Accept is left out, while the caller's own empty header
    // still goes.
    r.bare_headers = true;
    r.method = "GET";
    r.path_as_given = false;
    r.url.path = "/c";
    auto bare = send(client, r);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->body, "GET /c accept=<none> ua=no empty=[]");

    // An interim response comes before the final one. The raw head must start afresh with the
    // second status line, or it would hold both.
    kv::test::RawServer informational(
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\nX-Final: 1\r\n\r\n", kv::test::RawServer::After::close);
    auto final_head = get(client, informational.url());
    ASSERT_TRUE(final_head) << described(final_head);
    EXPECT_EQ(final_head->status, 204);
    EXPECT_EQ(final_head->raw_head, "HTTP/1.1 204 No Content\r\nX-Final: 1\r\n\r\n");
}

TEST(HttpClient, AnAbandonedWaitRemovesItsTransfer) {
    kv::test::RawServer stall("", kv::test::RawServer::After::stall);
    SharedClient client = client_with();
    // Set up before the timer starts, so that the transfer is on the wire when the wait ends.
    ASSERT_TRUE(client->prepare());
    bool timer_won = false;
    client_runtime().block_on([&]() -> kv::base::Task<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        // 200 ms is far below the client's default limit of 30 seconds, so the timer is what ends
        // the wait.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 200ms);
        OutgoingRequest r;
        r.url = url(stall.url());
        // Nothing is sent yet: an awaitable starts when it is awaited, and the operator below
        // starts both together.
        auto exchange = client->send(std::move(r));
        auto wait = timer.async_wait(boost::asio::use_awaitable);
        // When one side finishes, the operator cancels the other and waits for it to end. Index 1
        // is the second operand, the timer.
        auto winner = co_await (std::move(exchange) || std::move(wait));
        timer_won = winner.index() == 1;
    }());
    EXPECT_TRUE(timer_won);
    // The server sees the connection go as soon as the driver has removed the transfer.
    EXPECT_TRUE(kv::test::wait_until([&] { return stall.last_peer_close(); }));
}

}  // namespace
