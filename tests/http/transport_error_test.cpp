// describe_send_error: the rule order on classified failures, including the ones that the
// loopback tests cannot produce (name resolution, decoding).

#include <gtest/gtest.h>

#include "http/transport_error.hpp"

namespace {

using kv::http::IoKind;
using kv::http::TransportError;
using kv::http::TransportKind;

// Each cause pairs a text with an optional I/O kind. The rules look at both, so a case can trigger
// a rule through words alone, through the kind alone, or through neither and fall back on the
// flags and the transport kind.
TransportError failure(TransportKind kind, bool timeout, bool connect, std::vector<kv::http::TransportCause> causes) {
    TransportError e;
    e.kind = kind;
    e.timeout = timeout;
    e.connect = connect;
    e.causes = std::move(causes);
    return e;
}

// The expected line is a category, a colon and a message. The two are chosen separately: the same
// client certificate message appears under connect and under request, depending on the connect
// flag.
TEST(DescribeSendError, FirstMatchingRuleWins) {
    struct Case {
        TransportError error;
        const char* expected;
    };
    // The first case fits the timeout, connect, certificate and refusal rules at once, and timeout
    // wins for both category and message. Certificate texts split in two: CertificateRequired and
    // BadCertificate concern the client's certificate, while an invalid peer certificate concerns
    // the server's. A body failure with unexpected_eof is reported as a closed connection, but
    // with connection_reset it falls through to the interrupted response. The name resolution
    // failure carries no I/O kind, so the connect flag gives it the general connection message.
    // Redirect and upgrade match no rule and get the closing default.
    const Case cases[] = {
        {failure(TransportKind::request, true, true, {{"certificate required", IoKind::connection_refused}}),
         "timeout: The server did not respond in time. Check its availability and your network."},
        {failure(TransportKind::request, false, true, {{"Alert: CertificateRequired", std::nullopt}}),
         "connect: The server requires or rejected a client certificate. Check the mTLS profile for this API domain."},
        {failure(TransportKind::request, false, false, {{"peer sent BadCertificate", std::nullopt}}),
         "request: The server requires or rejected a client certificate. Check the mTLS profile for this API domain."},
        {failure(TransportKind::request, false, true, {{"invalid peer certificate: UnknownIssuer", std::nullopt}}),
         "connect: The TLS certificate could not be verified. Check the server certificate, trusted CA and mTLS profile."},
        {failure(TransportKind::body, false, false, {{"reading", std::nullopt}, {"early end", IoKind::unexpected_eof}}),
         "request: The server closed the connection before the response was complete. Check the server, network and "
         "TLS/mTLS settings."},
        {failure(TransportKind::request, false, false, {{"peer closed connection without sending TLS close_notify", std::nullopt}}),
         "request: The server closed the connection before the response was complete. Check the server, network and "
         "TLS/mTLS settings."},
        // The last I/O kind counts: a refusal after an end of file is a refusal.
        {failure(TransportKind::request, false, true, {{"a", IoKind::unexpected_eof}, {"b", IoKind::connection_refused}}),
         "connect: The connection was refused. Check the API address, port and whether the server is running."},
        {failure(TransportKind::request, false, true, {{"Could not resolve host: nowhere.invalid", std::nullopt}}),
         "connect: Could not connect to the server. Check the API address, network, proxy and TLS/mTLS settings."},
        {failure(TransportKind::building, false, false, {{"invalid header", std::nullopt}}),
         "request: The request URL or headers are invalid. Check the request configuration."},
        {failure(TransportKind::decode, false, false, {}),
         "request: The response was interrupted or could not be read. No complete response was received."},
        {failure(TransportKind::body, false, false, {{"reset", IoKind::connection_reset}}),
         "request: The response was interrupted or could not be read. No complete response was received."},
        {failure(TransportKind::redirect, false, false, {{"too many redirects", std::nullopt}}),
         "request: The request could not be completed. Check the server, network and TLS/mTLS settings."},
        {failure(TransportKind::upgrade, false, false, {}),
         "request: The request could not be completed. Check the server, network and TLS/mTLS settings."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kv::http::describe_send_error(c.error), c.expected) << c.error.text();
        // The parts are joined again to check that callers who use category and message separately
        // get the same wording as the combined line.
        EXPECT_EQ(std::string(kv::http::send_error_category(c.error)) + ": " +
                      std::string(kv::http::send_error_message(c.error)),
                  c.expected);
    }
}

}  // namespace
