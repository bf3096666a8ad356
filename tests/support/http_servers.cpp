// The test servers of http_servers.hpp: Beast over blocking Asio sockets, one thread per
// connection, and a PKI made with OpenSSL.

#include "support/http_servers.hpp"

#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <list>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kv::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// ---- PKI --------------------------------------------------------------------------------------

struct Key {
    // Owned by this object and freed in the destructor. Pass Key by reference: a copy would free
    // the same EVP_PKEY twice.
    EVP_PKEY* key = nullptr;
    Key() : key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")) {
        if (key == nullptr) throw std::runtime_error("key generation failed");
    }
    ~Key() { EVP_PKEY_free(key); }
};

// Starts empty and is filled by make_cert. X509_free accepts null, so a Cert that was never filled
// can be destroyed too.
struct Cert {
    X509* cert = nullptr;
    ~Cert() { X509_free(cert); }
};

// Adds one extension, with the value written in OpenSSL's configuration syntax, such as
// "critical,CA:TRUE". Throws if OpenSSL can't parse the value or can't derive what it asks for.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context is what "hash" and "keyid" are worked out from: the first reads the subject's
    // public key, the second the issuer's key identifier.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) throw std::runtime_error("bad extension");
    // The certificate takes a copy, placed at the end by -1, so the local extension still has to
    // be freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by issuer (or self-signed when issuer is null).
void make_cert(Cert& out, const Key& key, const char* cn, const Cert* issuer, const Key* issuer_key, bool ca,
               const char* san, long serial) {
    out.cert = X509_new();
    // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(out.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial);
    // Valid from an hour ago, so a small difference between clocks doesn't make a new certificate
    // "not yet valid". It runs out 30 days from now.
    X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(out.cert), 86400L * 30);
    // Must come before the extensions, because the subject key identifier is a hash of this key.
    X509_set_pubkey(out.cert, key.key);
    X509_NAME* name = X509_get_subject_name(out.cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(out.cert, issuer ? X509_get_subject_name(issuer->cert) : name);
    // A self-signed certificate is its own issuer, for the extension context as well as for the
    // name.
    X509* issuer_cert = issuer ? issuer->cert : out.cert;
    add_ext(out.cert, issuer_cert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    add_ext(out.cert, issuer_cert, NID_subject_key_identifier, "hash");
    if (ca) {
        add_ext(out.cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(out.cert, issuer_cert, NID_key_usage, "critical,digitalSignature");
        // Taken from the issuer's subject key identifier, so the issuer must already have been
        // through make_cert.
        add_ext(out.cert, issuer_cert, NID_authority_key_identifier, "keyid");
    }
    if (san) add_ext(out.cert, issuer_cert, NID_subject_alt_name, san);
    // Signing comes last because the signature covers the names, dates, key and extensions; a
    // field changed after it would make the certificate fail verification.
    if (X509_sign(out.cert, issuer_key ? issuer_key->key : key.key, EVP_sha256()) == 0) {
        throw std::runtime_error("signing failed");
    }
}

std::string pem_of(const Cert& c) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, c.cert);
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, so the text is copied into a string before the
    // BIO is freed.
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

// Writes the key unencrypted. The default form is PKCS#8 ("BEGIN PRIVATE KEY"); traditional gives
// the older form named after the algorithm, "BEGIN EC PRIVATE KEY" for these keys.
std::string pem_of(const Key& k, bool traditional = false) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (traditional) {
        PEM_write_bio_PrivateKey_traditional(bio, k.key, nullptr, nullptr, 0, nullptr, nullptr);
    } else {
        PEM_write_bio_PrivateKey(bio, k.key, nullptr, nullptr, 0, nullptr, nullptr);
    }
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

}  // namespace

// Builds two unrelated trust chains: the server and client certificates hang from one CA, the
// "stranger" from another, so a peer that trusts only the first CA refuses the stranger. Keys are
// new on each construction, so files from an earlier run in the same folder are replaced and no
// longer match.
TestPki::TestPki(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    // The trailing underscores keep these local keys apart from the members of the same name,
    // which hold file paths.
    Key ca_key, server_key_, client_key_, other_key, other_client_key_;
    Cert ca_cert, server, client, other, other_client;
    make_cert(ca_cert, ca_key, "Kelvanore Test CA", nullptr, nullptr, true, nullptr, 1);
    // Both the name and the address are listed, since clients match the host of the URL against
    // these entries. A URL with any other host fails verification.
    make_cert(server, server_key_, "localhost", &ca_cert, &ca_key, false, "DNS:localhost,IP:127.0.0.1", 2);
    make_cert(client, client_key_, "test client", &ca_cert, &ca_key, false, nullptr, 3);
    make_cert(other, other_key, "Unrelated CA", nullptr, nullptr, true, nullptr, 4);
    make_cert(other_client, other_client_key_, "stranger", &other, &other_key, false, nullptr, 5);

    ca = folder / "ca.pem";
    server_cert = folder / "server.pem";
    server_key = folder / "server.key";
    client_cert = folder / "client.pem";
    client_key = folder / "client.key";
    client_key_ec = folder / "client-ec.key";
    other_ca = folder / "other-ca.pem";
    other_client_cert = folder / "other-client.pem";
    other_client_key = folder / "other-client.key";

    ca_pem = pem_of(ca_cert);
    server_cert_pem = pem_of(server);
    server_key_pem = pem_of(server_key_);
    write_text(ca, ca_pem);
    write_text(server_cert, server_cert_pem);
    write_text(server_key, server_key_pem);
    write_text(client_cert, pem_of(client));
    write_text(client_key, pem_of(client_key_));
    // The same key as client.key in the other encoding, so client.pem pairs with either file.
    write_text(client_key_ec, pem_of(client_key_, true));
    write_text(other_ca, pem_of(other));
    write_text(other_client_cert, pem_of(other_client));
    write_text(other_client_key, pem_of(other_client_key_));
}

// ---- requests ---------------------------------------------------------------------------------

namespace {

bool iequal(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

// Accepts on 127.0.0.1 in a thread and serves each connection in a thread of its own; stopping
// shuts the listening and the open sockets down and joins every thread.
class Listener {
public:
    using Serve = std::function<void(tcp::socket&)>;

    // Port 0 lets the system choose a free port, so servers running side by side don't collide.
    // The port chosen is read back from the acceptor.
    explicit Listener(Serve serve) : serve_(std::move(serve)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        port_ = acceptor_.local_endpoint().port();
        // Started in the body, when every member has been constructed: the loop uses mutex_,
        // sockets_ and threads_, which are declared after the thread itself.
        accept_thread_ = std::thread([this] { accept_loop(); });
    }
    ~Listener() {
        // The flag is set before the shutdown that wakes the blocked accept, so the loop finds it
        // set and returns. The accept thread is joined first because it alone adds to threads_;
        // after that the list can't grow and is walked without the lock.
        stopping_ = true;
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        accept_thread_.join();
        {
            std::lock_guard lock(mutex_);
            // Shutting down, rather than closing, wakes a thread blocked on the socket while its
            // descriptor stays valid. The list still holds the socket, even where serving has
            // already finished.
            for (auto& s : sockets_) ::shutdown(s->native_handle(), SHUT_RDWR);
        }
        for (auto& t : threads_) t.join();
    }

    std::uint16_t port() const { return port_; }
    // Counts connections, not requests: three requests over one kept-alive connection count as
    // one. Finished connections stay in the count.
    std::size_t connections() const { return accepted_; }

private:
    void accept_loop() {
        while (!stopping_) {
            // Shared between the serving thread, which uses it, and sockets_, through which the
            // destructor reaches it.
            auto socket = std::make_shared<tcp::socket>(io_);
            boost::system::error_code ec;
            acceptor_.accept(*socket, ec);
            if (ec || stopping_) return;
            // Turns off Nagle's algorithm, so small writes such as a head sent ahead of its body
            // go out without waiting for an acknowledgement.
            socket->set_option(tcp::no_delay(true), ec);
            // Raised before the serving thread starts, so a client that has received an answer is
            // already counted.
            ++accepted_;
            std::lock_guard lock(mutex_);
            sockets_.push_back(socket);
            threads_.emplace_back([this, socket] {
                // An exception that left the thread function would terminate the whole test
                // process; here it ends just this connection.
                try {
                    serve_(*socket);
                } catch (const std::exception&) {
                }
                boost::system::error_code ignored;
                // Tells the peer that the connection is over. The descriptor itself is closed when
                // the Listener goes, as sockets_ keeps a reference.
                socket->shutdown(tcp::socket::shutdown_both, ignored);
            });
        }
    }

    Serve serve_;
    // Declared before the acceptor and the sockets, so it is destroyed after them; they must not
    // outlive their io_context.
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> accepted_{0};
    std::thread accept_thread_;
    std::mutex mutex_;
    std::list<std::shared_ptr<tcp::socket>> sockets_;
    std::list<std::thread> threads_;
};

// Keeps the headers in order with repeated ones as separate entries, so a test can see duplicates.
TestRequest to_test_request(const http::request<http::string_body>& req) {
    TestRequest out;
    out.method = std::string(req.method_string());
    out.target = std::string(req.target());
    for (const auto& field : req) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    out.body = req.body();
    return out;
}

// Serves one connection, request after request, until an error, the end of the stream or a request
// that doesn't ask for keep-alive. It works the same over a plain socket and a TLS stream. The
// mutex and log are shared by all connections of a server.
template <class Stream>
void serve_http(Stream& stream, const Handler& handler, std::mutex& mutex, std::vector<TestRequest>& log) {
    // Lives across requests because a read may take in the start of the next one; a buffer made
    // anew in each pass would lose those bytes.
    beast::flat_buffer buffer;
    for (;;) {
        // The head first: a client that asks to hear "100 Continue" before it sends the body
        // (SDKs do for every upload) hears it, as from any HTTP/1.1 server.
        http::request_parser<http::string_body> parser;
        boost::system::error_code ec;
        http::read_header(stream, buffer, parser, ec);
        if (ec) return;
        if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
            http::response<http::empty_body> proceed{http::status::continue_, 11};
            http::write(stream, proceed, ec);
            if (ec) return;
        }
        // Goes on with the same parser, so only the body is still to be read. Beast's default
        // limit for request bodies, 1 MiB, applies: a longer one gives an error and ends the
        // connection without an answer.
        http::read(stream, buffer, parser, ec);
        if (ec) return;
        http::request<http::string_body> req = parser.release();
        TestRequest request = to_test_request(req);
        {
            std::lock_guard lock(mutex);
            // Logged before the handler runs, so a test that has its answer finds the request in
            // requests().
            log.push_back(request);
        }
        // Called outside the lock, so connections don't wait for each other's handlers. A handler
        // with state of its own must therefore allow calls from several threads at once.
        TestResponse answer = handler(request);
        http::response<http::string_body> res;
        res.version(11);
        res.result(static_cast<unsigned>(answer.status));
        // insert keeps repeated names where set would replace them, so a handler can send two
        // Set-Cookie headers.
        for (const auto& [name, value] : answer.headers) res.insert(name, value);
        res.body() = std::move(answer.body);
        // Needs the version set above, since that decides which Connection header, if any,
        // expresses the choice.
        res.keep_alive(req.keep_alive());
        // A HEAD answer announces the length of the body but sends none: with the body "hello" the
        // client gets Content-Length: 5 and no further bytes. This case comes first, so body_delay
        // has no effect on HEAD.
        if (req.method() == http::verb::head) {
            res.content_length(res.body().size());
            http::response_serializer<http::string_body> head(res);
            http::write_header(stream, head, ec);
            if (ec) return;
        } else if (answer.body_delay.count() > 0) {
            res.prepare_payload();
            http::response_serializer<http::string_body> sr(res);
            http::write_header(stream, sr, ec);
            if (ec) return;
            // A server slow on purpose: the pause between head and body is what the test asks
            // for (a transfer under way, a timeout between the two), not a wait.
            std::this_thread::sleep_for(answer.body_delay);
            // The serializer remembers that the head has gone out, so this writes the body alone.
            http::write(stream, sr, ec);
            if (ec) return;
        } else {
            res.prepare_payload();
            http::write(stream, res, ec);
            if (ec) return;
        }
        if (!req.keep_alive()) return;
    }
}

}  // namespace

// Gives the first match, ignoring case. An absent header and an empty one both give an empty
// string; has_header tells them apart.
std::string TestRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequal(n, name)) return v;
    }
    return {};
}

bool TestRequest::has_header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequal(n, name)) return true;
    }
    return false;
}

// ---- the HTTP(S) server -----------------------------------------------------------------------

struct TestServer::Impl {
    Handler handler;
    std::optional<asio::ssl::context> tls;
    // Guards log, which the connection threads append to while the test reads it. The handler and
    // the TLS context are set before the listener exists and are read without a lock.
    mutable std::mutex mutex;
    std::vector<TestRequest> log;
    std::unique_ptr<Listener> listener;
    bool https = false;
};

// The listener is made last, because it accepts connections from its constructor on and its
// threads need the handler and the TLS context in place. PEM that can't be loaded makes the
// constructor throw.
TestServer::TestServer(Handler handler, std::optional<TlsSetup> tls) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    if (tls) {
        impl_->https = true;
        impl_->tls.emplace(asio::ssl::context::tls_server);
        auto& ctx = *impl_->tls;
        SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_3_VERSION);
        ctx.use_certificate_chain(asio::buffer(tls->cert_pem));
        ctx.use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
        if (tls->client_ca_pem) {
            ctx.add_certificate_authority(asio::buffer(*tls->client_ca_pem));
            // verify_peer alone would let in a client that sends no certificate; the second flag
            // makes that handshake fail as well.
            ctx.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
        }
    }
    // The threads hold a plain pointer to Impl, which stays valid because the destructor joins
    // them before Impl is freed.
    Impl* impl = impl_.get();
    impl_->listener = std::make_unique<Listener>([impl](tcp::socket& socket) {
        if (impl->tls) {
            // Wraps the socket by reference, so the Listener still owns it and can shut it down
            // under the TLS stream.
            asio::ssl::stream<tcp::socket&> stream(socket, *impl->tls);
            boost::system::error_code ec;
            stream.handshake(asio::ssl::stream_base::server, ec);
            // A refused handshake leaves no entry in the log, yet connections() has counted it.
            if (ec) return;
            serve_http(stream, impl->handler, impl->mutex, impl->log);
            stream.shutdown(ec);
        } else {
            serve_http(socket, impl->handler, impl->mutex, impl->log);
        }
    });
}

TestServer::~TestServer() { impl_->listener.reset(); }

std::uint16_t TestServer::port() const { return impl_->listener->port(); }

// The path is appended as it stands and so has to begin with "/". For HTTPS the host must also be
// one that the certificate names.
std::string TestServer::url(std::string_view path, std::string_view host) const {
    return std::string(impl_->https ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port()) +
           std::string(path);
}

std::vector<TestRequest> TestServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

std::size_t TestServer::connections() const { return impl_->listener->connections(); }

// ---- the proxy --------------------------------------------------------------------------------

namespace {

// Copies bytes one way until either side ends.
void pump(tcp::socket& from, tcp::socket& to) {
    std::array<char, 16384> chunk;
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = from.read_some(asio::buffer(chunk), ec);
        if (ec || n == 0) break;
        asio::write(to, asio::buffer(chunk.data(), n), ec);
        if (ec) break;
    }
    boost::system::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
}

// Splits at the last colon: "localhost:8443" gives "localhost" and "8443", while "localhost" alone
// gets port "80".
std::pair<std::string, std::string> split_host_port(std::string_view authority) {
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) return {std::string(authority), "80"};
    return {std::string(authority.substr(0, colon)), std::string(authority.substr(colon + 1))};
}

}  // namespace

struct TestProxy::Impl {
    mutable std::mutex mutex;
    std::vector<std::string> seen;
    std::unique_ptr<Listener> listener;

    void record(std::string line) {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(line));
    }

    // Handles both kinds of proxy request. CONNECT turns the connection into a byte tunnel and
    // ends with it; an absolute-form request is sent on over a new upstream connection and its
    // answer is passed back.
    void serve(tcp::socket& client) {
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> req;
            boost::system::error_code ec;
            http::read(client, buffer, req, ec);
            if (ec) return;
            record(std::string(req.method_string()) + " " + std::string(req.target()));
            asio::io_context io;
            tcp::socket upstream(io);
            if (req.method() == http::verb::connect) {
                auto [host, port] = split_host_port(req.target());
                tcp::resolver resolver(io);
                asio::connect(upstream, resolver.resolve(host, port), ec);
                http::response<http::empty_body> res{ec ? http::status::bad_gateway : http::status::ok, 11};
                http::response_serializer<http::empty_body> sr(res);
                // Only the head is sent; after a 200 the next bytes on this socket belong to the
                // tunnel.
                sr.split(true);
                http::write_header(client, sr, ec);
                if (ec || !upstream.is_open()) return;
                // Bytes already read past the CONNECT head go up first.
                if (buffer.size() > 0) asio::write(upstream, buffer.data(), ec);
                // One thread for each direction, as both reads block. The new thread uses this
                // function's sockets by reference, so it must be joined before returning.
                std::thread back([&] { pump(upstream, client); });
                pump(client, upstream);
                back.join();
                return;
            }
            // Absolute form: http://host:port/path.
            std::string_view target = req.target();
            if (!target.starts_with("http://")) return;
            target.remove_prefix(7);
            const std::size_t slash = target.find('/');
            auto [host, port] = split_host_port(target.substr(0, slash));
            req.target(slash == std::string_view::npos ? std::string("/") : std::string(target.substr(slash)));
            tcp::resolver resolver(io);
            asio::connect(upstream, resolver.resolve(host, port), ec);
            if (ec) return;
            // The upstream socket lives for a single pass of the loop, so the server is told not
            // to keep the connection open.
            req.set(http::field::connection, "close");
            http::write(upstream, req, ec);
            beast::flat_buffer up_buffer;
            http::response<http::string_body> res;
            http::read(upstream, up_buffer, res, ec);
            if (ec) return;
            res.keep_alive(req.keep_alive());
            http::write(client, res, ec);
            if (ec) return;
        }
    }
};

TestProxy::TestProxy() : impl_(std::make_unique<Impl>()) {
    Impl* impl = impl_.get();
    impl_->listener = std::make_unique<Listener>([impl](tcp::socket& s) { impl->serve(s); });
}
TestProxy::~TestProxy() { impl_->listener.reset(); }
std::uint16_t TestProxy::port() const { return impl_->listener->port(); }
std::string TestProxy::url() const { return "http://127.0.0.1:" + std::to_string(port()); }
std::vector<std::string> TestProxy::seen() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->seen;
}

// ---- the raw server ---------------------------------------------------------------------------

struct RawServer::Impl {
    // Sent byte for byte with no HTTP library in between, so a test can supply truncated or
    // malformed answers.
    std::string reply;
    After after = After::close;
    mutable std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> closed_at;
    std::unique_ptr<Listener> listener;

    void serve(tcp::socket& socket) {
        // The request head: read up to the blank line.
        std::string head;
        std::array<char, 4096> chunk;
        boost::system::error_code ec;
        // Searches all that has arrived so far, so a blank line split between two reads is still
        // found. A peer that closes before it gets no reply.
        while (head.find("\r\n\r\n") == std::string::npos) {
            const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
            if (ec) return;
            head.append(chunk.data(), n);
        }
        asio::write(socket, asio::buffer(reply), ec);
        // Returning is enough to end the connection: the Listener shuts the socket down once
        // serving is over.
        if (after == After::close) return;
        // Stall: wait for the peer to give up.
        for (;;) {
            socket.read_some(asio::buffer(chunk), ec);
            if (ec) break;
        }
        std::lock_guard lock(mutex);
        // Reached only in the stalling mode. Each connection that ends overwrites the time, so the
        // latest one counts.
        closed_at = std::chrono::steady_clock::now();
    }
};

RawServer::RawServer(std::string reply, After after) : impl_(std::make_unique<Impl>()) {
    impl_->reply = std::move(reply);
    impl_->after = after;
    Impl* impl = impl_.get();
    impl_->listener = std::make_unique<Listener>([impl](tcp::socket& s) { impl->serve(s); });
}
RawServer::~RawServer() { impl_->listener.reset(); }
std::uint16_t RawServer::port() const { return impl_->listener->port(); }
std::string RawServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}
// Empty until a stalled connection has ended, and it stays empty for a server that closes after
// its reply. A test has to allow for the serving thread noting the time slightly after the peer
// closes.
std::optional<std::chrono::steady_clock::time_point> RawServer::last_peer_close() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->closed_at;
}

// Binds to a port chosen by the system and releases it, so a connection to it should be refused.
// Nothing reserves the port afterwards, so use it soon, before another socket is given the same
// number.
std::uint16_t closed_port() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t port = acceptor.local_endpoint().port();
    acceptor.close();
    return port;
}

}  // namespace kv::test
