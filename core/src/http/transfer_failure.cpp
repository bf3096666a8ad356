/*
 * Translates a failed libcurl transfer into the program's TransportError.
 * classify_transfer_failure first records libcurl's general text as a cause, then lets the result
 * code set the flags, the kind and the I/O error, and finally adds a second cause with the
 * specific detail. The checks after the switch depend on how far the response got and can replace
 * a kind that the switch chose.
 */
#include "http/transfer_failure.hpp"

#include <array>
#include <cerrno>
#include <optional>
#include <string_view>

#include <curl/curl.h>

#include "base/text.hpp"

namespace kv::http {

namespace {

// The operating system's error behind a libcurl failure.
std::optional<IoKind> io_kind_of(long os_errno) {
    // Zero means that the system reported no error, which differs from `other`, an error without a
    // kind of its own.
    switch (os_errno) {
        case 0: return std::nullopt;
        case ECONNREFUSED: return IoKind::connection_refused;
        case ECONNRESET:
        case EPIPE: return IoKind::connection_reset;
        case ETIMEDOUT: return IoKind::timed_out;
        default: return IoKind::other;
    }
}

// OpenSSL writes alert names with spaces; add the joined forms that say the peer rejected our
// certificate, so that they are told apart from a certificate we could not verify.
std::string with_alert_names(std::string text) {
    // The search runs on a lower-case copy while the marks go onto the original text, so its
    // spelling survives. "tlsv1 alert unknown ca" becomes "tlsv1 alert unknown ca
    // (badcertificate)"; the loop stops at the first hit, so that mark is added once.
    const std::string low = base::ascii_lower(text);
    static constexpr std::array<std::string_view, 5> rejected{"alert bad certificate", "alert unknown ca",
                                                              "alert certificate unknown", "alert unsupported certificate",
                                                              "alert certificate expired"};
    for (std::string_view alert : rejected) {
        if (low.find(alert) != std::string::npos) {
            text += " (badcertificate)";
            break;
        }
    }
    if (low.find("alert certificate required") != std::string::npos) text += " (certificaterequired)";
    return text;
}

}  // namespace

TransportError classify_transfer_failure(const TransferFailure& t) {
    TransportError e;
    e.head_complete = t.head_complete;
    // Without a complete head the status is reported as 0, whatever the transfer holds.
    e.status = t.head_complete ? t.status : 0;
    const auto code = static_cast<CURLcode>(t.curl_code);
    e.causes.push_back({curl_easy_strerror(code), std::nullopt});
    std::string detail = t.error_text;
    std::optional<IoKind> io = io_kind_of(t.os_errno);
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            e.timeout = true;
            // Replaces the kind taken from the system error, which need not be ETIMEDOUT when
            // libcurl's own time limit ends the transfer.
            io = IoKind::timed_out;
            break;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_PROXY: e.connect = true; break;
        case CURLE_URL_MALFORMAT: e.kind = TransportKind::building; break;
        case CURLE_TOO_MANY_REDIRECTS: e.kind = TransportKind::redirect; break;
        case CURLE_GOT_NOTHING:
            detail += detail.empty() ? "connection closed before any response" : " (connection closed before any response)";
            io = IoKind::unexpected_eof;
            break;
        case CURLE_PARTIAL_FILE: io = IoKind::unexpected_eof; break;
        case CURLE_WRITE_ERROR:
            // The size limit's message replaces libcurl's text, which would speak only of a failed
            // write.
            if (t.body_too_large) detail = "response body larger than 512 MiB";
            break;
        default: break;
    }
    // After a complete head the failure belongs to the body: a partial file becomes `body` with
    // unexpected_eof. A timeout keeps its kind here, but an oversized body sets `body` in either
    // case.
    if (t.head_complete && !e.timeout) e.kind = TransportKind::body;
    if (t.body_too_large) e.kind = TransportKind::body;
    // Left out when there is neither a detail nor an I/O error, so `causes` has one or two
    // entries, the general one first.
    if (!detail.empty() || io) e.causes.push_back({with_alert_names(std::move(detail)), io});
    return e;
}

}  // namespace kv::http
